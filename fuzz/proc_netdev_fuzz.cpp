// Feeds arbitrary text to the /proc/net/dev parser. Every interface it reports must have a
// clean, non-empty name and come from its own line below the two header lines.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "host/internal/parse.hpp"

namespace host = orwen::host;
using orwen::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto r = host::ParseNetDev(in, "/proc/net/dev");
  if (!r) {
    Check(!r.error().text().empty());
    return 0;
  }
  const std::size_t lines = host::SplitLines(in).size();
  Check(lines >= 2 && r->size() <= lines - 2);
  for (const host::NetStat& s : *r) {
    Check(!s.name.empty());
    Check(orwen::base::TrimSpace(s.name) == s.name);
    Check(s.name.find('\n') == std::string_view::npos);
  }
  return 0;
}
