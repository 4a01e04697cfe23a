// Helper program runner: posix_spawn with one pipe for standard output and standard error, a
// deadline enforced with poll, and SIGKILL to the child's process group when it passes.

#include "host/internal/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/file.hpp"
#include "base/format.hpp"

extern char** environ;

namespace orwen::host {

using base::Duration;
using base::Error;
using base::Fail;
using base::FormatDuration;
using base::Result;
using base::Status;
using base::SystemError;
using base::UniqueFd;

namespace {

// Output beyond this is drained and dropped: the callers read a few short lines.
constexpr std::size_t kMaxOutput = std::size_t{64} * 1024;
// How often a child that closed its output is checked for having exited.
constexpr auto kExitPollInterval = std::chrono::milliseconds(5);

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Owns a started child: kills its group and reaps it unless it was reaped already.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      Kill();
      int status = 0;
      Reap(status);
    }
  }

  void Kill() const {
    ::kill(-pid_, SIGKILL);  // the group: helpers the program started hold the pipe too
    ::kill(pid_, SIGKILL);
  }
  // Blocks until the child has exited; false only when waitpid itself fails.
  bool Reap(int& status) {
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r >= 0;
  }
  // Does not block: true once the child has exited (its status in `status`), or once waitpid
  // fails for good (`failed` set).
  bool TryReap(int& status, bool& failed) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    failed = r < 0 && errno != EINTR;
    if (r == pid_ || failed) {
      pid_ = -1;
      return true;
    }
    return false;
  }

 private:
  pid_t pid_;
};

Status CheckExit(const std::string& program, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail(program + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return Fail(program + ": killed by signal " + std::to_string(WTERMSIG(status)));
  }
  return Fail(program + ": ended abnormally");
}

}  // namespace

Result<std::string> RunCombinedOutput(const std::string& program, Duration timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("pipe", errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return Fail("starting " + program + ": out of memory");
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
  // Own process group, so a timeout kills what the program started; signals the agent blocks
  // or ignores are restored for it.
  sigset_t no_signals, defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setsigmask(attr.get(), &no_signals);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);

  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv, environ);
  if (rc != 0) return Fail(SystemError("starting " + program, rc));
  Child child(pid);
  write_end.Reset();  // only the child writes now, so its exit gives end of file

  const auto remaining_ms = [&]() {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  };
  const auto killed = [&]() -> Error {
    child.Kill();
    int status = 0;
    child.Reap(status);
    return Error(program + ": killed after " + FormatDuration(timeout));
  };

  std::string out;
  char buf[4096];
  for (;;) {
    const int wait_ms = remaining_ms();
    if (wait_ms == 0) return Fail(killed());
    pollfd pfd{read_end.get(), POLLIN, 0};
    const int n = ::poll(&pfd, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("waiting for " + program, errno));
    if (n == 0) continue;  // the deadline is checked at the top
    const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(SystemError("reading from " + program, errno));
    if (got == 0) break;
    if (out.size() < kMaxOutput) {
      out.append(buf, std::min(static_cast<std::size_t>(got), kMaxOutput - out.size()));
    }
  }
  read_end.Reset();

  // The output is closed; the program may still take a moment to exit.
  int status = 0;
  bool wait_failed = false;
  while (!child.TryReap(status, wait_failed)) {
    if (remaining_ms() == 0) return Fail(killed());
    std::this_thread::sleep_for(kExitPollInterval);
  }
  if (wait_failed) return Fail(SystemError("waiting for " + program, errno));
  if (Status st = CheckExit(program, status); !st) return Fail(st.error());
  return out;
}

}  // namespace orwen::host
