#include "agent/agent.hpp"

namespace orwen::agent {

// The production wiring of the collector and the panel client.
//
// Neither is linked into this build yet. Once they are, this becomes:
//   collector = collect::New({Interval, IfaceExclude, version, Timeout 0, logger})
//   client    = transport::New({Server, Token, credentialPath, logger}), its error returned
//   startCollector: a detached task running collector->Run(ctx, client->Send)
//   runClient:      client->Run(ctx, collector->HostInfo)
// Until then nothing samples and nothing connects: the run only waits for its context.
platform::Result<Parts> buildParts(const PartsInput&) {
  Parts parts;
  parts.startCollector = [](const platform::Context&) {};
  parts.runClient = [](const platform::Context& ctx) { ctx.Wait(); };
  return parts;
}

}  // namespace orwen::agent
