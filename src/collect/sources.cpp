// The production metric sources: each picks the reader operation and copies the figures the
// collector keeps into its own record.

#include "collect/internal/sources.hpp"

namespace orwen::collect {

using base::Result;

namespace hm = host;

const base::Error kErrNoCpuTimes("collect: no cpu times returned");

Result<CpuTimes> CollectCpuTimes() {
  // Whatever made the reading unusable (an unreadable or malformed /proc/stat), the source
  // reports it as one error: the reader's detail is not part of this source's contract.
  const Result<hm::CpuTimesStat> all = hm::CpuTimes();
  if (!all) return base::Fail(kErrNoCpuTimes);
  const hm::CpuTimesStat& t = *all;
  return CpuTimes{t.user, t.system,  t.idle,  t.nice,  t.iowait,
                  t.irq,  t.softirq, t.steal, t.guest, t.guest_nice};
}

Result<MemStat> CollectMem() {
  return hm::VirtualMemory().map([](const hm::VirtualMemoryStat& m) {
    return MemStat{m.total, m.available};
  });
}

Result<SwapStat> CollectSwap() {
  return hm::SwapMemory().map([](const hm::SwapMemoryStat& s) {
    return SwapStat{s.total, s.used};
  });
}

Result<DiskStat> CollectDisk() {
  return hm::DiskUsage(hm::kDiskPath).map([](const hm::UsageStat& u) {
    return DiskStat{u.total, u.used, u.free};
  });
}

Result<std::vector<NetStat>> CollectNet() {
  return hm::NetIoCounters().map([](const std::vector<hm::IoCountersStat>& counters) {
    std::vector<NetStat> out;
    out.reserve(counters.size());
    for (const hm::IoCountersStat& c : counters)
      out.push_back({c.name, c.bytes_recv, c.bytes_sent});
    return out;
  });
}

Sources DefaultSources() {
  Sources s;
  s.cpu_times = CollectCpuTimes;
  s.mem = CollectMem;
  s.swap = CollectSwap;
  s.disk = CollectDisk;
  s.net = CollectNet;
  s.load = CollectLoad;
  s.uptime = hm::Uptime;
  s.host = CollectHost;
  return s;
}

}  // namespace orwen::collect
