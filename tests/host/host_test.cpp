#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "host/internal/guest.hpp"
#include "host/internal/parse.hpp"
#include "support/temp_dir.hpp"

using namespace orwen::host;
namespace base = orwen::base;
using base::Fail;
using base::ReadFile;
using base::Result;
using base::SplitAll;

namespace {

// ORWEN_FIXTURES has to be defined as a string when this is compiled. Paths are appended with
// their own leading slash.
const std::string kFixtures = ORWEN_FIXTURES;

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a string before the change, because the pointer from getenv may
    // stop being valid once setenv or unsetenv runs. If the variable was unset, old_ stays empty
    // and the destructor unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the same variable a second time, possibly after another guard had changed
  // it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // The pointer is kept, not the characters, so the name must outlive the guard. The callers pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Accepts a Result of any value type. Success becomes a fixed marker, so an unexpected success
// shows up as a readable mismatch and error() is not called on a result that has none.
std::string ErrorText(const auto& result) { return result ? "<no error>" : result.error().text(); }

}  // namespace

TEST(HostRootsTest, EnvironmentIsReadAtEveryUse) {
  {
    ScopedEnv env("HOST_PROC", std::nullopt);
    EXPECT_EQ(HostProc("stat"), "/proc/stat");
  }
  {
    // A variable that is set but empty gives the same default root as one that is unset.
    ScopedEnv env("HOST_PROC", "");
    EXPECT_EQ(HostProc("stat"), "/proc/stat");
  }
  {
    // The trailing slash must not be doubled when the relative part is joined on.
    ScopedEnv env("HOST_PROC", "/host/proc/");
    EXPECT_EQ(HostProc("stat"), "/host/proc/stat");
  }
  // A relative root is kept as it is and not made absolute. The default for HOST_ROOT is a bare
  // slash, so joining must give "/.dockerenv" and not "//.dockerenv".
  ScopedEnv sys("HOST_SYS", std::nullopt), etc("HOST_ETC", "rel/etc"), root("HOST_ROOT", "");
  EXPECT_EQ(HostSys("class/dmi"), "/sys/class/dmi");
  EXPECT_EQ(HostEtc("os-release"), "rel/etc/os-release");
  EXPECT_EQ(HostRoot(".dockerenv"), "/.dockerenv");
}

TEST(TextTest, LinesAndFields) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines(""), V{});
  EXPECT_EQ(SplitLines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(SplitLines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(SplitLines("a \r\n"), (V{"a \r"}));  // only line feeds are removed
  EXPECT_EQ(Fields(" \tcpu  1\v2\n"), (V{"cpu", "1", "2"}));
  // Characters beyond ASCII: a no-break space or an ideographic space separates, a letter or
  // an invalid byte is part of its field.
  EXPECT_EQ(Fields("\u00a0a\u00a0b\u3000\u00e9t\u00e9 x\xffy\u2029"),
            (V{"a", "b", "\u00e9t\u00e9", "x\xffy"}));
  EXPECT_EQ(SplitAll("a::b", ':'), (V{"a", "", "b"}));
}

TEST(CpuTimesLineTest, ColumnsInRecordOrder) {
  // Counters are divided by 100, so 10 becomes 0.1. Seven columns are enough, and the missing last
  // three read as zero.
  Result<CpuTimesStat> t = ParseCpuTimesLine("cpu  10 20 30 40 50 60 70");
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->user, 0.1);
  EXPECT_DOUBLE_EQ(t->nice, 0.2);
  EXPECT_DOUBLE_EQ(t->system, 0.3);
  EXPECT_DOUBLE_EQ(t->idle, 0.4);
  EXPECT_DOUBLE_EQ(t->iowait, 0.5);
  EXPECT_DOUBLE_EQ(t->irq, 0.6);
  EXPECT_DOUBLE_EQ(t->softirq, 0.7);
  EXPECT_EQ(t->steal, 0);
  EXPECT_EQ(t->guest, 0);
  EXPECT_EQ(t->guest_nice, 0);

  // Text after the tenth column is ignored, even when it is not a number.
  t = ParseCpuTimesLine("cpu 1 2 3 4 5 6 7 800 900 1000 junk-after-the-tenth");
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->steal, 8);
  EXPECT_DOUBLE_EQ(t->guest, 9);
  EXPECT_DOUBLE_EQ(t->guest_nice, 10);
}

