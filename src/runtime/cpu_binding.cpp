#include "runtime/internal/cpu_binding.hpp"

namespace orwen::runtime::internal {

CpuBinding::CpuBinding() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) allowed_ = set;
}

void CpuBinding::Apply(const std::vector<pid_t>& threads) {
  if (!allowed_) return;
  if (threads.size() == 1) {
    if (threads.front() == 0) return;  // bound once it has started
    const int cpu = ::sched_getcpu();
    if (cpu < 0 || (threads.front() == bound_tid_ && cpu == bound_cpu_)) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(threads.front(), sizeof one, &one) == 0) {
      bound_tid_ = threads.front();
      bound_cpu_ = cpu;
    }
    return;
  }
  if (bound_tid_ == 0) return;
  for (const pid_t tid : threads) {
    if (tid != 0) ::sched_setaffinity(tid, sizeof *allowed_, &*allowed_);
  }
  bound_tid_ = 0;
  bound_cpu_ = -1;
}

}  // namespace orwen::runtime::internal
