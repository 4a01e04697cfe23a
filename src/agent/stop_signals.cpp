#include "agent/internal/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace orwen::agent {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// A signal handler can reach nothing but globals. These are the only ones: the pipe the handler
// writes to (-1 when none), and how many handlers are running right now, so that the pipe is
// not closed under a handler that already read its descriptor.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_in_handler{0};
std::atomic<bool> g_active{false};

extern "C" void OnStopSignal(int) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char b = 's';
    // A full pipe already holds a pending stop; losing this byte changes nothing.
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

}  // namespace

struct StopSignals::Saved {
  struct sigaction actions[std::size(kStopSignals)];
};

base::Result<std::unique_ptr<StopSignals>> StopSignals::Watch(const base::Context& ctx) {
  if (g_active.exchange(true)) return base::Fail("signal handling is already active");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_active.store(false);
    return base::Fail(base::SystemError("pipe", errno));
  }
  // The handler must never block; the watcher's end stays blocking.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_write_fd.store(fds[1]);

  auto saved = std::make_unique<Saved>();
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &sa, &saved->actions[i]);
  }

  std::unique_ptr<StopSignals> s(new StopSignals(fds[0], fds[1], std::move(saved)));
  s->watcher_ = std::thread([fd = fds[0], ctx] {
    char b;
    for (;;) {
      const ssize_t n = ::read(fd, &b, 1);
      if (n > 0) {
        ctx.Cancel();  // later signals only cancel again, which does nothing
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // the write end was closed: the watch is over
    }
  });
  return s;
}

StopSignals::StopSignals(int read_fd, int write_fd, std::unique_ptr<Saved> saved)
    : read_fd_(read_fd), write_fd_(write_fd), saved_(std::move(saved)) {}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &saved_->actions[i], nullptr);
  }
  g_write_fd.store(-1);
  while (g_in_handler.load() != 0) std::this_thread::yield();
  ::close(write_fd_);  // the watcher reads what is left, then sees the end and returns
  if (watcher_.joinable()) watcher_.join();
  ::close(read_fd_);
  g_active.store(false);
}

}  // namespace orwen::agent
