// The source runner keeps its one thread on the loop's CPU, and lets every thread run anywhere
// while it has several.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "runtime/source_runner.hpp"
#include "support/await.hpp"
#include "support/gate.hpp"

namespace orwen::runtime {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::Await;
using testing::Gate;

cpu_set_t AffinityOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(tid, sizeof set, &set), 0);
  return set;
}

// Pins the test's thread, the loop of every Await, to one CPU while it lives.
class PinnedLoop {
 public:
  explicit PinnedLoop(int cpu) : before_(AffinityOf(0)) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ok_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedLoop() { ::sched_setaffinity(0, sizeof before_, &before_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

// The CPUs the test may use.
std::vector<int> AllowedCpus() {
  const cpu_set_t set = AffinityOf(0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// One call that notes the thread it ran on and the CPUs that thread may use.
struct Where {
  std::atomic<pid_t> tid{0};
  cpu_set_t cpus{};

  std::shared_ptr<BlockingCall> Call() {
    return std::make_shared<BlockingCall>([this] {
      tid = ::gettid();
      cpus = AffinityOf(0);
    });
  }
};

TEST(CpuBindingTest, TheLoneWorkerFollowsTheLoopsCpu) {
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const cpu_set_t all = AffinityOf(0);
  SourceRunner runner;
  // The first batch starts the worker; from the next one on it runs where the loop does.
  Await(runner.Run({std::make_shared<BlockingCall>([] {})}, Steady::now() + 5s));
  for (const int cpu : {cpus[0], cpus[1], cpus[0]}) {
    const PinnedLoop loop(cpu);
    ASSERT_TRUE(loop.ok());
    Where where;
    Await(runner.Run({where.Call()}, Steady::now() + 5s));
    EXPECT_EQ(CPU_COUNT(&where.cpus), 1) << cpu;
    EXPECT_TRUE(CPU_ISSET(cpu, &where.cpus)) << cpu;
  }
  EXPECT_EQ(runner.Threads(), 1u);
  // The loop's own CPUs were left as they were.
  const cpu_set_t after = AffinityOf(0);
  EXPECT_TRUE(CPU_EQUAL(&all, &after));
}

TEST(CpuBindingTest, SeveralThreadsAreBoundToNothing) {
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const cpu_set_t all = AffinityOf(0);
  SourceRunner runner(5ms);
  Where first;
  Await(runner.Run({first.Call()}, Steady::now() + 5s));
  Gate gate;
  {
    const PinnedLoop loop(cpus[0]);
    ASSERT_TRUE(loop.ok());
    Where bound;
    Await(runner.Run({bound.Call()}, Steady::now() + 5s));
    ASSERT_EQ(CPU_COUNT(&bound.cpus), 1);
    // A stuck call with another behind it: a second thread takes the other one over.
    Where stuck;
    Where behind;
    auto stuck_call = std::make_shared<BlockingCall>([&] {
      stuck.tid = ::gettid();
      gate.Wait();
    });
    Await(runner.Run({stuck_call, behind.Call()}, Steady::now() + 300ms));
    ASSERT_EQ(runner.Threads(), 2u);
    // The stuck thread may use every CPU again, as the one that took over does (it starts
    // with the loop's CPUs, which are all of them in the agent).
    const cpu_set_t stuck_cpus = AffinityOf(stuck.tid);
    EXPECT_TRUE(CPU_EQUAL(&all, &stuck_cpus)) << "the stuck thread is still bound";
    EXPECT_NE(stuck.tid.load(), behind.tid.load());
  }
  gate.Open();
}

}  // namespace
}  // namespace orwen::runtime
