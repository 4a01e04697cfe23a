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

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "collect/internal/probe.hpp"
#include "collect/internal/stats.hpp"
#include "protocol/messages.hpp"

namespace orwen::collect {

// The time limit of one source call when Options.Timeout is zero or negative.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(2);

struct Options {
  base::Duration interval{};               // between two samples; must be positive
  std::vector<std::string> iface_exclude;  // interface-name patterns not to report
  std::string version;                     // the agent's version, for the host description
  base::Duration timeout{};                // per source call; DefaultTimeout when not positive
  base::Logger* logger = nullptr;          // DefaultLogger() when none
};

// busy and total processor time of one reading, in seconds.
struct CpuSplit {
  double busy = 0;
  double total = 0;
};

// total = every counted state added left to right; busy = total - Idle - Iowait.
// Guest and GuestNice are already part of User and Nice, so they are not added again.
CpuSplit Split(const CpuTimes& t);

// v rounded to 2 decimals, halves away from zero, in 64-bit floating point.
double Round2(double v);

// The first point of the grid start + k*interval (k >= 1) strictly after `now`: when the next
// sample is due if the previous tick was taken at `now`. A tick that fell due while a sample was
// being built is therefore delivered at once, and any others are dropped, never made up.
base::MonoTime NextTick(base::MonoTime start, base::Duration interval, base::MonoTime now);

class Collector {
 public:
  // Built with the system clock and the production sources. Starts nothing.
  static std::unique_ptr<Collector> New(Options opts);
  // The constructor proper, with the clock and the sources replaceable.
  static std::unique_ptr<Collector> NewWith(Options opts, base::Clock clock, Sources src);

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
  std::optional<double> CpuPercent(const CpuTimes& cur);

  // Drops unnamed and excluded interfaces and keeps at most MaxInterfaces (the smallest names
  // in byte order, with a one-time warning). None when nothing is left.
  std::optional<std::map<std::string, protocol::NetCounters>> FilterNet(std::vector<NetStat> list);

  const Options& options() const { return opts_; }

 private:
  Collector(Options opts, base::Clock clock, Sources src);

  void WarnCapped(std::size_t found);

  Options opts_;
  base::Clock now_;
  base::Time started_;
  Probe<CpuTimes> cpu_;
  Probe<MemStat> mem_;
  Probe<SwapStat> swap_;
  Probe<DiskStat> disk_;
  Probe<std::vector<NetStat>> net_;
  Probe<LoadStat> load_;
  Probe<std::uint64_t> uptime_;
  Probe<HostStat> host_;

  std::mutex mu_;  // guards prevCPU_ and capped_
  std::optional<CpuTimes> prev_cpu_;
  bool capped_ = false;
};

// Same as Collector::New.
std::unique_ptr<Collector> New(Options opts);

}  // namespace orwen::collect
