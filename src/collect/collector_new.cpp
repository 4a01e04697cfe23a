// The production constructor lives apart from the collector so that code built with its own
// sources (the tests) does not pull in the live metric sources.
#include "collect/collector.hpp"

namespace orwen::collect {

std::unique_ptr<Collector> Collector::New(Options opts) {
  return newWith(std::move(opts), base::Now, defaultSources());
}

std::unique_ptr<Collector> New(Options opts) { return Collector::New(std::move(opts)); }

}  // namespace orwen::collect
