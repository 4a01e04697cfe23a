/*
 * Pins down how the command line is parsed, down to the exact text of listings and errors. Flags
 * are registered first, each giving back a reference to its value. Parse then writes through those
 * references and leaves what it did not consume in Args. On failure it returns the error and also
 * prints to the stream given at construction, while success prints nothing. Each case builds a new
 * flag set, because values persist from one Parse to the next.
 */
#include "agent/internal/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orwen::agent {
namespace {

// Flags are listed by name, not in order of registration. An empty or false default is left out:
// the "default" shown for -state-dir is part of its description.
constexpr const char* kUsage =
    "Usage of orwen-agent:\n"
    "  -config string\n"
    "    \tpath to agent.conf (default \"/etc/orwen-agent/agent.conf\")\n"
    "  -state-dir string\n"
    "    \tstate directory (default $STATE_DIRECTORY, else /var/lib/orwen-agent)\n"
    "  -version\n"
    "    \tprint the version and exit\n";

// The agent's own flag set, defined in an order different from the listing's.
struct AgentFlags {
  // Declared before the set, which writes to it. The fields below refer to values held by the set,
  // so they show the result as soon as Parse returns.
  std::ostringstream out;
  FlagSet set{"orwen-agent", out};
  bool& version = set.Bool("version", false, "print the version and exit");
  std::string& config = set.String("config", "/etc/orwen-agent/agent.conf", "path to agent.conf");
  std::string& state_dir = set.String(
      "state-dir", "", "state directory (default $STATE_DIRECTORY, else /var/lib/orwen-agent)");
};

TEST(FlagSet, UsageListingIsExact) {
  AgentFlags f;
  f.set.Usage();
  EXPECT_EQ(f.out.str(), kUsage);
}

// One or two dashes mean the same, and a value is split off at the first "=", so "-config=a=b"
// gives "a=b". The last occurrence of a flag wins. Parsing stops at the first argument that is not
// a flag: a lone "-" stays in the rest, while the "--" that ends the flags is removed.
TEST(FlagSet, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string state_dir;
    bool version;
    std::vector<std::string> rest;
  };
  const std::string def = "/etc/orwen-agent/agent.conf";
  const Case cases[] = {
      {{}, def, "", false, {}},
      {{"-config", "/a"}, "/a", "", false, {}},
      {{"--config", "/a"}, "/a", "", false, {}},
      {{"-config=/a"}, "/a", "", false, {}},
      {{"--config=/a"}, "/a", "", false, {}},
      {{"-config=a=b"}, "a=b", "", false, {}},
      {{"-config="}, "", "", false, {}},
      // A string flag takes the next argument even when it looks like a flag.
      {{"-config", "-version"}, "-version", "", false, {}},
      {{"-config", "/a", "-config", "/b"}, "/b", "", false, {}},
      {{"-state-dir", ""}, def, "", false, {}},
      {{"-state-dir", "/s"}, def, "/s", false, {}},
      {{"-version"}, def, "", true, {}},
      {{"--version"}, def, "", true, {}},
      {{"-version=false"}, def, "", false, {}},
      {{"-version=true", "-version=0"}, def, "", false, {}},
      {{"-version=1"}, def, "", true, {}},
      {{"-version=t"}, def, "", true, {}},
      {{"-version=T"}, def, "", true, {}},
      {{"-version=TRUE"}, def, "", true, {}},
      {{"-version=True"}, def, "", true, {}},
      {{"-version=F"}, def, "", false, {}},
      {{"-version=FALSE"}, def, "", false, {}},
      // A boolean does not take the next argument: it ends the flags.
      {{"-version", "false"}, def, "", true, {"false"}},
      {{"stray", "-version"}, def, "", false, {"stray", "-version"}},
      {{"-", "-version"}, def, "", false, {"-", "-version"}},
      {{"--", "-version"}, def, "", false, {"-version"}},
      {{"-config", "/a", "--", "--"}, "/a", "", false, {"--"}},
  };
  for (const auto& c : cases) {
    AgentFlags f;
    std::string joined;
    // Brackets keep empty arguments visible in failure messages: {"-state-dir", ""} reads
    // "[-state-dir][]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    auto st = f.set.Parse(c.args);
    ASSERT_TRUE(st) << joined << ": " << st.error().text();
    EXPECT_EQ(f.config, c.config) << joined;
    EXPECT_EQ(f.state_dir, c.state_dir) << joined;
    EXPECT_EQ(f.version, c.version) << joined;
    EXPECT_EQ(f.set.Args(), c.rest) << joined;
    EXPECT_EQ(f.out.str(), "") << joined;
  }
}

// Names are case-sensitive. An unknown flag is reported with one dash however it was written, so
// "--nope=1" becomes "-nope", whereas a syntax error quotes the argument whole.
TEST(FlagSet, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Config", "/a"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version", "-state-dir"}, "flag needs an argument: -state-dir"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-version=\x01"}, "invalid boolean value \"\\x01\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    AgentFlags f;
    auto st = f.set.Parse(c.args);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().text(), c.message);
    // The message is printed as well as returned, so a caller that prints the error again would
    // show it twice.
    EXPECT_EQ(f.out.str(), c.message + "\n" + kUsage);
  }
}

TEST(FlagSet, HelpPrintsOnlyTheUsage) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-h=1"}) {
    AgentFlags f;
    // The unknown flag that follows is not reported, since parsing ends at the help request.
    auto st = f.set.Parse(std::vector<std::string>{arg, "-nope"});
    ASSERT_FALSE(st) << arg;
    EXPECT_TRUE(st.error().Is(kErrHelp)) << arg;
    EXPECT_EQ(st.error().text(), "flag: help requested");
    EXPECT_EQ(f.out.str(), kUsage) << arg;
  }
}

// The built-in meaning of -h applies only while no flag of that name is defined.
TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet set("prog", out);
  bool& h = set.Bool("h", false, "show help");
  ASSERT_TRUE(set.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(h);
}

// A boolean with a one-letter name has its description on the same line, after a tab. Further
// lines of a description are indented like the first, a string default is quoted and escaped, and
// a true default is shown.
TEST(FlagSet, ListingOfOtherDefaults) {
  std::ostringstream out;
  FlagSet set("prog", out);
  set.Bool("v", true, "verbose");
  set.String("name", "a \"b\"", "two\nlines");
  set.Usage();
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -name string\n"
            "    \ttwo\n"
            "    \tlines (default \"a \\\"b\\\"\")\n"
            "  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace orwen::agent
