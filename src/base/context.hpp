#pragma once
// Context: the one stop signal. A tree of cancellation scopes with optional deadlines: a child
// ends when its parent ends, when it is cancelled, or at its own deadline, whichever is first.
// Handles are cheap to copy and safe to use from any thread.
//
// A deadline is a fact about time, not an event: Done() and Err() report it once the time has
// come, but nothing fires then. Code that waits (a timer, a socket operation) arms its own timer
// for Deadline() on its event loop, so no thread of its own is needed for deadlines. Cancelling
// (Cancel(), or the parent ending) is an event: it runs the OnDone callbacks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace orwen::base {

// Why a context ended. Recognise them with Error::Is.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  struct State;  // shared by all handles of one context

  // The root: never ends.
  static Context Background();
  // A child that ends when Cancel() is called on it or when `parent` ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends `timeout` from now (at the parent's deadline if that is earlier).
  static Context WithTimeout(const Context& parent, Duration timeout);
  static Context WithDeadline(const Context& parent, MonoTime deadline);

  // Ends this context and its children with kErrCanceled; no effect once it has ended. A child
  // should be cancelled when its work is over, so that it stops watching its parent.
  void Cancel() const;

  // Whether it was cancelled (or its parent ended) or its deadline has passed.
  bool Done() const;
  // Why it ended (kErrCanceled, or kErrDeadlineExceeded once the deadline has passed), or
  // nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<MonoTime> Deadline() const;

  // Keeps a callback registered while it lives; destroying it unregisters the callback
  // (a callback already running on another thread is not waited for).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<Context::State> state_;
    std::uint64_t id_ = 0;
  };

  // Runs `fn` once when the context is cancelled (directly or through its parent), on the
  // thread that cancels it, or at once on this thread when that has already happened. A
  // deadline passing does not run it. `fn` must not block.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orwen::base
