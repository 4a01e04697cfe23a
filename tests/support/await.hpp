#pragma once
// Running coroutines in a test: each Await runs its task to the end on an event loop of its own,
// on the test's thread, and returns what it returned. A second coroutine may run beside it on
// the same loop (a peer's script, a check once the task got somewhere); it is cancelled once
// the task ends. AwaitCancelled also cancels the task itself after a while, as the agent's stop
// does: terminal cancellation through the task's cancellation slot.

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"

namespace orwen::testing {

// A companion that does nothing.
boost::asio::awaitable<void> Idle();

// Waits on the loop, looking every few milliseconds, until `condition` holds (true) or
// `timeout` passes (false). For companions that act once the task under test got somewhere.
boost::asio::awaitable<bool> Eventually(std::function<bool()> condition, base::Duration timeout);

// Runs `task` (and `beside`) to the end of `task`; rethrows what `task` threw.
void Await(boost::asio::awaitable<void> task, boost::asio::awaitable<void> beside = Idle());
// The same, with the task cancelled `after` its start (unless it has ended by then).
void AwaitCancelled(boost::asio::awaitable<void> task, base::Duration after,
                    boost::asio::awaitable<void> beside = Idle());

namespace internal {

// Keeps what `task` returns in `out`. The result stays in coroutine frames and is never handed
// to a completion handler by value: g++ 12 then loses track of which member of a
// tl::expected<void, E> is alive while Asio moves the handler and warns that the error's
// shared_ptr may be used uninitialised.
template <typename T>
boost::asio::awaitable<void> KeepResult(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace internal

// The same for a task with a result, which it returns.
template <typename T>
T Await(boost::asio::awaitable<T> task, boost::asio::awaitable<void> beside = Idle()) {
  std::optional<T> out;
  Await(internal::KeepResult(std::move(task), out), std::move(beside));
  return std::move(*out);
}

template <typename T>
T AwaitCancelled(boost::asio::awaitable<T> task, base::Duration after,
                 boost::asio::awaitable<void> beside = Idle()) {
  std::optional<T> out;
  AwaitCancelled(internal::KeepResult(std::move(task), out), after, std::move(beside));
  return std::move(*out);
}

}  // namespace orwen::testing
