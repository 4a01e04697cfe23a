// Load averages, kept apart from the other sources: the agent is built for Linux, where the
// kernel always has them (from /proc/loadavg, or from sysinfo when that file is unusable).

#include "collect/internal/sources.hpp"

namespace orwen::collect {

using base::Result;

Result<LoadStat> CollectLoad() {
  return host::LoadAvg().map([](const host::AvgStat& a) {
    return LoadStat{a.load1, a.load5, a.load15};
  });
}

}  // namespace orwen::collect
