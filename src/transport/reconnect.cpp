// The reconnect loop: sessions one after another with a jittered, doubling back-off between
// them, until the run context is cancelled.

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "transport/client.hpp"
#include "transport/internal/waker.hpp"

namespace orwen::transport {

namespace asio = boost::asio;
using base::Context;
using base::Duration;

namespace {

// How long Run lets the last session's reader see its closed connection before the io_context
// is torn down; a well-behaved connection fails its read at once.
constexpr auto kReaderDrain = std::chrono::seconds(1);

}  // namespace

Duration Client::backoff(int attempt) const {
  Duration d = opts_.min_backoff;
  for (int i = 1; i < attempt; ++i) {
    // Comparing before doubling keeps d at or below the cap, so it can never overflow.
    if (d >= opts_.max_backoff / 2) {
      d = opts_.max_backoff;
      break;
    }
    d *= 2;
  }
  const double r = rand_float_();
  return Duration(static_cast<Duration::rep>(r * static_cast<double>(d.count())));
}

asio::awaitable<void> Client::loop(Context ctx, HostInfoFunc host_info) {
  Waker waker(co_await asio::this_coro::executor);
  const auto watch = ctx.OnDone(waker.Handle());
  int attempt = 0;
  for (;;) {
    const SessionResult r = co_await session(ctx, host_info);
    if (ctx.Done()) co_return;
    if (r.established) attempt = 0;
    if (!r.status) logger().Warn("connection to the panel ended", {{"error", r.status.error()}});
    ++attempt;
    const Duration wait = backoff(attempt);
    logger().Info("reconnecting to the panel", {{"wait", wait}});
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ctx.Done() && std::chrono::steady_clock::now() < until) co_await waker.Wait(until);
    if (ctx.Done()) co_return;
  }
}

void Client::Run(const Context& ctx, HostInfoFunc host_info) {
  asio::io_context ioc(1);
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, loop(ctx, std::move(host_info)), [&](std::exception_ptr e) {
    finished = true;
    failure = std::move(e);
  });
  while (!finished && ioc.run_one() > 0) {
  }
  ioc.run_for(kReaderDrain);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orwen::transport
