#pragma once
// The latest-wins slot between the collector and the panel session: at most one sample waits,
// a newer one replaces it, and handing one over never blocks. The collector and the session
// both run on the event loop, so the slot needs no lock: a Put wakes the session's writer
// waiting in Next on the spot.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "protocol/messages.hpp"
#include "runtime/wakeup.hpp"

namespace orwen::transport {

class SampleSlot {
 public:
  SampleSlot() = default;
  SampleSlot(const SampleSlot&) = delete;
  SampleSlot& operator=(const SampleSlot&) = delete;

  // Stores `m`, dropping a sample that was still waiting, and wakes the writer if one waits.
  void Put(protocol::Metrics m);
  // Removes and returns the waiting sample, if any.
  std::optional<protocol::Metrics> Take();
  // Waits until a sample is there and takes it. One writer at a time. Returns nothing when
  // the wait is cancelled (the session ends) before a sample came.
  boost::asio::awaitable<std::optional<protocol::Metrics>> Next();

 private:
  std::optional<protocol::Metrics> item_;
  runtime::Wakeup* waiter_ = nullptr;  // the writer's while it waits
};

}  // namespace orwen::transport
