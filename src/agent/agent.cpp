#include "agent/agent.hpp"

#include <iostream>
#include <vector>

#include "agent/internal/flags.hpp"
#include "agent/internal/stop_signals.hpp"
#include "base/path.hpp"

namespace orwen::agent {

using base::Fail;
using base::Status;

std::string StateDirectory(std::string_view flag_value, const Getenv& getenv) {
  if (!flag_value.empty()) return std::string(flag_value);
  const std::string env = getenv("STATE_DIRECTORY");
  if (env.empty()) return std::string(kDefaultStateDirectory);
  // The service manager lists several directories separated by colons; the first is ours.
  return env.substr(0, env.find(':'));
}

Status Run(std::span<const std::string> args, const Getenv& getenv, RunOptions opts) {
  std::ostream& out = opts.out != nullptr ? *opts.out : std::cout;
  std::ostream& err = opts.err != nullptr ? *opts.err : std::cerr;

  FlagSet flags("orwen-agent", err);
  const std::string& config_path =
      flags.String("config", std::string(kDefaultConfigPath), "path to agent.conf");
  const std::string& state_dir = flags.String(
      "state-dir", "", "state directory (default $STATE_DIRECTORY, else /var/lib/orwen-agent)");
  const bool& show_version = flags.Bool("version", false, "print the version and exit");
  if (auto st = flags.Parse(args); !st) return st;

  if (show_version) {
    out << Version() << '\n';
    out.flush();
    return {};
  }

  auto logger = opts.log_sink ? std::make_shared<base::Logger>(opts.log_sink, opts.clock)
                              : std::make_shared<base::Logger>();

  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());

  PartsInput input{*cfg, base::JoinPath(StateDirectory(state_dir, getenv), kCredentialFileName),
                   Version(), logger};
  auto parts = opts.build(input);
  if (!parts) return Fail(parts.error());

  const base::Context ctx =
      base::Context::WithCancel(opts.parent ? *opts.parent : base::Context::Background());
  std::unique_ptr<StopSignals> signals;
  if (opts.handle_signals) {
    auto watch = StopSignals::Watch(ctx);
    if (!watch) {
      ctx.Cancel();
      return Fail(watch.error());
    }
    signals = std::move(*watch);
  }

  // The token stays out of the log; SERVER carries no credentials by the address rules.
  logger->Info("starting",
               {{"version", Version()}, {"server", cfg->server}, {"interval", cfg->interval}});
  parts->start_collector(ctx);
  parts->run_client(ctx);
  logger->Info("stopped");

  signals.reset();  // from here on the signals have their default reaction again
  ctx.Cancel();
  return {};
}

}  // namespace orwen::agent
