#pragma once
// Time on the loop: a time limit on one operation (the operation raced with a timer; when the
// timer wins, the operation is cancelled through its cancellation slot, terminal, and waited
// for, so nothing of it is still running when the limit reports; a cancellation of the caller
// reaches the operation the same way), and a plain sleep.

#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "runtime/cancelled.hpp"

namespace orwen::runtime {

// What an operation under a time limit returned, and whether the limit passed first (then the
// value is what the cancelled operation returned, its own account of how far it got).
template <typename T>
struct Limited {
  T value;
  bool expired = false;
};

namespace internal {

template <typename T>
boost::asio::awaitable<void> KeepValue(boost::asio::awaitable<T> op, std::optional<T>& out) {
  // The race's branch: `op` is awaited even when the race is cancelled before it starts, so
  // that it can return its own account.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  out.emplace(co_await std::move(op));
}

}  // namespace internal

// Runs `op` until it returns or `deadline` passes. `op` must return a value when cancelled (an
// error value, not an exception), as every operation of the agent does.
template <typename T>
boost::asio::awaitable<Limited<T>> WithinDeadline(base::MonoTime deadline,
                                                  boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  std::optional<T> out;
  // Named, not temporaries inside the co_await: gcc destroys such temporaries twice.
  auto run = internal::KeepValue(std::move(op), out);
  auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  const std::variant<std::monostate, std::tuple<boost::system::error_code>> first =
      co_await (std::move(run) || std::move(expiry));
  // `||` waits for the cancelled branch to end, so `op` has returned either way.
  co_return Limited<T>{std::move(*out), first.index() == 1};
}

// What `op` returned, or nothing when `limit` passed first.
template <typename T>
boost::asio::awaitable<std::optional<T>> WithinLimit(base::Duration limit,
                                                     boost::asio::awaitable<T> op) {
  Limited<T> done =
      co_await WithinDeadline(std::chrono::steady_clock::now() + limit, std::move(op));
  if (done.expired) co_return std::nullopt;
  co_return std::move(done.value);
}

// Waits `wait` on the loop's clock; false when the awaiting coroutine was cancelled first.
inline boost::asio::awaitable<bool> SleepFor(base::Duration wait) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (co_await Cancelled()) co_return false;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace orwen::runtime
