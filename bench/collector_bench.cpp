// Cost of the collector: one sample with the live sources of this machine, the interface filter
// over many interfaces, and whether memory grows with the number of samples taken.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "collect/internal/sampler.hpp"
#include "collect/internal/sources.hpp"
#include "ifacefilter/ifacefilter.hpp"

// Every allocation of the program is counted, so a sample's allocations and any that are never
// freed show up in the figures.
namespace {
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::int64_t> live_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  ++live_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  --live_allocations;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using orwen::base::Logger;
using orwen::collect::Options;
using orwen::collect::Sampler;
using orwen::host::NetStat;

constexpr int kSamplesForGrowth = 200;
constexpr std::size_t kInterfaces = 5000;

Logger& QuietLogger() {
  static Logger log([](std::string_view) {}, orwen::base::Now);
  return log;
}

Options BenchOptions() {
  Options o;
  o.interval = std::chrono::seconds(5);
  o.iface_exclude = orwen::ifacefilter::kDefaultExclude;
  o.version = "bench";
  o.logger = &QuietLogger();
  return o;
}

std::unique_ptr<Sampler> LiveSampler() {
  return std::make_unique<Sampler>(BenchOptions(), orwen::base::Now,
                                   orwen::collect::DefaultSources());
}

// One sample on `loop`, as the agent's event loop takes it: the sources run on the sampler's
// worker thread and the loop waits for them.
orwen::protocol::Metrics Sample(boost::asio::io_context& loop, Sampler& s) {
  orwen::protocol::Metrics out;
  boost::asio::co_spawn(
      loop, s.Metrics(),
      [&](const std::exception_ptr&, orwen::protocol::Metrics m) { out = std::move(m); });
  loop.restart();
  loop.run();
  return out;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Resident set size in kB, from /proc/self/statm.
double ResidentKb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<double>(resident) * 4096 / 1024;
}

// One sample with the production sources. The sources run on the sampler's worker thread, so
// the process CPU time (all threads) is reported per sample beside the wall time.
void BmMetricsSample(benchmark::State& state) {
  boost::asio::io_context loop(1);
  auto col = LiveSampler();
  benchmark::DoNotOptimize(Sample(loop, *col));  // starts the worker
  const double cpu0 = ProcessCpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(Sample(loop, *col));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_us_per_sample"] = wall / n * 1e6;
  state.counters["process_cpu_us_per_sample"] = (ProcessCpuSeconds() - cpu0) / n * 1e6;
}
BENCHMARK(BmMetricsSample)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Memory across many samples: allocations per sample at the start and at the end, allocations
// still alive, and the resident size. A collector that keeps something per sample shows a
// growing live count.
void BmMetricsMemoryGrowth(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context loop(1);
    auto col = LiveSampler();
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(Sample(loop, *col));  // warm up

    const std::int64_t live0 = live_allocations.load();
    const double rss0 = ResidentKb();
    std::uint64_t a = allocations.load();
    benchmark::DoNotOptimize(Sample(loop, *col));
    const std::uint64_t first_allocs = allocations.load() - a;
    for (int i = 1; i < kSamplesForGrowth - 1; ++i) {
      benchmark::DoNotOptimize(Sample(loop, *col));
    }
    a = allocations.load();
    benchmark::DoNotOptimize(Sample(loop, *col));
    const std::uint64_t last_allocs = allocations.load() - a;

    state.counters["samples"] = kSamplesForGrowth;
    state.counters["allocs_first_sample"] = static_cast<double>(first_allocs);
    state.counters["allocs_last_sample"] = static_cast<double>(last_allocs);
    state.counters["live_allocs_growth"] = static_cast<double>(live_allocations.load() - live0);
    state.counters["rss_kb_before"] = rss0;
    state.counters["rss_kb_after"] = ResidentKb();
  }
}
BENCHMARK(BmMetricsMemoryGrowth)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::vector<NetStat> ManyInterfaces() {
  static const char* const kPrefixes[] = {"eth", "veth", "docker", "ens", "br-", "wlan", "tap"};
  std::vector<NetStat> out;
  out.reserve(kInterfaces);
  for (std::size_t i = 0; i < kInterfaces; ++i) {
    out.push_back({std::string(kPrefixes[i % 7]) + std::to_string(i * 7919 % kInterfaces), i * 1000,
                   i * 2000});
  }
  return out;
}

// The interface filter over 5,000 interfaces with the default exclusions; the figure that
// matters is the time per 1,000 interfaces.
void BmFilterNet(benchmark::State& state) {
  orwen::collect::Sources none;  // FilterNet reads no source
  auto col = std::make_unique<Sampler>(BenchOptions(), orwen::base::Now, none);
  const std::vector<NetStat> list = ManyInterfaces();
  std::chrono::nanoseconds spent{0};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<NetStat> copy = list;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(col->FilterNet(std::move(copy)));
    spent += std::chrono::steady_clock::now() - t0;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kInterfaces));
  state.counters["us_per_1000_ifaces"] =
      std::chrono::duration<double, std::micro>(spent).count() /
      (static_cast<double>(state.iterations()) * (kInterfaces / 1000.0));
}
BENCHMARK(BmFilterNet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
