#pragma once
// Keeps the source runner's one thread on the CPU the event loop runs on. Every sample hands a
// batch from the loop to the worker and back: with both on one CPU, each hand-off is a switch
// between two threads of a CPU that is awake already, with its caches warm, instead of the
// wake-up of a second, idle CPU (about a tenth of the agent's CPU time per sample). While the
// runner has more than one thread (a call was slow and another thread took over behind it),
// no thread is bound, so that a call spinning on a CPU never shares it with the thread taking
// over. Binding is best effort: where the system refuses it, threads run where the scheduler
// puts them, as they would without it.
//
// Used by the source runner only, on the loop's thread, with the runner's lock held (so that
// none of the threads it names can end meanwhile).

#include <sched.h>
#include <sys/types.h>

#include <optional>
#include <vector>

namespace orwen::runtime::internal {

class CpuBinding {
 public:
  // Takes the CPUs the calling thread may run on as the ones threads are given back.
  CpuBinding();

  // `threads`: the runner's live threads (0 for one that has not started yet). One thread is
  // bound to the calling thread's CPU, when it is not bound there already; several are all
  // given back the CPUs of the start.
  void Apply(const std::vector<pid_t>& threads);

 private:
  std::optional<cpu_set_t> allowed_;  // none: binding is not available here
  pid_t bound_tid_ = 0;
  int bound_cpu_ = -1;
};

}  // namespace orwen::runtime::internal
