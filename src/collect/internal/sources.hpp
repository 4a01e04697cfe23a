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
extern const base::Error kErrNoCpuTimes;  // "collect: no cpu times returned"

Result<CpuTimes> CollectCpuTimes(const Context& ctx);
Result<MemStat> CollectMem(const Context& ctx);
Result<SwapStat> CollectSwap(const Context& ctx);
Result<DiskStat> CollectDisk(const Context& ctx);
Result<std::vector<NetStat>> CollectNet(const Context& ctx);
Result<LoadStat> CollectLoad(const Context& ctx);
Result<HostStat> CollectHost(const Context& ctx);

// The reader operations the host description is made from, replaceable in tests.
struct HostReader {
  std::function<Result<host::InfoStat>()> host_info;
  std::function<Result<std::vector<host::CPUInfoStat>>()> cpu_info;
  std::function<Result<std::int64_t>()> cpu_counts;
};
HostReader DefaultHostReader();
Result<HostStat> CollectHostWith(const HostReader& reader);

}  // namespace orwen::collect