TEST(CpuTimesLineTest, UnusableLines) {
  // In turn: six columns are one too few, the label is not a cpu label, the line is empty, and the
  // fourth column is no number. The last row shows that an optional column may be absent but, once
  // present, must parse: "ten" is the tenth value.
  for (const char* line : {"cpu 10 20 30 40 50 60", "intr 1 2 3 4 5 6 7 8", "", "cpu 1 2 3 x 5 6 7",
                           "cpu 1 2 3 4 5 6 7 8 9 ten"}) {
    EXPECT_FALSE(ParseCpuTimesLine(line)) << line;
  }
}

TEST(MeminfoTest, AvailableAndItsFallbacks) {
  const auto no_zoneinfo = []() -> Result<std::string> { return base::Fail("unreadable"); };
  const auto must_not_read = []() -> Result<std::string> {
    ADD_FAILURE() << "zoneinfo read although it is not needed";
    return base::Fail("unreadable");
  };
  struct Case {
    std::string name, text;
    std::uint64_t total, available;
  } cases[] = {
      {"MemAvailable", "MemTotal: 1000 kB\nMemAvailable: 250 kB\nMemFree: 1 kB\n", 1024000, 256000},
      {"no MemAvailable, no file pages", "MemFree: 100 kB\nCached: 200 kB\nSReclaimable: 50 kB\n",
       0, 358400},
      {"odd lines ignored", "MemTotal: 1 kB\nNoColon 5\nA: b: c\nUnused: lots\nMemAvailable: 2\n",
       1024, 2048},
      // White space around a name (a no-break space too) and the unit anywhere in the value.
      {"spacing and units", " MemTotal :  1 kB kB\n\u00a0MemAvailable\u00a0: 2\n", 1024, 2048},
  };
  for (const Case& c : cases) {
    Result<MemStat> m = ParseMeminfo(c.text, must_not_read, 4096);
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->total, c.total) << c.name;
    EXPECT_EQ(m->available, c.available) << c.name;
  }
  // The three file-page keys without zoneinfo: the simple fallback.
  Result<MemStat> m = ParseMeminfo(
      "MemFree: 100 kB\nCached: 200 kB\nSReclaimable: 50 kB\nActive(file): 1 kB\n"
      "Inactive(file): 1 kB\n",
      no_zoneinfo, 4096);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->available, 358400u);

  EXPECT_EQ(ErrorText(ParseMeminfo("MemTotal: abc kB\n", no_zoneinfo, 4096)),
            R"(invalid number "abc")");
  EXPECT_TRUE(ParseMeminfo("Committed_AS: lots kB\n", no_zoneinfo, 4096));  // unused key
}

// P is the sum of the second and third arguments, S is the fourth and W the fifth. In the first
// check P is 700 and S is 50, so with W at 60 the deductions are 60, min(350, 60) = 60 and min(25,
// 60) = 25, leaving 705.
TEST(MeminfoTest, WatermarkEstimateNeverWraps) {
  // free + P + S - W - min(P/2, W) - min(S/2, W)
  EXPECT_EQ(EstimateAvailable(100, 300, 400, 50, 60), 100u + 700 + 50 - 60 - 60 - 25);
  // Here 2000 - 1500 - min(500, 1500) is exactly 0. With 1600 the same sum is -100, which in
  // unsigned arithmetic would wrap to a huge amount of memory, so the result has to be clamped to
  // 0.
  EXPECT_EQ(EstimateAvailable(1000, 1000, 0, 0, 1500), 0u);  // exactly zero
  EXPECT_EQ(EstimateAvailable(1000, 1000, 0, 0, 1600), 0u);  // would be below zero
  EXPECT_EQ(EstimateAvailable(0, 0, 0, 0, 4096), 0u);
  // Adds 6 and 10. The key must be the whole word "low", so lowmem_reserve does not match, and a
  // "low" without a number adds nothing.
  EXPECT_EQ(SumLowWatermarks("  low 6\n  low\n lowmem_reserve: x\nlow 10\n high 1\n"), 16u);
}

