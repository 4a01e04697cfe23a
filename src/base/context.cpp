#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orwen::base {

const Error kErrCanceled("context canceled");
const Error kErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<MonoTime> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Subscription parent_watch;  // unregistered when this context ends or is destroyed
  std::uint64_t timer_id = 0;

  ~State();
  // Ends the context with `why`; runs the callbacks outside the lock.
  void Finish(const Error& why);
};

namespace {

// One thread that ends contexts at their deadlines. Started on first use; entries of contexts
// that end early or are destroyed are removed, so the table only holds live deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static auto* timer = new DeadlineTimer();  // lives as long as the process
    return *timer;
  }

  std::uint64_t Add(MonoTime at, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    entries_.emplace(Key{at, id}, std::move(state));
    index_.emplace(id, at);
    cv_.notify_one();
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    entries_.erase(Key{it->second, id});
    index_.erase(it);
  }

 private:
  using Key = std::pair<MonoTime, std::uint64_t>;

  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while this thread waits.
      const MonoTime at = first->first.first;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::weak_ptr<Context::State> weak = first->second;
      index_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Finish(kErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  std::map<std::uint64_t, MonoTime> index_;
};

}  // namespace

Context::State::~State() {
  if (timer_id != 0) DeadlineTimer::Instance().Remove(timer_id);
}

void Context::State::Finish(const Error& why) {
  std::map<std::uint64_t, std::function<void()>> to_run;
  Subscription watch;
  std::uint64_t timer = 0;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = why;
    to_run.swap(callbacks);
    watch = std::move(parent_watch);
    timer = timer_id;
    timer_id = 0;
  }
  cv.notify_all();
  if (timer != 0) DeadlineTimer::Instance().Remove(timer);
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
  static const auto* root = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*root);
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
  }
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
  State& s = *child.state_;
  bool expired = false;
  {
    std::lock_guard lock(s.mu);
    if (s.deadline && *s.deadline <= deadline) return child;  // the parent ends first anyway
    s.deadline = deadline;
    expired = std::chrono::steady_clock::now() >= deadline;
  }
  if (expired) {
    s.Finish(kErrDeadlineExceeded);
    return child;
  }
  const std::uint64_t id = DeadlineTimer::Instance().Add(deadline, child.state_);
  bool finished = false;
  {
    std::lock_guard lock(s.mu);
    if (s.done) {
      finished = true;
    } else {
      s.timer_id = id;
    }
  }
  if (finished) DeadlineTimer::Instance().Remove(id);
  return child;
}

void Context::Cancel() const {
  if (state_ == Background().state_) return;
  state_->Finish(kErrCanceled);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<MonoTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(MonoTime t) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->done; });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  Subscription sub;
  {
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
