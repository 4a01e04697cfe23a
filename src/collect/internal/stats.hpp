#pragma once
// The value records of the metric sources and the record of source functions a collector is
// built from. Byte figures are unsigned 64-bit byte counts, processor times seconds.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace orwen::collect {

using base::Context;
using base::Result;

// Cumulative seconds all processors spent in each state since boot.
struct cpuTimes {
  double User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0,
         Guest = 0, GuestNice = 0;
};
struct memStat {
  std::uint64_t Total = 0, Available = 0;
};
struct swapStat {
  std::uint64_t Total = 0, Used = 0;
};
struct diskStat {
  std::uint64_t Total = 0, Used = 0, Free = 0;
};
struct netStat {
  std::string Name;
  std::uint64_t RX = 0, TX = 0;
};
struct loadStat {
  double Load1 = 0, Load5 = 0, Load15 = 0;
};
struct hostStat {
  std::string Hostname, OS, Platform, PlatformVersion, Kernel, Arch, CPUModel;
  std::int64_t CPUCores = 0;
};

template <typename T>
using Source = std::function<Result<T>(const Context&)>;

// The eight source functions a collector is built with.
struct sources {
  Source<collect::cpuTimes> cpuTimes;
  Source<memStat> mem;
  Source<swapStat> swap;
  Source<diskStat> disk;
  Source<std::vector<netStat>> net;
  Source<loadStat> load;
  Source<std::uint64_t> uptime;
  Source<hostStat> host;
};

// The production set: each field reads the live host (through the HOST_* roots).
sources defaultSources();

}  // namespace orwen::collect