TEST(NetDevTest, InterfacesInFileOrder) {
  // The first two lines are skipped by position. Their wording is not checked, as the "a" and "b"
  // headers in the error test show.
  const std::string hdr = "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n";
  // The first counter becomes rx and the ninth tx, so the row counting from 1 to 13 gives 1 and 9.
  // Thirteen counters are the fewest accepted; a shorter row is dropped without an error.
  Result<std::vector<NetStat>> got =
      ParseNetDev(hdr +
                      "    lo: 5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n"
                      "  eth0: 7 1 0 0 0 frame? comp? multi? 8 1 0 0 0 0 0 0\n"  // unread columns
                      "weird:name: 1 2 3 4 5 6 7 8 9 10 11 12 13\n"  // the last colon splits
                      "  eth1: 1 2 3 4 5 6 7 8 9 10 11 12\n",        // 12 counters: skipped
                  "/p/net/dev");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "lo");
  EXPECT_EQ((*got)[0].rx, 5u);
  EXPECT_EQ((*got)[0].tx, 6u);
  EXPECT_EQ((*got)[1].name, "eth0");
  EXPECT_EQ((*got)[1].tx, 8u);
  EXPECT_EQ((*got)[2].name, "weird:name");
  EXPECT_EQ((*got)[2].rx, 1u);
  EXPECT_EQ((*got)[2].tx, 9u);

  // Headers with no interfaces are a valid, empty reading, unlike text with fewer than two lines.
  got = ParseNetDev(hdr, "/p/net/dev");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(NetDevTest, Errors) {
  EXPECT_EQ(ErrorText(ParseNetDev("Inter-| Receive\n", "/p/net/dev")),
            "malformed /p/net/dev: expected at least 2 header lines, got 1");
  EXPECT_EQ(ErrorText(ParseNetDev("", "/p/net/dev")),
            "malformed /p/net/dev: expected at least 2 header lines, got 0");
  // The bad value is in the thirteenth column. It fails the whole parse although neither rx nor tx
  // comes from there, so that column is checked too.
  EXPECT_EQ(ErrorText(ParseNetDev("a\nb\neth0: 1 2 3 4 5 6 7 8 9 10 11 12 -13\n", "x")),
            R"(invalid number "-13")");
}

TEST(LoadTest, FileAndSysinfoFallback) {
  Result<LoadStat> l = ParseLoadavg("0.50 0.40 0.30 1/100 4242\n");
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->load1, 0.5);
  EXPECT_DOUBLE_EQ(l->load5, 0.4);
  EXPECT_DOUBLE_EQ(l->load15, 0.3);
  // Three averages are required, and each must be a number.
  EXPECT_FALSE(ParseLoadavg("0.50 0.40\n"));
  EXPECT_FALSE(ParseLoadavg("0.50 0.40 x 1/1 1\n"));

  SysinfoValues si;
  // The sysinfo loads are fixed-point values with 16 fractional bits: 32768 / 65536 = 0.5 and
  // 16384 / 65536 = 0.25.
  si.loads[0] = 32768, si.loads[1] = 16384, si.loads[2] = 0;
  const LoadStat s = LoadFromSysinfo(si);
  EXPECT_DOUBLE_EQ(s.load1, 0.5);
  EXPECT_DOUBLE_EQ(s.load5, 0.25);
  EXPECT_DOUBLE_EQ(s.load15, 0);
}

TEST(SyscallArithmeticTest, SwapAndFileSystemFigures) {
  SysinfoValues si;
  // Swap counts are in units of mem_unit bytes, so used is (1000 - 400) * 4096 = 2457600.
  si.totalswap = 1000, si.freeswap = 400, si.mem_unit = 4096;
  const SwapStat swap = SwapFromSysinfo(si);
  EXPECT_EQ(swap.total, 4096000u);
  EXPECT_EQ(swap.used, 2457600u);

  // Used is (1000 - 300) * 4096, while free comes from the last argument, 250 * 4096. The 50
  // blocks between 300 and 250 count in neither figure, so used plus free can be less than total.
  const DiskStat u = DiskFromStatfs(4096, 1000, 300, 250);
  EXPECT_EQ(u.total, 4096000u);
  EXPECT_EQ(u.used, 2867200u);
  EXPECT_EQ(u.free, 1024000u);
}

