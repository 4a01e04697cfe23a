// Cost of each metric source on this machine next to the floor: the same kernel reads done as
// bare system calls with no parsing. Also the /proc/net/dev parser on a host with very many
// interfaces. Wall time is the "Time" column, processor time the "CPU" column.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <string>

#include "collect/internal/sources.hpp"
#include "host/internal/parse.hpp"

namespace {

namespace hm = orwen::host;
namespace col = orwen::collect;

// Times any callable that returns a result with an error text. The callable is taken by value and
// made before the loop, so looking it up costs nothing per iteration.
template <typename Fn>
void RunSource(benchmark::State& state, Fn fn) {
  for (auto _ : state) {
    auto r = fn();
    if (!r) {
      // SkipWithError marks the run as failed but does not leave a range-for loop; the break does
      // that.
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BmSourceCpu(benchmark::State& s) { RunSource(s, col::DefaultSources().cpu_times); }
void BmSourceMem(benchmark::State& s) { RunSource(s, col::DefaultSources().mem); }
void BmSourceSwap(benchmark::State& s) { RunSource(s, col::DefaultSources().swap); }
void BmSourceDisk(benchmark::State& s) { RunSource(s, col::DefaultSources().disk); }
void BmSourceNet(benchmark::State& s) { RunSource(s, col::DefaultSources().net); }
void BmSourceLoad(benchmark::State& s) { RunSource(s, col::DefaultSources().load); }
void BmSourceUptime(benchmark::State& s) { RunSource(s, col::DefaultSources().uptime); }
void BmSourceHost(benchmark::State& s) { RunSource(s, col::CollectHost); }
BENCHMARK(BmSourceCpu);
BENCHMARK(BmSourceMem);
BENCHMARK(BmSourceSwap);
BENCHMARK(BmSourceDisk);
BENCHMARK(BmSourceNet);
BENCHMARK(BmSourceLoad);
BENCHMARK(BmSourceUptime);
BENCHMARK(BmSourceHost);

// open, read to the end into a fixed buffer, close: the least a file source can do.
void ReadBare(benchmark::State& state, const char* path) {
  // Static, so the 64 KiB stay off the stack and no allocation is timed. Each read overwrites the
  // last one, and concurrent runs would share the buffer.
  static char buf[64 * 1024];
  for (auto _ : state) {
    // Opened anew in each iteration, so that the floor includes open and close.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    // A non-empty file takes at least two reads, since the end shows only as a read of 0. A
    // negative result ends the loop too.
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) benchmark::DoNotOptimize(n);
    ::close(fd);
  }
}

void BmFloorReadProcStat(benchmark::State& s) { ReadBare(s, "/proc/stat"); }
void BmFloorReadProcMeminfo(benchmark::State& s) { ReadBare(s, "/proc/meminfo"); }
void BmFloorReadProcVmstat(benchmark::State& s) { ReadBare(s, "/proc/vmstat"); }
void BmFloorReadProcNetDev(benchmark::State& s) { ReadBare(s, "/proc/net/dev"); }
void BmFloorReadProcLoadavg(benchmark::State& s) { ReadBare(s, "/proc/loadavg"); }
void BmFloorSysinfo(benchmark::State& state) {
  struct sysinfo si = {};
  for (auto _ : state) benchmark::DoNotOptimize(::sysinfo(&si));
}
void BmFloorStatfsRoot(benchmark::State& state) {
  struct statfs fs = {};
  for (auto _ : state) benchmark::DoNotOptimize(::statfs("/", &fs));
}
BENCHMARK(BmFloorReadProcStat);
BENCHMARK(BmFloorReadProcMeminfo);
BENCHMARK(BmFloorSysinfo);
BENCHMARK(BmFloorReadProcVmstat);
BENCHMARK(BmFloorStatfsRoot);
BENCHMARK(BmFloorReadProcNetDev);
BENCHMARK(BmFloorReadProcLoadavg);

// Writes the two header lines and then one line per interface with 8 receive and 8 transmit
// columns. Interface 3 becomes "veth3: 3000000021 123456 ..." with 2962962963 bytes sent. The ull
// factors keep the products in 64 bits: interface 4999 reaches 4999000034993.
std::string GeneratedNetDev(int interfaces) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  for (int i = 0; i < interfaces; ++i) {
    text += "veth" + std::to_string(i) + ": " + std::to_string(1000000007ull * i) +
            " 123456 0 0 0 0 0 0 " + std::to_string(987654321ull * i) + " 654321 0 0 0 0 0 0\n";
  }
  return text;
}

void BmParseNetDev5000(benchmark::State& state) {
  constexpr int kInterfaces = 5000;
  // Generated once, ahead of the loop, so that parsing alone is timed.
  const std::string text = GeneratedNetDev(kInterfaces);
  for (auto _ : state) {
    auto r = hm::ParseNetDev(text, "/proc/net/dev");
    // All generated names differ, so each line must yield its own entry; a dropped or merged line
    // fails the run instead of making it look faster.
    if (!r || r->size() != kInterfaces) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Gives items per second. The counter below counts thousands of interfaces, divides by time and
  // inverts: 10 iterations are 50 thousands, and if they take 1 s the result is 0.02 s per
  // thousand.
  state.SetItemsProcessed(state.iterations() * kInterfaces);
  // Time per 1,000 interfaces, from the per-iteration time.
  state.counters["per_1000_ifaces"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kInterfaces / 1000,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BmParseNetDev5000);

}  // namespace

BENCHMARK_MAIN();
