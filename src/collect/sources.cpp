// The production metric sources: each picks the reader operation and copies the figures the
// collector keeps into its own record.

#include "collect/internal/sources.hpp"

namespace orwen::collect {

namespace hm = host;

const base::Error ErrNoCPUTimes("collect: no cpu times returned");

Result<cpuTimes> collectCPUTimes(const Context&) {
  const std::vector<hm::CPUTimesStat> all = hm::CPUTimes();
  if (all.empty()) return base::Fail(ErrNoCPUTimes);
  const hm::CPUTimesStat& t = all.front();
  return cpuTimes{t.User,    t.System,  t.Idle,  t.Nice,  t.Iowait,
                  t.Irq,     t.Softirq, t.Steal, t.Guest, t.GuestNice};
}

Result<memStat> collectMem(const Context&) {
  return hm::VirtualMemory().map(
      [](const hm::VirtualMemoryStat& m) { return memStat{m.Total, m.Available}; });
}

Result<swapStat> collectSwap(const Context&) {
  return hm::SwapMemory().map(
      [](const hm::SwapMemoryStat& s) { return swapStat{s.Total, s.Used}; });
}

Result<diskStat> collectDisk(const Context&) {
  return hm::DiskUsage(hm::kDiskPath).map(
      [](const hm::UsageStat& u) { return diskStat{u.Total, u.Used, u.Free}; });
}

Result<std::vector<netStat>> collectNet(const Context&) {
  return hm::NetIOCounters().map([](const std::vector<hm::IOCountersStat>& counters) {
    std::vector<netStat> out;
    out.reserve(counters.size());
    for (const hm::IOCountersStat& c : counters) out.push_back({c.Name, c.BytesRecv, c.BytesSent});
    return out;
  });
}

sources defaultSources() {
  sources s;
  s.cpuTimes = collectCPUTimes;
  s.mem = collectMem;
  s.swap = collectSwap;
  s.disk = collectDisk;
  s.net = collectNet;
  s.load = collectLoad;
  s.uptime = [](const Context&) { return hm::Uptime(); };
  s.host = collectHost;
  return s;
}

}  // namespace orwen::collect
