#include <thread>

#include "agent/agent.hpp"
#include "collect/collector.hpp"

namespace orwen::agent {

// The production wiring: the collector samples on a thread of its own and hands each sample
// to the panel link; the link's loop runs on the calling thread until the run ends.
platform::Result<Parts> buildParts(const PartsInput& in) {
  collect::Options copts;
  copts.Interval = in.config.Interval;
  copts.IfaceExclude = *in.config.IfaceExclude;
  copts.Version = std::string(in.version);
  copts.Timeout = platform::Duration::zero();  // the collector's own default applies
  copts.Logger = in.logger.get();
  std::shared_ptr<collect::Collector> collector = collect::Collector::New(std::move(copts));

  Parts parts;
  // The thread is not joined: the process exit ends it, even in the middle of a sample. It
  // shares ownership of the collector and the logger so that both outlive it.
  parts.startCollector = [collector, logger = in.logger](const platform::Context& ctx) {
    std::thread([collector, logger, ctx] {
      collector->Run(ctx, [](protocol::Metrics) {
        // No panel link yet: samples are dropped.
      });
    }).detach();
  };
  parts.runClient = [](const platform::Context& ctx) { ctx.Wait(); };
  return parts;
}

}  // namespace orwen::agent
