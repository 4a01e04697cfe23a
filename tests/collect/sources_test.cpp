#include "collect/internal/sources.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace orwen;
using namespace orwen::collect;
using orwen::base::Result;

namespace {

const std::string kFixtures = ORWEN_FIXTURES;

// Points HOST_PROC at a tree for one test and restores the old value afterwards.
class ProcRoot {
 public:
  explicit ProcRoot(const std::string& root) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("HOST_PROC")) old_ = old;
    ::setenv("HOST_PROC", root.c_str(), 1);
  }
  ~ProcRoot() {
    if (old_) {
      ::setenv("HOST_PROC", old_->c_str(), 1);
    } else {
      ::unsetenv("HOST_PROC");
    }
  }
  // A copy would restore the variable a second time, possibly in the middle of another override.
  ProcRoot(const ProcRoot&) = delete;
  ProcRoot& operator=(const ProcRoot&) = delete;

 private:
  // Empty means the variable was not set at all, which is different from set to "": the destructor
  // unsets it in the first case only.
  std::optional<std::string> old_;
};

}  // namespace

TEST(SourcesTest, ProcessorTimesFromTheFirstStatLine) {
  ProcRoot proc(kFixtures + "/proc_x86/");  // a trailing slash does no harm
  Result<host::CpuTimesStat> t = CollectCpuTimes();
  ASSERT_TRUE(t) << t.error().text();
  // cpu  10 20 30 40 50 60 70 80 90 100 110: kernel column order, the 11th ignored.
  EXPECT_DOUBLE_EQ(t->user, 0.1);
  // Counters are in clock ticks, here 100 to the second: 20 ticks become 0.2.
  EXPECT_DOUBLE_EQ(t->nice, 0.2);
  EXPECT_DOUBLE_EQ(t->system, 0.3);
  EXPECT_DOUBLE_EQ(t->idle, 0.4);
  EXPECT_DOUBLE_EQ(t->iowait, 0.5);
  EXPECT_DOUBLE_EQ(t->irq, 0.6);
  EXPECT_DOUBLE_EQ(t->softirq, 0.7);
  EXPECT_DOUBLE_EQ(t->steal, 0.8);
  EXPECT_DOUBLE_EQ(t->guest, 0.9);
  EXPECT_DOUBLE_EQ(t->guest_nice, 1.0);
}

TEST(SourcesTest, NoProcessorTimes) {
  // A tree that exists and one that does not must give the same error; the override ends with each
  // pass of the loop.
  for (const char* tree : {"/proc_oldkernel", "/no-such-proc"}) {
    ProcRoot proc(kFixtures + tree);
    Result<host::CpuTimesStat> t = CollectCpuTimes();
    ASSERT_FALSE(t) << tree;
    EXPECT_EQ(t.error().text(), "collect: no cpu times returned");
    EXPECT_TRUE(t.error().Is(kErrNoCpuTimes));
  }
}

TEST(SourcesTest, MemoryInBytes) {
  ProcRoot proc(kFixtures + "/proc_x86");
  Result<host::MemStat> m = DefaultSources().mem();
  ASSERT_TRUE(m) << m.error().text();
  // Sizes in meminfo are in units of 1024 bytes, so 1024000 stands for 1000 of them and 256000 for
  // 250.
  EXPECT_EQ(m->total, 1024000u);
  EXPECT_EQ(m->available, 256000u);
}

TEST(SourcesTest, SwapNeedsVmstat) {
  {
    // The inner block restores HOST_PROC before the second tree is set.
    ProcRoot proc(kFixtures + "/proc_x86");
    Result<host::SwapStat> s = DefaultSources().swap();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_LE(s->used, s->total);
  }
  ProcRoot proc(kFixtures + "/proc_oldkernel");
  Result<host::SwapStat> s = DefaultSources().swap();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "couldn't read " + kFixtures + "/proc_oldkernel/vmstat: open " +
                                  kFixtures + "/proc_oldkernel/vmstat: no such file or directory");
}

