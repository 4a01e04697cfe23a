#include <thread>

#include "agent/agent.hpp"
#include "collect/collector.hpp"
#include "transport/client.hpp"

namespace orwen::agent {

// The production wiring: the collector samples on a thread of its own and hands each sample
// to the panel client; the client's reconnect loop runs on the calling thread until the run
// ends. Every client setting not given here takes its default.
base::Result<Parts> BuildParts(const PartsInput& in) {
  std::shared_ptr<collect::Collector> collector = collect::Collector::New({
      .interval = in.config.interval,
      .iface_exclude = in.config.iface_exclude,
      .version = std::string(in.version),
      .timeout = base::Duration::zero(),  // the collector's own default applies
      .logger = in.logger.get(),
  });

  auto client = transport::New({
      .server = in.config.server,
      .token = in.config.token,
      .credential_path = in.credential_path,
      .http_client = {},  // the platform's own WebSocket client
      .logger = in.logger.get(),
  });
  if (!client) return base::Fail(client.error());
  std::shared_ptr<transport::Client> link = std::move(*client);

  Parts parts;
  // The collector's thread is not joined: the process exit ends it, even in the middle of a
  // sample. It shares ownership of everything it touches so that all of it outlives the thread.
  parts.start_collector = [collector, link, logger = in.logger](const base::Context& ctx) {
    std::thread([collector, link, logger, ctx] {
      collector->Run(ctx, [&link](protocol::Metrics m) { link->Send(std::move(m)); });
    }).detach();
  };
  parts.run_client = [collector, link](const base::Context& ctx) {
    link->Run(ctx, [&collector](const base::Context& c) { return collector->HostInfo(c); });
  };
  return parts;
}

}  // namespace orwen::agent
