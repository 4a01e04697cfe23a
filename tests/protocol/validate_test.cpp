#include "protocol/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "protocol/messages.hpp"
#include "protocol/panel_checks.hpp"

namespace orwen::protocol {
namespace {

// Counts units and not bytes: a two-byte unit repeated 128 times gives 256 bytes, and n = 0 gives
// an empty string.
std::string Repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(SanitizeTest, CleansAndCutsByCharacters) {
  const std::string a200 = Repeat("a", 200);
  // 256 bytes but 128 characters, so with an "x" added and a max of 128 just the "x" may go. A cut
  // counted in bytes would already stop after 64 of them.
  const std::string e128 = Repeat("\xC3\xA9", 128);  // é, two bytes each
  // Invalid input is replaced byte by byte, not sequence by sequence: the two bytes of a cut-off
  // sequence give two U+FFFD, and the five bytes of the overlong and surrogate forms give five.
  // Each replacement uses up one character of max, so 0xFF followed by 200 "b" leaves 127 "b" at a
  // max of 128. Removed controls use up none, which is why "a\nb\nc" fits into 3.
  const struct {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"controls removed, rest closes up", "we\tb\n01\x7f", 128, "web01"},
      {"only controls", "\x01\x02\r\n\x1f", 128, ""},
      {"empty", "", 128, ""},
      {"cut to max characters", a200, 128, Repeat("a", 128)},
      {"two-byte characters kept whole", e128 + "x", 128, e128},
      {"invalid byte becomes U+FFFD and counts", "\xFF" + Repeat("b", 200), 128,
       "\xEF\xBF\xBD" + Repeat("b", 127)},
      {"truncated sequence", "ok\xE2\x82", 128, "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong and surrogate encodings are invalid", "\xC0\xAF\xED\xA0\x80", 128,
       Repeat("\xEF\xBF\xBD", 5)},
      {"C1 control U+0085 removed", "a\xC2\x85z", 128, "az"},
      {"U+009F removed, U+00A0 stays", "\xC2\x9F\xC2\xA0", 128, "\xC2\xA0"},
      {"line separator and BOM stay", "\xE2\x80\xA8\xEF\xBB\xBF", 128, "\xE2\x80\xA8\xEF\xBB\xBF"},
      {"controls do not count towards max", "a\nb\nc", 3, "abc"},
      {"max zero", "abc", 0, ""},
      {"four-byte character", "\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in, c.max), c.want) << c.name;
}

// A limit beyond the end returns the whole string, so callers need not compare lengths first.
TEST(ClipTest, CutsAtBytes) {
  EXPECT_EQ(Clip("abc", 2), "ab");
  EXPECT_EQ(Clip("abc", 3), "abc");
  EXPECT_EQ(Clip("abc", 10), "abc");
  EXPECT_EQ(Clip("", 5), "");
  EXPECT_EQ(Clip("\xC3\xA9", 1), "\xC3");  // no regard to characters
}

TEST(CheckCredentialTest, Rules) {
  // Together the cases fix a length of 1 to 128 bytes and an alphabet that runs from "!" to "~"
  // without the dot. Space, DEL and bytes from 0x80 up fall just outside it. The case with a NUL
  // needs its explicit length of 3: built from the bare literal, the string would end at the NUL
  // and become "a", which is valid.
  const struct {
    std::string value;
    bool ok;
  } cases[] = {
      {"agent-01", true},
      {Repeat("x", 128), true},
      {Repeat("x", 129), false},
      {"!", true},
      {"~", true},
      {"", false},
      {"a.b", false},
      {"a b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\x80", false},
      {"\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    // The first argument is the name that the error text carries; the rejected value itself does
    // not appear there.
    const auto st = CheckCredential("secret", c.value);
    EXPECT_EQ(st.has_value(), c.ok) << c.value;
    if (!st) {
      EXPECT_EQ(st.error().text(), "protocol: invalid secret");
    }
  }
}

// The last case has both fields wrong and expects the agent_id error, which is what fixes the
// order of the checks. Since the texts are compared whole, a value that slipped into a message
// would fail the test.
TEST(RegisteredValidateTest, IdentityIsCheckedFirstAndValuesNeverShown) {
  const struct {
    std::string id, secret;
    std::string want;  // empty: valid
  } cases[] = {
      {"agent-1", "s3cr3t", ""},
      {"", "s3cr3t", "protocol: invalid agent_id"},
      {"ag.ent", "s3cr3t", "protocol: invalid agent_id"},
      {"agent-1", "", "protocol: invalid secret"},
      {"agent-1", "sec ret", "protocol: invalid secret"},
      {"bad id", "bad secret", "protocol: invalid agent_id"},
  };
  for (const auto& c : cases) {
    Registered r{.agent_id = c.id, .secret = c.secret};
    const auto st = r.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.id;
      continue;
    }
    // ASSERT rather than EXPECT, because the next line reads the error, which exists only when the
    // check failed.
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(r.agent_id, c.id);  // a failed check leaves the record as it was
  }
}

TEST(ErrorMessageValidateTest, CodeRule) {
  // 32 characters is the longest code that passes. With a "d" added it is rejected, and the error
  // quotes only the first 32, so the "d" is not seen in it. Quotes, line breaks and invalid bytes
  // are escaped in the quoted code, which keeps the text printable and on one line.
  const std::string c32 = Repeat("c", 32);
  const struct {
    std::string code;
    std::string want;  // empty: valid
  } cases[] = {
      {"unauthorized", ""},
      {"rate_limited", ""},
      {"e2", ""},
      {c32, ""},
      {"Unauthorized", R"(protocol: invalid error code "Unauthorized")"},
      {"rate-limited", R"(protocol: invalid error code "rate-limited")"},
      {"bad code", R"(protocol: invalid error code "bad code")"},
      {"", R"(protocol: invalid error code "")"},
      {c32 + "d", "protocol: invalid error code \"" + c32 + "\""},
      {"a\"b", R"(protocol: invalid error code "a\"b")"},
      {"a\nb", R"(protocol: invalid error code "a\nb")"},
      {"\xFF", R"(protocol: invalid error code "\xff")"},
  };
  for (const auto& c : cases) {
    // The message holds a control character in all cases, including those expected to pass:
    // Validate judges the code alone, and cleaning the message is left to Normalize.
    ErrorMessage m{.code = c.code, .message = "ignored \x01"};
    const auto st = m.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.code;
    } else {
      ASSERT_FALSE(st) << c.code;
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(NormalizeTest, ErrorMessageCleansOnlyTheMessage) {
  std::string visible;
  std::string with_breaks;
  // Builds 256 letters, each followed by two control characters, 768 characters in all. The 256
  // letters must survive whole, which shows that controls are dropped before the limit is applied:
  // cutting to 256 first would keep 85 full groups and one more letter, just 86 letters.
  for (int i = 0; i < 256; ++i) {
    visible += static_cast<char>('a' + i % 26);
    with_breaks += static_cast<char>('a' + i % 26);
    with_breaks += "\r\n";
  }
  // This code breaks the rule on codes, and Normalize has to leave it so, or a later Validate
  // would accept a code that the peer never sent.
  ErrorMessage m{.code = "Bad\n", .message = with_breaks};
  m.Normalize();
  EXPECT_EQ(m.message, visible);
  EXPECT_EQ(m.code, "Bad\n");

  m.message = Repeat("m", 300);
  m.Normalize();
  EXPECT_EQ(m.message, Repeat("m", 256));
}

TEST(NormalizeTest, HostInfoCleansTheEightStrings) {
  // Seven of the strings carry a control character and cpu_model is too long instead, so a field
  // left out of Normalize shows up. The two numbers lie outside the ranges that ValidateHostInfo
  // accepts and must come back unchanged: Normalize neither clamps nor rejects.
  HostInfo h{.hostname = "web\t01",
             .os = "linux\x7f",
             .platform = "debian\x01",
             .platform_version = "12\n",
             .kernel = "6.1\r",
             .arch = "x86_64\x1b",
             .cpu_model = Repeat("M", 200),
             .cpu_cores = -3,
             .agent_version = "1.0\xC2\x85",
             .interval_ms = 7};
  h.Normalize();
  EXPECT_EQ(h.hostname, "web01");
  EXPECT_EQ(h.os, "linux");
  EXPECT_EQ(h.platform, "debian");
  EXPECT_EQ(h.platform_version, "12");
  EXPECT_EQ(h.kernel, "6.1");
  EXPECT_EQ(h.arch, "x86_64");
  EXPECT_EQ(h.cpu_model, Repeat("M", 128));
  EXPECT_EQ(h.agent_version, "1.0");
  EXPECT_EQ(h.cpu_cores, -3);
  EXPECT_EQ(h.interval_ms, 7);
}

// A host description and a sample that pass; each case breaks one thing.
HostInfo GoodHost() {
  return HostInfo{.hostname = "web01",
                  .os = "linux",
                  .platform = "debian",
                  .platform_version = "12",
                  .kernel = "6.1.0",
                  .arch = "x86_64",
                  .cpu_model = "Xeon",
                  .cpu_cores = 8,
                  .agent_version = "1.2.3",
                  .interval_ms = 5000};
}

// The values are picked so that a single change is enough to break a rule. With swap_total at 0, a
// swap_used of 1 is already too much, and with disk_total at 100 so is a disk_free of 101.
Metrics GoodSample() {
  Metrics m;
  m.ts = 1700000000;
  m.mono_ms = 5000;
  m.cpu_percent = 12.5;
  m.mem_total = 8 << 20;
  m.mem_used = 4 << 20;
  m.swap_total = 0;
  m.swap_used = 0;
  m.disk_total = 100;
  m.disk_used = 40;
  m.disk_free = 60;
  m.load1 = 0.5;
  // 2^60 is far above kMaxBytes, which is 2^50, and the sample still has to pass: that cap does
  // not apply to interface counters.
  m.net = std::map<std::string, NetCounters>{{"eth0", {std::uint64_t{1} << 60, 2}}};
  m.uptime = 3600;
  return m;
}

TEST(HostInfoValidateTest, ReceivingSideRules) {
  ASSERT_TRUE(testing::ValidateHostInfo(GoodHost()));
  HostInfo empty_strings;
  empty_strings.agent_version = "1";
  empty_strings.interval_ms = 3000;
  EXPECT_TRUE(testing::ValidateHostInfo(empty_strings)) << "unknown host values are allowed";

  using TextField = std::string HostInfo::*;
  using NumberField = std::int64_t HostInfo::*;
  const struct {
    const char* name;
    TextField field;
    std::string value;
    std::string_view want_prefix;
  } text_cases[] = {
      {"control in hostname", &HostInfo::hostname, "a\nb", "protocol: invalid hostname:"},
      {"invalid UTF-8", &HostInfo::kernel, "\xFF", "protocol: invalid kernel:"},
      {"too long", &HostInfo::cpu_model, Repeat("m", 129), "protocol: invalid cpu_model:"},
      {"no agent version", &HostInfo::agent_version, "", "protocol: invalid agent_version"},
  };
  for (const auto& c : text_cases) {
    HostInfo h = GoodHost();
    h.*c.field = c.value;
    const auto st = testing::ValidateHostInfo(h);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text().rfind(c.want_prefix, 0), 0u) << c.name << ": " << st.error().text();
  }
  const struct {
    NumberField field;
    std::int64_t value;
    std::string want;
  } number_cases[] = {
      {&HostInfo::cpu_cores, -1, "protocol: invalid cpu_cores -1: must be 0 to 4096"},
      {&HostInfo::cpu_cores, 4097, "protocol: invalid cpu_cores 4097: must be 0 to 4096"},
      {&HostInfo::interval_ms, 2999, "protocol: invalid interval_ms 2999: must be 3000 to 60000"},
      {&HostInfo::interval_ms, 60001, "protocol: invalid interval_ms 60001: must be 3000 to 60000"},
  };
  for (const auto& c : number_cases) {
    HostInfo h = GoodHost();
    h.*c.field = c.value;
    const auto st = testing::ValidateHostInfo(h);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
  HostInfo edge = GoodHost();
  edge.cpu_cores = 4096;
  edge.interval_ms = 60000;
  edge.cpu_model = Repeat("\xC3\xA9", 128);
  EXPECT_TRUE(testing::ValidateHostInfo(edge));
}

TEST(MetricsValidateTest, ReceivingSideRules) {
  ASSERT_TRUE(testing::ValidateMetrics(GoodSample()));
  Metrics bare;
  EXPECT_TRUE(testing::ValidateMetrics(bare)) << "every optional member may be absent";

  // NaN makes each ordered comparison false, so a check written as "below 0 or above 100" would
  // let it through. The case below requires that it is refused.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    // Changes the sample in place. The two lambdas that capture by reference use nan and inf,
    // which outlive the table.
    std::function<void(Metrics&)> break_it;
    std::string want;
  } cases[] = {
      {"negative ts", [](Metrics& m) { m.ts = -1; }, "protocol: invalid ts -1: negative"},
      {"negative mono", [](Metrics& m) { m.mono_ms = -5; },
       "protocol: invalid mono_ms -5: negative"},
      {"cpu above 100", [](Metrics& m) { m.cpu_percent = 100.5; },
       "protocol: invalid cpu_percent 100.5: must be 0 to 100"},
      {"cpu NaN", [&](Metrics& m) { m.cpu_percent = nan; },
       "protocol: invalid cpu_percent NaN: must be 0 to 100"},
      {"bytes above 2^50", [](Metrics& m) { m.mem_total = kMaxBytes + 1; },
       "protocol: invalid mem_total 1125899906842625: above 1125899906842624"},
      {"used above total", [](Metrics& m) { m.swap_used = 1; },
       "protocol: invalid swap_used 1: above swap_total 0"},
      {"free above total", [](Metrics& m) { m.disk_free = 101; },
       "protocol: invalid disk_free 101: above disk_total 100"},
      {"negative load", [](Metrics& m) { m.load5 = -0.1; },
       "protocol: invalid load5 -0.1: must be a finite number of at least 0"},
      {"infinite load", [&](Metrics& m) { m.load15 = inf; },
       "protocol: invalid load15 +Inf: must be a finite number of at least 0"},
      {"uptime", [](Metrics& m) { m.uptime = kMaxUptime + 1; },
       "protocol: invalid uptime 3153600001: above 3153600000"},
      {"empty interface name", [](Metrics& m) { (*m.net)[""] = {}; },
       "protocol: invalid interface name \"\": must be 1 to 32 bytes of UTF-8 without control "
       "characters"},
      {"long interface name", [](Metrics& m) { (*m.net)[Repeat("i", 33)] = {}; },
       "protocol: invalid interface name \"" + Repeat("i", 32) +
           "\": must be 1 to 32 bytes of UTF-8 without control characters"},
      {"control in interface name", [](Metrics& m) { (*m.net)["e\nth"] = {}; },
       "protocol: invalid interface name \"e\\nth\": must be 1 to 32 bytes of UTF-8 without "
       "control characters"},
      {"too many interfaces",
       [](Metrics& m) {
         // Adds if0 to if64, 65 names, to the eth0 already in the sample, hence the 66 in the
         // expected text.
         for (int i = 0; i < 65; ++i) (*m.net)["if" + std::to_string(i)] = {};
       },
       "protocol: invalid net: 66 interfaces, at most 64"},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case, so that no earlier change is still in it.
    Metrics m = GoodSample();
    c.break_it(m);
    const auto st = testing::ValidateMetrics(m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
  }

  Metrics edge = GoodSample();
  edge.cpu_percent = 100;
  // Used may equal total, and both may sit exactly on the cap.
  edge.mem_total = edge.mem_used = kMaxBytes;
  edge.uptime = kMaxUptime;
  // Drops eth0 first; with it, the 64 names added next would make 65 and be refused.
  edge.net->clear();
  for (int i = 0; i < 64; ++i) (*edge.net)["if" + std::to_string(i)] = {};
  EXPECT_TRUE(testing::ValidateMetrics(edge));
}

}  // namespace
}  // namespace orwen::protocol
