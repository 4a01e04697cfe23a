#include "runtime/source_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/time_limit.hpp"
#include "support/await.hpp"
#include "support/gate.hpp"

namespace orwen::runtime {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::Await;
using testing::AwaitCancelled;
using testing::Gate;

using Calls = std::vector<std::shared_ptr<BlockingCall>>;

// Records which threads ran calls.
class Threads {
 public:
  void Note() {
    std::lock_guard lock(mu_);
    ids_.insert(std::this_thread::get_id());
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> ids_;
};

bool EventuallyReturned(const BlockingCall& call) {
  const auto until = Steady::now() + 5s;
  while (!call.Returned() && Steady::now() < until) std::this_thread::sleep_for(2ms);
  return call.Returned();
}

TEST(SourceRunnerTest, ABatchRunsOnOneThreadOffTheLoopAndItsResultsAreThere) {
  // No call is ever "slow" here, so that a machine too busy to run a call within kSlowCall
  // cannot bring in the spare.
  SourceRunner runner(std::chrono::hours(1));
  Threads threads;
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<bool> ran_on_loop{false};
  std::vector<int> results(7, 0);
  Calls calls;
  for (int i = 0; i < 7; ++i) {
    calls.push_back(std::make_shared<BlockingCall>([&, i] {
      threads.Note();
      if (std::this_thread::get_id() == loop_thread) ran_on_loop = true;
      results[static_cast<std::size_t>(i)] = i + 1;
    }));
  }
  // Twice: the second batch finds the worker parked and makes no thread.
  for (int round = 0; round < 2; ++round) {
    Await(runner.Run(calls, Steady::now() + 5s));
    for (const auto& c : calls) EXPECT_TRUE(c->Returned());
    EXPECT_EQ(results, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    calls = Calls(calls.size());
    for (int i = 0; i < 7; ++i) {
      calls[static_cast<std::size_t>(i)] = std::make_shared<BlockingCall>([&, i] {
        threads.Note();
        results[static_cast<std::size_t>(i)] = i + 1;
      });
    }
  }
  EXPECT_FALSE(ran_on_loop);
  EXPECT_EQ(threads.Count(), 1u);
  EXPECT_EQ(runner.Threads(), 1u);
}

TEST(SourceRunnerTest, AStuckCallKeepsItsThreadAndTheOthersMoveOn) {
  auto runner = std::make_unique<SourceRunner>();
  Gate gate;
  Calls calls;
  calls.push_back(std::make_shared<BlockingCall>([&] { gate.Wait(); }));
  for (int i = 0; i < 3; ++i) calls.push_back(std::make_shared<BlockingCall>([] {}));
  const auto t0 = Steady::now();
  Await(runner->Run(calls, Steady::now() + 2s));
  // The calls behind the stuck one were taken over by a second thread after kSlowCall, and the
  // wait ended at its deadline.
  EXPECT_GE(Steady::now() - t0, 2s);
  EXPECT_FALSE(calls[0]->Returned());
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_TRUE(calls[i]->Returned()) << i;
  EXPECT_EQ(runner->Threads(), 2u);

  // A later batch is not delayed by the stuck thread.
  auto quick = std::make_shared<BlockingCall>([] {});
  const auto t1 = Steady::now();
  Await(runner->Run({quick}, Steady::now() + 2s));
  EXPECT_TRUE(quick->Returned());
  EXPECT_LT(Steady::now() - t1, 1s);

  // The stuck call returns late; its thread parks again, and no more than two threads stay.
  gate.Open();
  EXPECT_TRUE(EventuallyReturned(*calls[0]));
  EXPECT_LE(runner->Threads(), kMaxIdleThreads);
}

// Two batches in flight on one loop. The first one's calls return, and the second one's wait
// begins in the same turn of the loop, after that ring and before the loop has looked at the
// bell: each wait must still end when its own calls return, long before its deadline. No
// slow-call check is made here, so nothing but the doorbell can end a wait early.
TEST(SourceRunnerTest, TwoBatchesInFlightEachEndWhenTheirCallsReturn) {
  SourceRunner runner(std::chrono::hours(1));
  Gate gate_a;
  Gate gate_b;
  auto a = std::make_shared<BlockingCall>([&] { gate_a.Wait(); });
  auto b = std::make_shared<BlockingCall>([&] { gate_b.Wait(); });
  std::optional<Steady::time_point> a_done;
  std::optional<Steady::time_point> b_done;
  const auto wait_for_a = [&]() -> boost::asio::awaitable<void> {
    Calls calls{a};
    co_await runner.Run(std::move(calls), Steady::now() + 10s);
    a_done = Steady::now();
  };
  const auto start_b_after_a_rang = [&]() -> boost::asio::awaitable<void> {
    gate_a.Open();
    // Blocks the loop on purpose: a's ring is written meanwhile and nobody reads it yet.
    EXPECT_TRUE(EventuallyReturned(*a));
    std::this_thread::sleep_for(20ms);
    Calls calls{b};
    co_await runner.Run(std::move(calls), Steady::now() + 10s);
    b_done = Steady::now();
  };
  Await([&]() -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, wait_for_a(), boost::asio::detached);
    boost::asio::co_spawn(ex, start_b_after_a_rang(), boost::asio::detached);
    EXPECT_TRUE(co_await testing::Eventually([&] { return a_done.has_value(); }, 3s))
        << "the first batch's wait missed its ring";
    EXPECT_FALSE(b_done.has_value()) << "the second batch's call has not returned yet";
    const auto opened = Steady::now();
    gate_b.Open();
    EXPECT_TRUE(co_await testing::Eventually([&] { return b_done.has_value(); }, 3s));
    if (b_done) {
      EXPECT_LT(*b_done - opened, 1s);
    }
  }());
  EXPECT_TRUE(a->Returned());
  EXPECT_TRUE(b->Returned());
}

// The wait ends at once when the awaiting coroutine is cancelled, by the agent's stop or by a
// time limit raced with it; the call goes on to its end.
TEST(SourceRunnerTest, ACancellationEndsTheWaitButNotTheCall) {
  for (const bool by_stop : {true, false}) {
    SourceRunner runner;
    Gate gate;
    auto call = std::make_shared<BlockingCall>([&] { gate.Wait(); });
    const auto t0 = Steady::now();
    if (by_stop) {
      AwaitCancelled(runner.Run({call}, Steady::now() + 10s), 30ms);
    } else {
      const std::optional<std::monostate> ran =
          Await(WithinLimit(30ms, [&]() -> boost::asio::awaitable<std::monostate> {
            // As the agent's coroutines do: a cancelled wait returns, it does not throw.
            co_await boost::asio::this_coro::throw_if_cancelled(false);
            // Named, not braced inside the co_await: g++ 12 cannot lower that.
            Calls calls{call};
            co_await runner.Run(std::move(calls), Steady::now() + 10s);
            co_return std::monostate{};
          }()));
      EXPECT_FALSE(ran.has_value()) << "the limit ends first";
    }
    EXPECT_LT(Steady::now() - t0, 2s) << by_stop;
    EXPECT_FALSE(call->Returned());
    gate.Open();
    EXPECT_TRUE(EventuallyReturned(*call)) << "a call handed over still runs to its end";
  }
}

TEST(SourceRunnerTest, ACallThatThrowsCountsAsReturned) {
  SourceRunner runner;
  auto throws = std::make_shared<BlockingCall>([] { throw std::runtime_error("bad read"); });
  auto after = std::make_shared<BlockingCall>([] {});
  Await(runner.Run({throws, after}, Steady::now() + 5s));
  EXPECT_TRUE(throws->Returned());
  EXPECT_TRUE(after->Returned());
}

TEST(SourceRunnerTest, DestroyingItJoinsWhatIsIdleAndGivesUpOnWhatIsStuck) {
  auto runner = std::make_unique<SourceRunner>();
  auto gate = std::make_shared<Gate>();
  auto stuck = std::make_shared<BlockingCall>([gate] { gate->Wait(); });
  Await(runner->Run({stuck}, Steady::now() + 50ms));
  const auto t0 = Steady::now();
  runner.reset();
  const auto took = Steady::now() - t0;
  EXPECT_GE(took, kStopGrace) << "a busy thread is given its grace";
  EXPECT_LT(took, kStopGrace + 1s) << "and then left to end by itself";
  // The detached thread still finishes its call cleanly once the call returns.
  gate->Open();
  EXPECT_TRUE(EventuallyReturned(*stuck));

  // Idle threads are joined at once.
  auto idle = std::make_unique<SourceRunner>();
  Await(idle->Run({std::make_shared<BlockingCall>([] {})}, Steady::now() + 5s));
  const auto t1 = Steady::now();
  idle.reset();
  EXPECT_LT(Steady::now() - t1, kStopGrace);
}

}  // namespace
}  // namespace orwen::runtime
