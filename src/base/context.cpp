/*
 * Handles of one context share a State, and cancellation travels down the tree through callbacks:
 * WithCancel registers one on the parent that finishes the child, which then runs its own. Parent
 * and child refer to each other weakly, so neither keeps the other alive. Deadlines are only
 * compared with the clock when Err is asked. No two context locks are held together, and callbacks
 * run with none held.
 */
#include "base/context.hpp"

#include <map>
#include <mutex>

namespace orwen::base {

const Error kErrCanceled("context canceled");
const Error kErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  bool done = false;  // cancelled, directly or through the parent
  std::optional<Error> err;
  std::optional<MonoTime> deadline;  // fixed at creation
  // Starts at 1 because id 0 marks an empty Subscription.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Subscription parent_watch;  // unregistered when this context ends or is destroyed

  // Ends the context with `why`; runs the callbacks outside the lock.
  void Finish(const Error& why);
};

// The first call wins: later ones return early, so the recorded reason does not change and each
// callback runs at most once.
void Context::State::Finish(const Error& why) {
  std::map<std::uint64_t, std::function<void()>> to_run;
  Subscription watch;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = why;
    to_run.swap(callbacks);
    watch = std::move(parent_watch);
  }
  // Unregistering takes the parent's lock, so it waits until this context's own lock is released.
  watch.Reset();
  for (auto& [id, fn] : to_run) fn();
}

Context::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() { Reset(); }

void Context::Subscription::Reset() {
  // A moved-from or already reset subscription has id 0, which makes repeated calls harmless.
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(s->mu);
    auto it = s->callbacks.find(id_);
    if (it != s->callbacks.end()) {
      dropped = std::move(it->second);
      s->callbacks.erase(it);
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  // Lives as long as the process, so that handles of it stay valid during static destruction.
  static const auto* root = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*root);
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  // A passing deadline runs no callback, so the child needs its own copy to notice the parent's.
  child->deadline = parent.Deadline();
  std::weak_ptr<State> weak = child;
  Subscription watch = parent.OnDone([weak, parent_state = std::weak_ptr<State>(parent.state_)] {
    auto c = weak.lock();
    auto p = parent_state.lock();
    if (c && p) {
      std::optional<Error> why;
      {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      c->Finish(why.value_or(kErrCanceled));
    }
  });
  {
    // If the parent was already cancelled, OnDone has finished the child by now; the watch is then
    // dropped instead of stored.
    std::lock_guard lock(child->mu);
    if (!child->done) child->parent_watch = std::move(watch);
  }
  return Context(std::move(child));
}

Context Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, MonoTime deadline) {
  Context child = WithCancel(parent);
  std::lock_guard lock(child.state_->mu);
  std::optional<MonoTime>& d = child.state_->deadline;
  if (!d || deadline < *d) d = deadline;  // the parent's earlier deadline still holds
  return child;
}

void Context::Cancel() const {
  // The root is shared by the whole process; ending it would end every context derived from it.
  if (state_ == Background().state_) return;
  state_->Finish(kErrCanceled);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  // A recorded cancellation is checked first, so it still stands as the reason after the deadline
  // passes.
  if (state_->done) return state_->err;
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return kErrDeadlineExceeded;
  }
  return std::nullopt;
}

std::optional<MonoTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  Subscription sub;
  {
    // Checking and registering under one lock leaves no gap in which a cancellation could miss the
    // callback.
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      sub.id_ = state_->next_id++;
      sub.state_ = state_;
      state_->callbacks.emplace(sub.id_, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

}  // namespace orwen::base
