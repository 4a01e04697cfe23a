#pragma once
// Context: the one stop signal. A tree of cancellation scopes with optional deadlines: a child
// ends when its parent ends, when it is cancelled, or at its own deadline, whichever is first.
// Handles are cheap to copy and safe to use from any thread.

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

  // Ends this context and its children with ErrCanceled; no effect once it has ended. A child
  // should be cancelled when its work is over, so that it stops watching its parent.
  void Cancel() const;

  bool Done() const;
  // Why it ended (ErrCanceled or ErrDeadlineExceeded), or nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<MonoTime> Deadline() const;

  // Blocks until the context ends or the time passes; returns Done().
  bool WaitUntil(MonoTime t) const;
  bool WaitFor(Duration d) const;
  void Wait() const;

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

  // Runs `fn` once, on the thread that ends the context (or at once, on this thread, when it
  // has already ended). `fn` must not block.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orwen::base
