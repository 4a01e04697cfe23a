#include "runtime/time_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/cancelled.hpp"
#include "support/await.hpp"

namespace orwen::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::Await;
using testing::AwaitCancelled;

// An operation that takes `takes` unless cancelled, and says which of the two it was, as the
// agent's operations report how far they got.
asio::awaitable<std::string> Step(base::Duration takes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, takes);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? "cut short" : "done";
}

// The limit cancels the operation and waits for it, and keeps what it returned then; a
// cancellation of the caller reaches the operation without counting as the limit's.
TEST(WithinDeadlineTest, TellsTheLimitFromTheOperationAndFromTheCallersCancel) {
  const struct {
    const char* name;
    base::Duration takes, limit;
    bool cancel_caller;
    const char* value;
    bool expired;
  } cases[] = {
      {"the operation first", 10ms, 10s, false, "done", false},
      {"the limit first", 10s, 30ms, false, "cut short", true},
      {"the caller cancelled", 10s, 10s, true, "cut short", false},
  };
  for (const auto& tc : cases) {
    const auto start = Steady::now();
    auto limited = WithinDeadline(Steady::now() + tc.limit, Step(tc.takes));
    const Limited<std::string> got =
        tc.cancel_caller ? AwaitCancelled(std::move(limited), 30ms) : Await(std::move(limited));
    EXPECT_EQ(got.value, tc.value) << tc.name;
    EXPECT_EQ(got.expired, tc.expired) << tc.name;
    EXPECT_LT(Steady::now() - start, 5s) << tc.name;
  }
}

TEST(WithinLimitTest, GivesNothingWhenTheLimitPassesFirst) {
  EXPECT_EQ(Await(WithinLimit(10s, Step(10ms))), "done");
  EXPECT_EQ(Await(WithinLimit(30ms, Step(10s))), std::nullopt);
}

// A sleep lasts what it was asked and ends early when cancelled.
TEST(SleepForTest, WaitsItsTimeOrUntilCancelled) {
  auto t0 = Steady::now();
  EXPECT_TRUE(Await(SleepFor(30ms)));
  EXPECT_GE(Steady::now() - t0, 30ms);

  t0 = Steady::now();
  EXPECT_FALSE(AwaitCancelled(SleepFor(10s), 20ms));
  EXPECT_LT(Steady::now() - t0, 5s);
}

}  // namespace
}  // namespace orwen::runtime
