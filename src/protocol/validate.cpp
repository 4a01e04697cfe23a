#include "protocol/validate.hpp"

#include <cmath>
#include <optional>

#include "base/format.hpp"
#include "protocol/internal/json_write.hpp"
#include "protocol/messages.hpp"

namespace orwen::protocol {

using base::DecodeRune;
using base::Fail;
using base::Quote;

namespace {

// The characters cleaning removes: C0 controls, DEL and C1 controls. Line and paragraph
// separators, format and private-use characters are left alone on purpose.
bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool IsCodeByte(char b) { return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_'; }

bool IsCredentialByte(char b) {
  const auto u = static_cast<unsigned char>(b);
  return u >= 0x21 && u <= 0x7E && b != '.';
}

}  // namespace

std::string Sanitize(std::string_view s, std::size_t max) {
  std::string out;
  out.reserve(s.size() < max * 4 ? s.size() : max * 4);
  std::size_t kept = 0;
  while (!s.empty()) {
    const base::DecodedRune d = DecodeRune(s);
    if (!IsControl(d.rune)) {
      if (kept == max) break;
      // An invalid byte decodes as U+FFFD with length 1 and is written as its three bytes.
      if (d.rune == base::kReplacementChar && d.size == 1) {
        base::AppendRune(out, d.rune);
      } else {
        out.append(s.substr(0, d.size));
      }
      ++kept;
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string Clip(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

base::Status CheckCredential(std::string_view name, std::string_view value) {
  bool ok = !value.empty() && value.size() <= kMaxCredentialLen;
  for (std::size_t i = 0; ok && i < value.size(); ++i) ok = IsCredentialByte(value[i]);
  if (!ok) return Fail("protocol: invalid " + std::string(name));
  return {};
}

void HostInfo::Normalize() {
  for (std::string* s : {&hostname, &os, &platform, &platform_version, &kernel, &arch, &cpu_model,
                         &agent_version}) {
    *s = Sanitize(*s, kMaxStringLen);
  }
}

void ErrorMessage::Normalize() { message = Sanitize(message, kMaxMessageLen); }

Status ErrorMessage::Validate() const {
  bool ok = !code.empty() && code.size() <= kMaxCodeLen;
  for (std::size_t i = 0; ok && i < code.size(); ++i) ok = IsCodeByte(code[i]);
  if (!ok) return Fail("protocol: invalid error code " + Quote(Clip(code, kMaxCodeLen)));
  return {};
}

Status Registered::Validate() const {
  if (auto st = CheckCredential("agent_id", agent_id); !st) return st;
  return CheckCredential("secret", secret);
}

// --- Checks of the agent's own messages, for the receiving side ---

namespace {

// A descriptive string is acceptable when cleaning would leave it unchanged: valid UTF-8, no
// control characters, at most `max` characters.
bool IsClean(std::string_view s, std::size_t max) { return Sanitize(s, max) == s; }

Status CheckText(std::string_view key, std::string_view value, std::size_t max) {
  if (IsClean(value, max)) return {};
  return Fail("protocol: invalid " + std::string(key) + ": must be valid UTF-8 without control " +
              "characters, at most " + std::to_string(max) + " characters");
}

Status CheckBytes(std::string_view key, const std::optional<std::uint64_t>& v) {
  if (!v || *v <= kMaxBytes) return {};
  return Fail("protocol: invalid " + std::string(key) + " " + std::to_string(*v) +
              ": above " + std::to_string(kMaxBytes));
}

// Used may not exceed total when both are present.
Status CheckUsage(std::string_view used_key, const std::optional<std::uint64_t>& used,
                  std::string_view total_key, const std::optional<std::uint64_t>& total) {
  if (!used || !total || *used <= *total) return {};
  return Fail("protocol: invalid " + std::string(used_key) + " " + std::to_string(*used) +
              ": above " + std::string(total_key) + " " + std::to_string(*total));
}

Status CheckLoad(std::string_view key, const std::optional<double>& v) {
  if (!v || (std::isfinite(*v) && *v >= 0)) return {};
  return Fail("protocol: invalid " + std::string(key) + " " + json::DescribeFloat(*v) +
              ": must be a finite number of at least 0");
}

}  // namespace

Status HostInfo::Validate() const {
  if (type != "host_info") return Fail("protocol: invalid type " + Quote(Clip(type, kMaxCodeLen)) +
                                       " for a host description");
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"hostname", &hostname}, {"os", &os},         {"platform", &platform},
      {"platform_version", &platform_version},       {"kernel", &kernel},
      {"arch", &arch},         {"cpu_model", &cpu_model}, {"agent_version", &agent_version}};
  for (const auto& [key, value] : texts) {
    if (auto st = CheckText(key, *value, kMaxStringLen); !st) return st;
  }
  // The agent always fills its version; every other string may be empty when unknown.
  if (agent_version.empty()) return Fail("protocol: invalid agent_version: empty");
  if (cpu_cores < 0 || cpu_cores > kMaxCpuCores) {
    return Fail("protocol: invalid cpu_cores " + std::to_string(cpu_cores) + ": must be 0 to " +
                std::to_string(kMaxCpuCores));
  }
  if (interval_ms < kMinIntervalMs || interval_ms > kMaxIntervalMs) {
    return Fail("protocol: invalid interval_ms " + std::to_string(interval_ms) + ": must be " +
                std::to_string(kMinIntervalMs) + " to " + std::to_string(kMaxIntervalMs));
  }
  return {};
}

Status Metrics::Validate() const {
  if (type != "metrics") return Fail("protocol: invalid type " + Quote(Clip(type, kMaxCodeLen)) +
                                     " for a metrics sample");
  if (ts < 0) return Fail("protocol: invalid ts " + std::to_string(ts) + ": negative");
  if (mono_ms < 0) return Fail("protocol: invalid mono_ms " + std::to_string(mono_ms) + ": negative");
  if (cpu_percent && !(std::isfinite(*cpu_percent) && *cpu_percent >= 0 && *cpu_percent <= 100)) {
    return Fail("protocol: invalid cpu_percent " + json::DescribeFloat(*cpu_percent) +
                ": must be 0 to 100");
  }
  const std::pair<std::string_view, const std::optional<std::uint64_t>*> sizes[] = {
      {"mem_total", &mem_total},     {"mem_used", &mem_used},     {"swap_total", &swap_total},
      {"swap_used", &swap_used},     {"disk_total", &disk_total}, {"disk_used", &disk_used},
      {"disk_free", &disk_free}};
  for (const auto& [key, value] : sizes) {
    if (auto st = CheckBytes(key, *value); !st) return st;
  }
  if (auto st = CheckUsage("mem_used", mem_used, "mem_total", mem_total); !st) return st;
  if (auto st = CheckUsage("swap_used", swap_used, "swap_total", swap_total); !st) return st;
  if (auto st = CheckUsage("disk_used", disk_used, "disk_total", disk_total); !st) return st;
  if (auto st = CheckUsage("disk_free", disk_free, "disk_total", disk_total); !st) return st;
  for (const auto& [key, value] : {std::pair{"load1", &load1}, std::pair{"load5", &load5},
                                   std::pair{"load15", &load15}}) {
    if (auto st = CheckLoad(key, *value); !st) return st;
  }
  if (net) {
    if (net->size() > kMaxInterfaces) {
      return Fail("protocol: invalid net: " + std::to_string(net->size()) +
                  " interfaces, at most " + std::to_string(kMaxInterfaces));
    }
    // Interface counters are cumulative and may legitimately pass maxBytes on busy links, so
    // only the names are checked.
    for (const auto& [name, counters] : *net) {
      if (name.empty() || name.size() > kMaxIfaceNameLen || !IsClean(name, kMaxIfaceNameLen)) {
        return Fail("protocol: invalid interface name " + Quote(Clip(name, kMaxIfaceNameLen)) +
                    ": must be 1 to " + std::to_string(kMaxIfaceNameLen) +
                    " bytes of UTF-8 without control characters");
      }
    }
  }
  if (uptime && *uptime > kMaxUptime) {
    return Fail("protocol: invalid uptime " + std::to_string(*uptime) + ": above " +
                std::to_string(kMaxUptime));
  }
  return {};
}

}  // namespace orwen::protocol
