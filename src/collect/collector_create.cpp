// The production constructor lives apart from the collector so that code built with its own
// sources (the tests) does not pull in the live metric sources.
#include "collect/collector.hpp"
#include "collect/internal/sampler.hpp"
#include "collect/internal/sources.hpp"

namespace orwen::collect {

std::unique_ptr<Collector> Collector::Create(Options opts) {
  return std::make_unique<Collector>(
      std::make_unique<Sampler>(std::move(opts), base::Now, DefaultSources()));
}

}  // namespace orwen::collect
