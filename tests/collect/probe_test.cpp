#include "collect/internal/probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "collect_test_helpers.hpp"
#include "runtime/time_limit.hpp"
#include "support/await.hpp"
#include "support/fake_clock.hpp"
#include "support/gate.hpp"

namespace orwen::collect {
namespace {

using base::Result;
using orwen::testing::Await;
using orwen::testing::AwaitCancelled;
using orwen::testing::FakeClock;
using orwen::testing::Gate;
using testing::CapturedLog;
using namespace std::chrono_literals;

using Steady = std::chrono::steady_clock;

// A probe with the runner its calls go to; each call runs on an event loop of its own.
class ProbeUnderTest {
 public:
  ProbeUnderTest(runtime::SourceRunner& runner, std::unique_ptr<Probe<int>> probe)
      : runner_(runner), probe_(std::move(probe)) {}
  std::optional<int> Get() { return Await(probe_->Get(runner_)); }
  // A call whose caller is cancelled `after` it began.
  std::optional<int> GetCancelledAfter(base::Duration after) {
    return AwaitCancelled(probe_->Get(runner_), after);
  }
  // A call made by a caller that was cancelled before it.
  std::optional<int> GetWhenCancelled() {
    return AwaitCancelled(
        [this]() -> boost::asio::awaitable<std::optional<int>> {
          co_await runtime::SleepFor(std::chrono::seconds(10));  // ends with the cancel
          co_return co_await probe_->Get(runner_);
        }(),
        std::chrono::milliseconds(10));
  }
  Probe<int>& probe() { return *probe_; }

 private:
  runtime::SourceRunner& runner_;
  std::unique_ptr<Probe<int>> probe_;
};

class ProbeTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProbeUnderTest> Make(Source<int> fn, base::Duration timeout = 1s) {
    return std::make_unique<ProbeUnderTest>(
        *runner_, std::make_unique<Probe<int>>("cpu", std::move(fn), timeout, log_.logger(),
                                               clock_.AsClock()));
  }

  // Waits until the probe would accept a call again (its last call has returned from the
  // source), without making one; false if that takes more than 5 seconds.
  static bool WaitUntilIdle(ProbeUnderTest& p) {
    const auto until = Steady::now() + 5s;
    while (p.probe().Busy()) {
      if (Steady::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  FakeClock clock_;
  CapturedLog log_;
  std::unique_ptr<runtime::SourceRunner> runner_ = std::make_unique<runtime::SourceRunner>();
};

TEST_F(ProbeTest, SuccessReturnsTheValueAndLogsNothing) {
  auto p = Make([]() -> Result<int> { return 42; });
  EXPECT_EQ(p->Get(), 42);
  EXPECT_EQ(p->Get(), 42);
  EXPECT_TRUE(log_.Lines().empty());
}

// One probe driven through a run of failures and successes; the clock moves between calls.
TEST_F(ProbeTest, FailureLinesFollowTheFiveMinuteRule) {
  struct Step {
    base::Duration advance;
    std::optional<std::string> error;  // none: the source succeeds
    std::string line;                  // expected line, or empty for none
  };
  const std::vector<Step> steps = {
      {0s, "read /proc/stat: boom",
       R"(level=WARN msg="collection failed" collector=cpu reason="read /proc/stat: boom")"},
      {5s, "again", ""},
      {5min - 5s - 1ns, "again", ""},
      // Exactly five minutes after the last line: the bound is inclusive.
      {1ns, "other reason",
       R"(level=WARN msg="collection still failing" collector=cpu reason="other reason")"},
      {4min, "x", ""},
      {1min, "x", R"(level=WARN msg="collection still failing" collector=cpu reason=x)"},
      {1s, std::nullopt, R"(level=INFO msg="collection recovered" collector=cpu)"},
      {1s, std::nullopt, ""},
      // A new failure is reported at once, however soon after the previous failure line.
      {1s, "", R"(level=WARN msg="collection failed" collector=cpu reason="")"},
  };
  std::optional<std::string> next;
  auto p = Make([&]() -> Result<int> {
    if (next) return base::Fail(*next);
    return 7;
  });
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock_.Advance(steps[i].advance);
    next = steps[i].error;
    const std::optional<int> got = p->Get();
    EXPECT_EQ(got.has_value(), !steps[i].error.has_value());
    const std::vector<std::string> lines = log_.Take();
    if (steps[i].line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], steps[i].line);
    }
  }
}

// The repeat interval is measured on the monotonic reading: a wall clock jump does not count.
TEST_F(ProbeTest, WallClockJumpDoesNotHastenTheRepeatLine) {
  auto p = Make([]() -> Result<int> { return base::Fail("down"); });
  p->Get();
  clock_.SetWall(base::WallTime(std::chrono::seconds(1'800'000'000)));
  p->Get();
  EXPECT_EQ(log_.Lines().size(), 1u);
}

TEST_F(ProbeTest, ThrowingSourceCountsAsFailure) {
  auto p = Make([]() -> Result<int> { throw std::runtime_error("bad read"); });
  EXPECT_FALSE(p->Get());
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0],
            R"(level=WARN msg="collection failed" collector=cpu reason="bad read")");
}

TEST_F(ProbeTest, StuckSourceIsRefusedUntilItReturnsAndItsLateValueIsDiscarded) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> calls{0}, running{0}, max_running{0};
  std::mutex ids_mu;
  std::set<std::thread::id> threads;
  auto p = Make(
      [&, gate]() -> Result<int> {
        const int n = ++calls;
        const int r = ++running;
        max_running = std::max(max_running.load(), r);
        {
          std::lock_guard lock(ids_mu);
          threads.insert(std::this_thread::get_id());
        }
        if (n == 1) gate->Wait();  // as a read stuck in the kernel, nothing interrupts it
        --running;
        return n == 1 ? 111 : 200 + n;
      },
      50ms);

  auto t0 = Steady::now();
  EXPECT_FALSE(p->Get());
  EXPECT_GE(Steady::now() - t0, 50ms);
  EXPECT_EQ(log_.Take(),
            std::vector<std::string>{
                R"(level=WARN msg="collection failed" collector=cpu reason="timed out")"});

  // Later calls are refused at once, without starting anything, and logged under the rule.
  for (int i = 0; i < 3; ++i) {
    t0 = Steady::now();
    EXPECT_FALSE(p->Get());
    EXPECT_LT(Steady::now() - t0, 40ms);
  }
  EXPECT_TRUE(log_.Take().empty());
  clock_.Advance(5min);
  EXPECT_FALSE(p->Get());
  EXPECT_EQ(
      log_.Take(),
      std::vector<std::string>{
          R"(level=WARN msg="collection still failing" collector=cpu reason="previous collection has not returned")"});
  EXPECT_EQ(calls.load(), 1);

  // The source returns late: its value (111) is dropped, the next call gets a fresh one.
  gate->Open();
  ASSERT_TRUE(WaitUntilIdle(*p));
  EXPECT_EQ(p->Get(), 202);
  EXPECT_EQ(log_.Take(),
            std::vector<std::string>{R"(level=INFO msg="collection recovered" collector=cpu)"});
  EXPECT_EQ(p->Get(), 203);
  EXPECT_EQ(max_running.load(), 1);
  std::lock_guard lock(ids_mu);
  EXPECT_EQ(threads.size(), 1u) << "every call should run on the runner's one worker";
}

// A call after one that returned in time: what the earlier call gave never stands in for the
// later one, whether the later one returns (in time or late) or fails.
TEST_F(ProbeTest, EachCallGivesItsOwnResult) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> calls{0};
  auto p = Make(
      [&, gate]() -> Result<int> {
        const int n = ++calls;
        if (n == 2) gate->Wait();
        if (n == 3) return base::Fail("unreadable");
        return n;
      },
      50ms);
  EXPECT_EQ(p->Get(), 1);
  EXPECT_EQ(p->Get(), std::nullopt);  // stuck past its limit
  gate->Open();
  ASSERT_TRUE(WaitUntilIdle(*p));
  EXPECT_EQ(p->Get(), std::nullopt);  // failed
  EXPECT_EQ(p->Get(), 4);
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{
                R"(level=WARN msg="collection failed" collector=cpu reason="timed out")",
                R"(level=INFO msg="collection recovered" collector=cpu)"}));
}

