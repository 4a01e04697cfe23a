#pragma once
// The latest-wins slot between the collector and the panel session: at most one sample waits,
// a newer one replaces it, and handing one over never blocks.

#include <functional>
#include <mutex>
#include <optional>

#include "protocol/messages.hpp"

namespace orwen::transport {

// A notification with room for one pending signal: signals sent while one is pending coalesce.
// It does not belong to any io_context, so it outlives the sessions that wait on it.
class Signal {
 public:
  // Sends one notification unless one is pending; never waits. Any thread.
  void TrySend();
  // Consumes the pending notification; false when there was none.
  bool TryReceive();

  // While the returned guard lives, `fn` runs whenever a notification becomes pending, and
  // once at once if one already is. It runs outside the signal's lock on the sending thread, so
  // it must not block, and it may still run just after the guard is gone (a Waker's handle
  // allows both).
  class Watch {
   public:
    Watch() = default;
    explicit Watch(Signal* s) : s_(s) {}
    Watch(Watch&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    Signal* s_ = nullptr;
  };
  [[nodiscard]] Watch watch(const std::function<void()>& fn);

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::function<void()> watcher_;
};

class Queue {
 public:
  // Stores `m`, dropping a sample that was still waiting, then signals.
  void put(protocol::Metrics m);
  // Removes and returns the waiting sample, if any.
  std::optional<protocol::Metrics> take();

  Signal& signal() { return signal_; }

 private:
  std::mutex mu_;
  std::optional<protocol::Metrics> item_;
  Signal signal_;
};

}  // namespace orwen::transport
