#pragma once
// Turns SIGINT and SIGTERM into the cancellation of a context.
//
// While a StopSignals object lives, the first of these signals cancels the context and later
// ones are absorbed; destroying it gives the signals their previous reaction back (normally the
// default: the process ends). The handler only writes a byte to a pipe; a small thread reads it
// and cancels the context, since cancelling is not safe inside a signal handler.

#include <memory>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"

namespace orwen::agent {

class StopSignals {
 public:
  // Installs the handlers. Only one StopSignals may exist at a time.
  static base::Result<std::unique_ptr<StopSignals>> Watch(const base::Context& ctx);

  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Saved;
  StopSignals(int read_fd, int write_fd, std::unique_ptr<Saved> saved);

  int read_fd_;
  int write_fd_;
  std::unique_ptr<Saved> saved_;  // the reactions to restore
  std::thread watcher_;
};

}  // namespace orwen::agent
