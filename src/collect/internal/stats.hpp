#pragma once
// The value records of the metric sources and the record of source functions a collector is
// built from. Byte figures are unsigned 64-bit byte counts, processor times seconds.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orwen::collect {

// Cumulative seconds all processors spent in each state since boot.
struct CpuTimes {
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guest_nice = 0;
};
struct MemStat {
  std::uint64_t total = 0, available = 0;
};
struct SwapStat {
  std::uint64_t total = 0, used = 0;
};
struct DiskStat {
  std::uint64_t total = 0, used = 0, free = 0;
};
struct NetStat {
  std::string name;
  std::uint64_t rx = 0, tx = 0;
};
struct LoadStat {
  double load1 = 0, load5 = 0, load15 = 0;
};
struct HostStat {
  std::string hostname, os, platform, platform_version, kernel, arch, cpu_model;
  std::int64_t cpu_cores = 0;
};

// A metric source: reads one kind of figure of the host, blocking while it does. It runs off the
// event loop, on the source runner's threads, and is given no context: nothing in a read can be
// interrupted, so a stuck source is bounded by its probe's time limit instead.
template <typename T>
using Source = std::function<base::Result<T>()>;

// The eight source functions a collector is built with.
struct Sources {
  Source<collect::CpuTimes> cpu_times;
  Source<MemStat> mem;
  Source<SwapStat> swap;
  Source<DiskStat> disk;
  Source<std::vector<NetStat>> net;
  Source<LoadStat> load;
  Source<std::uint64_t> uptime;
  Source<HostStat> host;
};

// The production set: each field reads the live host (through the HOST_* roots).
Sources DefaultSources();

}  // namespace orwen::collect
