#include "net/internal/target.hpp"

#include <gtest/gtest.h>

namespace orwen::net {
namespace {

// Where a dial goes and what its opening handshake names, for the forms of panel address an
// administrator writes: the host to resolve and verify, the Host header and the request target.
TEST(ParseTargetTest, HostPortAndRequestTarget) {
  const struct {
    const char* url;
    bool secure, host_is_ip;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* request_target;
  } cases[] = {
      {"wss://panel.example.com/agent", true, false, "panel.example.com", 443, "panel.example.com",
       "/agent"},
      {"WS://127.0.0.1:9", false, true, "127.0.0.1", 9, "127.0.0.1:9", "/"},
      {"wss://[2001:db8::1]:8443/a?b=c", true, true, "2001:db8::1", 8443, "[2001:db8::1]:8443",
       "/a?b=c"},
      // Names that begin with four numbers: the whole name is resolved, verified and sent.
      {"wss://10.0.0.5.nip.io/agent", true, false, "10.0.0.5.nip.io", 443, "10.0.0.5.nip.io",
       "/agent"},
      {"wss://1.2.3.4.example.com:8443/x?y", true, false, "1.2.3.4.example.com", 8443,
       "1.2.3.4.example.com:8443", "/x?y"},
      {"ws://127.0.0.1.nip.io", false, false, "127.0.0.1.nip.io", 80, "127.0.0.1.nip.io", "/"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.url);
    ASSERT_TRUE(t) << c.url << ": " << t.error().text();
    EXPECT_EQ(t->secure, c.secure) << c.url;
    EXPECT_EQ(t->host_is_ip, c.host_is_ip) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->HostHeader(), c.host_header) << c.url;
    EXPECT_EQ(t->RequestTarget(), c.request_target) << c.url;
  }
  for (const char* bad : {"wss://10.0.0.5.nip.io:abc/", "http://10.0.0.5.nip.io/", "wss://",
                          "wss://[fe80::1%25eth0]/agent"}) {
    EXPECT_FALSE(ParseTarget(bad)) << bad;
  }
}

}  // namespace
}  // namespace orwen::net
