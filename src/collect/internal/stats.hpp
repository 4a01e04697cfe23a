#pragma once
// The record of source functions a collector is built from. The values are the host reader's
// records, byte figures in unsigned 64-bit byte counts and processor times in seconds.

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "host/host.hpp"

namespace orwen::collect {

// A metric source: reads one kind of figure of the host, blocking while it does. It runs off the
// event loop, on the source runner's threads, and is given no context: nothing in a read can be
// interrupted, so a stuck source is bounded by its probe's time limit instead.
template <typename T>
using Source = std::function<base::Result<T>()>;

// The eight source functions a collector is built with.
struct Sources {
  Source<host::CpuTimesStat> cpu_times;
  Source<host::MemStat> mem;
  Source<host::SwapStat> swap;
  Source<host::DiskStat> disk;
  Source<std::vector<host::NetStat>> net;
  Source<host::LoadStat> load;
  Source<std::uint64_t> uptime;
  Source<host::InfoStat> host;
};

// The production set: each field reads the live host (its files under the HOST_* roots).
Sources DefaultSources();

}  // namespace orwen::collect
