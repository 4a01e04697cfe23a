#include "ifacefilter/ifacefilter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orwen::ifacefilter {
namespace {

struct OneCase {
  const char* pattern;
  const char* name;
  bool want;
};

TEST(MatchOne, Table) {
  const OneCase cases[] = {
      {"lo", "lo", true},
      {"lo", "lo0", false},
      {"lo", "Lo", false},
      {"lo", "loop", false},
      {"docker*", "docker", true},
      {"docker*", "docker0", true},
      {"docker*", "Docker0", false},
      {"docker*", "mydocker", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "", true},
      {"**", "eth0", true},
      {"br-*", "br-0123abcd", true},
      {"br-*", "br-", true},
      {"br-*", "br0", false},
      {"*0", "eth0", true},
      {"*0", "eth1", false},
      {"e*0", "eth0", true},
      {"e*0", "e0", true},
      {"e*0", "eth1", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      // Prefix and suffix must not share bytes of the name.
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"ab*ba", "aba", false},
      // Middle literal found early must not prevent the suffix match.
      {"*x*x", "axbxcx", true},
      // A middle literal uses up the bytes it matched: neither the suffix nor the next middle
      // literal may match them again.
      {"*ab*b", "ab", false},
      {"*ab*b", "abb", true},
      {"*aa*a", "aa", false},
      {"*aa*a", "aaa", true},
      {"*ab*bc*", "abc", false},
      {"*ab*bc*", "abbc", true},
      {"x*aba*aba", "xababa", false},
      {"x*aba*aba", "xabaaba", true},
      {"a**b", "ab", true},
      {"", "", true},
      {"", "a", false},
      {"eth?", "eth?", true},
      {"eth?", "eth0", false},
      {"[a]", "[a]", true},
      {"[a]", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchOne(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(Match, DefaultList) {
  ASSERT_EQ(kDefaultExclude.size(), 16u);
  EXPECT_EQ(kDefaultExclude.front(), "lo");
  for (const char* keep : {"eth0", "ens3", "enp0s31f6", "wlan0", "bond0"}) {
    EXPECT_FALSE(Match(kDefaultExclude, keep)) << keep;
  }
  for (const char* drop :
       {"lo", "docker0", "veth1a2b3c", "br-0123abcd", "cni0", "flannel.1", "cali12345",
        "kube-bridge", "virbr0", "vnet3", "tun0", "tap0", "wg0", "tailscale0", "zt0", "dummy0"}) {
    EXPECT_TRUE(Match(kDefaultExclude, drop)) << drop;
  }
}

TEST(Match, EmptyListMatchesNothing) {
  const std::vector<std::string> none;
  EXPECT_FALSE(Match(none, "lo"));
  EXPECT_FALSE(Match(none, ""));
}

TEST(Match, AnyPatternOfTheList) {
  const std::vector<std::string> list = {"eth1", "docker*"};
  EXPECT_TRUE(Match(list, "eth1"));
  EXPECT_TRUE(Match(list, "docker3"));
  EXPECT_FALSE(Match(list, "eth0"));
}

}  // namespace
}  // namespace orwen::ifacefilter
