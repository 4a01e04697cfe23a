// The host description: only the host information can fail it; the processor model and count
// are left empty or 0 when they cannot be read.

#include "collect/internal/sources.hpp"

namespace orwen::collect {

using base::Result;

namespace hm = host;

HostReader DefaultHostReader() {
  return HostReader{[] { return hm::HostInfo(); }, hm::CpuInfo, hm::CpuCounts};
}

Result<HostStat> CollectHostWith(const HostReader& reader) {
  Result<hm::InfoStat> info = reader.host_info();
  if (!info) return base::Fail(info.error());
  HostStat h;
  h.hostname = info->hostname;
  h.os = info->os;
  h.platform = info->platform;
  h.platform_version = info->platform_version;
  h.kernel = info->kernel_version;
  h.arch = info->kernel_arch;
  if (Result<std::vector<hm::CpuInfoStat>> cpus = reader.cpu_info(); cpus && !cpus->empty()) {
    h.cpu_model = cpus->front().model_name;
  }
  if (Result<std::int64_t> n = reader.cpu_counts()) h.cpu_cores = *n;
  return h;
}

Result<HostStat> CollectHost() { return CollectHostWith(DefaultHostReader()); }

}  // namespace orwen::collect
