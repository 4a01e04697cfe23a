// The production metric sources. Most are a host reader call as it is; the processor times
// need their failure made one error, and the disk source names the file system.

#include "collect/internal/sources.hpp"

namespace orwen::collect {

using base::Result;

const base::Error kErrNoCpuTimes("collect: no cpu times returned");

Result<host::CpuTimesStat> CollectCpuTimes() {
  // Whatever made the reading unusable (an unreadable or malformed /proc/stat), the source
  // reports it as one error: the reader's detail is not part of this source's contract.
  Result<host::CpuTimesStat> times = host::CpuTimes();
  if (!times) return base::Fail(kErrNoCpuTimes);
  return times;
}

Sources DefaultSources() {
  Sources s;
  s.cpu_times = CollectCpuTimes;
  s.mem = host::VirtualMemory;
  s.swap = host::SwapMemory;
  s.disk = [] { return host::DiskUsage(host::kDiskPath); };
  s.net = host::NetIoCounters;
  // The kernel always has the averages: in /proc/loadavg, or from sysinfo when that file is
  // unusable.
  s.load = host::LoadAvg;
  s.uptime = host::Uptime;
  s.host = CollectHost;
  return s;
}

}  // namespace orwen::collect
