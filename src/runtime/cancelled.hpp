#pragma once
// Whether the awaiting coroutine has been cancelled: its cancellation slot was emitted (by `||`
// when another branch ended first, by a time limit, or by the agent's stop). A cancellation
// reaches the operation pending at that moment; one that comes between two operations is kept
// only in the coroutine's cancellation state, which a later operation does not look at, so a
// coroutine that goes on to wait again checks this first.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wakeup.hpp"

namespace orwen::runtime {

// The same test on the coroutine's state as `co_await this_coro::cancellation_state` gives it,
// for a path taken on every sample: it makes no coroutine of its own.
inline bool IsCancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

inline boost::asio::awaitable<bool> Cancelled() {
  co_return IsCancelled(co_await boost::asio::this_coro::cancellation_state);
}

// Completes only when the awaiting coroutine is cancelled: the branch of a `||` that acts on
// the cancellation of the whole.
inline boost::asio::awaitable<void> UntilCancelled() {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (co_await Cancelled()) co_return;
  Wakeup never(co_await boost::asio::this_coro::executor);
  co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace orwen::runtime
