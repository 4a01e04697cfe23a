/*
 * Runs coroutines on private io_context loops to check timed waits that a context or another
 * thread can cut short. The sleep helper reports whether the context ended and the time after the
 * loop drained, which the checks compare with deadlines. Lower bounds are exact, while upper
 * bounds leave seconds of slack for a busy machine.
 */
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

// Runs SleepUntil on a loop of its own; returns what it said and when it returned.
std::pair<bool, MonoTime> Sleep(const Context& ctx, std::optional<MonoTime> until) {
  asio::io_context loop;
  bool ended = false;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { ended = co_await SleepUntil(ctx, until); },
      asio::detached);
  // Returns once the coroutine has finished, so `ended` is set before it is read and the locals it
  // captures by reference are still alive.
  loop.run();
  return {ended, Steady::now()};
}

TEST(SleepUntilTest, EndsAtItsTimeAtTheContextsDeadlineOrOnACancel) {
  const MonoTime until = Steady::now() + 30ms;
  const auto [timed_out_ended, woke] = Sleep(Context::Background(), until);
  EXPECT_FALSE(timed_out_ended);
  EXPECT_GE(woke, until);

  const Context short_ctx = Context::WithTimeout(Context::Background(), 30ms);
  const auto [deadline_ended, at] = Sleep(short_ctx, Steady::now() + 1h);
  EXPECT_TRUE(deadline_ended);
  EXPECT_GE(at, *short_ctx.Deadline());
  EXPECT_LT(at, *short_ctx.Deadline() + 5s);

  const Context ctx = Context::WithCancel(Context::Background());
  // The thread holds its own copy of ctx, and Cancel on that copy must end the sleep on the
  // original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  const MonoTime before = Steady::now();
  const auto [cancel_ended, returned] = Sleep(ctx, std::nullopt);
  canceller.join();
  EXPECT_TRUE(cancel_ended);
  EXPECT_LT(returned - before, 5s);
}

TEST(WakerTest, WakeUpsFromOtherThreadsCoalesceAndOutliveTheWaker) {
  asio::io_context loop;
  // Lives outside the coroutine so that it can still be called after the Waker is destroyed.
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
        // The thread has been joined, so the wake-up is already pending when this wait begins.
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
