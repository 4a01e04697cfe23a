#include "agent/agent.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "agent/internal/flags.hpp"
#include "agent/internal/stop_signals.hpp"
#include "base/path.hpp"

namespace orwen::agent {

namespace asio = boost::asio;
using base::Fail;
using base::Status;

namespace {

// After both loops have returned, how long the event loop may still run what is pending.
constexpr auto kShutdownDrain = std::chrono::seconds(1);

}  // namespace

std::string StateDirectory(std::string_view flag_value, const base::EnvLookup& getenv) {
  if (!flag_value.empty()) return std::string(flag_value);
  const std::string env = getenv("STATE_DIRECTORY");
  if (env.empty()) return std::string(kDefaultStateDirectory);
  // The service manager lists several directories separated by colons; the first is ours.
  return env.substr(0, env.find(':'));
}

Status Run(std::span<const std::string> args, const base::EnvLookup& getenv,
           const RunOptions& opts) {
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

  std::optional<base::Logger> logger_storage;
  if (opts.log_sink) {
    logger_storage.emplace(opts.log_sink, opts.clock);
  } else {
    logger_storage.emplace();
  }
  base::Logger& logger = *logger_storage;

  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());

  const LoopSettings settings{
      *cfg, base::JoinPath(StateDirectory(state_dir, getenv), kCredentialFileName), Version(),
      &logger};
  // The loop before the loops: the sockets and timers they hold go before the io_context they
  // are registered with. (The source runner's doorbell watch ends with the loop by itself.)
  asio::io_context loop(1);
  auto loops = opts.build(settings);
  if (!loops) return Fail(loops.error());

  // The run's stop: terminal cancellation of both loops. The first of a signal and the test's
  // stop calls it; later calls find nothing to do.
  asio::cancellation_signal stop_sampling, stop_link;
  bool stopping = false;
  const auto stop = [&stopping, &stop_sampling, &stop_link] {
    if (std::exchange(stopping, true)) return;
    stop_sampling.emit(asio::cancellation_type::terminal);
    stop_link.emit(asio::cancellation_type::terminal);
  };
  std::unique_ptr<StopSignals> signals;
  if (opts.handle_signals) {
    auto watch = StopSignals::Create(loop.get_executor(), stop);
    if (!watch) return Fail(watch.error());
    signals = std::move(*watch);
  }

  // The token stays out of the log; SERVER carries no credentials by the address rules.
  logger.Info("starting",
              {{"version", Version()}, {"server", cfg->server}, {"interval", cfg->interval}});
  int running = 2;
  std::exception_ptr failure;
  const auto ended = [&](const std::exception_ptr& e) {
    if (e && !failure) failure = e;
    --running;
  };
  asio::co_spawn(loop, loops->sampling(),
                 asio::bind_cancellation_slot(stop_sampling.slot(), ended));
  asio::co_spawn(loop, loops->panel_link(), asio::bind_cancellation_slot(stop_link.slot(), ended));
  if (opts.started) opts.started(stop);
  while (running > 0 && loop.run_one() > 0) {
  }
  // Both loops have returned. What is left finishes at once (a session's reader seeing its
  // closed connection); the bound keeps a stop within a second whatever is still pending.
  if (signals) signals->StopWaiting();
  loop.run_for(kShutdownDrain);
  if (failure) std::rethrow_exception(failure);
  logger.Info("stopped");

  signals.reset();  // from here on the signals have their earlier reaction again
  return {};
}

}  // namespace orwen::agent
