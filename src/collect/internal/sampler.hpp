#pragma once
// The collector proper: its probes, the runner their sources run on, and the arithmetic that
// turns readings into the fields of a sample. Collector is its public face; the tests build it
// with a fake clock and fake sources.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collect/collector.hpp"
#include "collect/internal/probe.hpp"
#include "collect/internal/stats.hpp"
#include "runtime/source_runner.hpp"

namespace orwen::collect {

// Busy and total processor time of one reading, in seconds.
struct CpuSplit {
  double busy = 0;
  double total = 0;
};

// total = every counted state added left to right; busy = total - idle - iowait.
// guest and guest_nice are already part of user and nice, so they are not added again.
CpuSplit Split(const host::CpuTimesStat& t);

// v rounded to 2 decimals, halves away from zero, in 64-bit floating point.
double Round2(double v);

// The first point of the grid start + k*interval (k >= 1) strictly after `now`: when the next
// sample is due if the previous tick was taken at `now`. A tick that fell due while a sample was
// being built is therefore delivered at once, and any others are dropped, never made up.
base::MonoTime NextTick(base::MonoTime start, base::Duration interval, base::MonoTime now);

// Waits `wait` on the event loop, or less when the awaiting coroutine is cancelled first; false
// when it was. The sampler waits for the points of its grid through it, so that a test clock
// can move with the wait.
using SleepFor = std::function<boost::asio::awaitable<bool>(base::Duration wait)>;

class Sampler {
 public:
  // Applies the option defaults and reads the clock once (the origin of "mono_ms"). Every time
  // the sampler reads (the times of a sample, its grid) comes from `clock`; `sleep` waits on the
  // same clock; left empty, the sampling loop waits on one timer of the loop of its own, kept
  // from sample to sample.
  Sampler(Options opts, base::Clock clock, Sources src, SleepFor sleep = {});
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // The sampling loop, until the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> Run(std::function<void(protocol::Metrics)> send);

  // One sample now; fields of sources that failed are absent. Returns within about the
  // time limit of one call, however many sources hang, and at once when cancelled.
  boost::asio::awaitable<protocol::Metrics> Metrics();

  boost::asio::awaitable<protocol::HostInfo> HostInfo();

  // The share of busy processor time since the previous successful reading, clipped to
  // [0, 100] and rounded; none on the first reading or when the totals did not advance.
  // `cur` always becomes the next reference.
  std::optional<double> CpuPercent(const host::CpuTimesStat& cur);

  // Drops unnamed and excluded interfaces and keeps at most kMaxInterfaces (the smallest names
  // in byte order, with a one-time warning). None when nothing is left.
  std::optional<std::map<std::string, protocol::NetCounters>> FilterNet(
      std::vector<host::NetStat> list);

  const Options& options() const { return opts_; }
  const runtime::SourceRunner& runner() const { return *runner_; }

 private:
  void WarnCapped(std::size_t found);

  Options opts_;
  base::Clock now_;
  SleepFor sleep_;
  base::Time started_;
  Probe<host::CpuTimesStat> cpu_;
  Probe<host::MemStat> mem_;
  Probe<host::SwapStat> swap_;
  Probe<host::DiskStat> disk_;
  Probe<std::vector<host::NetStat>> net_;
  Probe<host::LoadStat> load_;
  Probe<std::uint64_t> uptime_;
  Probe<host::InfoStat> host_;
  // Last, so that when the sampler owns it alone its threads are joined before the probes go
  // (a call still running holds its source itself).
  std::shared_ptr<runtime::SourceRunner> runner_;

  // All of the sampler's own state lives on the event loop, so it needs no lock.
  std::optional<host::CpuTimesStat> prev_cpu_;
  // What the exclude patterns said of each interface of the last reading, in its order.
  struct Verdict {
    std::string name;
    bool excluded = false;
  };
  std::vector<Verdict> verdicts_;
  bool capped_ = false;
};

}  // namespace orwen::collect
