#pragma once
// Start-up and lifecycle of the agent: flags, logger, configuration, the collector and the
// panel client, and the run until SIGINT or SIGTERM.
//
// The run is one Boost.Asio event loop on the calling thread: the sampling loop, the panel
// link (reconnect loop, sessions and their readers), the stop signals and every time limit
// are coroutines and timers of that loop. Only the blocking source calls run elsewhere, on the
// collector's worker threads.

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

namespace orwen::agent {

inline constexpr std::string_view kDefaultConfigPath = "/etc/orwen-agent/agent.conf";
inline constexpr std::string_view kDefaultStateDirectory = "/var/lib/orwen-agent";
inline constexpr std::string_view kCredentialFileName = "credential";

// The version this build reports.
std::string_view Version();

// What the collector and the panel client are built from, once the configuration is known.
struct LoopSettings {
  const config::Config& config;
  std::string credential_path;
  std::string_view version;
  base::Logger* logger;
};

// The agent's two long-running loops, each a coroutine of the run's event loop that returns
// once the run stops: its stop emits terminal cancellation on both.
struct RunLoops {
  // Samples every interval and hands each sample to the panel link; returns once it is
  // cancelled.
  std::function<boost::asio::awaitable<void>()> sampling;
  // Keeps the session with the panel going (the panel client's reconnect loop); returns once
  // it is cancelled (terminal cancellation, emitted by the run's stop).
  std::function<boost::asio::awaitable<void>()> panel_link;
};

using LoopsBuilder = std::function<base::Result<RunLoops>(const LoopSettings&)>;

// Builds the metrics collector and the panel client and wires them (the production loops).
base::Result<RunLoops> BuildRunLoops(const LoopSettings& in);

struct RunOptions {
  std::ostream* out = nullptr;  // -version output; null: standard output
  std::ostream* err = nullptr;  // the flag parser's messages and usage; null: standard error
  base::Logger::Sink log_sink;  // where log lines go; empty: standard error
  base::Clock clock = base::Now;
  // Called once, just before the loops start, with the run's stop, so that tests can stop a
  // run without a signal. The stop is called on the run's loop (from one of its coroutines).
  std::function<void(std::function<void()> stop)> started;
  // Whether SIGINT and SIGTERM cancel the run.
  bool handle_signals = true;
  LoopsBuilder build = BuildRunLoops;
};

// The whole start-up, run and shutdown. Returns the start-up error, if any; after "starting"
// is logged it returns only once the run is cancelled, and then without error.
base::Status Run(std::span<const std::string> args, const base::EnvLookup& getenv,
                 const RunOptions& opts = {});

// The state directory: a non-empty flag value unchanged; else STATE_DIRECTORY up to its first
// colon; else the default.
std::string StateDirectory(std::string_view flag_value, const base::EnvLookup& getenv);

}  // namespace orwen::agent
