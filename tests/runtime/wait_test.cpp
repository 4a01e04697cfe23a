/*
 * Checks the two ways a coroutine learns that a context has ended: by sleeping in SleepUntil, or
 * through a DoneWatch that calls back. Await runs each case on a loop of its own, and cancels that
 * come midway are made by a companion coroutine on the same loop. Upper time bounds are loose, to
 * allow for a busy machine.
 */
#include "runtime/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/await.hpp"

namespace orwen::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::Await;
using testing::CancelAfter;

// Sleeps for `d` on the loop.
asio::awaitable<void> Pause(base::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple hands back the error as a value, so a cancelled pause ends quietly instead of
  // throwing.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(SleepUntilTest, EndsAtItsTimeAtTheContextsDeadlineOrOnACancel) {
  const base::MonoTime until = Steady::now() + 30ms;
  // False means that the given time was reached, true that the context ended first.
  EXPECT_FALSE(Await(SleepUntil(Context::Background(), until)));
  EXPECT_GE(Steady::now(), until);

  const Context short_ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(Await(SleepUntil(short_ctx, Steady::now() + 1h)));
  EXPECT_GE(Steady::now(), *short_ctx.Deadline());
  EXPECT_LT(Steady::now(), *short_ctx.Deadline() + 5s);

  const Context ctx = Context::WithCancel(Context::Background());
  const auto before = Steady::now();
  // Without a time to wake at, only the cancel can end this sleep.
  EXPECT_TRUE(Await(SleepUntil(ctx, std::nullopt), CancelAfter(ctx, 20ms)));
  EXPECT_LT(Steady::now() - before, 5s);

  const Context ended = Context::WithCancel(Context::Background());
  ended.Cancel();
  EXPECT_TRUE(Await(SleepUntil(ended, Steady::now() + 1h)));
}

TEST(DoneWatchTest, FiresOnceOnTheCancelOrAtTheDeadlineAndNeverAfterItIsGone) {
  struct Case {
    const char* name;
    base::Duration timeout;  // of the watched context; zero: none
    base::Duration cancel_after;
    base::Duration watch_for;
    int want_calls;
  };
  const Case cases[] = {
      {"cancelled while watched", {}, 10ms, 200ms, 1},
      {"deadline while watched", 20ms, 1h, 200ms, 1},
      {"cancel and deadline: still once", 20ms, 20ms, 200ms, 1},
      {"watch gone before the cancel", {}, 50ms, 10ms, 0},
      {"watch gone before the deadline", 50ms, 1h, 10ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Context parent = Context::WithCancel(Context::Background());
    // With no timeout the parent itself is watched; otherwise its cancel has to reach the watch
    // through the child.
    const Context ctx =
        c.timeout > base::Duration::zero() ? Context::WithTimeout(parent, c.timeout) : parent;
    int calls = 0;
    // The coroutine reads its captures from the lambda object, a temporary that lives to the end
    // of this statement. That is long enough, as Await returns only when the task is done. Await
    // also stops the companion then, so a cancel_after of 1h costs no hour.
    Await(
        [&]() -> asio::awaitable<void> {
          {
            const DoneWatch watch(ctx, co_await asio::this_coro::executor, [&] { ++calls; });
            co_await Pause(c.watch_for);
          }
          co_await Pause(100ms);  // a cancel or deadline after the watch went: nothing
        }(),
        CancelAfter(parent, c.cancel_after));
    EXPECT_EQ(calls, c.want_calls);
  }
}

}  // namespace
}  // namespace orwen::runtime
