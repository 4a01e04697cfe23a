// Parsers of the kernel's proc files and the arithmetic on system call results.

#include "host/internal/parse.hpp"

#include <algorithm>
#include <array>

#include "base/format.hpp"

namespace orwen::host {

using base::ParseFloat;
using base::ParseUint;
using base::SplitAll;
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
constexpr std::size_t kNetDevHeaderLines = 2;
constexpr std::size_t kNetDevMinCounters = 13;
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

}  // namespace

Result<CpuTimesStat> ParseCpuTimesLine(std::string_view line) {
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < kMinCpuFields || !StartsWith(fields[0], "cpu")) {
    return Fail("not a processor times line: " + base::Quote(line.substr(0, kMaxLineShown)));
  }
  std::array<double, kCpuColumns> cols{};
  const std::size_t n = std::min(fields.size() - 1, kCpuColumns);
  for (std::size_t i = 0; i < n; ++i) {
    Result<double> v = ParseFloat(fields[i + 1]);
    if (!v) return Fail(v.error());
    cols[i] = *v / kClockTicks;
  }
  CpuTimesStat t;
  t.cpu = std::string(fields[0]);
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

Result<VirtualMemoryStat> ParseMeminfo(std::string_view meminfo,
                                       const ZoneinfoReader& read_zoneinfo,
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
  for (std::string_view line : SplitLines(meminfo)) {
    const std::vector<std::string_view> parts = SplitAll(line, ':');
    if (parts.size() != 2) continue;
    const std::string_view name = TrimSpace(parts[0]);
    const auto key =
        std::find_if(keys.begin(), keys.end(), [name](const Key& k) { return k.name == name; });
    if (key == keys.end()) continue;
    Result<std::uint64_t> v = ParseUint(RemoveAll(TrimSpace(parts[1]), " kB"));
    if (!v) return Fail(v.error());
    key->value = *v * kKiB;
    key->present = true;
  }
  VirtualMemoryStat m;
  m.total = keys[kTotal].value;
  m.free = keys[kFree].value;
  m.cached = keys[kCached].value;
  const std::uint64_t fallback = keys[kCached].value + keys[kSReclaimable].value + m.free;
  if (keys[kAvailable].present) {
    m.available = keys[kAvailable].value;
  } else if (keys[kActiveFile].present && keys[kInactiveFile].present &&
             keys[kSReclaimable].present) {
    const Result<std::string> zoneinfo = read_zoneinfo();
    m.available = zoneinfo ? EstimateAvailable(m.free, keys[kActiveFile].value,
                                               keys[kInactiveFile].value, keys[kSReclaimable].value,
                                               SumLowWatermarks(*zoneinfo) * page_size)
                           : fallback;
  } else {
    m.available = fallback;
  }
  return m;
}

Result<std::vector<IoCountersStat>> ParseNetDev(std::string_view text, std::string_view path) {
  const std::vector<std::string_view> lines = SplitLines(text);
  if (lines.size() < kNetDevHeaderLines) {
    return Fail("malformed " + std::string(path) + ": expected at least 2 header lines, got " +
                std::to_string(lines.size()));
  }
  std::vector<IoCountersStat> out;
  out.reserve(lines.size() - kNetDevHeaderLines);
  for (std::size_t i = kNetDevHeaderLines; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimSpace(line.substr(0, colon));
    if (name.empty()) continue;
    // Only the first 13 counters matter; a host may list thousands of interfaces, so the
    // fields are taken without building a list per line.
    std::array<std::string_view, kNetDevMinCounters> f;
    std::size_t found = 0;
    std::string_view rest = line.substr(colon + 1);
    for (std::string_view field = NextField(rest); !field.empty() && found < kNetDevMinCounters;
         field = NextField(rest)) {
      f[found++] = field;
    }
    if (found < kNetDevMinCounters) continue;
    std::array<std::uint64_t, kNetDevMinCounters> c{};
    for (std::size_t k = 0; k < kNetDevMinCounters; ++k) {
      if (k >= 5 && k <= 7) continue;  // compressed, frame, multicast: not used
      Result<std::uint64_t> v = ParseUint(f[k]);
      if (!v) return Fail(v.error());
      c[k] = *v;
    }
    IoCountersStat s;
    s.name = std::string(name);
    s.bytes_recv = c[0], s.packets_recv = c[1], s.errin = c[2], s.dropin = c[3], s.fifoin = c[4];
    s.bytes_sent = c[8], s.packets_sent = c[9], s.errout = c[10], s.dropout = c[11];
    s.fifoout = c[12];
    out.push_back(std::move(s));
  }
  return out;
}

Result<AvgStat> ParseLoadavg(std::string_view text) {
  const std::vector<std::string_view> f = Fields(text);
  if (f.size() < 3)
    return Fail("too few load averages: " + base::Quote(text.substr(0, kMaxLineShown)));
  AvgStat avg;
  for (auto [field, out] : {std::pair{f[0], &avg.load1}, {f[1], &avg.load5}, {f[2], &avg.load15}}) {
    Result<double> v = ParseFloat(field);
    if (!v) return Fail(v.error());
    *out = *v;
  }
  return avg;
}

AvgStat LoadFromSysinfo(const SysinfoValues& si) {
  return AvgStat{static_cast<double>(si.loads[0]) / kLoadScale,
                 static_cast<double>(si.loads[1]) / kLoadScale,
                 static_cast<double>(si.loads[2]) / kLoadScale};
}

SwapMemoryStat SwapFromSysinfo(const SysinfoValues& si) {
  SwapMemoryStat s;
  s.total = si.totalswap * si.mem_unit;
  s.free = si.freeswap * si.mem_unit;
  // freeswap never exceeds totalswap, but a torn or odd reading must not wrap around.
  s.used = s.total >= s.free ? s.total - s.free : 0;
  return s;
}

void ApplyVmstat(std::string_view vmstat, SwapMemoryStat& swap) {
  for (std::string_view line : SplitLines(vmstat)) {
    // About 150 counters, of which only the paging ones are of interest.
    if (!StartsWith(line, "pgpg") && !StartsWith(line, "pswp")) continue;
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() != 2) continue;
    Result<std::uint64_t> v = ParseUint(f[1]);
    if (!v) continue;
    if (f[0] == "pgpgin") swap.paged_in_bytes = *v * kKiB;
    if (f[0] == "pgpgout") swap.paged_out_bytes = *v * kKiB;
    if (f[0] == "pswpin") swap.swapped_in_pages = *v;
    if (f[0] == "pswpout") swap.swapped_out_pages = *v;
  }
}

UsageStat UsageFromStatfs(std::string_view path, std::uint64_t bsize, std::uint64_t blocks,
                          std::uint64_t bfree, std::uint64_t bavail) {
  UsageStat u;
  u.path = std::string(path);
  u.total = bsize * blocks;
  u.free = bsize * bavail;
  u.used = bsize * (blocks >= bfree ? blocks - bfree : 0);
  return u;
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
