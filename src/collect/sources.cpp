// The production metric sources. Most are a host reader call as it is; the processor times
// need their failure made one error, and the disk source names the file system.

#include "collect/internal/sources.hpp"

#include <memory>

namespace orwen::collect {

using base::Result;

const base::Error kErrNoCpuTimes("collect: no cpu times returned");

Result<host::CpuTimesStat> CollectCpuTimes() { return CollectCpuTimes(host::ProcFilesNow()); }

Result<host::CpuTimesStat> CollectCpuTimes(const host::ProcFiles& files) {
  // Whatever made the reading unusable (an unreadable or malformed /proc/stat), the source
  // reports it as one error: the reader's detail is not part of this source's contract.
  Result<host::CpuTimesStat> times = host::CpuTimes(files);
  if (!times) return base::Fail(kErrNoCpuTimes);
  return times;
}

Sources DefaultSources() {
  // The proc tree is chosen once, when the sources are made (the agent's environment does not
  // change while it runs): a sample then reads its files without looking at HOST_PROC or
  // building their paths again. Shared, as a call still running may outlive the sources.
  const auto files = std::make_shared<const host::ProcFiles>(host::ProcFilesNow());
  Sources s;
  s.cpu_times = [files] { return CollectCpuTimes(*files); };
  s.mem = [files] { return host::VirtualMemory(*files); };
  s.swap = [files] { return host::SwapMemory(*files); };
  s.disk = [] { return host::DiskUsage(host::kDiskPath); };
  s.net = [files] { return host::NetIoCounters(*files); };
  // The kernel always has the averages: in /proc/loadavg, or from sysinfo when that file is
  // unusable.
  s.load = [files] { return host::LoadAvg(*files); };
  s.uptime = host::Uptime;
  s.host = CollectHost;
  return s;
}

}  // namespace orwen::collect
