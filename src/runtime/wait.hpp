#pragma once
// Waiting on the event loop for time and for the end of a context.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/internal/context_hooks.hpp"

namespace orwen::runtime {

// Waits on the loop until `ctx` ends (cancelled, or its deadline passes) or `until` passes
// (none: no limit of its own); true when the context ended. A cancel wakes it at once.
boost::asio::awaitable<bool> SleepUntil(Context ctx, std::optional<base::MonoTime> until);

// Runs `fn` once on the loop when `ctx` ends: inside the Cancel that ends it, or when its
// deadline passes. Never after the watch is gone. For code that must undo work in flight when
// its context ends (closing a socket under a pending read); code that only waits for the end
// uses SleepUntil. Made, used and destroyed on the loop of `ex`.
class DoneWatch {
 public:
  DoneWatch(const Context& ctx, const boost::asio::any_io_executor& ex, std::function<void()> fn);
  ~DoneWatch();
  DoneWatch(const DoneWatch&) = delete;
  DoneWatch& operator=(const DoneWatch&) = delete;

 private:
  struct State {
    std::function<void()> fn;  // emptied once it has run or the watch is gone
    void Fire();
  };
  std::shared_ptr<State> state_;
  std::optional<boost::asio::steady_timer> deadline_;
  internal::CancelHook hook_;
};

}  // namespace orwen::runtime
