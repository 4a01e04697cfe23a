// The host description: only the host information can fail it; the processor model and count
// are left empty or 0 when they cannot be read.

#include "collect/internal/sources.hpp"

namespace orwen::collect {

using base::Result;

HostReader DefaultHostReader() {
  return HostReader{[] { return host::HostInfo(); }, host::CpuInfo, host::CpuCounts};
}

Result<host::InfoStat> CollectHostWith(const HostReader& reader) {
  Result<host::InfoStat> info = reader.host_info();
  if (!info) return info;
  if (Result<std::vector<host::CpuInfoStat>> cpus = reader.cpu_info(); cpus && !cpus->empty()) {
    info->cpu_model = std::move(cpus->front().model_name);
  }
  if (Result<std::int64_t> n = reader.cpu_counts()) info->cpu_cores = *n;
  return info;
}

Result<host::InfoStat> CollectHost() { return CollectHostWith(DefaultHostReader()); }

}  // namespace orwen::collect
