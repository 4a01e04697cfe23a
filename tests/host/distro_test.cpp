#include "host/internal/distro.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "host/internal/process.hpp"
#include "support/temp_dir.hpp"

using namespace orwen::base;
using namespace orwen::host;
using namespace std::chrono_literals;

namespace {

const std::string kFixtures = ORWEN_FIXTURES;

// A temporary directory holding small shell scripts, removed with everything in it.
class ScriptDir {
 public:
  std::string Write(const std::string& name, const std::string& body) const {
    std::string path = dir_.Write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string path() const { return dir_.path().string(); }

 private:
  orwen::testing::TempDir dir_{"hostmetrics"};
};

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// True when `pid` is gone or only a zombie waiting for its reaper.
bool Dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Release files held in memory, for the rules that the fixture trees do not reach.
class MemoryFiles : public ReleaseFiles {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> unreadable;
  std::optional<std::string> program_output;

  bool Exists(const std::string& p) const override { return files.count(p) > 0; }
  bool ExistsWithContent(const std::string& p) const override {
    return Exists(p) && files.at(p).size() > static_cast<std::size_t>(kMinReleaseFileSize);
  }
  Result<std::vector<std::string>> ReadLines(const std::string& p) const override {
    if (!Exists(p) || unreadable.count(p)) return Fail("open " + p + ": permission denied");
    std::vector<std::string> lines;
    for (std::string_view l : SplitLines(files.at(p))) lines.emplace_back(l);
    return lines;
  }
  Result<std::string> Run(const std::string& program) const override {
    if (!program_output) return Fail(program + ": exit status 1");
    return *program_output;
  }
};

}  // namespace

TEST(DistributionTest, FixtureTrees) {
  struct Case {
    std::string etc, raspi_config, platform, version;
  } cases[] = {
      {"etc_debian", "", "debian", "12.5"},
      {"etc_debian", "bin_raspbian/raspi-config", "raspbian", "12.5"},
      {"etc_ubuntu", "", "ubuntu", "22.04"},
      {"etc_rocky", "", "rocky", "9.3"},
      {"etc_rhel", "", "redhat", "9.3"},
      {"etc_rawhide", "", "fedora", "rawhide"},
      {"etc_oracle", "", "oracle", "8.9"},
      {"etc_opensuse", "", "opensuse-leap", "15.5"},
      {"etc_amazon", "", "amazon", "2023"},
      {"etc_alpine", "", "alpine", "3.19.1"},
      {"etc_arch", "", "arch", ""},  // empty arch-release counts as absent: os-release decides
      {"etc_slackware", "", "slackware", "15.0"},
      {"etc_opensuse_old", "", "opensuse", "13.2"},
      {"etc_sles", "", "suse", "11.4"},
      {"etc_gentoo", "", "gentoo", "2.14"},
      {"etc_tiny", "", "alpine", "3.19.1"},  // a 3-byte debian_version counts as absent
      {"etc_empty", "", "", ""},
      {"no-such-etc", "", "", ""},
  };
  const SystemReleaseFiles fs;
  for (const Case& c : cases) {
    DistroPaths paths{kFixtures + "/" + c.etc, kFixtures + "/no-such-lsb_release",
                      c.raspi_config.empty() ? kFixtures + "/no-such-raspi-config"
                                             : kFixtures + "/" + c.raspi_config};
    const PlatformInfo p = DetectPlatform(fs, paths);
    EXPECT_EQ(p.platform, c.platform) << c.etc;
    EXPECT_EQ(p.version, c.version) << c.etc;
  }
}

TEST(DistributionTest, RulesOnTextInMemory) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::set<std::string> unreadable;
    std::string platform, version;
  } cases[] = {
      {"debian family by LSB id",
       {{"/e/debian_version", "buster/sid\n"},
        {"/e/lsb-release", "DISTRIB_ID=LinuxMint\nDISTRIB_RELEASE=\"21.3\"\n"}},
       {},
       "linuxmint",
       "21.3"},
      {"LSB values with blanks around them",
       {{"/e/debian_version", "12.5\n"},
        {"/e/lsb-release", "DISTRIB_ID= Ubuntu \nDISTRIB_RELEASE=\t24.04\r\n"}},
       {},
       "ubuntu",
       "24.04"},
      {"unreadable debian_version",
       {{"/e/debian_version", "12.5\n"}},
       {"/e/debian_version"},
       "debian",
       ""},
      {"unreadable redhat-release",
       {{"/e/redhat-release", "CentOS release 7\n"}},
       {"/e/redhat-release"},
       "",
       ""},
      {"unreadable SuSE-release",
       {{"/e/SuSE-release", "VERSION = 12\n"}},
       {"/e/SuSE-release"},
       "",
       ""},
      {"red-hat-style first word",
       {{"/e/system-release", "CentOS Linux release 7.9.2009 (Core)\n"}},
       {},
       "centos",
       "7.9.2009"},
      {"red-hat-style without release",
       {{"/e/redhat-release", "SomeDistro\n"}},
       {},
       "somedistro",
       ""},
      {"release needs a word character",
       {{"/e/redhat-release", "x release .5 release v2.1\n"}},
       {},
       "x",
       "v2.1"},
      {"neokylin",
       {{"/e/neokylin-release", "NeoKylin Linux release 7.0\n"}},
       {},
       "neokylin",
       "7.0"},
      {"enterprise-release",
       {{"/e/enterprise-release", "Enterprise Linux release 5.11\n"}},
       {},
       "oracle",
       "5.11"},
      {"arch takes the LSB release",
       {{"/e/arch-release", "rolling\n"}, {"/e/lsb-release", "DISTRIB_RELEASE=rolling\n"}},
       {},
       "arch",
       "rolling"},
      {"os-release quotes and overrides",
       {{"/e/os-release", "ID=\"first\"\nID=\"debian\nVERSION_ID=\"1.0\"\n"}},
       {},
       "debian",
       "1.0"},
      {"LSB id names the platform",
       {{"/e/lsb-release", "DISTRIB_ID=ScientificSL\nDISTRIB_RELEASE=7.4\n"}},
       {},
       "scientific",
       "7.4"},
      {"LSB id lower-cased",
       {{"/e/lsb-release", "DISTRIB_ID=\"Zorin\"\nDISTRIB_RELEASE=17\n"}},
       {},
       "zorin",
       "17"},
      {"LSB release alone", {{"/e/lsb-release", "DISTRIB_RELEASE=17\n"}}, {}, "", ""},
  };
  for (const Case& c : cases) {
    MemoryFiles fs;
    fs.files = c.files;
    fs.unreadable = c.unreadable;
    const PlatformInfo p = DetectPlatform(fs, DistroPaths{"/e", "/bin/none", "/bin/none"});
    EXPECT_EQ(p.platform, c.platform) << c.name;
    EXPECT_EQ(p.version, c.version) << c.name;
  }
}

