// Feeds arbitrary text to the /proc/meminfo parser, with a /proc/zoneinfo text and a page size
// taken from the same input. The zoneinfo reader may be called at most once, and the estimate
// of available memory must never exceed what it is built from.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "host/internal/parse.hpp"

namespace hm = orwen::host;
using orwen::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint64_t page_size = std::uint64_t{1} << in.ConsumeIntegralInRange(0, 16);
  const bool zoneinfo_readable = in.ConsumeBool();
  const std::string zoneinfo = in.ConsumeRandomLengthString(4096);
  const std::string meminfo = in.ConsumeRemainingBytesAsString();

  int calls = 0;
  const hm::ZoneinfoReader reader = [&]() -> orwen::base::Result<std::string> {
    ++calls;
    if (!zoneinfo_readable) return orwen::base::Fail("unreadable");
    return zoneinfo;
  };
  const auto m = hm::ParseMeminfo(meminfo, reader, page_size);
  Check(calls <= 1);
  if (!m) {
    Check(!m.error().text().empty());
  }

  // The estimate alone, on figures from the same bytes.
  FuzzedDataProvider nums(data, size);
  const auto f = nums.ConsumeIntegral<std::uint32_t>();
  const auto a = nums.ConsumeIntegral<std::uint32_t>();
  const auto i = nums.ConsumeIntegral<std::uint32_t>();
  const auto s = nums.ConsumeIntegral<std::uint32_t>();
  const auto w = nums.ConsumeIntegral<std::uint64_t>();
  const std::uint64_t est = hm::EstimateAvailable(f, a, i, s, w);
  Check(est <= std::uint64_t{f} + a + i + s);
  (void)hm::SumLowWatermarks(zoneinfo);
  return 0;
}
