#include "runtime/wakeup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/await.hpp"

namespace orwen::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Await;

asio::awaitable<boost::system::error_code> WaitOn(Wakeup& w) {
  auto [ec] = co_await w.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> NotifyAfter(Wakeup& w, base::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  w.Notify();
}

TEST(WakeupTest, ANoticeWakesTheWaiterOrWaitsForTheNextWait) {
  Await([]() -> asio::awaitable<void> {
    Wakeup w(co_await asio::this_coro::executor);
    // Given before the wait: the wait completes at once, and the notice is used up.
    w.Notify();
    w.Notify();
    EXPECT_FALSE(co_await WaitOn(w));
    EXPECT_FALSE(w.ready());
    // Given while it waits: the waiter wakes.
    using namespace asio::experimental::awaitable_operators;
    const boost::system::error_code ec = co_await (WaitOn(w) && NotifyAfter(w, 10ms));
    EXPECT_FALSE(ec);
  }());
}

TEST(WakeupTest, ACancelledWaitEndsAtOnceAndLeavesALaterNoticeForTheNext) {
  Await([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Wakeup w(ex);
    asio::steady_timer soon(ex, 10ms);
    using namespace asio::experimental::awaitable_operators;
    const auto t0 = std::chrono::steady_clock::now();
    const auto first = co_await (WaitOn(w) || soon.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(first.index(), 1u) << "the timer won; the wait was cancelled";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    w.Notify();
    EXPECT_FALSE(co_await WaitOn(w));
  }());
}

}  // namespace
}  // namespace orwen::runtime
