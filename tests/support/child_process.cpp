/*
 * Starts a helper program with its standard output on a pipe and hands that output out line by
 * line. The constructor sets up the pipe and the process, ReadLine collects bytes in buffered_
 * until a line is complete, and the destructor ends and reaps the process.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace orwen::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int fds[2];
  // Both ends close on exec; the copy that dup2 makes as standard output does not inherit the flag
  // and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn is done.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Returns the error number itself, and args[0] is taken as a path, without a search of PATH.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + argv.front());
  }
  out_ = fds[0];
}

ChildProcess::~ChildProcess() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  ::close(out_);
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks in the buffer first, as one read may bring several lines: after "a\nb" the call
    // returns "a" and keeps "b".
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout, which means forever, away from poll.
    if (left.count() <= 0) throw std::runtime_error("no line from the helper in time");
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the helper's output ended: " + buffered_);
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace orwen::testing
