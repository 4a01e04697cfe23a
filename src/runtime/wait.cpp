#include "runtime/wait.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wakeup.hpp"

namespace orwen::runtime {

namespace asio = boost::asio;

asio::awaitable<bool> SleepUntil(Context ctx, std::optional<base::MonoTime> until) {
  if (ctx.Done()) co_return true;
  std::optional<base::MonoTime> end = until;
  if (const auto d = ctx.Deadline()) end = end ? std::min(*end, *d) : *d;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (!end) {
    // No time to wait for: only the cancel ends it (or the caller's own cancellation, when it
    // is raced with `||`), so no timer is armed.
    Wakeup cancelled(ex);
    const internal::CancelHook hook =
        internal::ContextHooks::OnCancel(ctx, [&cancelled] { cancelled.Notify(); });
    co_await cancelled.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ctx.Done();
  }
  asio::steady_timer timer(ex, *end);
  // A cancel ends the timer's wait early; the timer lives in this frame, which the hook does
  // not outlive.
  const internal::CancelHook hook =
      internal::ContextHooks::OnCancel(ctx, [&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ctx.Done();
}

void DoneWatch::State::Fire() {
  if (!fn) return;
  std::exchange(fn, nullptr)();
}

DoneWatch::DoneWatch(const Context& ctx, const asio::any_io_executor& ex, std::function<void()> fn)
    : state_(std::make_shared<State>(State{std::move(fn)})) {
  if (const auto d = ctx.Deadline()) {
    deadline_.emplace(ex, *d);
    // The handler holds the state, not the watch: it may run after the watch is gone (it was
    // cancelled then, and finds nothing to do).
    deadline_->async_wait([state = state_](const boost::system::error_code& ec) {
      if (!ec) state->Fire();
    });
  }
  hook_ = internal::ContextHooks::OnCancel(ctx, [state = state_.get()] { state->Fire(); });
}

DoneWatch::~DoneWatch() {
  hook_.Reset();
  state_->fn = nullptr;
  deadline_.reset();  // the timer's destruction ends its wait; the handler then finds no fn
}

}  // namespace orwen::runtime
