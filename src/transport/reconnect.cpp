// The reconnect loop: sessions one after another with a jittered, doubling back-off between
// them, until the run context is cancelled.

#include "runtime/wait.hpp"
#include "transport/internal/link.hpp"

namespace orwen::transport {

namespace asio = boost::asio;
using base::Duration;
using runtime::Context;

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

asio::awaitable<void> Link::Run(Context ctx, HostInfoSource host_info) {
  int attempt = 0;
  for (;;) {
    const SessionResult r = co_await Session(ctx, host_info);
    if (ctx.Done()) co_return;
    if (r.established) attempt = 0;
    if (!r.status) logger().Warn("connection to the panel ended", {{"error", r.status.error()}});
    ++attempt;
    const Duration wait = Backoff(attempt);
    logger().Info("reconnecting to the panel", {{"wait", wait}});
    if (co_await runtime::SleepUntil(ctx, std::chrono::steady_clock::now() + wait)) co_return;
  }
}

}  // namespace orwen::transport
