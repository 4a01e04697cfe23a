#include "agent/internal/stop_signals.hpp"

#include <cerrno>
#include <iterator>
#include <utility>

namespace orwen::agent {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// The only global of the agent besides the signal catching itself: whether a StopSignals lives.
// Only the thread that runs the agent's loop makes and destroys them.
bool g_active = false;

}  // namespace

struct StopSignals::Saved {
  struct sigaction actions[std::size(kStopSignals)];
};

base::Result<std::unique_ptr<StopSignals>> StopSignals::Create(
    const boost::asio::any_io_executor& loop, std::function<void()> stop) {
  if (g_active) return base::Fail("signal handling is already active");
  g_active = true;
  auto saved = std::make_unique<Saved>();
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (::sigaction(kStopSignals[i], nullptr, &saved->actions[i]) != 0) {
      g_active = false;
      return base::Fail(base::SystemError("sigaction", errno));
    }
  }
  std::unique_ptr<StopSignals> s(new StopSignals(loop, std::move(stop), std::move(saved)));
  boost::system::error_code ec;
  for (const int sig : kStopSignals) {
    s->set_.add(sig, ec);
    if (ec) return base::Fail("catching signal " + std::to_string(sig) + ": " + ec.message());
  }
  s->Arm();
  return s;
}

StopSignals::StopSignals(const boost::asio::any_io_executor& loop, std::function<void()> stop,
                         std::unique_ptr<Saved> saved)
    : saved_(std::move(saved)), stop_(std::move(stop)), set_(loop) {}

void StopSignals::Arm() {
  set_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;  // StopWaiting or destruction
    // The first signal stops the run; a later one finds nothing to do.
    if (stop_) std::exchange(stop_, nullptr)();
    Arm();
  });
}

void StopSignals::StopWaiting() {
  boost::system::error_code ignored;
  set_.cancel(ignored);
}

StopSignals::~StopSignals() {
  boost::system::error_code ignored;
  set_.clear(ignored);  // Asio puts the default reaction back; the earlier one follows
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &saved_->actions[i], nullptr);
  }
  g_active = false;
}

}  // namespace orwen::agent
