#pragma once
// A helper program a test runs beside itself (a Python test server, say): started with its
// standard output on a pipe the test reads lines from, ended with SIGTERM and reaped when the
// object goes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orwen::testing {

class ChildProcess {
 public:
  // Runs argv[0] (a path) with `argv`; throws when it cannot be started.
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its standard output, without the line feed; throws when none comes within
  // `timeout` or the output ends.
  std::string ReadLine(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace orwen::testing
