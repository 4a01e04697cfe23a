// Feeds arbitrary text to the /proc/cpuinfo readers. The records come one per "processor" (or
// "cpu number") line, so there can never be more records than lines.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "host/internal/parse.hpp"

namespace hm = orwen::host;
using orwen::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t lines = hm::SplitLines(in).size();

  const auto r = hm::ParseCpuInfo(in);
  if (r) {
    Check(r->size() <= lines);
  } else {
    Check(!r.error().text().empty());
  }
  const std::int64_t n = hm::CountProcessorLines(in);
  Check(n >= 0 && static_cast<std::size_t>(n) <= lines);
  return 0;
}
