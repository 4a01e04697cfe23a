#pragma once
// Context: the one stop signal. A tree of cancellation scopes with optional deadlines: a child
// ends when its parent ends, when it is cancelled, or at its own deadline, whichever is first.
//
// Contexts belong to the event loop's thread: they are made, cancelled, asked and waited on
// there, and never handed to another thread (the blocking calls that run off the loop are not
// given one). So a cancel is a plain function call on the loop, and what waits on it is woken
// right there, without locks.
//
// A deadline is a fact about time, not an event: Done() and Err() report it once the time has
// come, but nothing fires then. Code that waits (SleepUntil, DoneWatch, the source runner) arms
// a timer of the loop for Deadline(), so no thread is needed for deadlines. Cancelling (Cancel(),
// or the parent ending) is an event: it wakes those waits at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace orwen::runtime {

// Why a context ended. Recognise them with Error::Is.
extern const base::Error kErrCanceled;          // "context canceled"
extern const base::Error kErrDeadlineExceeded;  // "context deadline exceeded"

namespace internal {
struct ContextHooks;
}

class Context {
 public:
  struct State;  // shared by all handles of one context

  // The root: never ends. Any thread may derive from it.
  static Context Background();
  // A child that ends when Cancel() is called on it or when `parent` ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends `timeout` from now (at the parent's deadline if that is earlier).
  static Context WithTimeout(const Context& parent, base::Duration timeout);
  static Context WithDeadline(const Context& parent, base::MonoTime deadline);

  // Ends this context and its children with kErrCanceled; no effect once it has ended. A child
  // should be cancelled when its work is over, so that it stops watching its parent.
  void Cancel() const;

  // Whether it was cancelled (or its parent ended) or its deadline has passed.
  bool Done() const;
  // Why it ended (kErrCanceled, or kErrDeadlineExceeded once the deadline has passed), or
  // nothing while it runs.
  std::optional<base::Error> Err() const;
  std::optional<base::MonoTime> Deadline() const;

 private:
  friend struct internal::ContextHooks;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orwen::runtime
