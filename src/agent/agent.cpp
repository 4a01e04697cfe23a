#include "agent/agent.hpp"

#include <iostream>
#include <vector>

#include "agent/internal/stop_signals.hpp"
#include "agent/internal/flags.hpp"

namespace orwen::agent {

using base::Fail;
using base::Status;

namespace {

std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);  // above a relative start: kept; above the root: dropped
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::string stateDirectory(std::string_view flagValue, const Getenv& getenv) {
  if (!flagValue.empty()) return std::string(flagValue);
  const std::string env = getenv("STATE_DIRECTORY");
  if (env.empty()) return std::string(kDefaultStateDirectory);
  // The service manager lists several directories separated by colons; the first is ours.
  return env.substr(0, env.find(':'));
}

Status run(std::span<const std::string> args, const Getenv& getenv, RunOptions opts) {
  std::ostream& out = opts.out != nullptr ? *opts.out : std::cout;
  std::ostream& err = opts.err != nullptr ? *opts.err : std::cerr;

  FlagSet flags("orwen-agent", err);
  const std::string& configPath =
      flags.String("config", std::string(kDefaultConfigPath), "path to agent.conf");
  const std::string& stateDir = flags.String(
      "state-dir", "", "state directory (default $STATE_DIRECTORY, else /var/lib/orwen-agent)");
  const bool& showVersion = flags.Bool("version", false, "print the version and exit");
  if (auto st = flags.Parse(args); !st) return st;

  if (showVersion) {
    out << Version() << '\n';
    out.flush();
    return {};
  }

  auto logger = opts.logSink ? std::make_shared<base::Logger>(opts.logSink, opts.clock)
                             : std::make_shared<base::Logger>();

  auto cfg = config::Load(configPath);
  if (!cfg) return Fail(cfg.error());

  PartsInput input{*cfg, joinPath(stateDirectory(stateDir, getenv), kCredentialFileName),
                   Version(), logger};
  auto parts = opts.build(input);
  if (!parts) return Fail(parts.error());

  const base::Context ctx =
      base::Context::WithCancel(opts.parent ? *opts.parent : base::Context::Background());
  std::unique_ptr<StopSignals> signals;
  if (opts.handleSignals) {
    auto watch = StopSignals::Watch(ctx);
    if (!watch) {
      ctx.Cancel();
      return Fail(watch.error());
    }
    signals = std::move(*watch);
  }

  // The token stays out of the log; SERVER carries no credentials by the address rules.
  logger->Info("starting", {{"version", Version()},
                            {"server", cfg->Server},
                            {"interval", cfg->Interval}});
  parts->startCollector(ctx);
  parts->runClient(ctx);
  logger->Info("stopped");

  signals.reset();  // from here on the signals have their default reaction again
  ctx.Cancel();
  return {};
}

}  // namespace orwen::agent
