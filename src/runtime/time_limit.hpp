#pragma once
// A time limit on one operation of the loop: the operation raced with a timer. When the timer
// wins, the operation is cancelled through its cancellation slot (terminal) and waited for, so
// nothing of it is still running when the limit reports; a cancellation of the caller reaches
// the operation the same way.

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"

namespace orwen::runtime {

// What `op` returned, or nothing when `limit` passed first.
template <typename T>
boost::asio::awaitable<std::optional<T>> WithinLimit(base::Duration limit,
                                                     boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Cancelled, the race ends with what `op` returns then: an error value, not an exception.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // Named, not a temporary inside the co_await: gcc destroys such temporaries twice.
  auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::variant<T, std::tuple<boost::system::error_code>> first =
      co_await (std::move(op) || std::move(expiry));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

}  // namespace orwen::runtime
