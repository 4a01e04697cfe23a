#pragma once
// Start-up and lifecycle of the agent: flags, logger, configuration, the collector and the
// panel client, and the run until SIGINT or SIGTERM.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

namespace orwen::agent {

inline constexpr std::string_view kDefaultConfigPath = "/etc/orwen-agent/agent.conf";
inline constexpr std::string_view kDefaultStateDirectory = "/var/lib/orwen-agent";
inline constexpr std::string_view kCredentialFileName = "credential";

// The version this build reports.
std::string_view Version();

// An environment lookup: the variable's value, empty when it is unset.
using Getenv = std::function<std::string(std::string_view name)>;

// What the collector and the panel client are built from, once the configuration is known.
struct PartsInput {
  const config::Config& config;
  std::string credential_path;
  std::string_view version;
  // Shared so that a task that outlives run (the collector's) may keep it alive.
  std::shared_ptr<base::Logger> logger;
};

// The running parts of the agent.
struct Parts {
  // Starts the sampling loop in a task of its own, sending each sample to the panel client;
  // returns at once. The task is not waited for.
  std::function<void(const base::Context&)> start_collector;
  // The panel client's reconnect loop; returns only once the context is cancelled.
  std::function<void(const base::Context&)> run_client;
};

using PartsBuilder = std::function<base::Result<Parts>(const PartsInput&)>;

// Builds the metrics collector and the panel client (the production wiring).
base::Result<Parts> BuildParts(const PartsInput& in);

struct RunOptions {
  std::ostream* out = nullptr;  // -version output; null: standard output
  std::ostream* err = nullptr;  // the flag parser's messages and usage; null: standard error
  base::Logger::Sink log_sink;  // where log lines go; empty: standard error
  base::Clock clock = base::Now;
  // The run context derives from this one (a fresh background context when unset), so that
  // tests can stop a run without a signal.
  std::optional<base::Context> parent;
  // Whether SIGINT and SIGTERM cancel the run.
  bool handle_signals = true;
  PartsBuilder build = BuildParts;
};

// The whole start-up, run and shutdown. Returns the start-up error, if any; after "starting"
// is logged it returns only once the run is cancelled, and then without error.
base::Status Run(std::span<const std::string> args, const Getenv& getenv, RunOptions opts = {});

// The state directory: a non-empty flag value unchanged; else STATE_DIRECTORY up to its first
// colon; else the default.
std::string StateDirectory(std::string_view flag_value, const Getenv& getenv);

}  // namespace orwen::agent
