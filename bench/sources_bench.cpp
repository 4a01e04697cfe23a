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

using orwen::base::Context;
namespace hm = orwen::host;
namespace col = orwen::collect;

const Context kCtx = Context::Background();

template <typename Fn>
void RunSource(benchmark::State& state, Fn fn) {
  for (auto _ : state) {
    auto r = fn(kCtx);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_Source_cpu(benchmark::State& s) { RunSource(s, col::collectCPUTimes); }
void BM_Source_mem(benchmark::State& s) { RunSource(s, col::collectMem); }
void BM_Source_swap(benchmark::State& s) { RunSource(s, col::collectSwap); }
void BM_Source_disk(benchmark::State& s) { RunSource(s, col::collectDisk); }
void BM_Source_net(benchmark::State& s) { RunSource(s, col::collectNet); }
void BM_Source_load(benchmark::State& s) { RunSource(s, col::collectLoad); }
void BM_Source_uptime(benchmark::State& s) { RunSource(s, col::defaultSources().uptime); }
void BM_Source_host(benchmark::State& s) { RunSource(s, col::collectHost); }
BENCHMARK(BM_Source_cpu);
BENCHMARK(BM_Source_mem);
BENCHMARK(BM_Source_swap);
BENCHMARK(BM_Source_disk);
BENCHMARK(BM_Source_net);
BENCHMARK(BM_Source_load);
BENCHMARK(BM_Source_uptime);
BENCHMARK(BM_Source_host);

// open, read to the end into a fixed buffer, close: the least a file source can do.
void ReadBare(benchmark::State& state, const char* path) {
  static char buf[64 * 1024];
  for (auto _ : state) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) benchmark::DoNotOptimize(n);
    ::close(fd);
  }
}

void BM_Floor_read_proc_stat(benchmark::State& s) { ReadBare(s, "/proc/stat"); }
void BM_Floor_read_proc_meminfo(benchmark::State& s) { ReadBare(s, "/proc/meminfo"); }
void BM_Floor_read_proc_vmstat(benchmark::State& s) { ReadBare(s, "/proc/vmstat"); }
void BM_Floor_read_proc_net_dev(benchmark::State& s) { ReadBare(s, "/proc/net/dev"); }
void BM_Floor_read_proc_loadavg(benchmark::State& s) { ReadBare(s, "/proc/loadavg"); }
void BM_Floor_sysinfo(benchmark::State& state) {
  struct sysinfo si {};
  for (auto _ : state) benchmark::DoNotOptimize(::sysinfo(&si));
}
void BM_Floor_statfs_root(benchmark::State& state) {
  struct statfs fs {};
  for (auto _ : state) benchmark::DoNotOptimize(::statfs("/", &fs));
}
BENCHMARK(BM_Floor_read_proc_stat);
BENCHMARK(BM_Floor_read_proc_meminfo);
BENCHMARK(BM_Floor_sysinfo);
BENCHMARK(BM_Floor_read_proc_vmstat);
BENCHMARK(BM_Floor_statfs_root);
BENCHMARK(BM_Floor_read_proc_net_dev);
BENCHMARK(BM_Floor_read_proc_loadavg);

std::string GeneratedNetDev(int interfaces) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  for (int i = 0; i < interfaces; ++i) {
    text += "veth" + std::to_string(i) + ": " + std::to_string(1000000007ull * i) +
            " 123456 0 0 0 0 0 0 " + std::to_string(987654321ull * i) +
            " 654321 0 0 0 0 0 0\n";
  }
  return text;
}

void BM_ParseNetDev_5000(benchmark::State& state) {
  constexpr int kInterfaces = 5000;
  const std::string text = GeneratedNetDev(kInterfaces);
  for (auto _ : state) {
    auto r = hm::ParseNetDev(text, "/proc/net/dev");
    if (!r || r->size() != kInterfaces) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kInterfaces);
  // Time per 1,000 interfaces, from the per-iteration time.
  state.counters["per_1000_ifaces"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kInterfaces / 1000,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseNetDev_5000);

}  // namespace

BENCHMARK_MAIN();