TEST(BootTimeTest, BtimeAndUptimeFiles) {
  // The first btime line decides, and the later 5 is ignored.
  EXPECT_EQ(ParseBtime("cpu 1\nbtime 1700000000\nbtime 5\n").value(), 1700000000u);
  EXPECT_EQ(ErrorText(ParseBtime("cpu 1\nprocesses 5\n")), "could not find btime");
  // The key must be followed by exactly one value. A wrong number of values is a format error,
  // while a single value that does not parse is reported as an invalid number.
  EXPECT_EQ(ErrorText(ParseBtime("btime 1 2\n")), "wrong btime format");
  EXPECT_EQ(ErrorText(ParseBtime("btime\n")), "wrong btime format");
  EXPECT_EQ(ErrorText(ParseBtime("btime 17e8\n")), R"(invalid number "17e8")");
  EXPECT_DOUBLE_EQ(ParseUptimeFile("350735.47 234388.90\n").value(), 350735.47);
  // Two lines are rejected just as an empty file is, even though each line would parse on its own.
  EXPECT_EQ(ErrorText(ParseUptimeFile("1 2\n3 4\n")), "wrong uptime format");
  EXPECT_EQ(ErrorText(ParseUptimeFile("")), "wrong uptime format");
}

TEST(HostnameTest, NodenameOrHostnameFile) {
  int file_reads = 0;
  // Builds a reader that returns the given text and counts its calls. The text is captured by
  // value because the argument is gone by the time the reader runs; the counter is captured by
  // reference so that all readers share it.
  const auto file = [&file_reads](const std::string& text) {
    return [&file_reads, text]() -> Result<std::string> {
      ++file_reads;
      return text;
    };
  };
  EXPECT_EQ(ChooseHostname("web1", file("other\n")).value(), "web1");
  // 63 characters is the longest nodename accepted here. At 64 the file is consulted instead, as
  // it is for an empty nodename.
  EXPECT_EQ(ChooseHostname(std::string(63, 'a'), file("other\n")).value(), std::string(63, 'a'));
  // The file must not be read while the nodename is usable, so the count is checked before the two
  // fallback calls.
  EXPECT_EQ(file_reads, 0);
  EXPECT_EQ(ChooseHostname(std::string(64, 'a'), file("long-name\n")).value(), "long-name");
  EXPECT_EQ(ChooseHostname("", file("from-file\n\n")).value(), "from-file\n");  // one line feed
  EXPECT_EQ(file_reads, 2);
  EXPECT_EQ(ErrorText(ChooseHostname("", [] { return Result<std::string>(Fail("no file")); })),
            "no file");
}

TEST(CpuInfoTest, FixtureHosts) {
  Result<std::string> x86 = ReadFile(kFixtures + "/proc_x86/cpuinfo");
  ASSERT_TRUE(x86);
  Result<std::vector<CpuInfoStat>> cpus = ParseCpuInfo(*x86);
  ASSERT_TRUE(cpus) << cpus.error().text();
  ASSERT_EQ(cpus->size(), 8u);
  EXPECT_EQ(cpus->front().model_name, "Intel(R) Xeon(R) E-2288G CPU @ 3.70GHz");
  EXPECT_EQ(cpus->front().vendor_id, "GenuineIntel");
  // The line count and the number of parsed records must agree for the same text.
  EXPECT_EQ(CountProcessorLines(*x86), 8);

  Result<std::string> arm = ReadFile(kFixtures + "/proc_arm/cpuinfo");
  ASSERT_TRUE(arm);
  cpus = ParseCpuInfo(*arm);
  ASSERT_TRUE(cpus) << cpus.error().text();
  ASSERT_EQ(cpus->size(), 4u);
  EXPECT_EQ(cpus->front().model_name, "Neoverse-N1");
  EXPECT_EQ(cpus->front().vendor_id, "ARM");
  EXPECT_EQ(CountProcessorLines(*arm), 4);
}

