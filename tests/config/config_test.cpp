/*
 * Checks how the configuration text becomes a Config, and the exact wording when it is refused.
 * The Parse tests feed text from memory, while the LoadTest fixture writes real files and calls
 * Load, whose errors also carry the path. Tables of cases cover accepted values, interface
 * patterns and refusals; separate tests cover the cause chain of an error and the line length
 * limit. Reading stops at the first error, so the order of lines in a sample decides which message
 * is expected.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ifacefilter/ifacefilter.hpp"
#include "support/temp_dir.hpp"

namespace orwen::config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServer = "SERVER=wss://panel.example.com\n";

// Errors from here begin with the line number, or with the bare message when no line is to blame;
// there is no path in front.
base::Result<Config> ParseText(const std::string& text) { return Parse(text); }

std::vector<std::string> Patterns(const Config& c) { return c.iface_exclude; }

TEST(Parse, MinimalFileTakesDefaults) {
  auto c = ParseText(kServer);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->server, "wss://panel.example.com");
  EXPECT_EQ(c->token, "");
  EXPECT_EQ(c->interval, 5s);
  EXPECT_EQ(c->iface_exclude, ifacefilter::kDefaultExclude);
  // The size is pinned as well, so that a change to the default list shows up here even though the
  // comparison above would still hold.
  EXPECT_EQ(c->iface_exclude.size(), 16u);
}

TEST(Parse, AcceptedValues) {
  struct Case {
    std::string text;
    std::string token;
    std::chrono::seconds interval;
  };
  // Only the first '=' separates key and value, so "TOKEN=a=b=c" yields "a=b=c". A '#' starts a
  // comment only as the first non-blank character of a line, hence "abc#def" survives whole. The
  // 256 tildes are the longest token allowed, and 3 and 60 are the inclusive ends of the interval.
  // Leading zeros do not mean octal: 007 is 7 seconds. The literal with the no-break space is
  // split because a hex escape would otherwise swallow the digits that follow it.
  const Case cases[] = {
      {"  SERVER \t=  wss://panel.example.com  \r\n", "", 5s},
      {"# comment\n\n   # indented comment\n\t\n" + std::string(kServer), "", 5s},
      {std::string(kServer) + "TOKEN=", "", 5s},
      {std::string(kServer) + "TOKEN=a=b=c\n", "a=b=c", 5s},
      {std::string(kServer) + "TOKEN=abc#def\n", "abc#def", 5s},
      {std::string(kServer) + "TOKEN=" + std::string(256, '~'), std::string(256, '~'), 5s},
      {std::string(kServer) + "INTERVAL=3", "", 3s},
      {std::string(kServer) + "INTERVAL=60", "", 60s},
      {std::string(kServer) + "INTERVAL=+5", "", 5s},
      {std::string(kServer) + "INTERVAL=007", "", 7s},
      // Unicode white space around the value: no-break space, ideographic space, NEL.
      {std::string(kServer) + "INTERVAL=\xC2\xA0"
                              "10\xE3\x80\x80\xC2\x85",
       "", 10s},
      {"SERVER=wss://panel.example.com", "", 5s},  // last line without terminator
  };
  for (const auto& c : cases) {
    auto cfg = ParseText(c.text);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().text();
    // The same address is expected in every case, with the blanks and the carriage return around
    // it removed.
    EXPECT_EQ(cfg->server, "wss://panel.example.com") << c.text;
    EXPECT_EQ(cfg->token, c.token) << c.text;
    EXPECT_EQ(cfg->interval, c.interval) << c.text;
  }
}

// Scheme and host are accepted in any letter case here, but the stored text is not lower-cased or
// otherwise rewritten.
TEST(Parse, ServerKeptAsWritten) {
  auto c = ParseText("SERVER=WSS://Panel.Example.com:8443/a?b=c\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->server, "WSS://Panel.Example.com:8443/a?b=c");
}

TEST(Parse, InterfacePatterns) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  // An empty value gives an empty list, unlike a missing key, which gives the defaults. Blanks
  // around each pattern go, while order and duplicates stay: "a,a" remains two entries. 32
  // characters is the longest pattern accepted.
  const Case cases[] = {
      {"", {}},
      {" eth1 , docker* ", {"eth1", "docker*"}},
      {"*", {"*"}},
      {"a**b,*x*y*,a,a", {"a**b", "*x*y*", "a", "a"}},
      {std::string(32, 'p'), {std::string(32, 'p')}},
  };
  for (const auto& c : cases) {
    auto cfg = ParseText(std::string(kServer) + "IFACE_EXCLUDE=" + c.value + "\n");
    ASSERT_TRUE(cfg) << c.value << ": " << cfg.error().text();
    EXPECT_EQ(Patterns(*cfg), c.want) << c.value;
  }
}

TEST(Parse, Refused) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A std::string, so that the cases below can join literals to it with '+'.
  const std::string s = kServer;
  // Some cases fix the order of checks. An 'x', 255 tabs and another 'x' make 257 characters that
  // are also not printable, and the length is reported. An INTERVAL is first read as a signed
  // 64-bit number, then compared with the range: 9223372036854775807 still fits and is out of
  // range, while one more does not fit and is no whole number. A byte order mark is not stripped
  // but becomes part of the key. Patterns are trimmed before the test for emptiness, so "a, ,b"
  // fails like "a,,b".
  const Case cases[] = {
      {"", "missing required key SERVER"},
      {"# only a comment\n\n", "missing required key SERVER"},
      {"TOKEN=abc\n", "missing required key SERVER"},
      {s + "justtext\n", "line 2: expected KEY=value"},
      {s + "server=wss://x\n", "line 2: unknown key \"server\""},
      {s + "=value\n", "line 2: unknown key \"\""},
      {"\xEF\xBB\xBF" + s, "line 1: unknown key \"\\ufeffSERVER\""},
      {s + "SERVER=wss://panel.example.com\n", "line 2: duplicate key \"SERVER\""},
      {s + "TOKEN=a\n#\nTOKEN=a\n", "line 4: duplicate key \"TOKEN\""},
      // A refused key still counts as seen only after it is refused: the first error wins.
      {"SERVER=http://x\nINTERVAL=1\n", "line 1: SERVER must use ws:// or wss://, got \"http\""},
      {"INTERVAL=5\nSERVER=ws://example.com\nfoo\n",
       "line 2: SERVER may use ws:// only with a loopback host; use wss://"},
      {"SERVER=\n", "line 1: SERVER must not be empty"},
      {s + "TOKEN=" + std::string(257, 'a'), "line 2: TOKEN longer than 256 characters"},
      {s + "TOKEN=x" + std::string(255, '\t') + "x", "line 2: TOKEN longer than 256 characters"},
      {s + "TOKEN=abc def\n", "line 2: TOKEN must be printable ASCII without spaces"},
      {s + "TOKEN=abc\tdef\n", "line 2: TOKEN must be printable ASCII without spaces"},
      {s + "TOKEN=abc #x\n", "line 2: TOKEN must be printable ASCII without spaces"},
      {s + "TOKEN=caf\xC3\xA9\n", "line 2: TOKEN must be printable ASCII without spaces"},
      {s + "TOKEN=a\x7F\n", "line 2: TOKEN must be printable ASCII without spaces"},
      {s + "INTERVAL=2\n", "line 2: INTERVAL must be between 3 and 60 seconds, got 2"},
      {s + "INTERVAL=61\n", "line 2: INTERVAL must be between 3 and 60 seconds, got 61"},
      {s + "INTERVAL=-5\n", "line 2: INTERVAL must be between 3 and 60 seconds, got -5"},
      {s + "INTERVAL=9223372036854775807\n",
       "line 2: INTERVAL must be between 3 and 60 seconds, got 9223372036854775807"},
      {s + "INTERVAL=-9223372036854775808\n",
       "line 2: INTERVAL must be between 3 and 60 seconds, got -9223372036854775808"},
      {s + "INTERVAL=9223372036854775808\n",
       "line 2: INTERVAL must be a whole number of seconds, got \"9223372036854775808\""},
      {s + "INTERVAL=5s\n", "line 2: INTERVAL must be a whole number of seconds, got \"5s\""},
      {s + "INTERVAL=5.0\n", "line 2: INTERVAL must be a whole number of seconds, got \"5.0\""},
      {s + "INTERVAL=\n", "line 2: INTERVAL must be a whole number of seconds, got \"\""},
      {s + "INTERVAL=+\n", "line 2: INTERVAL must be a whole number of seconds, got \"+\""},
      {s + "INTERVAL=1_0\n", "line 2: INTERVAL must be a whole number of seconds, got \"1_0\""},
      {s + "INTERVAL=+-5\n", "line 2: INTERVAL must be a whole number of seconds, got \"+-5\""},
      {s + "IFACE_EXCLUDE=a,,b\n", "line 2: IFACE_EXCLUDE contains an empty pattern"},
      {s + "IFACE_EXCLUDE=a,\n", "line 2: IFACE_EXCLUDE contains an empty pattern"},
      {s + "IFACE_EXCLUDE=,\n", "line 2: IFACE_EXCLUDE contains an empty pattern"},
      {s + "IFACE_EXCLUDE=a, ,b\n", "line 2: IFACE_EXCLUDE contains an empty pattern"},
      {s + "IFACE_EXCLUDE=" + std::string(33, 'p'), "line 2: IFACE_EXCLUDE pattern \"" +
                                                        std::string(33, 'p') +
                                                        "\" is longer than 32 characters"},
      {s + "IFACE_EXCLUDE=eth0,we\xC3\xA9\n",
       "line 2: IFACE_EXCLUDE pattern \"we\xC3\xA9\" must be printable ASCII without spaces"},
      {s + "IFACE_EXCLUDE=a b\n",
       "line 2: IFACE_EXCLUDE pattern \"a b\" must be printable ASCII without spaces"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseText(c.text);
    ASSERT_FALSE(cfg) << c.text;
    // Compares the complete text, so the line number and quoting are part of what is checked.
    EXPECT_EQ(cfg.error().text(), c.want) << c.text;
  }
}

TEST(Parse, SetErrorsStayRecognisable) {
  auto cfg = ParseText("SERVER=wss://h:abc\n");
  ASSERT_FALSE(cfg);
  // "line 1: " wraps the server message, which wraps the URL parser's error.
  const base::Error* server = cfg.error().Unwrap();
  // Must hold before the pointer is used below, hence ASSERT and not EXPECT.
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->text().starts_with("SERVER is not a valid URL: "));
  // The parser's error is still there as an object, not merely as text copied into the outer
  // message.
  EXPECT_NE(server->Unwrap(), nullptr);
}

TEST(Parse, LineLengthBoundary) {
  // A comment line of `n` bytes (terminator excluded) before the SERVER line.
  auto with_line = [](std::size_t n, std::string_view end) {
    // Needs n of at least 1, because the first character is overwritten to make the line a
    // comment.
    std::string text(n, 'x');
    text[0] = '#';
    text.append(end);
    // Without a SERVER line the accepted cases would fail for the missing key instead.
    text.append(kServer);
    return text;
  };
  const std::string too_long2 = "line 2: line longer than 4096 bytes";
  const std::string too_long1 = "line 1: line longer than 4096 bytes";

  // The terminator counts towards the 4096 bytes: 4095 plus "\n" and 4094 plus "\r\n" both come to
  // exactly 4096, and one more byte in either form is refused.
  EXPECT_TRUE(ParseText(with_line(4095, "\n")));
  EXPECT_TRUE(ParseText(with_line(4094, "\r\n")));
  auto cfg = ParseText(with_line(4096, "\n"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), too_long1);
  cfg = ParseText(with_line(4095, "\r\n"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), too_long1);
  cfg = ParseText(std::string(kServer) + with_line(5000, "\n"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), too_long2);

  // A last line without terminator may hold one byte less than the whole buffer.
  const std::string value(4095 - std::string("SERVER=wss://h/").size(), 'a');
  cfg = ParseText("SERVER=wss://h/" + value);
  ASSERT_TRUE(cfg) << cfg.error().text();
  // The 7 is the length of "SERVER=", which leaves a stored address of 4088 bytes.
  EXPECT_EQ(cfg->server.size(), 4095u - 7);
  cfg = ParseText("SERVER=wss://h/" + value + "a");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), too_long1);
}

// Gives each test its own temporary directory; write() returns the path of the new file, ready to
// pass to Load.
class LoadTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }

  testing::TempDir tmp_{"config_test"};
  // Must stay declared after tmp_: members are initialised in declaration order, and this
  // reference is taken from tmp_.
  const std::filesystem::path& dir_ = tmp_.path();
};

TEST_F(LoadTest, ValidFile) {
  const auto p = write("agent.conf",
                       "SERVER=ws://127.0.0.1:9/x\nTOKEN=t0k\nINTERVAL=10\n"
                       "IFACE_EXCLUDE=lo\n");
  auto cfg = Load(p);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->server, "ws://127.0.0.1:9/x");
  EXPECT_EQ(cfg->token, "t0k");
  EXPECT_EQ(cfg->interval, 10s);
  // A given list replaces the defaults and is not added to them.
  EXPECT_EQ(Patterns(*cfg), std::vector<std::string>{"lo"});
}

TEST_F(LoadTest, ErrorsNameThePath) {
  const auto p = write("agent.conf", "SERVER=wss://h\nTOKEN=a\nTOKEN=b\nINTERVAL=90\n");
  auto cfg = Load(p);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), p + ": line 3: duplicate key \"TOKEN\"");

  const auto q = write("range.conf", "SERVER=wss://h\n\n\nINTERVAL=90\n");
  cfg = Load(q);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), q + ": line 4: INTERVAL must be between 3 and 60 seconds, got 90");

  const auto e = write("empty.conf", "");
  cfg = Load(e);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), e + ": missing required key SERVER");
}

TEST_F(LoadTest, OpenAndReadErrors) {
  // The directory "nope" is never created, so opening fails.
  const auto missing = (dir_ / "nope" / "agent.conf").string();
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg);
  // The open error already names the path, so it is not put in front a second time.
  EXPECT_EQ(cfg.error().text(), "open " + missing + ": no such file or directory");

  // A directory opens but cannot be read.
  cfg = Load(dir_.string());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), dir_.string() + ": read " + dir_.string() + ": is a directory");
}

// An empty value needs its own rule: treated as a list with one empty pattern, it would be refused
// like "a,".
TEST(ParsePatterns, EmptyValueIsEmptyList) {
  auto p = ParsePatterns("");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
}

}  // namespace
}  // namespace orwen::config
