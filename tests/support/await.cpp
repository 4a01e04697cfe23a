#include "support/await.hpp"

#include <exception>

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

asio::awaitable<void> CancelAfter(runtime::Context ctx, base::Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) ctx.Cancel();
}

asio::awaitable<bool> Eventually(std::function<bool()> condition, base::Duration timeout) {
  constexpr auto kLook = std::chrono::milliseconds(2);
  const auto until = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(kLook);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return condition();  // cancelled: the task under test has ended
  }
  co_return true;
}

void Await(asio::awaitable<void> task, asio::awaitable<void> beside) {
  asio::io_context loop;
  asio::cancellation_signal stop_beside;
  asio::co_spawn(loop, std::move(beside),
                 asio::bind_cancellation_slot(stop_beside.slot(), asio::detached));
  std::exception_ptr failure;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
    failure = std::move(e);
    stop_beside.emit(asio::cancellation_type::terminal);
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orwen::testing