TEST(CpuInfoTest, ModelNameRules) {
  // An ARM part number is turned into a name only if implementer 0x41 was seen earlier in the
  // text. Another implementer, or a part that comes first, leaves the model empty, while an
  // unknown part under 0x41 becomes "Undefined".
  struct Case {
    std::string name, text, want_model;
  } cases[] = {
      {"unknown ARM part", "processor : 0\nCPU implementer : 0x41\nCPU part : 0xfff\n",
       "Undefined"},
      {"other implementer", "processor : 0\nCPU implementer : 0x61\nCPU part : 0xd0c\n", ""},
      {"part before implementer", "processor : 0\nCPU part : 0xd08\nCPU implementer : 0x41\n", ""},
      {"Cortex-A72", "processor : 0\nCPU implementer : 0x41\nCPU part : 0xd08\n", "Cortex-A72"},
      {"x86 model number ignored",
       "processor : 0\nvendor_id : AuthenticAMD\nmodel : 2\n"
       "model name : AMD EPYC\n",
       "AMD EPYC"},
      {"old ARM processor name",
       "Processor : ARMv7 Processor rev 4 (v7l)\nprocessor : 0\n"
       "processor : 1\n",
       "ARMv7 Processor rev 4 (v7l)"},
      {"s390", "vendor_id : IBM/S390\nprocessor 0: version = FF\nprocessor : 0\n", "S390"},
      {"POWER", "processor : 0\ncpu : POWER9 (raw), altivec supported\n",
       "POWER9 (raw), altivec supported"},
      {"later lines win",
       "processor : 0\nmodel name : A\nmodel name : B\nprocessor : 1\n"
       "model name : C\n",
       "B"},
      {"no processor line", "model name : Lonely\n", ""},
  };
  // Just the first record is compared. In "later lines win", B replaces A within that record and C
  // belongs to the second one. In the old ARM case the "Processor" line comes before any record,
  // yet its text still reaches the first.
  for (const Case& c : cases) {
    Result<std::vector<CpuInfoStat>> cpus = ParseCpuInfo(c.text);
    ASSERT_TRUE(cpus) << c.name << ": " << cpus.error().text();
    // Text without a processor line gives no records, and calling front() on an empty vector is
    // undefined, so that case is compared as an empty name.
    EXPECT_EQ(cpus->empty() ? "" : cpus->front().model_name, c.want_model) << c.name;
  }
  Result<std::vector<CpuInfoStat>> power = ParseCpuInfo("processor : 0\ncpu : POWER9\n");
  ASSERT_TRUE(power);
  // The "cpu" line sets the vendor as well as the model.
  EXPECT_EQ(power->front().vendor_id, "IBM");
}

TEST(CpuInfoTest, MalformedNumbersFailTheWholeReading) {
  // One bad number discards all records instead of leaving a gap. The "KB" suffix is removed
  // before parsing, so the message quotes "lots" alone. A stepping of UNKNOWN is accepted although
  // 4a is not, and a revision of 2.1 does not fail the parse.
  struct Case {
    std::string text, want_error;  // empty: no error
  } cases[] = {
      {"processor : 0\ncache size : lots KB\n", R"(invalid number "lots")"},
      {"processor : x\n", R"(invalid number "x")"},
      {"cpu number : 1x\n", R"(invalid number "1x")"},
      {"processor : 0\nstepping : 4a\n", R"(invalid number "4a")"},
      {"processor : 0\nstepping : UNKNOWN\nrevision : 2.1\nCPU revision : 3\n", ""},
      {"processor : 0\ncache size : 512 KB\n", ""},
      {"cache size : oops\n", R"(invalid number "oops")"},  // even before the first record
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want_error.empty() ? "<no error>" : c.want_error, ErrorText(ParseCpuInfo(c.text)))
        << c.text;
  }
}

TEST(CpuInfoTest, ArmPartNames) {
  // Parts are matched as whole numbers: 0xd4 is not taken as the start of 0xd40 or 0xd41.
  struct Case {
    std::uint16_t part;
    std::string_view name;
  } cases[] = {
      {0xc05, "Cortex-A5"},   {0xc0f, "Cortex-A15"},  {0xd03, "Cortex-A53"},
      {0xd08, "Cortex-A72"},  {0xd0b, "Cortex-A76"},  {0xd0c, "Neoverse-N1"},
      {0xd40, "Neoverse-V1"}, {0xd41, "Cortex-A78"},  {0xd44, "Cortex-X1"},
      {0xd47, "Cortex-A710"}, {0xd49, "Neoverse-N2"}, {0xd4a, "Neoverse-E1"},
      {0xd4f, "Neoverse-V2"}, {0x810, "ARM810"},      {0xd82, "Cortex-X4"},
      {0xfff, "Undefined"},   {0x000, "Undefined"},   {0xd4, "Undefined"},
  };
  // Hexadecimal output makes a failing part print in the notation of the table.
  for (const Case& c : cases) EXPECT_EQ(ArmPartName(c.part), c.name) << std::hex << c.part;
}

