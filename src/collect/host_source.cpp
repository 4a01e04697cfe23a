// The host description: only the host information can fail it; the processor model and count
// are left empty or 0 when they cannot be read.

#include "collect/internal/sources.hpp"

namespace orwen::collect {

namespace hm = host;

hostReader defaultHostReader() {
  return hostReader{[] { return hm::HostInfo(); }, hm::CPUInfo, hm::CPUCounts};
}

Result<hostStat> collectHostWith(const hostReader& reader) {
  Result<hm::InfoStat> info = reader.hostInfo();
  if (!info) return base::Fail(info.error());
  hostStat h;
  h.Hostname = info->Hostname;
  h.OS = info->OS;
  h.Platform = info->Platform;
  h.PlatformVersion = info->PlatformVersion;
  h.Kernel = info->KernelVersion;
  h.Arch = info->KernelArch;
  if (Result<std::vector<hm::CPUInfoStat>> cpus = reader.cpuInfo(); cpus && !cpus->empty()) {
    h.CPUModel = cpus->front().ModelName;
  }
  if (Result<std::int64_t> n = reader.cpuCounts()) h.CPUCores = *n;
  return h;
}

Result<hostStat> collectHost(const Context&) { return collectHostWith(defaultHostReader()); }

}  // namespace orwen::collect
