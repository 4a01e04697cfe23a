// The production metric sources. Most are a host reader call as it is; the processor times
// need their failure made one error, and the disk source names the file system.

#include "collect/internal/sources.hpp"

namespace orwen::collect {

using base::Result;

namespace hm = host;

const base::Error kErrNoCpuTimes("collect: no cpu times returned");

Result<hm::CpuTimesStat> CollectCpuTimes() {
  // Whatever made the reading unusable (an unreadable or malformed /proc/stat), the source
  // reports it as one error: the reader's detail is not part of this source's contract.
  Result<hm::CpuTimesStat> times = hm::CpuTimes();
  if (!times) return base::Fail(kErrNoCpuTimes);
  return times;
}

Sources DefaultSources() {
  Sources s;
  s.cpu_times = CollectCpuTimes;
  s.mem = hm::VirtualMemory;
  s.swap = hm::SwapMemory;
  s.disk = [] { return hm::DiskUsage(hm::kDiskPath); };
  s.net = hm::NetIoCounters;
  // The kernel always has the averages: in /proc/loadavg, or from sysinfo when that file is
  // unusable.
  s.load = hm::LoadAvg;
  s.uptime = hm::Uptime;
  s.host = CollectHost;
  return s;
}

}  // namespace orwen::collect
