#pragma once
// The production metric sources that are more than one host reader call. None of them watches
// the context; the probe bounds the wait instead.

#include <cstdint>
#include <functional>
#include <vector>

#include "collect/internal/stats.hpp"
#include "host/host.hpp"

namespace orwen::collect {

// The error of a processor-time reading that delivered nothing.
extern const base::Error kErrNoCpuTimes;  // "collect: no cpu times returned"

base::Result<host::CpuTimesStat> CollectCpuTimes();  // under HOST_PROC as set now
base::Result<host::CpuTimesStat> CollectCpuTimes(const host::ProcFiles& files);
base::Result<host::InfoStat> CollectHost();

// The reader operations the host description is made from, replaceable in tests.
struct HostReader {
  std::function<base::Result<host::InfoStat>()> host_info;
  std::function<base::Result<std::vector<host::CpuInfoStat>>()> cpu_info;
  std::function<base::Result<std::int64_t>()> cpu_counts;
};
HostReader DefaultHostReader();
base::Result<host::InfoStat> CollectHostWith(const HostReader& reader);

}  // namespace orwen::collect