// The first file that exists with content decides even when it then cannot be read: what each
// rule gives without its text, and that neither a later file nor the LSB id takes over.
TEST(DistributionTest, DecidingFileThatCannotBeRead) {
  const std::string lsb = "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n";
  struct Case {
    std::string file;
    std::string platform, version;
  } cases[] = {
      {"oracle-release", "oracle", ""},
      {"enterprise-release", "oracle", ""},
      {"slackware-version", "slackware", ""},
      {"debian_version", "ubuntu", "22.04"},  // the LSB id names the family member
      {"neokylin-release", "", ""},
      {"system-release", "", ""},
      {"gentoo-release", "gentoo", ""},
      {"arch-release", "arch", "22.04"},  // the version is the LSB release
      {"alpine-release", "alpine", ""},
      {"os-release", "", ""},
  };
  for (const Case& c : cases) {
    MemoryFiles fs;
    fs.files = {{"/e/" + c.file, "some release 1.0\n"}, {"/e/lsb-release", lsb}};
    // A readable os-release after every rule's file, which must not decide.
    if (c.file != "os-release") fs.files["/e/os-release"] = "ID=later\nVERSION_ID=9\n";
    fs.unreadable = {"/e/" + c.file};
    const PlatformInfo p = DetectPlatform(fs, DistroPaths{"/e", "/bin/none", "/bin/none"});
    EXPECT_EQ(p.platform, c.platform) << c.file;
    EXPECT_EQ(p.version, c.version) << c.file;
  }
}

