#pragma once
// Collector: turns the host's metric sources into the two messages the agent sends to the panel.
// Every interval it builds one Metrics sample and hands it to a consumer; on demand it builds
// one HostInfo. Every source call goes through a probe (time limit, guard, rate-limited log)
// and runs off the event loop; the collector itself runs on the loop, as coroutines.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "protocol/messages.hpp"
#include "runtime/source_runner.hpp"

namespace orwen::collect {

// The time limit of one source call when Options.timeout is zero or negative.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(2);

struct Options {
  base::Duration interval{};               // between two samples; must be positive
  std::vector<std::string> iface_exclude;  // interface-name patterns not to report
  std::string version;                     // the agent's version, for the host description
  base::Duration timeout{};                // per source call; kDefaultTimeout when not positive
  base::Logger* logger = nullptr;          // DefaultLogger() when none
  // Where the sources run off the loop; null gives the collector a runner of its own. The
  // agent shares one with the panel client, so that its threads serve both.
  std::shared_ptr<runtime::SourceRunner> runner;
};

class Sampler;

class Collector {
 public:
  // Built with the system clock and the live metric sources. Starts nothing.
  static std::unique_ptr<Collector> Create(Options opts);
  explicit Collector(std::unique_ptr<Sampler> sampler);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The sampling loop: one sample every interval on the grid of its start time, the first one
  // an interval after the start, each handed to `send`. Returns when the awaiting coroutine is
  // cancelled (the agent's stop).
  boost::asio::awaitable<void> Run(std::function<void(protocol::Metrics)> send);

  // One host description now; on a failing host source (or when cancelled) the descriptive
  // fields stay empty.
  boost::asio::awaitable<protocol::HostInfo> HostInfo();

 private:
  std::unique_ptr<Sampler> sampler_;
};

}  // namespace orwen::collect
