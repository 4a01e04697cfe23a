#include "support/await.hpp"

#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orwen::testing {

namespace asio = boost::asio;

asio::awaitable<void> Idle() { co_return; }

asio::awaitable<bool> Eventually(std::function<bool()> condition, base::Duration timeout) {
  constexpr auto kLook = std::chrono::milliseconds(2);
  const auto until = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The condition is looked at before the time, so even a zero timeout gets one look.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(kLook);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return condition();  // cancelled: the task under test has ended
  }
  co_return true;
}

namespace {

void Run(asio::awaitable<void> task, asio::awaitable<void> beside,
         std::optional<base::Duration> cancel_after) {
  asio::io_context loop;
  asio::cancellation_signal stop_beside, stop_task;
  asio::steady_timer cancel(loop);
  if (cancel_after) {
    cancel.expires_after(*cancel_after);
    cancel.async_wait([&stop_task](const boost::system::error_code& ec) {
      if (!ec) stop_task.emit(asio::cancellation_type::terminal);
    });
  }
  asio::co_spawn(loop, std::move(beside),
                 asio::bind_cancellation_slot(stop_beside.slot(), asio::detached));
  std::exception_ptr failure;
  asio::co_spawn(loop, std::move(task),
                 asio::bind_cancellation_slot(stop_task.slot(), [&](std::exception_ptr e) {
                   failure = std::move(e);
                   cancel.cancel();
                   stop_beside.emit(asio::cancellation_type::terminal);
                 }));
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void Await(asio::awaitable<void> task, asio::awaitable<void> beside) {
  Run(std::move(task), std::move(beside), std::nullopt);
}

void AwaitCancelled(asio::awaitable<void> task, base::Duration after,
                    asio::awaitable<void> beside) {
  Run(std::move(task), std::move(beside), after);
}

}  // namespace orwen::testing