TEST(SourcesTest, EveryInterfaceInFileOrder) {
  ProcRoot proc(kFixtures + "/proc_many_ifaces");
  Result<std::vector<host::NetStat>> net = DefaultSources().net();
  ASSERT_TRUE(net) << net.error().text();
  // 70 veth interfaces and lo; the short, colon-less and nameless lines are skipped.
  ASSERT_EQ(net->size(), 71u);
  for (std::size_t i = 0; i < 70; ++i) {
    // Numeric order shows that the file order is kept: sorting by name would put veth10 before
    // veth2.
    EXPECT_EQ((*net)[i].name, "veth" + std::to_string(i));
    EXPECT_EQ((*net)[i].rx, 1000 + i);
    EXPECT_EQ((*net)[i].tx, 2000 + i);
  }
  EXPECT_EQ(net->back().name, "lo");
}

TEST(SourcesTest, NetworkErrors) {
  {
    ProcRoot proc(kFixtures + "/proc_bad_counter");
    Result<std::vector<host::NetStat>> net = DefaultSources().net();
    ASSERT_FALSE(net);
    // One malformed counter fails the whole call; the line is not skipped as a short one is.
    EXPECT_EQ(net.error().text(), R"(invalid number "12x")");
  }
  ProcRoot proc(kFixtures + "/no-such-proc");
  Result<std::vector<host::NetStat>> net = DefaultSources().net();
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().text(),
            "open " + kFixtures + "/no-such-proc/net/dev: no such file or directory");
}

TEST(SourcesTest, LoadFromFileOrSysinfo) {
  {
    ProcRoot proc(kFixtures + "/proc_x86");
    Result<host::LoadStat> l = DefaultSources().load();
    ASSERT_TRUE(l);
    EXPECT_DOUBLE_EQ(l->load1, 0.5);
    EXPECT_DOUBLE_EQ(l->load5, 0.4);
    EXPECT_DOUBLE_EQ(l->load15, 0.3);
  }
  ProcRoot proc(kFixtures + "/no-such-proc");
  Result<host::LoadStat> l = DefaultSources().load();
  ASSERT_TRUE(l) << l.error().text();
  // These figures come from the running system, so only a lower bound can be checked.
  EXPECT_GE(l->load1, 0);
}

TEST(SourcesTest, DefaultSetIsComplete) {
  const Sources s = DefaultSources();
  // Stops here if a member is unset, before the calls below use it.
  ASSERT_TRUE(s.cpu_times && s.mem && s.swap && s.disk && s.net && s.load && s.uptime && s.host);
  // The live host: every source works here.
  EXPECT_TRUE(s.cpu_times());
  EXPECT_TRUE(s.mem());
  EXPECT_TRUE(s.net());
  EXPECT_TRUE(s.load());
}

TEST(SourcesTest, DiskAndUptimeIgnoreHostRoots) {
  const Sources s = DefaultSources();
  Result<host::DiskStat> disk = s.disk();
  Result<std::uint64_t> up = s.uptime();
  ASSERT_TRUE(disk && up);
  EXPECT_GT(disk->total, 0u);
  // Not an equality: a file system may reserve blocks that count as neither used nor free.
  EXPECT_LE(disk->used + disk->free, disk->total);
  EXPECT_GT(*up, 0u);

  ProcRoot proc(kFixtures + "/no-such-proc");
  ::setenv("HOST_ROOT", "/no-such-root", 1);
  Result<host::DiskStat> disk2 = s.disk();
  Result<std::uint64_t> up2 = s.uptime();
  ::unsetenv("HOST_ROOT");
  // Checked only after HOST_ROOT is unset, since a failing ASSERT leaves the test at once and
  // would skip the cleanup.
  ASSERT_TRUE(disk2 && up2);
  EXPECT_EQ(disk2->total, disk->total);
  EXPECT_GE(*up2, *up);
}

TEST(SourcesTest, ProcTreeIsChosenWhenTheSourcesAreMade) {
  std::optional<Sources> s;
  {
    ProcRoot proc(kFixtures + "/proc_x86");
    s = DefaultSources();
  }
  // HOST_PROC changed afterwards: the sources keep reading the tree they were made with.
  ProcRoot other(kFixtures + "/no-such-proc");
  Result<host::MemStat> m = s->mem();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->total, 1024000u);
  EXPECT_TRUE(s->cpu_times());
  Result<std::vector<host::NetStat>> net = s->net();
  ASSERT_TRUE(net) << net.error().text();
  // And a reading of the host module on its own looks at the variable as it is now.
  EXPECT_FALSE(host::VirtualMemory());
}
