/*
 * Checks JoinPath against two tables of literal inputs, one joining roots such as /proc to a
 * relative name, the other appending a fixed file name to a directory. The expected strings are
 * normalised: "." parts and doubled or trailing slashes on the root vanish.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orwen::base {
namespace {

TEST(JoinPathTest, HostRootsJoinCleanlyAndRelativeRootsStayRelative) {
  struct Case {
    std::string root, rel, want;
  } cases[] = {
      {"/proc", "stat", "/proc/stat"},
      {"/host/proc/", "stat", "/host/proc/stat"},
      {"/host//proc/./", "net/dev", "/host/proc/net/dev"},
      {"host/proc", "stat", "host/proc/stat"},
      {"./host/", "stat", "host/stat"},
      {"..", "proc", "../proc"},
      {"/a/../b", "c", "/b/c"},
      {"/", "/.dockerenv", "/.dockerenv"},
      {"/..", "x", "/x"},
      {"/etc", "", "/etc"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JoinPath(c.root, c.rel), c.want) << c.root << " + " << c.rel;
}

// A leading ".." stays on a relative directory but is dropped above "/", so "../x" keeps its
// prefix while "/.." gives "/credential".
TEST(JoinPathTest, CredentialUnderTheStateDirectory) {
  const struct {
    const char* dir;
    const char* want;
  } cases[] = {
      {"/var/lib/orwen-agent", "/var/lib/orwen-agent/credential"},
      {"/var/lib/orwen-agent/", "/var/lib/orwen-agent/credential"},
      {"", "credential"},
      {".", "credential"},
      {"//a/./b/../c", "/a/c/credential"},
      {"/..", "/credential"},
      {"../x", "../x/credential"},
      {"a/..", "credential"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, "credential"), c.want) << c.dir;
}

}  // namespace
}  // namespace orwen::base
