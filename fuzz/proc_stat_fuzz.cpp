// Feeds arbitrary text to the /proc/stat readers (the all-processor first line, the boot time,
// the per-processor count) and, as the same kind of short numeric files, to the loadavg and
// uptime readers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "host/internal/parse.hpp"

namespace hm = orwen::host;
using orwen::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto lines = hm::SplitLines(in);

  if (!lines.empty()) {
    if (hm::ParseCpuTimesLine(lines.front())) {
      const auto fields = hm::Fields(lines.front());
      Check(fields.size() >= 8);
      Check(fields.front().starts_with("cpu"));
    }
  }
  if (const auto b = hm::ParseBtime(in); !b) Check(!b.error().text().empty());
  const std::int64_t cpus = hm::CountStatCpuLines(in);
  Check(cpus >= 0 && static_cast<std::size_t>(cpus) <= lines.size());

  (void)hm::ParseLoadavg(in);
  if (const auto u = hm::ParseUptimeFile(in); !u) Check(!u.error().text().empty());
  return 0;
}