TEST_F(ProbeTest, CallerCancelledReturnsAtOnceWithoutChangingState) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> block{true};
  auto p = Make(
      [&, gate]() -> Result<int> {
        if (block) gate->Wait();
        return 5;
      },
      10s);
  const auto t0 = Steady::now();
  EXPECT_FALSE(p->GetCancelledAfter(30ms));
  EXPECT_LT(Steady::now() - t0, 2s);
  EXPECT_TRUE(log_.Lines().empty());

  // Still healthy: once the source has returned, the next success writes no recovery line.
  block = false;
  gate->Open();
  ASSERT_TRUE(WaitUntilIdle(*p));
  EXPECT_EQ(p->Get(), 5);
  EXPECT_TRUE(log_.Lines().empty());
}

// A caller already cancelled still lets the source start (it may be a quick read the caller can
// use), but the call does not wait for it and logs nothing.
TEST_F(ProbeTest, AlreadyCancelledCallerStartsTheSourceAndReturnsAtOnce) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> calls{0};
  auto p = Make(
      [&, gate]() -> Result<int> {
        ++calls;
        gate->Wait();
        return 9;
      },
      10s);
  const auto t0 = Steady::now();
  EXPECT_EQ(p->GetWhenCancelled(), std::nullopt);
  EXPECT_LT(Steady::now() - t0, 2s);
  EXPECT_TRUE(p->probe().Busy()) << "the source should have been handed to the runner";
  gate->Open();
  ASSERT_TRUE(WaitUntilIdle(*p));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ProbeTest, BeginStartsAllCallsBeforeAnyWait) {
  // Two probes begun one after the other run at the same time: the second source can release
  // the first, which would deadlock if begin waited for its result.
  auto gate = std::make_shared<Gate>();
  auto a = Make([gate]() -> Result<int> {
    gate->Wait();
    return 1;
  });
  auto b = Make([gate]() -> Result<int> {
    gate->Open();
    return 2;
  });
  std::vector<std::shared_ptr<runtime::BlockingCall>> calls;
  auto ca = a->probe().Begin(calls);
  auto cb = b->probe().Begin(calls);
  Await(runner_->Run(std::move(calls), Steady::now() + 5s));
  EXPECT_EQ(a->probe().Finish(std::move(ca), false), 1);
  EXPECT_EQ(b->probe().Finish(std::move(cb), false), 2);
}

TEST_F(ProbeTest, DestroyingAProbeAndItsRunnerWithAStuckWorkerDoesNotBlock) {
  auto gate = std::make_shared<Gate>();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto p = Make(
      [gate, returned]() -> Result<int> {
        gate->Wait();
        *returned = true;
        return 1;
      },
      20ms);
  EXPECT_FALSE(p->Get());
  const auto t0 = Steady::now();
  p.reset();
  runner_.reset();  // its one thread is stuck in the source: left to end by itself
  EXPECT_LT(Steady::now() - t0, 1s);
  // The detached worker still finishes cleanly once its source returns.
  gate->Open();
  const auto until = Steady::now() + 5s;
  while (!*returned && Steady::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*returned);
}

}  // namespace
}  // namespace orwen::collect