TEST(DistributionTest, VersionHelpers) {
  EXPECT_EQ(SuseVersion({"SUSE Linux Enterprise Server 12", "VERSION = 12", "PATCHLEVEL = 5"}),
            "12.5");
  EXPECT_EQ(SuseVersion({"PATCHLEVEL = 2", "VERSION = 15"}), "15");
  EXPECT_EQ(SuseVersion({"VERSION = x", "PATCHLEVEL = y"}), "");
  EXPECT_EQ(RedHatStyleVersion({"Fedora release 41 (Rawhide)"}), "rawhide");
  EXPECT_EQ(RedHatStylePlatform({"Red Hat Enterprise Linux Server release 7.9 (Maipo)"}), "redhat");
  EXPECT_EQ(RedHatStylePlatform({"Rocky Linux ", "release 9.3"}), "rocky");
}

TEST(LsbProgramTest, OutputOfTheProgramWhenTheFileIsMissing) {
  ScriptDir dir;
  const SystemReleaseFiles fs(2s);
  const std::string ok = dir.Write("lsb_release",
                                   "echo 'Distributor ID:Foo\"Linux\"'\n"
                                   "echo 'Release:7' >&2\n");
  DistroPaths paths{kFixtures + "/etc_empty", ok, "/nonexistent"};
  const LsbInfo lsb = ReadLsb(fs, paths);
  EXPECT_EQ(lsb.id, "FooLinux");
  EXPECT_EQ(lsb.release, "7");  // standard error is read too
  const PlatformInfo p = DetectPlatform(fs, paths);
  EXPECT_EQ(p.platform, "foolinux");
  EXPECT_EQ(p.version, "7");

  // The file, when present, wins over the program.
  paths.etc = kFixtures + "/etc_ubuntu";
  EXPECT_EQ(ReadLsb(fs, paths).id, "Ubuntu");

  // A program that fails leaves the record empty; detection goes on.
  paths = DistroPaths{kFixtures + "/etc_debian",
                      dir.Write("failing", "echo 'Distributor ID:Ubuntu'\nexit 3\n"), "/none"};
  EXPECT_EQ(ReadLsb(fs, paths).id, "");
  EXPECT_EQ(DetectPlatform(fs, paths).platform, "debian");
}

// What lsb_release prints: "Field:<TAB>value" lines. The tab separates, it is not part of the
// value: a kept tab put "\tdebian" into the platform and kept the Debian-family rule from
// recognising "\tUbuntu".
TEST(LsbProgramTest, ValuesAsTheProgramPrintsThem) {
  const std::string debian12 =
      "Distributor ID:\tDebian\nDescription:\tDebian GNU/Linux 12 (bookworm)\nRelease:\t12\n"
      "Codename:\tbookworm\n";
  const std::string ubuntu2204 =
      "Distributor ID:\tUbuntu\nDescription:\tUbuntu 22.04.4 LTS\nRelease:\t22.04\n"
      "Codename:\tjammy\n";
  struct Case {
    std::string name, etc, output;
    LsbInfo lsb;
    std::string platform, version;
  } cases[] = {
      // No release file at all: the LSB id names the platform.
      {"Debian 12, nothing in /etc",
       "etc_empty",
       debian12,
       {"Debian", "12", "bookworm", "Debian GNU/Linux 12 (bookworm)"},
       "debian",
       "12"},
      // debian_version without lsb-release: the LSB id picks the Debian-family member.
      {"Ubuntu by its LSB id",
       "etc_debian",
       ubuntu2204,
       {"Ubuntu", "22.04", "jammy", "Ubuntu 22.04.4 LTS"},
       "ubuntu",
       "22.04"},
      {"Debian is no family member: debian_version decides",
       "etc_debian",
       debian12,
       {"Debian", "12", "bookworm", "Debian GNU/Linux 12 (bookworm)"},
       "debian",
       "12.5"},
      // The notice the program may print first is no record; blanks after the tab and a CR at
      // the line end are no part of the values either.
      {"notice, spaces and carriage returns",
       "etc_debian",
       "No LSB modules are available.\nDistributor ID:\t LinuxMint \r\nDescription:\tLinux Mint "
       "21.3\r\nRelease:\t21.3\r\nCodename:\tvirginia\r\n",
       {"LinuxMint", "21.3", "virginia", "Linux Mint 21.3"},
       "linuxmint",
       "21.3"},
  };
  for (const Case& c : cases) {
    ScriptDir dir;
    // A quoted here-document hands the text over byte for byte, tabs included.
    const std::string program = dir.Write("lsb_release", "cat <<'EOF'\n" + c.output + "EOF\n");
    const DistroPaths paths{kFixtures + "/" + c.etc, program, kFixtures + "/no-such-raspi-config"};
    const SystemReleaseFiles fs(2s);
    const LsbInfo lsb = ReadLsb(fs, paths);
    EXPECT_EQ(lsb.id, c.lsb.id) << c.name;
    EXPECT_EQ(lsb.release, c.lsb.release) << c.name;
    EXPECT_EQ(lsb.codename, c.lsb.codename) << c.name;
    EXPECT_EQ(lsb.description, c.lsb.description) << c.name;
    const PlatformInfo p = DetectPlatform(fs, paths);
    EXPECT_EQ(p.platform, c.platform) << c.name;
    EXPECT_EQ(p.version, c.version) << c.name;
  }
}

