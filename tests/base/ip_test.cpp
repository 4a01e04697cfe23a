#include "base/ip.hpp"

#include <gtest/gtest.h>

namespace orwen::base {
namespace {

// The loopback rule takes the host as written: letter case, a final dot or brackets make it
// another name.
TEST(IsLoopbackHostTest, Table) {
  const struct {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"Localhost", false},
      {"localhost.", false},
      {"[::1]", false},
      {"::1%lo", false},
      {"0.0.0.0", false},
      {"10.1.1.1", false},
      {"::", false},
      {"::ffff:10.0.0.1", false},
      {"127.0.0.01", false},
      {"127.1", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

// Both spellings of an IPv4 address are one address; prefixes compare within one family.
TEST(ParseIpTest, MappedFormsAndPrefixes) {
  const IpAddress v4 = ParseIp("10.1.2.3").value();
  EXPECT_TRUE(v4.v4);
  EXPECT_EQ(ParseIp("::ffff:10.1.2.3").value(), v4);
  EXPECT_TRUE(v4.InPrefix(ParseIp("10.0.0.0").value(), 8));
  EXPECT_FALSE(v4.InPrefix(ParseIp("10.0.0.0").value(), 16));
  EXPECT_TRUE(v4.InPrefix(ParseIp("192.168.0.0").value(), 0));
  const IpAddress v6 = ParseIp("2001:db8::1").value();
  EXPECT_TRUE(v6.InPrefix(ParseIp("2001:db8::").value(), 32));
  EXPECT_FALSE(v6.InPrefix(ParseIp("2001:db9::").value(), 32));
  EXPECT_FALSE(v6.InPrefix(v4, 0));  // another family never matches
  for (const char* bad : {"", "[::1]", "10.1.2", "10.1.2.3.4", "1.2.3.04", "::1%lo", "host"}) {
    EXPECT_FALSE(ParseIp(bad)) << bad;
  }
}

}  // namespace
}  // namespace orwen::base
