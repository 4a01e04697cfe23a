// The production constructor lives apart from the collector so that code built with its own
// sources (the tests) does not pull in the live metric sources.
#include "collect/collector.hpp"

namespace orwen::collect {

std::unique_ptr<Collector> Collector::New(Options opts) {
  return NewWith(std::move(opts), base::Now, DefaultSources());
}

std::unique_ptr<Collector> New(Options opts) { return Collector::New(std::move(opts)); }

}  // namespace orwen::collect
