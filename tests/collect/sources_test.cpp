#include "collect/internal/sources.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace orwen;
using namespace orwen::collect;

namespace {

const std::string kFixtures = ORWEN_FIXTURES;

// Points HOST_PROC at a tree for one test and restores the old value afterwards.
class ProcRoot {
 public:
  explicit ProcRoot(const std::string& root) {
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
  ProcRoot(const ProcRoot&) = delete;
  ProcRoot& operator=(const ProcRoot&) = delete;

 private:
  std::optional<std::string> old_;
};

const base::Context kCtx = base::Context::Background();

}  // namespace

TEST(SourcesTest, ProcessorTimesFromTheFirstStatLine) {
  ProcRoot proc(kFixtures + "/proc_x86/");  // a trailing slash does no harm
  Result<cpuTimes> t = collectCPUTimes(kCtx);
  ASSERT_TRUE(t) << t.error().text();
  // cpu  10 20 30 40 50 60 70 80 90 100 110: kernel column order, the 11th ignored.
  EXPECT_DOUBLE_EQ(t->User, 0.1);
  EXPECT_DOUBLE_EQ(t->Nice, 0.2);
  EXPECT_DOUBLE_EQ(t->System, 0.3);
  EXPECT_DOUBLE_EQ(t->Idle, 0.4);
  EXPECT_DOUBLE_EQ(t->Iowait, 0.5);
  EXPECT_DOUBLE_EQ(t->Irq, 0.6);
  EXPECT_DOUBLE_EQ(t->Softirq, 0.7);
  EXPECT_DOUBLE_EQ(t->Steal, 0.8);
  EXPECT_DOUBLE_EQ(t->Guest, 0.9);
  EXPECT_DOUBLE_EQ(t->GuestNice, 1.0);
}

TEST(SourcesTest, NoProcessorTimes) {
  for (const char* tree : {"/proc_oldkernel", "/no-such-proc"}) {
    ProcRoot proc(kFixtures + tree);
    Result<cpuTimes> t = collectCPUTimes(kCtx);
    ASSERT_FALSE(t) << tree;
    EXPECT_EQ(t.error().text(), "collect: no cpu times returned");
    EXPECT_TRUE(t.error().Is(ErrNoCPUTimes));
  }
}

TEST(SourcesTest, MemoryInBytes) {
  ProcRoot proc(kFixtures + "/proc_x86");
  Result<memStat> m = collectMem(kCtx);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Total, 1024000u);
  EXPECT_EQ(m->Available, 256000u);
}

TEST(SourcesTest, SwapNeedsVmstat) {
  {
    ProcRoot proc(kFixtures + "/proc_x86");
    Result<swapStat> s = collectSwap(kCtx);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_LE(s->Used, s->Total);
  }
  ProcRoot proc(kFixtures + "/proc_oldkernel");
  Result<swapStat> s = collectSwap(kCtx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "couldn't read " + kFixtures + "/proc_oldkernel/vmstat: open " +
                                  kFixtures + "/proc_oldkernel/vmstat: no such file or directory");
}

TEST(SourcesTest, EveryInterfaceInFileOrder) {
  ProcRoot proc(kFixtures + "/proc_many_ifaces");
  Result<std::vector<netStat>> net = collectNet(kCtx);
  ASSERT_TRUE(net) << net.error().text();
  // 70 veth interfaces and lo; the short, colon-less and nameless lines are skipped.
  ASSERT_EQ(net->size(), 71u);
  for (std::size_t i = 0; i < 70; ++i) {
    EXPECT_EQ((*net)[i].Name, "veth" + std::to_string(i));
    EXPECT_EQ((*net)[i].RX, 1000 + i);
    EXPECT_EQ((*net)[i].TX, 2000 + i);
  }
  EXPECT_EQ(net->back().Name, "lo");
}

TEST(SourcesTest, NetworkErrors) {
  {
    ProcRoot proc(kFixtures + "/proc_bad_counter");
    Result<std::vector<netStat>> net = collectNet(kCtx);
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error().text(), R"(invalid number "12x")");
  }
  ProcRoot proc(kFixtures + "/no-such-proc");
  Result<std::vector<netStat>> net = collectNet(kCtx);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().text(),
            "open " + kFixtures + "/no-such-proc/net/dev: no such file or directory");
}

TEST(SourcesTest, LoadFromFileOrSysinfo) {
  {
    ProcRoot proc(kFixtures + "/proc_x86");
    Result<loadStat> l = collectLoad(kCtx);
    ASSERT_TRUE(l);
    EXPECT_DOUBLE_EQ(l->Load1, 0.5);
    EXPECT_DOUBLE_EQ(l->Load5, 0.4);
    EXPECT_DOUBLE_EQ(l->Load15, 0.3);
  }
  ProcRoot proc(kFixtures + "/no-such-proc");
  Result<loadStat> l = collectLoad(kCtx);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_GE(l->Load1, 0);
}

TEST(SourcesTest, DefaultSetIsComplete) {
  const sources s = defaultSources();
  ASSERT_TRUE(s.cpuTimes && s.mem && s.swap && s.disk && s.net && s.load && s.uptime && s.host);
  // The live host: every source works here.
  EXPECT_TRUE(s.cpuTimes(kCtx));
  EXPECT_TRUE(s.mem(kCtx));
  EXPECT_TRUE(s.net(kCtx));
  EXPECT_TRUE(s.load(kCtx));
}

TEST(SourcesTest, DiskAndUptimeIgnoreHostRoots) {
  const sources s = defaultSources();
  Result<diskStat> disk = s.disk(kCtx);
  Result<std::uint64_t> up = s.uptime(kCtx);
  ASSERT_TRUE(disk && up);
  EXPECT_GT(disk->Total, 0u);
  EXPECT_LE(disk->Used + disk->Free, disk->Total);
  EXPECT_GT(*up, 0u);

  ProcRoot proc(kFixtures + "/no-such-proc");
  ::setenv("HOST_ROOT", "/no-such-root", 1);
  Result<diskStat> disk2 = s.disk(kCtx);
  Result<std::uint64_t> up2 = s.uptime(kCtx);
  ::unsetenv("HOST_ROOT");
  ASSERT_TRUE(disk2 && up2);
  EXPECT_EQ(disk2->Total, disk->Total);
  EXPECT_GE(*up2, *up);
}
