#pragma once
// Collector: turns the host's metric sources into the two messages the agent sends to the panel.
// Every Interval it builds one Metrics sample and hands it to a consumer; on demand it builds
// one HostInfo. Every source call goes through a probe (time limit, guard, rate-limited log).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collect/internal/probe.hpp"
#include "collect/internal/stats.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "protocol/messages.hpp"

namespace orwen::collect {

// The time limit of one source call when Options.Timeout is zero or negative.
inline constexpr base::Duration DefaultTimeout = std::chrono::seconds(2);

struct Options {
  base::Duration Interval{};          // between two samples; must be positive
  std::vector<std::string> IfaceExclude;  // interface-name patterns not to report
  std::string Version;                    // the agent's version, for the host description
  base::Duration Timeout{};           // per source call; DefaultTimeout when not positive
  base::Logger* Logger = nullptr;     // DefaultLogger() when none
};

// busy and total processor time of one reading, in seconds.
struct cpuSplit {
  double busy = 0;
  double total = 0;
};

// total = every counted state added left to right; busy = total - Idle - Iowait.
// Guest and GuestNice are already part of User and Nice, so they are not added again.
cpuSplit split(const cpuTimes& t);

// v rounded to 2 decimals, halves away from zero, in 64-bit floating point.
double round2(double v);

// The first point of the grid start + k*interval (k >= 1) strictly after `now`: when the next
// sample is due if the previous tick was taken at `now`. A tick that fell due while a sample was
// being built is therefore delivered at once, and any others are dropped, never made up.
base::MonoTime nextTick(base::MonoTime start, base::Duration interval,
                            base::MonoTime now);

class Collector {
 public:
  // Built with the system clock and the production sources. Starts nothing.
  static std::unique_ptr<Collector> New(Options opts);
  // The constructor proper, with the clock and the sources replaceable.
  static std::unique_ptr<Collector> newWith(Options opts, base::Clock clock, sources src);

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The sampling loop: one sample every Interval on the grid of its start time, the first one
  // Interval after the start, each handed to `send` on this thread. Returns when `ctx` ends.
  void Run(const base::Context& ctx, const std::function<void(protocol::Metrics)>& send);

  // One sample now; fields of sources that failed are absent. Returns within about Timeout.
  protocol::Metrics Metrics(const base::Context& ctx);

  // One host description now; on a failing host source the descriptive fields stay empty.
  protocol::HostInfo HostInfo(const base::Context& ctx);

  // The share of busy processor time since the previous successful reading, clipped to
  // [0, 100] and rounded; none on the first reading or when the totals did not advance.
  // `cur` always becomes the next reference.
  std::optional<double> cpuPercent(const cpuTimes& cur);

  // Drops unnamed and excluded interfaces and keeps at most MaxInterfaces (the smallest names
  // in byte order, with a one-time warning). None when nothing is left.
  std::optional<std::map<std::string, protocol::NetCounters>> filterNet(
      std::vector<netStat> list);

  const Options& options() const { return opts_; }

 private:
  Collector(Options opts, base::Clock clock, sources src);

  void warnCapped(std::size_t found);

  Options opts_;
  base::Clock now_;
  base::Time started_;
  probe<cpuTimes> cpu_;
  probe<memStat> mem_;
  probe<swapStat> swap_;
  probe<diskStat> disk_;
  probe<std::vector<netStat>> net_;
  probe<loadStat> load_;
  probe<std::uint64_t> uptime_;
  probe<hostStat> host_;

  std::mutex mu_;  // guards prevCPU_ and capped_
  std::optional<cpuTimes> prevCPU_;
  bool capped_ = false;
};

// Same as Collector::New.
std::unique_ptr<Collector> New(Options opts);

}  // namespace orwen::collect
