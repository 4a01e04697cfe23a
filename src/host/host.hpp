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

using base::Result;

// The file system whose usage is reported.
inline constexpr std::string_view kDiskPath = "/";

// ---- records -------------------------------------------------------------------------------

// One line of /proc/stat, in seconds (ticks / 100).
struct CPUTimesStat {
  std::string CPU;
  double User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0,
         Guest = 0, GuestNice = 0;
};

struct VirtualMemoryStat {
  std::uint64_t Total = 0, Available = 0, Free = 0, Cached = 0;
};

struct SwapMemoryStat {
  std::uint64_t Total = 0, Used = 0, Free = 0;
  std::uint64_t PgIn = 0, PgOut = 0, SIn = 0, SOut = 0;  // paging counters of /proc/vmstat
};

struct UsageStat {
  std::string Path;
  std::uint64_t Total = 0, Free = 0, Used = 0;
};

struct IOCountersStat {
  std::string Name;
  std::uint64_t BytesRecv = 0, PacketsRecv = 0, Errin = 0, Dropin = 0, Fifoin = 0;
  std::uint64_t BytesSent = 0, PacketsSent = 0, Errout = 0, Dropout = 0, Fifoout = 0;
};

struct AvgStat {
  double Load1 = 0, Load5 = 0, Load15 = 0;
};

struct CPUInfoStat {
  std::int64_t CPU = 0;
  std::string VendorID, ModelName;
  std::int64_t Stepping = 0, CacheSize = 0;
};

struct InfoStat {
  std::string Hostname, OS, Platform, PlatformVersion, KernelVersion, KernelArch;
  std::uint64_t BootTime = 0, Uptime = 0, Procs = 0;
};

// ---- operations on the live host -----------------------------------------------------------

// All processors together: one record (the first line of /proc/stat) or none.
std::vector<CPUTimesStat> CPUTimes();
Result<VirtualMemoryStat> VirtualMemory();
Result<SwapMemoryStat> SwapMemory();
Result<UsageStat> DiskUsage(std::string_view path);
Result<std::vector<IOCountersStat>> NetIOCounters();
Result<AvgStat> LoadAvg();
Result<std::uint64_t> Uptime();

// How the host information learns whether the host is an lxc or docker guest (which moves the
// boot time to /proc/uptime). Unset: the once-per-process judgement.
struct HostOptions {
  std::optional<bool> container_guest;
};
Result<InfoStat> HostInfo(const HostOptions& options = {});
Result<std::vector<CPUInfoStat>> CPUInfo();
Result<std::int64_t> CPUCounts();

// Whether this process runs as an lxc or docker guest, judged once per process.
bool IsContainerGuest();

}  // namespace orwen::host
