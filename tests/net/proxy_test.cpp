#include "net/internal/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace orwen::net;

namespace {

orwen::base::EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(NoProxyTest, Matching) {
  struct Case {
    std::string no_proxy;
    std::string host;
    std::uint16_t port;
    bool want;
  };
  const Case cases[] = {
      {"", "example.com", 443, false},
      {"*", "anything.net", 443, true},
      {" * ", "anything.net", 443, true},
      // Domain suffixes, with and without a leading dot or "*.".
      {"example.com", "example.com", 443, true},
      {"example.com", "a.example.com", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {".example.com", "a.example.com", 443, true},
      {"*.example.com", "a.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil.net", 443, false},
      {"EXAMPLE.com", "Example.COM", 443, true},
      {"example.com.", "example.com", 443, true},
      {"example.com", "example.com.", 443, true},
      // Lists.
      {"foo.org, example.com ,bar.net", "x.example.com", 443, true},
      {"foo.org,,bar.net", "example.com", 443, false},
      // Ports.
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"example.com:nope", "example.com", 443, false},
      // IP addresses and ranges.
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.4", 443, false},
      {"10.1.2.3:80", "10.1.2.3", 443, false},
      {"10.1.2.3:443", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/25", "192.168.1.127", 443, true},
      {"192.168.1.0/25", "192.168.1.128", 443, false},
      {"0.0.0.0/0", "8.8.8.8", 443, true},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"fd00::/8", "[fd12::1]", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"2001:db8::1", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:80", "2001:db8::1", 443, false},
      {"::ffff:10.0.0.1", "10.0.0.1", 443, true},
      // A name entry is not matched against an address, nor an address against a name.
      {"10.1.2.3", "host10.1.2.3", 443, false},
      {"1.2.3", "a.1.2.3", 443, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.want)
        << "NO_PROXY=" << c.no_proxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyForTest, ChoosesVariableAndExceptions) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool secure;
    std::string host;
    std::string want;  // redacted proxy, or empty for direct
  };
  const Case cases[] = {
      {"nothing set", {}, true, "panel.example", ""},
      {"wss uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "proxy:3128"}, {"HTTP_PROXY", "other:1"}},
       true,
       "panel.example",
       "http://proxy:3128"},
      {"ws uses HTTP_PROXY",
       {{"HTTPS_PROXY", "proxy:3128"}, {"HTTP_PROXY", "other:1"}},
       false,
       "panel.example",
       "http://other:1"},
      {"ws ignores HTTPS_PROXY", {{"HTTPS_PROXY", "proxy:3128"}}, false, "panel.example", ""},
      {"lower case", {{"https_proxy", "low:1"}}, true, "panel.example", "http://low:1"},
      {"upper case wins",
       {{"HTTPS_PROXY", "up:1"}, {"https_proxy", "low:1"}},
       true,
       "panel.example",
       "http://up:1"},
      {"empty upper falls back",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "low:1"}},
       true,
       "panel.example",
       "http://low:1"},
      {"NO_PROXY", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example"}}, true, "panel.example", ""},
      {"no_proxy", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "example"}}, true, "panel.example", ""},
      {"NO_PROXY elsewhere",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.org"}},
       true,
       "panel.example",
       "http://p:1"},
      {"localhost", {{"HTTPS_PROXY", "p:1"}}, true, "localhost", ""},
      {"LOCALHOST.", {{"HTTPS_PROXY", "p:1"}}, true, "LOCALHOST.", ""},
      {"127/8", {{"HTTPS_PROXY", "p:1"}}, true, "127.3.2.1", ""},
      {"::1", {{"HTTPS_PROXY", "p:1"}}, true, "::1", ""},
      {"[::1]", {{"HTTPS_PROXY", "p:1"}}, true, "[::1]", ""},
      {"not loopback", {{"HTTPS_PROXY", "p:1"}}, true, "128.0.0.1", "http://p:1"},
      {"https proxy default port", {{"HTTPS_PROXY", "https://p"}}, true, "h", "https://p:443"},
      {"http proxy default port", {{"HTTPS_PROXY", "http://P"}}, true, "h", "http://p:80"},
      {"user info", {{"HTTPS_PROXY", "http://u:s3cret@p:8"}}, true, "h", "http://u:xxxxx@p:8"},
      {"IPv6 proxy", {{"HTTPS_PROXY", "http://[fd00::1]:8"}}, true, "h", "http://[fd00::1]:8"},
  };
  for (const Case& c : cases) {
    auto got = ProxyFor(c.secure, c.host, 443, FakeEnv(c.env));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got ? (*got)->Redacted() : "", c.want) << c.name;
  }
}

TEST(ProxyForTest, BadAddressesFailWithoutShowingThem) {
  const std::string bad[] = {"socks5://u:s3cret@p:1080", "http://u:s3cret@p:99999",
                             "http://u:s3cret@p:0",      "http://u:s3cret@:8",
                             "http://u:s3cret@p:8 x",    "http://u:s3cret@[fe80::1%25eth0]:8",
                             "http://u:s3cret/"};
  for (const std::string& raw : bad) {
    auto got = ProxyFor(true, "panel.example", 443, FakeEnv({{"HTTPS_PROXY", raw}}));
    ASSERT_FALSE(got) << raw;
    EXPECT_EQ(got.error().text().rfind("websocket: HTTPS_PROXY: ", 0), 0u) << got.error().text();
    EXPECT_EQ(got.error().text().find("s3cret"), std::string::npos) << got.error().text();
  }
}

TEST(ProxyUrlTest, Credentials) {
  auto p = ParseProxyUrl("http://Aladdin:open%20sesame@proxy.example:3128");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->username, "Aladdin");
  EXPECT_EQ(p->password, "open sesame");
  EXPECT_EQ(p->BasicAuthorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(p->Redacted(), "http://Aladdin:xxxxx@proxy.example:3128");
}

// A host that begins with four numbers is a name; the rest of it is not taken for a path.
TEST(ProxyUrlTest, NamesThatBeginWithADottedQuad) {
  const struct {
    const char* raw;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"http://10.0.0.5.nip.io:3128", "10.0.0.5.nip.io", 3128},
      {"https://u:p@1.2.3.4.proxy.example", "1.2.3.4.proxy.example", 443},
      {"10.0.0.5.nip.io:8080", "10.0.0.5.nip.io", 8080},
      {"http://10.0.0.5:3128", "10.0.0.5", 3128},
  };
  for (const auto& c : cases) {
    auto p = ParseProxyUrl(c.raw);
    ASSERT_TRUE(p) << c.raw << ": " << p.error().text();
    EXPECT_EQ(p->host, c.host) << c.raw;
    EXPECT_EQ(p->port, c.port) << c.raw;
  }
}

TEST(Base64Test, Padding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64(in), want);
}

}  // namespace
