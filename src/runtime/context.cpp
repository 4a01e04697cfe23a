#include "runtime/context.hpp"

#include <map>
#include <utility>

#include "runtime/internal/context_hooks.hpp"

namespace orwen::runtime {

using internal::CancelHook;

const base::Error kErrCanceled("context canceled");
const base::Error kErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  bool never_ends = false;  // the root
  bool done = false;        // cancelled, directly or through the parent
  std::optional<base::Error> err;
  std::optional<base::MonoTime> deadline;  // fixed at creation
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  CancelHook parent_hook;  // unregistered when this context ends or is destroyed

  void Finish(const base::Error& why);
};

void Context::State::Finish(const base::Error& why) {
  if (done) return;
  done = true;
  err = why;
  parent_hook.Reset();
  // One at a time, each taken out before it runs: a callback whose hook is reset by an earlier
  // one (its waiter gone) no longer runs.
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    node.mapped()();
  }
}

namespace internal {

CancelHook::CancelHook(CancelHook&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelHook::~CancelHook() { Reset(); }

void CancelHook::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->callbacks.erase(id_);
  state_.reset();
  id_ = 0;
}

CancelHook ContextHooks::OnCancel(const Context& ctx, std::function<void()> fn) {
  Context::State& s = *ctx.state_;
  CancelHook hook;
  if (s.never_ends) return hook;
  if (s.done) {
    fn();
    return hook;
  }
  hook.id_ = s.next_id++;
  hook.state_ = ctx.state_;
  s.callbacks.emplace(hook.id_, std::move(fn));
  return hook;
}

}  // namespace internal

Context Context::Background() {
  // Lives as long as the process, so that handles of it stay valid during static destruction.
  // It never changes, so every thread may derive from it.
  static const auto* root = new std::shared_ptr<State>([] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return s;
  }());
  return Context(*root);
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  child->deadline = parent.Deadline();
  if (parent.state_->done) {
    child->Finish(*parent.state_->err);
  } else {
    child->parent_hook = internal::ContextHooks::OnCancel(
        parent, [weak = std::weak_ptr<State>(child), parent_state = parent.state_.get()] {
          // The parent is finishing: it is alive and its reason is set.
          if (auto c = weak.lock()) c->Finish(*parent_state->err);
        });
  }
  return Context(std::move(child));
}

Context Context::WithTimeout(const Context& parent, base::Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, base::MonoTime deadline) {
  Context child = WithCancel(parent);
  std::optional<base::MonoTime>& d = child.state_->deadline;
  if (!d || deadline < *d) d = deadline;  // the parent's earlier deadline still holds
  return child;
}

void Context::Cancel() const {
  if (state_->never_ends) return;
  state_->Finish(kErrCanceled);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<base::Error> Context::Err() const {
  if (state_->done) return state_->err;
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return kErrDeadlineExceeded;
  }
  return std::nullopt;
}

std::optional<base::MonoTime> Context::Deadline() const { return state_->deadline; }

}  // namespace orwen::runtime