TEST(CpuCountTest, ProcessorLinesThenStatLines) {
  // The key is matched without regard to case and needs a colon and a number, so the first and
  // third lines count. "ARMv7" is no number, "processor 2" has no colon, and 99999999999 does not
  // fit in 32 bits.
  EXPECT_EQ(CountProcessorLines("processor\t: 0\nProcessor : ARMv7\nPROCESSOR: 1\nprocessor 2\n"
                                "processor : 99999999999\n"),
            2);
  // Counts cpu0, cpu1 and cpu12. The bare "cpu" total, "cpux" and the line with a leading space do
  // not match.
  EXPECT_EQ(CountStatCpuLines("cpu 1 2\ncpu0 1\ncpu1 1\ncpux 1\ncpu\nintr 1\n cpu2 1\ncpu12 1\n"),
            3);
}

// ---- operations against fixture trees ----

TEST(ReaderOperationsTest, ReadUnderHostProc) {
  // This guard lasts for the whole test, so all the operations below read the same tree.
  ScopedEnv proc("HOST_PROC", kFixtures + "/proc_x86/");
  Result<CpuTimesStat> times = CpuTimes();
  ASSERT_TRUE(times);
  EXPECT_DOUBLE_EQ(times->guest_nice, 1.0);

  Result<MemStat> mem = VirtualMemory();
  ASSERT_TRUE(mem) << mem.error().text();
  EXPECT_EQ(mem->available, 256000u);

  Result<LoadStat> load = LoadAvg();
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->load15, 0.3);

  Result<std::vector<NetStat>> net = NetIoCounters();
  ASSERT_TRUE(net) << net.error().text();
  ASSERT_EQ(net->size(), 3u);
  EXPECT_EQ((*net)[1].name, "eth0");
  EXPECT_EQ((*net)[1].rx, 123456789u);
  EXPECT_EQ((*net)[1].tx, 98765432u);

  EXPECT_TRUE(SwapMemory());
  EXPECT_EQ(CpuCounts().value(), 8);
}

TEST(ReaderOperationsTest, OlderKernelTree) {
  const std::string root = kFixtures + "/proc_oldkernel";
  ScopedEnv proc("HOST_PROC", root);
  // MemFree 100 kB, page cache 700 kB, slab 50 kB, low watermarks 6 + 10 pages of 4 KiB.
  Result<MemStat> mem = VirtualMemory();
  ASSERT_TRUE(mem) << mem.error().text();
  const std::uint64_t page = static_cast<std::uint64_t>(::getpagesize());
  // The page cache of 700 kB is passed as 300 kB and 400 kB. The watermarks are counted in pages,
  // so the expected value has to follow the page size of the machine running the test.
  EXPECT_EQ(mem->available, EstimateAvailable(102400, 307200, 409600, 51200, 16 * page));
  // With 4 KiB pages the watermark is 65536 bytes: 870400 - 65536 - 65536 - 25600 = 713728. The
  // literal checks the arithmetic independently of EstimateAvailable, but holds for this page size
  // alone.
  if (page == 4096) {
    EXPECT_EQ(mem->available, 713728u);
  }

  EXPECT_EQ(ErrorText(SwapMemory()), "couldn't read " + root + "/vmstat: open " + root +
                                         "/vmstat: no such file or directory");
  EXPECT_TRUE(LoadAvg());  // unusable loadavg: sysinfo instead
  EXPECT_EQ(ErrorText(NetIoCounters()),
            "malformed " + root + "/net/dev: expected at least 2 header lines, got 1");
  EXPECT_EQ(CpuCounts().value(), 4);  // no processor lines: cpu0..cpu3 of /proc/stat
  EXPECT_EQ(ErrorText(CpuTimes()),    // four columns only
            "malformed " + root + R"(/stat: not a processor times line: "cpu  1 2 3 4")");
}

