#pragma once
// Wakeup: how one part of the loop tells a coroutine waiting on it that something is ready (a
// sample in the outgoing slot, a batch of blocking calls back, a name lookup answered). The
// waiter's completion is posted to the loop once, so a Notify never runs the waiter inside
// itself and costs one handler dispatch, with no timer and no system call.
//
// One waiter at a time. Everything happens on the loop of the executor it is made with.

#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace orwen::runtime {

class Wakeup {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit Wakeup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // A waiter still there completes with operation_aborted (unless its completion cannot even
  // be queued, for want of memory: then it is dropped, as the loop's own shutdown drops it).
  ~Wakeup() {
    try {
      Complete(boost::asio::error::operation_aborted);
    } catch (...) {
    }
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Marks it ready and wakes the waiter, if there is one; otherwise the next wait completes at
  // once. Several notifies before a wait count as one.
  void Notify() {
    ready_ = true;
    if (waiter_) {
      ready_ = false;
      Complete({});
    }
  }

  bool ready() const { return ready_; }

  // Completes with no error once notified (at once when it already was), consuming the notice;
  // with operation_aborted when the waiter's cancellation slot is emitted first, which leaves a
  // later notice for the next wait.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (ready_ || waiter_) {
            // Ready already, or a second waiter (a misuse): complete this one at once.
            const bool was_ready = std::exchange(ready_, false);
            Post(Handler(std::move(handler)),
                 was_ready ? boost::system::error_code{} : boost::asio::error::already_started);
            return;
          }
          waiter_.emplace(std::move(handler));
          // A waiter is work of the loop, as a pending timer is: the loop does not run out of
          // work while someone waits here.
          work_ = boost::asio::prefer(ex_, boost::asio::execution::outstanding_work.tracked);
          // The type-erased handler brings a slot of its own, chained to the waiter's; a
          // handler installed in the waiter's slot beforehand would be replaced by it.
          slot_ = waiter_->get_cancellation_slot();
          if (slot_.is_connected()) {
            // This handler is the one running when the slot is emitted: it may not clear
            // itself, so it completes without touching the slot.
            slot_.assign([this](boost::asio::cancellation_type) {
              slot_ = {};
              Complete(boost::asio::error::operation_aborted);
            });
          }
        },
        token);
  }

 private:
  void Complete(boost::system::error_code ec) {
    if (!waiter_) return;
    if (slot_.is_connected()) slot_.clear();
    slot_ = {};
    Handler h(std::move(*waiter_));
    waiter_.reset();
    Post(std::move(h), ec);
    work_ = nullptr;  // after the post, which is work of its own
  }

  void Post(Handler h, boost::system::error_code ec) {
    boost::asio::post(ex_, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  boost::asio::any_io_executor ex_;
  // Never assigned to: Boost 1.81's move assignment of a type-erased handler recurses.
  std::optional<Handler> waiter_;
  boost::asio::cancellation_slot slot_;
  boost::asio::any_io_executor work_;  // tracks outstanding work while a waiter waits
  bool ready_ = false;
};

}  // namespace orwen::runtime
