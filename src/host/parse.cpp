// Parsers of the kernel's proc files and the arithmetic on system call results.

#include "host/internal/parse.hpp"

#include <algorithm>
#include <array>

#include "base/format.hpp"

namespace orwen::host {

using base::ParseFloat;
using base::ParseUint;
using base::TrimSpace;

using base::Fail;
using base::Result;

namespace {

// The kernel reports processor times in ticks of USER_HZ, which is 100 on every Linux ABI.
constexpr double kClockTicks = 100;
// Processor time columns read from a /proc/stat line, after its label.
constexpr std::size_t kCpuColumns = 10;
constexpr std::size_t kMinCpuFields = 8;
constexpr std::uint64_t kKiB = 1024;
// /proc/net/dev: two header lines, then 16 counters per interface of which 13 are required.
// Received bytes, packets, errs, drop, fifo, frame, compressed, multicast; then sent bytes,
// packets, errs, drop, fifo and three more. Frame, compressed and multicast are not checked.
constexpr std::size_t kNetDevHeaderLines = 2;
constexpr std::size_t kNetDevMinCounters = 13;
constexpr std::size_t kNetDevFirstUnchecked = 5;
constexpr std::size_t kNetDevSentBytes = 8;
// How much of a line an error shows.
constexpr std::size_t kMaxLineShown = 64;
// sysinfo loads are fixed point with 16 fraction bits.
constexpr double kLoadScale = 65536;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

std::string RemoveAll(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t at = s.find(what);
    if (at == std::string_view::npos) {
      out += s;
      break;
    }
    out += s.substr(0, at);
    s.remove_prefix(at + what.size());
  }
  return out;
}

// TrimSpace of a name the kernel writes without white space around it, decided on its first and
// last bytes when they are ASCII.
std::string_view TrimmedName(std::string_view s) {
  if (s.empty()) return s;
  const auto first = static_cast<unsigned char>(s.front());
  const auto last = static_cast<unsigned char>(s.back());
  if (first < 0x80 && last < 0x80 && !base::IsAsciiSpace(first) && !base::IsAsciiSpace(last)) {
    return s;
  }
  return TrimSpace(s);
}

// ParseUint of a meminfo value without its " kB" (every occurrence is taken out). The kernel
// writes the unit once, at the end: that case is cut without a copy.
Result<std::uint64_t> ParseMeminfoValue(std::string_view value) {
  constexpr std::string_view kUnit = " kB";
  const std::size_t at = value.find(kUnit);
  if (at == std::string_view::npos) return ParseUint(value);
  if (at == value.size() - kUnit.size()) return ParseUint(value.substr(0, at));
  return ParseUint(RemoveAll(value, kUnit));
}

}  // namespace

Result<CpuTimesStat> ParseCpuTimesLine(std::string_view line) {
  // The label and the columns read; fields beyond them are not looked at.
  std::array<std::string_view, kCpuColumns + 1> fields;
  std::size_t found = 0;
  std::string_view rest = line;
  for (std::string_view field = NextField(rest); !field.empty() && found < fields.size();
       field = NextField(rest)) {
    fields[found++] = field;
  }
  if (found < kMinCpuFields || !StartsWith(fields[0], "cpu")) {
    return Fail("not a processor times line: " + base::Quote(line.substr(0, kMaxLineShown)));
  }
  std::array<double, kCpuColumns> cols{};
  const std::size_t n = found - 1;
  for (std::size_t i = 0; i < n; ++i) {
    Result<double> v = ParseFloat(fields[i + 1]);
    if (!v) return Fail(v.error());
    cols[i] = *v / kClockTicks;
  }
  CpuTimesStat t;
  t.user = cols[0];
  t.nice = cols[1];
  t.system = cols[2];
  t.idle = cols[3];
  t.iowait = cols[4];
  t.irq = cols[5];
  t.softirq = cols[6];
  t.steal = cols[7];
  t.guest = cols[8];
  t.guest_nice = cols[9];
  return t;
}

std::uint64_t SumLowWatermarks(std::string_view zoneinfo) {
  std::uint64_t sum = 0;
  for (std::string_view line : SplitLines(zoneinfo)) {
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 2 || !StartsWith(fields[0], "low")) continue;
    if (Result<std::uint64_t> v = ParseUint(fields[1])) sum += *v;
  }
  return sum;
}

std::uint64_t EstimateAvailable(std::uint64_t free, std::uint64_t active_file,
                                std::uint64_t inactive_file, std::uint64_t sreclaimable,
                                std::uint64_t watermark_bytes) {
  const std::uint64_t page_cache = active_file + inactive_file;
  const std::uint64_t w = watermark_bytes;
  // The kernel's own estimate keeps half of the page cache and of the reclaimable slab (at most
  // the watermark each) as unavailable; halves are rounded down, as the kernel does.
  const auto half_min = [w](std::uint64_t v) { return std::min(v / 2, w); };
  // A large watermark against little cache would go below zero: nothing is available then,
  // rather than a wrapped-around figure near 2^64.
  std::uint64_t available = free + page_cache + sreclaimable;
  for (std::uint64_t minus : {w, half_min(page_cache), half_min(sreclaimable)}) {
    if (minus >= available) return 0;
    available -= minus;
  }
  return available;
}

