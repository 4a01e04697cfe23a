/*
 * Hands the newest sample over between threads: put stores it before signalling, so a woken
 * receiver can find it. Signal and Queue each guard their state with their own mutex, and wake
 * callbacks run after it is released.
 */
#include "transport/internal/queue.hpp"

namespace orwen::transport {

void Signal::TrySend() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
    // Copied so it can run unlocked; a callback that calls TryReceive would otherwise deadlock.
    wake = watcher_;
  }
  if (wake) wake();
}

bool Signal::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

Signal::Watch Signal::watch(const std::function<void()>& fn) {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    watcher_ = fn;
    pending = pending_;
  }
  // TrySend stays silent while a notification is pending, so an earlier one must be announced
  // here.
  if (pending) fn();
  return Watch(this);
}

Signal::Watch::~Watch() {
  if (s_ == nullptr) return;
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(s_->mu_);
  dropped = std::move(s_->watcher_);
  s_->watcher_ = nullptr;
}

void Queue::put(protocol::Metrics m) {
  std::optional<protocol::Metrics> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    dropped = std::exchange(item_, std::move(m));
  }
  signal_.TrySend();
}

std::optional<protocol::Metrics> Queue::take() {
  std::lock_guard lock(mu_);
  return std::exchange(item_, std::nullopt);
}

}  // namespace orwen::transport
