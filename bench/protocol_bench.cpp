// Cost of the wire codec: encoding a full sample and a host description, decoding a
// registration answer and a 4 KiB error message. A counting operator new reports the heap
// allocations per operation; the encoder's should be exactly one, its output string.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "protocol/codec.hpp"

namespace {
// Runs up over the whole process and is never reset, so each benchmark reads it before and after
// its loop and uses the difference.
std::atomic<std::size_t> allocations{0};
}  // namespace

// Kept out of line: inlined into callers, the pairing of malloc and free confuses the
// compiler's new/delete mismatch warning.
[[gnu::noinline]] void* operator new(std::size_t n) {
  // Relaxed order is enough because the count guards no other data; what matters is that no
  // increment is lost.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must return a non-null pointer even for zero bytes.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// Sized deletes are sent to the replacement above, so that memory taken with malloc goes back
// through free.
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using namespace orwen::protocol;

Metrics FullSample() {
  Metrics m;
  m.ts = 1765700000;
  m.mono_ms = 86400123;
  m.cpu_percent = 37.15625;
  m.mem_total = 16784936960;
  m.mem_used = 9123456789;
  m.swap_total = 4294967296;
  m.swap_used = 12345678;
  m.load1 = 1.27;
  m.load5 = 0.98;
  m.load15 = 0.5;
  m.disk_total = 502392610816;
  m.disk_used = 123456789012;
  m.disk_free = 378935821804;
  // The interface map is optional and starts absent; it has to exist before the loop dereferences
  // it.
  m.net.emplace();
  const char* names[] = {"eth0", "eth1", "ens3", "enp0s31f6", "wlan0", "bond0", "eno1", "ib0"};
  // Scales the counters so that interfaces differ: the first receives 987654321987 and the eighth
  // 7901234575896, numbers of 12 and 13 digits.
  std::uint64_t n = 1;
  for (const char* name : names) {
    (*m.net)[name] = {n * 987654321987, n * 123456789123};
    ++n;
  }
  m.uptime = 8640000;
  return m;
}

HostInfo HostDescription() {
  HostInfo h;
  h.hostname = "web-01.eu-west.example.com";
  h.os = "linux";
  h.platform = "debian";
  h.platform_version = "12.8";
  h.kernel = "6.1.0-28-amd64";
  h.arch = "x86_64";
  h.cpu_model = "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz";
  h.cpu_cores = 64;
  h.agent_version = "0.1.0";
  h.interval_ms = 5000;
  return h;
}

template <typename M>
void MarshalBench(benchmark::State& state, M m) {
  std::size_t bytes = 0;
  // Read after the caller has built the message, so the allocations of the sample itself stay out
  // of the figure.
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    auto out = Marshal(m);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  // Divided as floating point, so an occasional extra allocation shows as a fraction: 3
  // allocations over 2 iterations give 1.5.
  const auto allocs = static_cast<double>(allocations.load() - before);
  state.counters["allocs_per_op"] = allocs / static_cast<double>(state.iterations());
  state.counters["output_bytes"] = static_cast<double>(bytes);
  // Total volume is taken as the last output's size times the iterations, which relies on the same
  // message being encoded each time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BmMarshalMetrics8Interfaces(benchmark::State& state) { MarshalBench(state, FullSample()); }
void BmMarshalHostInfo(benchmark::State& state) { MarshalBench(state, HostDescription()); }

void DecodeBench(benchmark::State& state, const std::string& data) {
  // The input string was built by the caller, so its allocations fall before this reading.
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    auto msg = DecodePanelMessage(data);
    if (!msg) state.SkipWithError(msg.error().text().c_str());
    benchmark::DoNotOptimize(msg);
  }
  const auto allocs = static_cast<double>(allocations.load() - before);
  state.counters["allocs_per_op"] = allocs / static_cast<double>(state.iterations());
  state.counters["input_bytes"] = static_cast<double>(data.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BmDecodeRegistered(benchmark::State& state) {
  DecodeBench(state, R"({"type":"registered","agent_id":"3f2b9c1e-7d4a-4e8b-9a61-0c5d2e7f8a90",)"
                     R"("secret":"kJ8vQ2xN5pR7tW1yZ4bC6dF9gH3jL0mS"})");
}

void BmDecodeError4KiB(benchmark::State& state) {
  const std::string head = R"({"type":"error","code":"rate_limited","message":")";
  const std::string tail = "\"}";
  std::string text;
  // Overshoots by less than one phrase; the resize below then trims the text so that head, text
  // and tail add up to exactly kMaxAgentRead. Head takes 49 bytes and tail 2, which leaves
  // kMaxAgentRead - 51. The phrase has no quotes, backslashes or multi-byte characters, so a cut
  // at any position still leaves valid JSON.
  while (text.size() < kMaxAgentRead - head.size() - tail.size()) {
    text += "too many connections from this host, retry later; ";
  }
  text.resize(kMaxAgentRead - head.size() - tail.size());
  DecodeBench(state, head + text + tail);
}

BENCHMARK(BmMarshalMetrics8Interfaces);
BENCHMARK(BmMarshalHostInfo);
BENCHMARK(BmDecodeRegistered);
BENCHMARK(BmDecodeError4KiB);

}  // namespace

BENCHMARK_MAIN();
