#pragma once
// The host reader for Linux: the figures the metric sources need, read from the kernel's proc
// files, the system calls sysinfo, statfs and uname, and the distribution's release files.
//
// The trees read are chosen at every use by HOST_PROC, HOST_SYS, HOST_ETC and HOST_ROOT, so a
// containerised agent can read the host's trees mounted elsewhere. The root file system ("/"),
// sysinfo and /proc/sys/kernel/hostname are never moved by them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orwen::host {

// The file system whose usage is reported.
inline constexpr std::string_view kDiskPath = "/";

// ---- records -------------------------------------------------------------------------------

// One line of /proc/stat, in seconds (ticks / 100).
struct CpuTimesStat {
  std::string cpu;
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guest_nice = 0;
};

struct VirtualMemoryStat {
  std::uint64_t total = 0, available = 0, free = 0, cached = 0;
};

struct SwapMemoryStat {
  std::uint64_t total = 0, used = 0, free = 0;
  // The paging counters of /proc/vmstat.
  std::uint64_t paged_in_bytes = 0, paged_out_bytes = 0, swapped_in_pages = 0,
                swapped_out_pages = 0;
};

struct UsageStat {
  std::string path;
  std::uint64_t total = 0, free = 0, used = 0;
};

struct IoCountersStat {
  std::string name;
  std::uint64_t bytes_recv = 0, packets_recv = 0, errin = 0, dropin = 0, fifoin = 0;
  std::uint64_t bytes_sent = 0, packets_sent = 0, errout = 0, dropout = 0, fifoout = 0;
};

struct AvgStat {
  double load1 = 0, load5 = 0, load15 = 0;
};

struct CpuInfoStat {
  std::int64_t cpu = 0;
  std::string vendor_id, model_name;
  std::int64_t stepping = 0, cache_size = 0;
};

struct InfoStat {
  std::string hostname, os, platform, platform_version, kernel_version, kernel_arch;
  std::uint64_t boot_time = 0, uptime = 0, procs = 0;
};

// ---- operations on the live host -----------------------------------------------------------

// All processors together: the first line of /proc/stat.
base::Result<CpuTimesStat> CpuTimes();
base::Result<VirtualMemoryStat> VirtualMemory();
base::Result<SwapMemoryStat> SwapMemory();
base::Result<UsageStat> DiskUsage(std::string_view path);
base::Result<std::vector<IoCountersStat>> NetIoCounters();
base::Result<AvgStat> LoadAvg();
base::Result<std::uint64_t> Uptime();

// How the host information learns whether the host is an lxc or docker guest (which moves the
// boot time to /proc/uptime). Unset: the once-per-process judgement.
struct HostOptions {
  std::optional<bool> container_guest;
};
base::Result<InfoStat> HostInfo(const HostOptions& options = {});
base::Result<std::vector<CpuInfoStat>> CpuInfo();
base::Result<std::int64_t> CpuCounts();

// Whether this process runs as an lxc or docker guest, judged once per process.
bool IsContainerGuest();

}  // namespace orwen::host
