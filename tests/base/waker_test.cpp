#include "base/waker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace orwen::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Runs SleepUntil on a loop of its own; returns what it said and how long it took.
std::pair<bool, Duration> Sleep(const Context& ctx, std::optional<MonoTime> until) {
  asio::io_context loop;
  bool ended = false;
  const auto start = Steady::now();
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { ended = co_await SleepUntil(ctx, until); },
      asio::detached);
  loop.run();
  return {ended, Steady::now() - start};
}

TEST(SleepUntilTest, EndsAtItsTimeAtTheContextsDeadlineOrOnACancel) {
  const auto [timed_out_ended, slept] = Sleep(Context::Background(), Steady::now() + 30ms);
  EXPECT_FALSE(timed_out_ended);
  EXPECT_GE(slept, 30ms);

  const Context short_ctx = Context::WithTimeout(Context::Background(), 30ms);
  const auto [deadline_ended, waited] = Sleep(short_ctx, Steady::now() + 1h);
  EXPECT_TRUE(deadline_ended);
  EXPECT_GE(waited, 25ms);
  EXPECT_LT(waited, 5s);

  const Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  const auto [cancel_ended, took] = Sleep(ctx, std::nullopt);
  canceller.join();
  EXPECT_TRUE(cancel_ended);
  EXPECT_LT(took, 5s);
}

TEST(WakerTest, WakeUpsFromOtherThreadsCoalesceAndOutliveTheWaker) {
  asio::io_context loop;
  std::function<void()> handle;
  int woken = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        Waker waker(co_await asio::this_coro::executor);
        handle = waker.Handle();
        std::thread([h = handle] {
          h();
          h();  // coalesces with the first
        }).join();
        co_await waker.Wait(Steady::now() + 5s);
        ++woken;
        co_await waker.Wait(Steady::now() + 20ms);  // nothing pending: waits out its time
        ++woken;
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(woken, 2);
  handle();  // the waker is gone: does nothing
}

}  // namespace
}  // namespace orwen::base