// /etc/lsb-release is a shell fragment; hand editing leaves blanks around values, and a file
// saved with CRLF line ends a CR after each. Neither is part of the value.
TEST(LsbFileTest, WhiteSpaceAroundValues) {
  struct Case {
    std::string name, text;
    LsbInfo lsb;
  } cases[] = {
      {"as distributions write it",
       "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\n"
       "DISTRIB_DESCRIPTION=\"Ubuntu 22.04.4 LTS\"\n",
       {"Ubuntu", "22.04", "jammy", "Ubuntu 22.04.4 LTS"}},
      {"CRLF line ends",
       "DISTRIB_ID=Ubuntu\r\nDISTRIB_RELEASE=22.04\r\nDISTRIB_CODENAME=jammy\r\n"
       "DISTRIB_DESCRIPTION=\"Ubuntu 22.04.4 LTS\"\r\n",
       {"Ubuntu", "22.04", "jammy", "Ubuntu 22.04.4 LTS"}},
      {"blanks around keys and values",
       "  DISTRIB_ID = Ubuntu\t\nDISTRIB_RELEASE=\t22.04 \n"
       "DISTRIB_DESCRIPTION= \"Ubuntu 22.04\" \n",
       {"Ubuntu", "22.04", "", "Ubuntu 22.04"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (std::string_view l : SplitLines(c.text)) lines.emplace_back(l);
    const LsbInfo lsb = ParseLsbReleaseFile(lines);
    EXPECT_EQ(lsb.id, c.lsb.id) << c.name;
    EXPECT_EQ(lsb.release, c.lsb.release) << c.name;
    EXPECT_EQ(lsb.codename, c.lsb.codename) << c.name;
    EXPECT_EQ(lsb.description, c.lsb.description) << c.name;
  }
}

TEST(RunCombinedOutputTest, CollectsOutputAndExitStatus) {
  ScriptDir dir;
  Result<std::string> out = RunCombinedOutput(dir.Write("both", "echo out\necho err >&2\n"), 2s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "out\nerr\n");

  const std::string failing = dir.Write("fail", "exit 4\n");
  EXPECT_EQ(RunCombinedOutput(failing, 2s).error().text(), failing + ": exit status 4");

  const std::string missing = dir.path() + "/missing";
  EXPECT_EQ(RunCombinedOutput(missing, 2s).error().text(),
            "starting " + missing + ": no such file or directory");

  // Standard input is not the caller's: a program reading it sees end of file at once.
  out = RunCombinedOutput(dir.Write("reader", "cat\necho done\n"), 2s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "done\n");
}

TEST(RunCombinedOutputTest, KillsAndReapsAHangingProgram) {
  ScriptDir dir;
  const std::string pidfile = dir.path() + "/helper.pid";
  // The script starts a helper that holds the output pipe too, then hangs.
  const std::string hang =
      dir.Write("hang", "sleep 30 &\necho $! > " + pidfile + "\necho started\nwait\n");
  const int fds_before = OpenDescriptors();
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> out = RunCombinedOutput(hang, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), hang + ": killed after 300ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(OpenDescriptors(), fds_before);
  // Our child was reaped: no child of this process is left, zombie or not.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The helper in the child's process group was killed as well.
  std::ifstream pf(pidfile);
  pid_t helper = 0;
  ASSERT_TRUE(pf >> helper);
  bool dead = false;
  for (int i = 0; i < 100 && !(dead = Dead(helper)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dead) << "helper " << helper << " still running";
}

TEST(RunCombinedOutputTest, ProgramThatClosesOutputButKeepsRunning) {
  ScriptDir dir;
  const std::string quiet = dir.Write("quiet", "exec >/dev/null 2>&1\nsleep 30\n");
  Result<std::string> out = RunCombinedOutput(quiet, 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), quiet + ": killed after 300ms");
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}
