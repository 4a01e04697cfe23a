#include "base/waker.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orwen::base {

namespace asio = boost::asio;

Waker::Waker(const asio::any_io_executor& ex)
    : timer_(ex, asio::steady_timer::time_point::max()), state_(std::make_shared<State>()) {
  state_->ex = ex;
  state_->timer = &timer_;
}

Waker::~Waker() {
  {
    std::lock_guard lock(state_->mu);
    state_->alive = false;
    state_->timer = nullptr;
  }
  // A post takes microseconds; after it the io_context is no longer needed by that wake-up.
  while (state_->posting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

std::function<void()> Waker::Handle() const {
  return [s = state_] { Wake(s); };
}

void Waker::Wake(const std::shared_ptr<State>& s) {
  {
    std::lock_guard lock(s->mu);
    if (!s->alive || s->pending) return;  // a pending wake-up already has its handler posted
    s->pending = true;
    s->posting.fetch_add(1, std::memory_order_relaxed);
  }
  // Posted outside the lock: the loop thread, woken by the post, takes the lock in the handler
  // and would otherwise find it still held and sleep once more. The destructor waits for the
  // post to end (`posting`), so the io_context is there for it.
  asio::post(s->ex, [weak = std::weak_ptr<State>(s)] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    if (st->alive) st->timer->cancel();
  });
  s->posting.fetch_sub(1, std::memory_order_release);
}

asio::awaitable<void> Waker::Wait(std::optional<base::MonoTime> until) {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->pending) {
        state_->pending = false;
        co_return;
      }
    }
    if (until && std::chrono::steady_clock::now() >= *until) co_return;
    timer_.expires_at(until.value_or(asio::steady_timer::time_point::max()));
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return;  // the time passed
  }
}

asio::awaitable<bool> SleepUntil(Context ctx, std::optional<MonoTime> until) {
  Waker waker(co_await asio::this_coro::executor);
  const auto watch = ctx.OnDone(waker.Handle());
  for (;;) {
    if (ctx.Done()) co_return true;
    if (until && std::chrono::steady_clock::now() >= *until) co_return false;
    std::optional<MonoTime> next = until;
    if (const auto d = ctx.Deadline()) next = next ? std::min(*next, *d) : *d;
    co_await waker.Wait(next);
  }
}

}  // namespace orwen::base