TEST(ReaderOperationsTest, MissingTree) {
  const std::string root = kFixtures + "/no-such-proc";
  ScopedEnv proc("HOST_PROC", root);
  EXPECT_EQ(ErrorText(CpuTimes()),
            "couldn't read " + root + "/stat: open " + root + "/stat: no such file or directory");
  EXPECT_EQ(ErrorText(VirtualMemory()), "couldn't read " + root + "/meminfo: open " + root +
                                            "/meminfo: no such file or directory");
  // This error comes through without the "couldn't read" prefix that the other operations here
  // add.
  EXPECT_EQ(ErrorText(NetIoCounters()), "open " + root + "/net/dev: no such file or directory");
  // The message names stat, not cpuinfo: a missing cpuinfo leads on to counting the cpu lines of
  // stat, and the failure of that last source is the one reported.
  EXPECT_EQ(ErrorText(CpuCounts()),
            "couldn't read " + root + "/stat: open " + root + "/stat: no such file or directory");
  EXPECT_EQ(ErrorText(CpuInfo()), "couldn't read " + root + "/cpuinfo: open " + root +
                                      "/cpuinfo: no such file or directory");
}

// The per-sample readings read small files on the stack, larger ones into a string: files of
// every size, one after the other, each read whole and alone.
TEST(ReaderOperationsTest, FilesOfAnySizeOneAfterTheOther) {
  const orwen::testing::TempDir dir("orwen-host-test");
  const auto net_dev = [](int interfaces) {
    std::string text = "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n";
    for (int i = 0; i < interfaces; ++i) {
      text += "  if" + std::to_string(i) + ": " + std::to_string(i) + " 0 0 0 0 0 0 0 " +
              std::to_string(2 * i) + " 0 0 0 0 0 0 0\n";
    }
    return text;
  };
  // About 0.5 KB, 9 KB (just over what the stack takes), 90 KB.
  const int sizes[] = {12, 200, 2000, 3, 2000, 200};
  for (const int n : sizes) {
    const std::string root = (dir.path() / ("proc" + std::to_string(n))).string();
    dir.Write("proc" + std::to_string(n) + "/net/dev", net_dev(n));
    ProcFiles files;
    files.net_dev = root + "/net/dev";
    files.loadavg = root + "/loadavg";
    dir.Write("proc" + std::to_string(n) + "/loadavg", std::to_string(n) + ".5 2.5 3.5 1/2 3\n");
    Result<std::vector<NetStat>> net = NetIoCounters(files);
    ASSERT_TRUE(net) << n << ": " << net.error().text();
    ASSERT_EQ(net->size(), static_cast<std::size_t>(n));
    EXPECT_EQ(net->back().name, "if" + std::to_string(n - 1));
    EXPECT_EQ(net->back().tx, static_cast<std::uint64_t>(2 * (n - 1)));
    Result<LoadStat> load = LoadAvg(files);
    ASSERT_TRUE(load);
    EXPECT_DOUBLE_EQ(load->load1, n + 0.5);
  }
}

TEST(ReaderOperationsTest, FixedPathsIgnoreHostRoots) {
  // Both readings are taken before the guards below redirect the roots, to give a baseline.
  Result<DiskStat> before = DiskUsage("/");
  Result<std::uint64_t> up_before = Uptime();
  ASSERT_TRUE(before && up_before);
  ScopedEnv proc("HOST_PROC", "/nonexistent/proc"), root("HOST_ROOT", "/nonexistent");
  Result<DiskStat> after = DiskUsage("/");
  Result<std::uint64_t> up_after = Uptime();
  ASSERT_TRUE(after && up_after);
  EXPECT_EQ(after->total, before->total);
  // Time passes between the two calls, so uptime may have grown and equality cannot be expected.
  EXPECT_GE(*up_after, *up_before);
  EXPECT_LE(after->used + after->free, after->total);
  EXPECT_EQ(ErrorText(DiskUsage("/nonexistent")), "statfs /nonexistent: no such file or directory");
}

