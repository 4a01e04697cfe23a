#pragma once
// The latest-wins slot between the collector and the panel session: at most one sample waits,
// a newer one replaces it, and handing one over never blocks.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "protocol/messages.hpp"

namespace orwen::transport {

// A notification with room for one pending signal: notifications sent while one is pending
// coalesce. It belongs to no session, so it outlives the sessions that wait on it.
class Notification {
 public:
  // Makes one notification pending unless one is; never waits. Any thread.
  void Notify();
  // Consumes the pending notification; false when there was none.
  bool TryConsume();

  // While the returned guard lives, `fn` runs whenever a notification becomes pending, and
  // once at once if one already is. It runs outside the lock on the notifying thread, so it
  // must not block, and it may still run just after the guard is gone (a Waker's handle
  // allows both).
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(Notification* n) : n_(n) {}
    Subscription(Subscription&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

   private:
    Notification* n_ = nullptr;
  };
  [[nodiscard]] Subscription Subscribe(const std::function<void()>& fn);

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::function<void()> watcher_;
};

class SampleSlot {
 public:
  // Stores `m`, dropping a sample that was still waiting, then notifies. Any thread.
  void Put(protocol::Metrics m);
  // Removes and returns the waiting sample, if any.
  std::optional<protocol::Metrics> Take();

  Notification& notification() { return notification_; }

 private:
  std::mutex mu_;
  std::optional<protocol::Metrics> item_;
  Notification notification_;
};

}  // namespace orwen::transport
