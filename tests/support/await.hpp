#pragma once
// Running coroutines in a test: each Await runs its task to the end on an event loop of its own,
// on the test's thread, and returns what it returned. A second coroutine may run beside it on
// the same loop (a context's cancel after a while, a peer's script); it is cancelled once the
// task ends. Contexts belong to the loop that uses them, so cancelling one from the test goes
// through such a companion, never through another thread.

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "runtime/context.hpp"

namespace orwen::testing {

// A companion that does nothing.
boost::asio::awaitable<void> Idle();

// A companion that cancels `ctx` after `delay`.
boost::asio::awaitable<void> CancelAfter(runtime::Context ctx, base::Duration delay);

// Waits on the loop, looking every few milliseconds, until `condition` holds (true) or
// `timeout` passes (false). For companions that act once the task under test got somewhere.
boost::asio::awaitable<bool> Eventually(std::function<bool()> condition, base::Duration timeout);

// Runs `task` (and `beside`) to the end of `task`; rethrows what `task` threw.
template <typename T>
T Await(boost::asio::awaitable<T> task, boost::asio::awaitable<void> beside = Idle()) {
  boost::asio::io_context loop;
  boost::asio::cancellation_signal stop_beside;
  boost::asio::co_spawn(
      loop, std::move(beside),
      boost::asio::bind_cancellation_slot(stop_beside.slot(), boost::asio::detached));
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(task), [&](const std::exception_ptr& e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
    stop_beside.emit(boost::asio::cancellation_type::terminal);
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

void Await(boost::asio::awaitable<void> task, boost::asio::awaitable<void> beside = Idle());

}  // namespace orwen::testing
