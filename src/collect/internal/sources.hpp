#pragma once
// The production metric sources: each reads one kind of figure of the live host through the
// host metrics reader. None of them watches the context; the probe bounds the wait instead.

#include <cstdint>
#include <functional>
#include <vector>

#include "collect/internal/stats.hpp"
#include "host/host.hpp"

namespace orwen::collect {

// The error of a processor-time reading that delivered nothing.
extern const base::Error ErrNoCPUTimes;  // "collect: no cpu times returned"

Result<cpuTimes> collectCPUTimes(const Context& ctx);
Result<memStat> collectMem(const Context& ctx);
Result<swapStat> collectSwap(const Context& ctx);
Result<diskStat> collectDisk(const Context& ctx);
Result<std::vector<netStat>> collectNet(const Context& ctx);
Result<loadStat> collectLoad(const Context& ctx);
Result<hostStat> collectHost(const Context& ctx);

// The reader operations the host description is made from, replaceable in tests.
struct hostReader {
  std::function<Result<host::InfoStat>()> hostInfo;
  std::function<Result<std::vector<host::CPUInfoStat>>()> cpuInfo;
  std::function<Result<std::int64_t>()> cpuCounts;
};
hostReader defaultHostReader();
Result<hostStat> collectHostWith(const hostReader& reader);

}  // namespace orwen::collect
