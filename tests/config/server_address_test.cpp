#include "config/server_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orwen::config {
namespace {

constexpr const char* kLoopbackOnly = "SERVER may use ws:// only with a loopback host; use wss://";
constexpr const char* kNoHost = "SERVER must include a host";
constexpr const char* kCredentials = "SERVER must not contain credentials";
// The trailing ": " matters: the loop below recognises a prefix by it.
constexpr const char* kNotUrl = "SERVER is not a valid URL: ";  // followed by the parser's reason

struct Case {
  std::string value;
  std::string want;  // "" accepted; a text ending in ": " is a prefix
};

TEST(ValidateServer, Table) {
  const Case cases[] = {
      {"wss://panel.example.com", ""},
      {"wss://panel.example.com:8443", ""},
      {"wss://panel.example.com/agent?x=1#f", ""},
      {"WSS://PANEL.example.com/agent", ""},
      {"wss://[2001:db8::1]:443/", ""},
      {"wss://panel.example.com:99999", ""},  // no rule on the port's value
      {"ws://localhost", ""},
      {"ws://localhost:8080/ws", ""},
      {"Ws://localhost", ""},
      {"ws://127.0.0.1", ""},
      {"ws://127.0.0.1:9/x", ""},
      {"ws://127.255.3.4:1", ""},
      {"ws://[::1]", ""},
      {"ws://[::1]:80/", ""},
      {"ws://[::ffff:127.0.0.1]", ""},
      {"ws://[::ffff:127.0.0.1]:9", ""},
      {"ws://LOCALHOST", kLoopbackOnly},
      {"ws://localhost.example.com", kLoopbackOnly},
      {"ws://localhostx", kLoopbackOnly},
      {"ws://local%68ost", kLoopbackOnly},
      {"ws://0.0.0.0", kLoopbackOnly},
      {"ws://10.0.0.1:80", kLoopbackOnly},
      {"ws://128.0.0.1", kLoopbackOnly},
      {"ws://[::2]", kLoopbackOnly},
      {"ws://[::ffff:10.0.0.1]", kLoopbackOnly},
      {"ws://panel.example.com", kLoopbackOnly},
      {"wss://user@panel.example.com", kCredentials},
      {"wss://user:pw@panel.example.com", kCredentials},
      {"wss://@panel.example.com", kCredentials},
      {"ws://user@localhost", kCredentials},
      {"http://user@panel.example.com", kCredentials},
      {"http://panel.example.com", "SERVER must use ws:// or wss://, got \"http\""},
      {"HTTPS://panel.example.com", "SERVER must use ws:// or wss://, got \"https\""},
      {"//panel.example.com", "SERVER must use ws:// or wss://, got \"\""},
      {"panel.example.com:8443", kNoHost},
      {"panel.example.com", kNoHost},
      {"wss:panel.example.com", kNoHost},
      {"wss:/panel.example.com", kNoHost},
      {"wss:///agent", kNoHost},
      {"wss://:443/agent", kNoHost},
      {"127.0.0.1:9", kNotUrl},
      {"wss://panel.example.com:abc", kNotUrl},
      {"wss://panel.example.com:80abc/x", kNotUrl},
      {"ws://[::1]:-1", kNotUrl},
      {"wss://panel.example.com:/agent", ""},
      {"wss://pan el.example.com", kNotUrl},
      {"ws://[::1", kNotUrl},
      {"wss://panel.example.com/\x01", kNotUrl},
      {"", "SERVER must not be empty"},
      // Names that begin with four numbers are names, not addresses with a path behind them.
      {"wss://10.0.0.5.nip.io/agent", ""},
      {"wss://1.2.3.4.example.com/", ""},
      {"wss://1.2.3.4.example.com:8443/x?y=1", ""},
      {"wss://10.0.0.5.nip.io:443", ""},
      {"wss://1.2.3.4.5", ""},
      {"ws://127.0.0.1.nip.io/", kLoopbackOnly},
      {"ws://127.0.0.1.nip.io:9/x", kLoopbackOnly},
      {"wss://user@10.0.0.5.nip.io/", kCredentials},
      {"wss://10.0.0.5.nip.io:abc/", kNotUrl},
  };
  for (const auto& c : cases) {
    const auto st = ValidateServer(c.value);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.value << ": " << st.error().text();
      // An accepted address has no error to compare.
      continue;
    }
    ASSERT_FALSE(st) << c.value;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(st.error().text().starts_with(c.want)) << c.value << ": " << st.error().text();
      ASSERT_NE(st.error().Unwrap(), nullptr) << c.value;
      // The message must be the prefix plus the cause's text, with nothing added between or after.
      EXPECT_EQ(st.error().text(), c.want + st.error().Unwrap()->text());
    } else {
      EXPECT_EQ(st.error().text(), c.want) << c.value;
    }
  }
}

// Boost.URL 1.81 and 1.83 read these differently (an empty port and a path, or "leftover"; a
// parse failure, or an address with its zone; a bracketed host and the path "@x/"): the reasons
// are the agent's, the same on both.
TEST(ValidateServer, MalformedAuthoritiesAreRefusedForWhatTheyAre) {
  const std::string port = "SERVER is not a valid URL: the port after the host is not a number";
  const std::string zone =
      "SERVER is not a valid URL: IPv6 zones (\"%25\" and an interface) are not supported";
  const struct {
    const char* value;
    const std::string& want;
  } cases[] = {
      {"wss://panel.example.com:abc", port},
      {"wss://panel.example.com:80abc/x", port},
      {"wss://10.0.0.5:abc/", port},
      {"wss://1.2.3.4:5:6/", port},
      {"ws://[::1]:-1", port},
      {"wss://user:s3cret/agent", port},
      {"ws://[::1%25lo]", zone},
      {"ws://[::1%25lo]:80", zone},
      {"wss://[fe80::1%25eth0]/agent", zone},
      {"ws://[::1]@x/", "SERVER is not a valid URL: brackets may only enclose an IPv6 host"},
      {"ws://[::1]x/", "SERVER is not a valid URL: only a port may follow the host"},
      {"wss://a@b@panel.example.com/",
       "SERVER is not a valid URL: an \"@\" in a user name or password must be written as %40"},
  };
  for (const auto& c : cases) {
    const auto st = ValidateServer(c.value);
    ASSERT_FALSE(st) << c.value;
    EXPECT_EQ(st.error().text(), c.want) << c.value;
  }
}

}  // namespace
}  // namespace orwen::config
