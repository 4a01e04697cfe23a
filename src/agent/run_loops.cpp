#include <memory>

#include "agent/agent.hpp"
#include "collect/collector.hpp"
#include "transport/client.hpp"

namespace orwen::agent {

// The production wiring: the collector hands each sample to the panel client, and the client
// takes every session's host description from the collector. Every client setting not given
// here takes its default.
base::Result<RunLoops> BuildRunLoops(const LoopSettings& in) {
  // One runner for the blocking work of both: the sources, the credential file, the trusted
  // roots.
  const auto runner = std::make_shared<runtime::SourceRunner>();
  std::shared_ptr<collect::Collector> collector = collect::Collector::Create({
      .interval = in.config.interval,
      .iface_exclude = in.config.iface_exclude,
      .version = std::string(in.version),
      .timeout = base::Duration::zero(),  // the collector's own default applies
      .logger = in.logger,
      .runner = runner,
  });

  auto client = transport::Client::Create({
      .server = in.config.server,
      .token = in.config.token,
      .credential_path = in.credential_path,
      .dialer = {},  // the WebSocket client of the net module
      .logger = in.logger,
      .runner = runner,
      .save_credential = {},  // the credential file writer
  });
  if (!client) return base::Fail(client.error());
  std::shared_ptr<transport::Client> link = std::move(*client);

  RunLoops loops;
  loops.sampling = [collector, link] {
    return collector->Run([link](protocol::Metrics m) { link->Send(std::move(m)); });
  };
  loops.panel_link = [collector, link] {
    return link->Run([collector] { return collector->HostInfo(); });
  };
  return loops;
}

}  // namespace orwen::agent
