/*
 * Checks how a host description is put together from three reads: general information, processor
 * records and a processor count. The first tests inject a fake reader to fail each read
 * separately. The later ones call CollectHost itself, steered to fixture or temporary directories
 * through the HOST_PROC and HOST_ETC environment variables. Those variables belong to the whole
 * process, so each test that sets them unsets them afterwards.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "collect/internal/sources.hpp"

using namespace orwen;
using namespace orwen::collect;
namespace hm = orwen::host;
using orwen::base::Result;

namespace {

// ORWEN_FIXTURES has to be defined by the build as a string with the directory of the fixture
// trees.
const std::string kFixtures = ORWEN_FIXTURES;

// Leaves the processor model and core count unset, because the collector fills them from the other
// two reads.
hm::InfoStat SampleInfo() {
  hm::InfoStat info;
  info.hostname = "web1";
  info.os = "linux";
  info.platform = "debian";
  info.platform_version = "12.5";
  info.kernel = "6.1.0-18-amd64";
  info.arch = "x86_64";
  return info;
}

// A reader whose three operations succeed unless told otherwise.
struct FakeReader {
  Result<hm::InfoStat> info = SampleInfo();
  Result<std::vector<hm::CpuInfoStat>> cpus =
      std::vector<hm::CpuInfoStat>{{"GenuineIntel", "Xeon A"}, {"", "Xeon B"}};
  Result<std::int64_t> count = 8;
  // Counts both processor reads, so zero means that neither the records nor the count were
  // requested.
  int cpu_reads = 0;

  // The returned functions capture this object, so it must outlive the reader.
  HostReader Reader() {
    return HostReader{[this] { return info; },
                      [this] {
                        ++cpu_reads;
                        return cpus;
                      },
                      [this] {
                        ++cpu_reads;
                        return count;
                      }};
  }
};

}  // namespace

TEST(HostSourceTest, CopiesTheDescription) {
  FakeReader fake;
  Result<hm::InfoStat> h = CollectHostWith(fake.Reader());
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->hostname, "web1");
  EXPECT_EQ(h->os, "linux");
  EXPECT_EQ(h->platform, "debian");
  EXPECT_EQ(h->platform_version, "12.5");
  EXPECT_EQ(h->kernel, "6.1.0-18-amd64");
  EXPECT_EQ(h->arch, "x86_64");
  // The model is taken from the first of the two processor records.
  EXPECT_EQ(h->cpu_model, "Xeon A");
  EXPECT_EQ(h->cpu_cores, 8);
}

// A failure of the general information fails the whole collection with its error text unchanged. A
// failed processor read only blanks its own field: the model becomes empty or the core count 0,
// and the rest is kept.
TEST(HostSourceTest, OnlyHostInformationCanFail) {
  const base::Error boot("getting boot time: could not find btime");
  FakeReader failing;
  failing.info = base::Fail(boot);
  Result<hm::InfoStat> h = CollectHostWith(failing.Reader());
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(boot));
  EXPECT_EQ(h.error().text(), "getting boot time: could not find btime");
  EXPECT_EQ(failing.cpu_reads, 0);  // nothing else is read

  struct Case {
    std::string name;
    Result<std::vector<hm::CpuInfoStat>> cpus;
    Result<std::int64_t> count;
    std::string model;
    std::int64_t cores;
  } cases[] = {
      {"processor information fails", base::Fail("invalid number \"lots\""), 4, "", 4},
      {"no processor records", std::vector<hm::CpuInfoStat>{}, 4, "", 4},
      {"count fails", std::vector<hm::CpuInfoStat>{{"", "M"}}, base::Fail("open x"), "M", 0},
  };
  for (const Case& c : cases) {
    FakeReader fake;
    fake.cpus = c.cpus;
    fake.count = c.count;
    Result<hm::InfoStat> got = CollectHostWith(fake.Reader());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->hostname, "web1") << c.name;
    EXPECT_EQ(got->cpu_model, c.model) << c.name;
    EXPECT_EQ(got->cpu_cores, c.cores) << c.name;
  }
}

TEST(HostSourceTest, DescribesFixtureTrees) {
  // Kernel release and architecture are expected from the running system even when the proc and
  // etc trees are redirected, so they are compared with uname instead of fixed strings.
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  struct Case {
    std::string proc, etc, platform, version, model;
    std::int64_t cores;
  } cases[] = {
      {"proc_x86", "etc_ubuntu", "ubuntu", "22.04", "Intel(R) Xeon(R) E-2288G CPU @ 3.70GHz", 8},
      {"proc_arm", "etc_alpine", "alpine", "3.19.1", "Neoverse-N1", 4},
      {"proc_x86", "etc_empty", "", "", "Intel(R) Xeon(R) E-2288G CPU @ 3.70GHz", 8},
  };
  for (const Case& c : cases) {
    ::setenv("HOST_PROC", (kFixtures + "/" + c.proc).c_str(), 1);
    ::setenv("HOST_ETC", (kFixtures + "/" + c.etc).c_str(), 1);
    Result<hm::InfoStat> h = CollectHost();
    ASSERT_TRUE(h) << c.proc << "+" << c.etc << ": " << h.error().text();
    EXPECT_EQ(h->os, "linux");
    EXPECT_EQ(h->kernel, u.release);
    EXPECT_EQ(h->arch, u.machine);
    EXPECT_EQ(h->platform, c.platform) << c.etc;
    EXPECT_EQ(h->platform_version, c.version) << c.etc;
    EXPECT_EQ(h->cpu_model, c.model) << c.proc;
    EXPECT_EQ(h->cpu_cores, c.cores) << c.proc;
  }
  ::unsetenv("HOST_PROC");
  ::unsetenv("HOST_ETC");
}

TEST(HostSourceTest, BadCacheSizeEmptiesOnlyTheModel) {
  // Built on the fly: a cpuinfo whose cache size is letters, beside a usable stat and uptime.
  const std::string dir = ::testing::TempDir() + "/host_source_proc";
  std::filesystem::create_directories(dir);
  // ASSERT_NE returns from the function around it without a value, so this lambda has to return
  // void.
  const auto write = [&](const std::string& name, const std::string& text) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  // The letters in the cache size make the processor records unreadable, so even the valid model
  // name "X" is lost. The expected count of 2 matches the two processor entries here, as the stat
  // file lists only cpu0.
  write("cpuinfo", "processor : 0\nmodel name : X\ncache size : lots KB\nprocessor : 1\n");
  write("stat", "cpu 1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\nbtime 1700000000\n");
  write("uptime", "100.5 200.0\n");
  ::setenv("HOST_PROC", dir.c_str(), 1);
  ::setenv("HOST_ETC", (kFixtures + "/etc_empty").c_str(), 1);
  Result<hm::InfoStat> h = CollectHost();
  ::unsetenv("HOST_PROC");
  ::unsetenv("HOST_ETC");
  // The directory and the variables are cleaned up before the first assertion on the result, so a
  // failure that leaves the test early does not affect later tests.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->cpu_model, "");
  EXPECT_EQ(h->cpu_cores, 2);
}
