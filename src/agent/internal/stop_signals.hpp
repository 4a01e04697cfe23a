#pragma once
// Turns SIGINT and SIGTERM into the run's stop, on the run's event loop.
//
// While a StopSignals object lives, the first of these signals calls the stop and later ones
// are absorbed; destroying it gives the signals the reaction they had before (normally
// the default: the process ends). Asio's signal_set does the catching: its handler only notes
// the signal, and the stop runs on the loop.

#include <signal.h>

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/error.hpp"

namespace orwen::agent {

class StopSignals {
 public:
  // Installs the handling on `loop`. Only one StopSignals may exist at a time: each restores
  // what it found, which two overlapping ones would get wrong.
  static base::Result<std::unique_ptr<StopSignals>> Create(const boost::asio::any_io_executor& loop,
                                                           std::function<void()> stop);

  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Stops waiting for signals, so the loop can run out of work; until destroyed, signals are
  // still caught (and ignored).
  void StopWaiting();

 private:
  struct Saved;
  StopSignals(const boost::asio::any_io_executor& loop, std::function<void()> stop,
              std::unique_ptr<Saved> saved);
  void Arm();

  std::unique_ptr<Saved> saved_;  // the reactions to restore
  std::function<void()> stop_;    // emptied once it has run
  boost::asio::signal_set set_;
};

}  // namespace orwen::agent
