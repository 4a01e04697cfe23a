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
bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool isCodeByte(char b) { return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_'; }

bool isCredentialByte(char b) {
  const auto u = static_cast<unsigned char>(b);
  return u >= 0x21 && u <= 0x7E && b != '.';
}

}  // namespace

std::string sanitize(std::string_view s, std::size_t max) {
  std::string out;
  out.reserve(s.size() < max * 4 ? s.size() : max * 4);
  std::size_t kept = 0;
  while (!s.empty()) {
    const base::DecodedRune d = DecodeRune(s);
    if (!isControl(d.rune)) {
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

std::string clip(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

base::Status checkCredential(std::string_view name, std::string_view value) {
  bool ok = !value.empty() && value.size() <= maxCredentialLen;
  for (std::size_t i = 0; ok && i < value.size(); ++i) ok = isCredentialByte(value[i]);
  if (!ok) return Fail("protocol: invalid " + std::string(name));
  return {};
}

void HostInfo::Normalize() {
  for (std::string* s : {&Hostname, &OS, &Platform, &PlatformVersion, &Kernel, &Arch, &CPUModel,
                         &AgentVersion}) {
    *s = sanitize(*s, maxStringLen);
  }
}

void ErrorMessage::Normalize() { Message = sanitize(Message, maxMessageLen); }

Status ErrorMessage::Validate() const {
  bool ok = !Code.empty() && Code.size() <= maxCodeLen;
  for (std::size_t i = 0; ok && i < Code.size(); ++i) ok = isCodeByte(Code[i]);
  if (!ok) return Fail("protocol: invalid error code " + Quote(clip(Code, maxCodeLen)));
  return {};
}

Status Registered::Validate() const {
  if (auto st = checkCredential("agent_id", AgentID); !st) return st;
  return checkCredential("secret", Secret);
}

// --- Checks of the agent's own messages, for the receiving side ---

namespace {

// A descriptive string is acceptable when cleaning would leave it unchanged: valid UTF-8, no
// control characters, at most `max` characters.
bool isClean(std::string_view s, std::size_t max) { return sanitize(s, max) == s; }

Status checkText(std::string_view key, std::string_view value, std::size_t max) {
  if (isClean(value, max)) return {};
  return Fail("protocol: invalid " + std::string(key) + ": must be valid UTF-8 without control " +
              "characters, at most " + std::to_string(max) + " characters");
}

Status checkBytes(std::string_view key, const std::optional<std::uint64_t>& v) {
  if (!v || *v <= maxBytes) return {};
  return Fail("protocol: invalid " + std::string(key) + " " + std::to_string(*v) +
              ": above " + std::to_string(maxBytes));
}

// Used may not exceed total when both are present.
Status checkUsage(std::string_view used_key, const std::optional<std::uint64_t>& used,
                  std::string_view total_key, const std::optional<std::uint64_t>& total) {
  if (!used || !total || *used <= *total) return {};
  return Fail("protocol: invalid " + std::string(used_key) + " " + std::to_string(*used) +
              ": above " + std::string(total_key) + " " + std::to_string(*total));
}

Status checkLoad(std::string_view key, const std::optional<double>& v) {
  if (!v || (std::isfinite(*v) && *v >= 0)) return {};
  return Fail("protocol: invalid " + std::string(key) + " " + json::describeFloat(*v) +
              ": must be a finite number of at least 0");
}

}  // namespace

Status HostInfo::Validate() const {
  if (Type != "host_info") return Fail("protocol: invalid type " + Quote(clip(Type, maxCodeLen)) +
                                       " for a host description");
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"hostname", &Hostname}, {"os", &OS},         {"platform", &Platform},
      {"platform_version", &PlatformVersion},       {"kernel", &Kernel},
      {"arch", &Arch},         {"cpu_model", &CPUModel}, {"agent_version", &AgentVersion}};
  for (const auto& [key, value] : texts) {
    if (auto st = checkText(key, *value, maxStringLen); !st) return st;
  }
  // The agent always fills its version; every other string may be empty when unknown.
  if (AgentVersion.empty()) return Fail("protocol: invalid agent_version: empty");
  if (CPUCores < 0 || CPUCores > maxCPUCores) {
    return Fail("protocol: invalid cpu_cores " + std::to_string(CPUCores) + ": must be 0 to " +
                std::to_string(maxCPUCores));
  }
  if (IntervalMS < minIntervalMS || IntervalMS > maxIntervalMS) {
    return Fail("protocol: invalid interval_ms " + std::to_string(IntervalMS) + ": must be " +
                std::to_string(minIntervalMS) + " to " + std::to_string(maxIntervalMS));
  }
  return {};
}

Status Metrics::Validate() const {
  if (Type != "metrics") return Fail("protocol: invalid type " + Quote(clip(Type, maxCodeLen)) +
                                     " for a metrics sample");
  if (TS < 0) return Fail("protocol: invalid ts " + std::to_string(TS) + ": negative");
  if (MonoMS < 0) return Fail("protocol: invalid mono_ms " + std::to_string(MonoMS) + ": negative");
  if (CPUPercent && !(std::isfinite(*CPUPercent) && *CPUPercent >= 0 && *CPUPercent <= 100)) {
    return Fail("protocol: invalid cpu_percent " + json::describeFloat(*CPUPercent) +
                ": must be 0 to 100");
  }
  const std::pair<std::string_view, const std::optional<std::uint64_t>*> sizes[] = {
      {"mem_total", &MemTotal},     {"mem_used", &MemUsed},     {"swap_total", &SwapTotal},
      {"swap_used", &SwapUsed},     {"disk_total", &DiskTotal}, {"disk_used", &DiskUsed},
      {"disk_free", &DiskFree}};
  for (const auto& [key, value] : sizes) {
    if (auto st = checkBytes(key, *value); !st) return st;
  }
  if (auto st = checkUsage("mem_used", MemUsed, "mem_total", MemTotal); !st) return st;
  if (auto st = checkUsage("swap_used", SwapUsed, "swap_total", SwapTotal); !st) return st;
  if (auto st = checkUsage("disk_used", DiskUsed, "disk_total", DiskTotal); !st) return st;
  if (auto st = checkUsage("disk_free", DiskFree, "disk_total", DiskTotal); !st) return st;
  for (const auto& [key, value] : {std::pair{"load1", &Load1}, std::pair{"load5", &Load5},
                                   std::pair{"load15", &Load15}}) {
    if (auto st = checkLoad(key, *value); !st) return st;
  }
  if (Net) {
    if (Net->size() > MaxInterfaces) {
      return Fail("protocol: invalid net: " + std::to_string(Net->size()) +
                  " interfaces, at most " + std::to_string(MaxInterfaces));
    }
    // Interface counters are cumulative and may legitimately pass maxBytes on busy links, so
    // only the names are checked.
    for (const auto& [name, counters] : *Net) {
      if (name.empty() || name.size() > maxIfaceNameLen || !isClean(name, maxIfaceNameLen)) {
        return Fail("protocol: invalid interface name " + Quote(clip(name, maxIfaceNameLen)) +
                    ": must be 1 to " + std::to_string(maxIfaceNameLen) +
                    " bytes of UTF-8 without control characters");
      }
    }
  }
  if (Uptime && *Uptime > maxUptime) {
    return Fail("protocol: invalid uptime " + std::to_string(*Uptime) + ": above " +
                std::to_string(maxUptime));
  }
  return {};
}

}  // namespace orwen::protocol
