#pragma once
// The host reader for Linux: the figures the metric sources need, read from the kernel's proc
// files, the system calls sysinfo, statfs and uname, and the distribution's release files.
//
// The trees read are chosen at every use by HOST_PROC, HOST_ETC and HOST_ROOT (or, for the
// per-sample proc files, once, by ProcFilesNow), so a containerised agent can read the host's
// trees mounted elsewhere. The root file system ("/"),
// sysinfo and /proc/sys/kernel/hostname are never moved by them.
//
// The records hold what the collector keeps and nothing more; it uses them as they are.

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

// Cumulative seconds all processors spent in each state since boot (the first line of
// /proc/stat, ticks / 100).
struct CpuTimesStat {
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guest_nice = 0;
};

// Bytes of memory.
struct MemStat {
  std::uint64_t total = 0, available = 0;
};

// Bytes of swap.
struct SwapStat {
  std::uint64_t total = 0, used = 0;
};

// Bytes of one file system; `free` is what an unprivileged user may still use.
struct DiskStat {
  std::uint64_t total = 0, used = 0, free = 0;
};

// Bytes received and sent by one interface since it came up.
struct NetStat {
  std::string name;
  std::uint64_t rx = 0, tx = 0;
};

// The load averages over 1, 5 and 15 minutes.
struct LoadStat {
  double load1 = 0, load5 = 0, load15 = 0;
};

// One processor record of /proc/cpuinfo.
struct CpuInfoStat {
  std::string vendor_id, model_name;
};

// The host description. HostInfo fills all but the processor part, cpu_model and cpu_cores,
// which its user takes from CpuInfo and CpuCounts.
struct InfoStat {
  std::string hostname, os, platform, platform_version, kernel, arch, cpu_model;
  std::int64_t cpu_cores = 0;
};

// ---- operations on the live host -----------------------------------------------------------

// All processors together: the first line of /proc/stat.
base::Result<CpuTimesStat> CpuTimes();
base::Result<MemStat> VirtualMemory();
// Fails when /proc/vmstat cannot be read, although nothing of it is kept.
base::Result<SwapStat> SwapMemory();
base::Result<DiskStat> DiskUsage(std::string_view path);
base::Result<std::vector<NetStat>> NetIoCounters();
base::Result<LoadStat> LoadAvg();
base::Result<std::uint64_t> Uptime();

// The proc files the readings above use, with their paths under HOST_PROC resolved once: for a
// caller that reads them every few seconds and has no need to look at the environment again.
struct ProcFiles {
  std::string stat, meminfo, zoneinfo, vmstat, net_dev, loadavg;
};
// The paths under HOST_PROC as it is set now.
ProcFiles ProcFilesNow();
base::Result<CpuTimesStat> CpuTimes(const ProcFiles& files);
base::Result<MemStat> VirtualMemory(const ProcFiles& files);
base::Result<SwapStat> SwapMemory(const ProcFiles& files);
base::Result<std::vector<NetStat>> NetIoCounters(const ProcFiles& files);
base::Result<LoadStat> LoadAvg(const ProcFiles& files);

// How the host information learns whether the host is an lxc or docker guest (which moves the
// boot time to /proc/uptime). Unset: the once-per-process judgement.
struct HostOptions {
  std::optional<bool> container_guest;
};
// Fails when the boot time, the uptime or the process listing cannot be read, although none of
// them is part of the description.
base::Result<InfoStat> HostInfo(const HostOptions& options = {});
base::Result<std::vector<CpuInfoStat>> CpuInfo();
base::Result<std::int64_t> CpuCounts();

// Whether this process runs as an lxc or docker guest, judged once per process.
bool IsContainerGuest();

}  // namespace orwen::host
