#pragma once
// Wakes a coroutine of the event loop from any thread: how a blocking worker that finished, a
// context cancelled elsewhere or a sample handed over reaches a coroutine that otherwise only
// waits on Asio operations. Wake-ups coalesce, and one from the loop's own thread costs no
// thread switch.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace orwen::base {

class Waker {
 public:
  // Created, waited on and destroyed on the io_context's thread; must not outlive it.
  explicit Waker(const boost::asio::any_io_executor& ex);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // A callable that wakes the waiter; safe to call from any thread, at any time, also after
  // the Waker is gone (it then does nothing). It never blocks beyond a short lock.
  std::function<void()> Handle() const;

  // Returns once a wake-up has arrived since the previous return (at once if one is pending),
  // or when `until` passes. Wake-ups coalesce; callers re-check their conditions afterwards.
  boost::asio::awaitable<void> Wait(std::optional<base::MonoTime> until = std::nullopt);

 private:
  struct State {
    std::mutex mu;
    bool alive = true;     // cleared by the destructor, so late handles post nothing
    bool pending = false;  // a wake-up not yet consumed by Wait
    // Wake-ups between their check of `alive` and the end of their post; the destructor waits
    // for none to be left, so that the io_context, which outlives the Waker, is there for them.
    std::atomic<int> posting{0};
    boost::asio::any_io_executor ex;
    boost::asio::steady_timer* timer = nullptr;  // valid while alive
  };
  static void Wake(const std::shared_ptr<State>& s);

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Waits on the event loop until `ctx` ends (cancelled, or its deadline passes) or `until` passes
// (none: no limit of its own); true when the context ended.
boost::asio::awaitable<bool> SleepUntil(Context ctx, std::optional<MonoTime> until);

}  // namespace orwen::base