Result<MemStat> ParseMeminfo(std::string_view meminfo, const ZoneinfoReader& read_zoneinfo,
                             std::uint64_t page_size) {
  struct Key {
    std::string_view name;
    std::uint64_t value = 0;
    bool present = false;
  };
  enum { kTotal, kFree, kAvailable, kCached, kSReclaimable, kActiveFile, kInactiveFile };
  std::array<Key, 7> keys{{{"MemTotal"},
                           {"MemFree"},
                           {"MemAvailable"},
                           {"Cached"},
                           {"SReclaimable"},
                           {"Active(file)"},
                           {"Inactive(file)"}}};
  std::string_view line;
  for (std::string_view rest = meminfo; NextLine(rest, line);) {
    // Only a line with exactly one ":" counts, its two sides a name and a value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      continue;
    }
    const std::string_view name = TrimmedName(line.substr(0, colon));
    const auto key =
        std::find_if(keys.begin(), keys.end(), [name](const Key& k) { return k.name == name; });
    if (key == keys.end()) continue;
    Result<std::uint64_t> v = ParseMeminfoValue(TrimSpace(line.substr(colon + 1)));
    if (!v) return Fail(v.error());
    key->value = *v * kKiB;
    key->present = true;
  }
  MemStat m;
  m.total = keys[kTotal].value;
  const std::uint64_t free = keys[kFree].value;
  const std::uint64_t fallback = keys[kCached].value + keys[kSReclaimable].value + free;
  if (keys[kAvailable].present) {
    m.available = keys[kAvailable].value;
  } else if (keys[kActiveFile].present && keys[kInactiveFile].present &&
             keys[kSReclaimable].present) {
    const Result<std::string> zoneinfo = read_zoneinfo();
    m.available = zoneinfo ? EstimateAvailable(free, keys[kActiveFile].value,
                                               keys[kInactiveFile].value, keys[kSReclaimable].value,
                                               SumLowWatermarks(*zoneinfo) * page_size)
                           : fallback;
  } else {
    m.available = fallback;
  }
  return m;
}

Result<std::vector<NetStat>> ParseNetDev(std::string_view text, std::string_view path) {
  std::string_view rest = text;
  std::string_view line;
  std::size_t headers = 0;
  while (headers < kNetDevHeaderLines && NextLine(rest, line)) ++headers;
  if (headers < kNetDevHeaderLines) {
    return Fail(Malformed(
        path, base::Error("expected at least 2 header lines, got " + std::to_string(headers))));
  }
  std::vector<NetStat> out;
  out.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
  while (NextLine(rest, line)) {
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimSpace(line.substr(0, colon));
    if (name.empty()) continue;
    // Only the first 13 counters are read; a host may list thousands of interfaces, so the
    // fields are taken without building a list per line.
    std::array<std::string_view, kNetDevMinCounters> f;
    std::size_t found = 0;
    std::string_view rest = line.substr(colon + 1);
    for (std::string_view field = NextField(rest); !field.empty() && found < kNetDevMinCounters;
         field = NextField(rest)) {
      f[found++] = field;
    }
    if (found < kNetDevMinCounters) continue;
    // Every counter checked must be a number, though only the byte counts are kept.
    std::array<std::uint64_t, kNetDevMinCounters> c{};
    for (std::size_t k = 0; k < kNetDevMinCounters; ++k) {
      if (k >= kNetDevFirstUnchecked && k < kNetDevSentBytes) continue;
      Result<std::uint64_t> v = ParseUint(f[k]);
      if (!v) return Fail(v.error());
      c[k] = *v;
    }
    out.push_back(NetStat{std::string(name), c[0], c[kNetDevSentBytes]});
  }
  return out;
}

Result<LoadStat> ParseLoadavg(std::string_view text) {
  std::string_view rest = text;
  const std::array<std::string_view, 3> f{NextField(rest), NextField(rest), NextField(rest)};
  if (f[2].empty())
    return Fail("too few load averages: " + base::Quote(text.substr(0, kMaxLineShown)));
  LoadStat avg;
  for (auto [field, out] : {std::pair{f[0], &avg.load1}, {f[1], &avg.load5}, {f[2], &avg.load15}}) {
    Result<double> v = ParseFloat(field);
    if (!v) return Fail(v.error());
    *out = *v;
  }
  return avg;
}

LoadStat LoadFromSysinfo(const SysinfoValues& si) {
  return LoadStat{static_cast<double>(si.loads[0]) / kLoadScale,
                  static_cast<double>(si.loads[1]) / kLoadScale,
                  static_cast<double>(si.loads[2]) / kLoadScale};
}

SwapStat SwapFromSysinfo(const SysinfoValues& si) {
  SwapStat s;
  s.total = si.totalswap * si.mem_unit;
  const std::uint64_t free = si.freeswap * si.mem_unit;
  // freeswap never exceeds totalswap, but a torn or odd reading must not wrap around.
  s.used = s.total >= free ? s.total - free : 0;
  return s;
}

DiskStat DiskFromStatfs(std::uint64_t bsize, std::uint64_t blocks, std::uint64_t bfree,
                        std::uint64_t bavail) {
  DiskStat d;
  d.total = bsize * blocks;
  d.used = bsize * (blocks >= bfree ? blocks - bfree : 0);
  d.free = bsize * bavail;
  return d;
}

Result<std::uint64_t> ParseBtime(std::string_view stat) {
  for (std::string_view line : SplitLines(stat)) {
    if (!StartsWith(line, "btime")) continue;
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() != 2) return Fail("wrong btime format");
    return ParseUint(f[1]);
  }
  return Fail("could not find btime");
}

Result<double> ParseUptimeFile(std::string_view text) {
  const std::vector<std::string_view> lines = SplitLines(text);
  if (lines.size() != 1) return Fail("wrong uptime format");
  const std::vector<std::string_view> f = Fields(lines[0]);
  if (f.empty()) return Fail("wrong uptime format");
  return ParseFloat(f[0]);
}

}  // namespace orwen::host