TEST(HostInfoTest, DescribesFixtureHost) {
  ScopedEnv proc("HOST_PROC", kFixtures + "/proc_x86"), etc("HOST_ETC", kFixtures + "/etc_rocky");
  // The tree has to satisfy both kinds of host, since each takes its boot time from a different
  // file.
  for (bool guest : {false, true}) {
    Result<InfoStat> info = HostInfo(HostOptions{guest});
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->os, "linux");
    // Hostname, kernel and architecture are checked just for being present, while the platform and
    // its version are fixed by the fixture and compared exactly.
    EXPECT_FALSE(info->hostname.empty());
    EXPECT_EQ(info->platform, "rocky");
    EXPECT_EQ(info->platform_version, "9.3");
    EXPECT_FALSE(info->kernel.empty());
    EXPECT_FALSE(info->arch.empty());
  }
}

TEST(HostInfoTest, BootTimeFailuresFailTheDescription) {
  // An empty etc tree does not make HostInfo fail by itself, as the successful rows of the next
  // test show, so the errors here come from the boot time.
  ScopedEnv etc("HOST_ETC", kFixtures + "/etc_empty");
  {
    ScopedEnv proc("HOST_PROC", kFixtures + "/proc_oldkernel");
    EXPECT_EQ(ErrorText(HostInfo(HostOptions{false})), "getting boot time: could not find btime");
    // A guest reads /proc/uptime instead, which this tree does not have.
    EXPECT_EQ(ErrorText(HostInfo(HostOptions{true})),
              "getting boot time: open " + kFixtures +
                  "/proc_oldkernel/uptime: no such file or directory");
  }
  ScopedEnv proc("HOST_PROC", kFixtures + "/no-such-proc");
  EXPECT_EQ(
      ErrorText(HostInfo(HostOptions{false})),
      "getting boot time: open " + kFixtures + "/no-such-proc/stat: no such file or directory");
}

// The boot time is not part of the description, but a reading of it that fails, fails the
// description; each kind of host reads only its own file.
TEST(HostInfoTest, BootTimeReadings) {
  const std::string good_stat = "cpu 1 2 3 4 5 6 7\nbtime 1700000000\n";
  const std::string good_uptime = "100.5 200.0\n";
  // The two rows without an error put the unusable content in the file that kind of host must
  // leave alone, so reading the wrong file would turn success into failure.
  struct Case {
    std::string name;
    bool guest;
    std::string stat, uptime, error;  // error empty: described
  } cases[] = {
      {"btime with two values", false, "btime 1 2\n", good_uptime,
       "getting boot time: wrong btime format"},
      {"btime not a number", false, "btime 17e8\n", good_uptime,
       R"(getting boot time: invalid number "17e8")"},
      {"host: uptime file not read", false, good_stat, "not a number\n", ""},
      {"guest: two uptime lines", true, good_stat, "1 2\n3 4\n",
       "getting boot time: wrong uptime format"},
      {"guest: uptime not a number", true, good_stat, "soon 1\n",
       R"(getting boot time: invalid number "soon")"},
      {"guest: btime not read", true, "cpu 1 2 3 4 5 6 7\n", good_uptime, ""},
  };
  ScopedEnv etc("HOST_ETC", kFixtures + "/etc_empty");
  for (const Case& c : cases) {
    // Each row gets its own directory. It is declared before the guard, so HOST_PROC is restored
    // before the directory object is destroyed.
    orwen::testing::TempDir proc("hostinfo");
    proc.Write("stat", c.stat);
    proc.Write("uptime", c.uptime);
    ScopedEnv env("HOST_PROC", proc.path().string());
    EXPECT_EQ(ErrorText(HostInfo(HostOptions{c.guest})), c.error.empty() ? "<no error>" : c.error)
        << c.name;
  }
}

TEST(ContainerGuestTest, EngineFilesAtTheRootMarkAGuest) {
  orwen::testing::TempDir root("orwen-guest");
  // No first process to read: only the files at the root can tell.
  ScopedEnv proc("HOST_PROC", root.path().string() + "/no-proc"),
      host_root("HOST_ROOT", root.path().string());
  EXPECT_FALSE(JudgeContainerGuest());
  for (const char* sign : {".dockerenv", "run/.containerenv"}) {
    const std::string file = root.Write(sign, "");
    EXPECT_TRUE(JudgeContainerGuest()) << sign;
    std::filesystem::remove(file);
  }
}
