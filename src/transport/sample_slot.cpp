#include "transport/internal/sample_slot.hpp"

namespace orwen::transport {

void Notification::Notify() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
    wake = watcher_;
  }
  if (wake) wake();
}

bool Notification::TryConsume() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

Notification::Subscription Notification::Subscribe(const std::function<void()>& fn) {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    watcher_ = fn;
    pending = pending_;
  }
  if (pending) fn();
  return Subscription(this);
}

Notification::Subscription::~Subscription() {
  if (n_ == nullptr) return;
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(n_->mu_);
  dropped = std::move(n_->watcher_);
  n_->watcher_ = nullptr;
}

void SampleSlot::Put(protocol::Metrics m) {
  std::optional<protocol::Metrics> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    dropped = std::exchange(item_, std::move(m));
  }
  notification_.Notify();
}

std::optional<protocol::Metrics> SampleSlot::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(item_, std::nullopt);
}

}  // namespace orwen::transport
