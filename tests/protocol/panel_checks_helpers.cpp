/*
 * Checks a host description or a metrics sample as its receiver would and reports the first fault
 * found, so the order of the checks decides which error a record with several faults gives. Small
 * helpers each test one rule and return an empty Status for success; the two public functions run
 * them over tables of names and pointers and pass a failure straight on. Optional figures that are
 * absent pass. The records are only read.
 */
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "protocol/internal/json_write.hpp"
#include "protocol/panel_checks.hpp"
#include "protocol/validate.hpp"

namespace orwen::protocol::testing {

using base::Fail;
using base::Quote;
using base::Status;

namespace {

// A descriptive string is acceptable when cleaning would leave it unchanged: valid UTF-8, no
// control characters, at most `max` characters.
bool IsClean(std::string_view s, std::size_t max) { return Sanitize(s, max) == s; }

// The error names the member and the limit but leaves out the value, which may hold control
// characters or be very long.
Status CheckText(std::string_view key, std::string_view value, std::size_t max) {
  if (IsClean(value, max)) return {};
  return Fail("protocol: invalid " + std::string(key) + ": must be valid UTF-8 without control " +
              "characters, at most " + std::to_string(max) + " characters");
}

// The limit itself is accepted. Testing !v first keeps an absent value from being dereferenced.
Status CheckBytes(std::string_view key, const std::optional<std::uint64_t>& v) {
  if (!v || *v <= kMaxBytes) return {};
  return Fail("protocol: invalid " + std::string(key) + " " + std::to_string(*v) + ": above " +
              std::to_string(kMaxBytes));
}

// Used may not exceed total when both are present.
Status CheckUsage(std::string_view used_key, const std::optional<std::uint64_t>& used,
                  std::string_view total_key, const std::optional<std::uint64_t>& total) {
  if (!used || !total || *used <= *total) return {};
  return Fail("protocol: invalid " + std::string(used_key) + " " + std::to_string(*used) +
              ": above " + std::string(total_key) + " " + std::to_string(*total));
}

// There is no upper limit, so isfinite is what stops +Inf, which would pass the test for at least
// 0.
Status CheckLoad(std::string_view key, const std::optional<double>& v) {
  if (!v || (std::isfinite(*v) && *v >= 0)) return {};
  return Fail("protocol: invalid " + std::string(key) + " " + json::DescribeFloat(*v) +
              ": must be a finite number of at least 0");
}

}  // namespace

Status ValidateHostInfo(const HostInfo& h) {
  // Pointers avoid copying the strings; they stay valid because h outlives the table.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"hostname", &h.hostname},   {"os", &h.os},
      {"platform", &h.platform},   {"platform_version", &h.platform_version},
      {"kernel", &h.kernel},       {"arch", &h.arch},
      {"cpu_model", &h.cpu_model}, {"agent_version", &h.agent_version}};
  for (const auto& [key, value] : texts) {
    if (auto st = CheckText(key, *value, kMaxStringLen); !st) return st;
  }
  // The agent always fills its version; every other string may be empty when unknown.
  if (h.agent_version.empty()) return Fail("protocol: invalid agent_version: empty");
  // The count is signed, so negative values need their own test; 0 is accepted.
  if (h.cpu_cores < 0 || h.cpu_cores > kMaxCpuCores) {
    return Fail("protocol: invalid cpu_cores " + std::to_string(h.cpu_cores) + ": must be 0 to " +
                std::to_string(kMaxCpuCores));
  }
  if (h.interval_ms < kMinIntervalMs || h.interval_ms > kMaxIntervalMs) {
    return Fail("protocol: invalid interval_ms " + std::to_string(h.interval_ms) + ": must be " +
                std::to_string(kMinIntervalMs) + " to " + std::to_string(kMaxIntervalMs));
  }
  return {};
}

Status ValidateMetrics(const Metrics& m) {
  if (m.ts < 0) return Fail("protocol: invalid ts " + std::to_string(m.ts) + ": negative");
  if (m.mono_ms < 0)
    return Fail("protocol: invalid mono_ms " + std::to_string(m.mono_ms) + ": negative");
  // The condition is a negated "in range", so NaN is refused; a test for below 0 or above 100
  // would let it through, as NaN compares false with both.
  if (m.cpu_percent &&
      !(std::isfinite(*m.cpu_percent) && *m.cpu_percent >= 0 && *m.cpu_percent <= 100)) {
    return Fail("protocol: invalid cpu_percent " + json::DescribeFloat(*m.cpu_percent) +
                ": must be 0 to 100");
  }
  // The table points to the optionals, not their values, so an absent figure reaches CheckBytes as
  // absent.
  const std::pair<std::string_view, const std::optional<std::uint64_t>*> sizes[] = {
      {"mem_total", &m.mem_total}, {"mem_used", &m.mem_used},     {"swap_total", &m.swap_total},
      {"swap_used", &m.swap_used}, {"disk_total", &m.disk_total}, {"disk_used", &m.disk_used},
      {"disk_free", &m.disk_free}};
  for (const auto& [key, value] : sizes) {
    if (auto st = CheckBytes(key, *value); !st) return st;
  }
  if (auto st = CheckUsage("mem_used", m.mem_used, "mem_total", m.mem_total); !st) return st;
  if (auto st = CheckUsage("swap_used", m.swap_used, "swap_total", m.swap_total); !st) return st;
  if (auto st = CheckUsage("disk_used", m.disk_used, "disk_total", m.disk_total); !st) return st;
  // Used and free are each held against the total on their own, not as a sum: 60 used and 60 free
  // of 100 pass.
  if (auto st = CheckUsage("disk_free", m.disk_free, "disk_total", m.disk_total); !st) return st;
  for (const auto& [key, value] : {std::pair{"load1", &m.load1}, std::pair{"load5", &m.load5},
                                   std::pair{"load15", &m.load15}}) {
    if (auto st = CheckLoad(key, *value); !st) return st;
  }
  if (m.net) {
    // The count is checked before the names, so an oversized map is refused without walking it. An
    // empty map passes.
    if (m.net->size() > kMaxInterfaces) {
      return Fail("protocol: invalid net: " + std::to_string(m.net->size()) +
                  " interfaces, at most " + std::to_string(kMaxInterfaces));
    }
    // Interface counters are cumulative and may legitimately pass maxBytes on busy links, so
    // only the names are checked.
    for (const auto& [name, counters] : *m.net) {
      // size() counts bytes while IsClean counts characters, so the byte test is the stricter one
      // for non-ASCII names: two-byte characters use up the limit twice as fast. IsClean then
      // catches control characters and invalid UTF-8. The empty name needs its own test because
      // the other two accept it.
      if (name.empty() || name.size() > kMaxIfaceNameLen || !IsClean(name, kMaxIfaceNameLen)) {
        // A refused name can be of any length, so it goes through Clip before it is quoted in the
        // error.
        return Fail("protocol: invalid interface name " + Quote(Clip(name, kMaxIfaceNameLen)) +
                    ": must be 1 to " + std::to_string(kMaxIfaceNameLen) +
                    " bytes of UTF-8 without control characters");
      }
    }
  }
  if (m.uptime && *m.uptime > kMaxUptime) {
    return Fail("protocol: invalid uptime " + std::to_string(*m.uptime) + ": above " +
                std::to_string(kMaxUptime));
  }
  return {};
}

}  // namespace orwen::protocol::testing
