#pragma once
// The host reader's pure parts: the parsers of the proc and release files and the arithmetic
// on system call results, pure functions over text so that they can be checked on captured
// files; the host roots the live operations read under, and the form of their errors.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "host/host.hpp"

namespace orwen::host {

// ---- host roots ----------------------------------------------------------------------------

// `rel` under the tree named by the environment variable, read now; unset or empty -> default.
std::string HostProc(std::string_view rel);  // HOST_PROC, default /proc
std::string HostSys(std::string_view rel);   // HOST_SYS, default /sys
std::string HostEtc(std::string_view rel);   // HOST_ETC, default /etc
std::string HostRoot(std::string_view rel);  // HOST_ROOT, default /

// Paths that the host roots never move.
inline constexpr std::string_view kHostnamePath = "/proc/sys/kernel/hostname";
inline constexpr std::string_view kLsbReleaseProgram = "/usr/bin/lsb_release";
inline constexpr std::string_view kRaspiConfigPath = "/usr/bin/raspi-config";

// ---- text conventions ----------------------------------------------------------------------

// Lines cut at each line feed; a last line without a line feed counts when it is not empty.
std::vector<std::string_view> SplitLines(std::string_view text);
// The next line of `rest` into `line`, which `rest` then starts after, as SplitLines cuts them;
// false when no line is left. For parsers that walk a file without building its list of lines.
bool NextLine(std::string_view& rest, std::string_view& line);
// Maximal runs of characters other than white space.
std::vector<std::string_view> Fields(std::string_view line);
// The next field of `rest` (empty when none is left), which then starts after it.
std::string_view NextField(std::string_view& rest);

// ---- error texts ---------------------------------------------------------------------------
// A reader error names the file and the step that failed: "couldn't read <path>: <why>" when the
// file could not be read, "malformed <path>: <why>" when its text is not usable. The inner error
// stays reachable.

base::Error CouldntRead(std::string_view path, const base::Error& inner);
base::Error Malformed(std::string_view path, const base::Error& inner);

// The figures of sysinfo(2) the reader uses.
struct SysinfoValues {
  std::uint64_t uptime = 0;
  std::uint64_t loads[3] = {0, 0, 0};
  std::uint64_t totalswap = 0, freeswap = 0, mem_unit = 1;
};

// The figures of sysinfo(2), read now.
base::Result<SysinfoValues> Sysinfo();

// ---- pure parsers and computations ---------------------------------------------------------

// The first line of /proc/stat as one record; fails when it is not usable (fewer than 8 fields,
// a label not beginning with "cpu", or a column that is not a number).
base::Result<CpuTimesStat> ParseCpuTimesLine(std::string_view line);

// Memory from /proc/meminfo. `read_zoneinfo` gives the text of /proc/zoneinfo, or nothing when
// it cannot be read; it is only called on kernels that do not print MemAvailable.
using ZoneinfoReader = std::function<base::Result<std::string>()>;
base::Result<MemStat> ParseMeminfo(std::string_view meminfo, const ZoneinfoReader& read_zoneinfo,
                                   std::uint64_t page_size);
// Sum of the "low" watermarks (in pages) of /proc/zoneinfo.
std::uint64_t SumLowWatermarks(std::string_view zoneinfo);
// Free + P + S - W - min(P/2, W) - min(S/2, W), floored at 0 instead of wrapping around.
std::uint64_t EstimateAvailable(std::uint64_t free, std::uint64_t active_file,
                                std::uint64_t inactive_file, std::uint64_t sreclaimable,
                                std::uint64_t watermark_bytes);

// Interfaces of /proc/net/dev in file order; `path` only names the file in errors. Each of the
// 13 counters read must be a number, although only the byte counts are kept.
base::Result<std::vector<NetStat>> ParseNetDev(std::string_view text, std::string_view path);

// The three averages of /proc/loadavg; fails when the text is not usable.
base::Result<LoadStat> ParseLoadavg(std::string_view text);
LoadStat LoadFromSysinfo(const SysinfoValues& si);

SwapStat SwapFromSysinfo(const SysinfoValues& si);

DiskStat DiskFromStatfs(std::uint64_t bsize, std::uint64_t blocks, std::uint64_t bfree,
                        std::uint64_t bavail);

// Seconds since the epoch from the "btime" line of /proc/stat.
base::Result<std::uint64_t> ParseBtime(std::string_view stat);
// Seconds since boot from /proc/uptime (exactly one line, first field).
base::Result<double> ParseUptimeFile(std::string_view text);

// Processor records of /proc/cpuinfo. A processor number, stepping or cache size that is not a
// number fails the whole reading, although none of them is kept.
base::Result<std::vector<CpuInfoStat>> ParseCpuInfo(std::string_view text);
// Logical processors listed by "processor" lines of /proc/cpuinfo (0 when none).
std::int64_t CountProcessorLines(std::string_view cpuinfo);
// Logical processors listed as cpu0, cpu1... in /proc/stat.
std::int64_t CountStatCpuLines(std::string_view stat);
// Model name of an ARM part number, "Undefined" when unknown.
std::string_view ArmPartName(std::uint16_t part);

// The host name from uname's nodename, or from the hostname file when the nodename is empty or
// 64 bytes or longer. `read_hostname_file` gives the file's first 512 bytes.
template <typename ReadFile>
base::Result<std::string> ChooseHostname(std::string_view nodename, ReadFile&& read_hostname_file);

// ---- template definitions ------------------------------------------------------------------

template <typename ReadFile>
base::Result<std::string> ChooseHostname(std::string_view nodename, ReadFile&& read_hostname_file) {
  constexpr std::size_t kMaxNodename = 64;
  if (!nodename.empty() && nodename.size() < kMaxNodename) return std::string(nodename);
  base::Result<std::string> text = read_hostname_file();
  if (!text) return text;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

}  // namespace orwen::host
