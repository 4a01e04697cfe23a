// The reconnect loop: sessions one after another with a jittered, doubling back-off between
// them, until the run is cancelled.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/cancelled.hpp"
#include "transport/internal/link.hpp"

namespace orwen::transport {

namespace asio = boost::asio;
using base::Duration;

Duration Link::Backoff(int attempt) const {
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

asio::awaitable<void> Link::Run(HostInfoSource host_info) {
  // The run's cancellation ends the session or the back-off pending then; between the two it
  // is seen by checking for it.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  int attempt = 0;
  for (;;) {
    const SessionResult r = co_await Session(host_info);
    if (co_await runtime::Cancelled()) co_return;
    if (r.established) attempt = 0;
    if (!r.status) logger().Warn("connection to the panel ended", {{"error", r.status.error()}});
    ++attempt;
    const Duration wait = Backoff(attempt);
    logger().Info("reconnecting to the panel", {{"wait", wait}});
    backoff.expires_after(wait);
    co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
    if (co_await runtime::Cancelled()) co_return;
  }
}

}  // namespace orwen::transport
