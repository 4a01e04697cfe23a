// The reader's operations on the live host: files under the host roots and the system calls
// sysinfo, statfs and uname. Parsing is left to the pure functions.

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "base/file.hpp"
#include "host/internal/distro.hpp"
#include "host/internal/parse.hpp"

namespace orwen::host {

using base::ParseUint;
using base::ReadFile;

using base::Error;
using base::Fail;
using base::Result;
using base::SystemError;

namespace {

// The host name file is read no further than this.
constexpr std::size_t kHostnameFileLimit = 512;

Error CouldntRead(const std::string& path, const Error& inner) {
  return Error::Wrap("couldn't read " + path + ": ", inner);
}

// A uname(2) field as text, up to its first NUL.
std::string UtsField(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

Result<utsname> Uname() {
  utsname u{};
  if (::uname(&u) != 0) return Fail(SystemError("uname", errno));
  return u;
}

std::uint64_t NowUnix() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t SecondsBefore(std::uint64_t now, double seconds) {
  const auto ago = static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds);
  return now > ago ? now - ago : 0;
}

Result<std::uint64_t> BootTime(bool container_guest) {
  if (container_guest) {
    // In a guest, btime is the host's boot; /proc/uptime is the guest's own clock.
    const std::string path = HostProc("uptime");
    Result<std::string> text = ReadFile(path);
    if (!text) return Fail(text.error());
    Result<double> up = ParseUptimeFile(*text);
    if (!up) return Fail(up.error());
    return SecondsBefore(NowUnix(), *up);
  }
  const std::string path = HostProc("stat");
  Result<std::string> stat = ReadFile(path);
  if (!stat) {
    const int code = stat.error().code().value();
    if (code != EACCES && code != EPERM) return Fail(stat.error());
    Result<SysinfoValues> si = Sysinfo();
    if (!si) return Fail(si.error());
    return SecondsBefore(NowUnix(), static_cast<double>(si->uptime));
  }
  return ParseBtime(*stat);
}

Result<std::uint64_t> CountProcs() {
  const std::string path = HostProc("");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return Fail(SystemError("open " + path, errno));
  std::uint64_t count = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (ParseUint(entry->d_name)) ++count;
  }
  if (errno != 0) return Fail(SystemError("readdir " + path, errno));
  return count;
}

bool FileContains(const std::string& path, std::string_view needle) {
  Result<std::string> text = ReadFile(path);
  return text && text->find(needle) != std::string::npos;
}

bool JudgeContainerGuest() {
  if (::access(HostRoot(".dockerenv").c_str(), F_OK) == 0) return true;
  const std::string cgroup = HostProc("1/cgroup");
  if (FileContains(cgroup, "docker") || FileContains(cgroup, "lxc")) return true;
  const std::string environ_path = HostProc("1/environ");
  return FileContains(environ_path, "container=lxc") ||
         FileContains(environ_path, "container=docker");
}

}  // namespace

Result<CpuTimesStat> CpuTimes() {
  const std::string path = HostProc("stat");
  Result<std::string> head =
      base::ReadFilePrefix(path, std::numeric_limits<std::size_t>::max(), /*stop_at_newline=*/true);
  if (!head) return Fail(head.error());
  const std::vector<std::string_view> lines = SplitLines(*head);
  if (lines.empty()) return Fail("empty " + path);
  return ParseCpuTimesLine(lines.front());
}

Result<VirtualMemoryStat> VirtualMemory() {
  const std::string path = HostProc("meminfo");
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(CouldntRead(path, text.error()));
  const auto read_zoneinfo = [] { return ReadFile(HostProc("zoneinfo")); };
  return ParseMeminfo(*text, read_zoneinfo, static_cast<std::uint64_t>(::getpagesize()));
}

Result<SysinfoValues> Sysinfo() {
  struct sysinfo raw {};
  if (::sysinfo(&raw) != 0) return Fail(SystemError("sysinfo", errno));
  SysinfoValues si;
  si.uptime = static_cast<std::uint64_t>(raw.uptime);
  for (int i = 0; i < 3; ++i) si.loads[i] = raw.loads[i];
  si.totalswap = raw.totalswap;
  si.freeswap = raw.freeswap;
  si.mem_unit = raw.mem_unit;
  return si;
}

Result<SwapMemoryStat> SwapMemory() {
  Result<SysinfoValues> si = Sysinfo();
  if (!si) return Fail(si.error());
  SwapMemoryStat swap = SwapFromSysinfo(*si);
  const std::string path = HostProc("vmstat");
  Result<std::string> vmstat = ReadFile(path);
  if (!vmstat) return Fail(CouldntRead(path, vmstat.error()));
  ApplyVmstat(*vmstat, swap);
  return swap;
}

Result<UsageStat> DiskUsage(std::string_view path) {
  const std::string p(path);
  struct statfs fs {};
  if (::statfs(p.c_str(), &fs) != 0) return Fail(SystemError("statfs " + p, errno));
  return UsageFromStatfs(p, static_cast<std::uint64_t>(fs.f_bsize), fs.f_blocks, fs.f_bfree,
                         fs.f_bavail);
}

Result<std::vector<IoCountersStat>> NetIoCounters() {
  const std::string path = HostProc("net/dev");
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(text.error());
  return ParseNetDev(*text, path);
}

Result<AvgStat> LoadAvg() {
  if (Result<std::string> text = ReadFile(HostProc("loadavg"))) {
    if (Result<AvgStat> avg = ParseLoadavg(*text)) return *avg;
  }
  Result<SysinfoValues> si = Sysinfo();
  if (!si) return Fail(si.error());
  return LoadFromSysinfo(*si);
}

Result<std::uint64_t> Uptime() {
  Result<SysinfoValues> si = Sysinfo();
  if (!si) return Fail(si.error());
  return si->uptime;
}

bool IsContainerGuest() {
  // Judged by the first caller; the language makes the other threads of the source runner
  // wait for that judgement rather than make their own.
  static const bool guest = JudgeContainerGuest();
  return guest;
}

Result<InfoStat> HostInfo(const HostOptions& options) {
  InfoStat info;

  Result<utsname> u = Uname();
  if (!u) return Fail(Error::Wrap("getting hostname: ", u.error()));
  Result<std::string> name = ChooseHostname(UtsField(u->nodename, sizeof u->nodename), [] {
    return base::ReadFilePrefix(std::string(kHostnamePath), kHostnameFileLimit);
  });
  if (!name) return Fail(Error::Wrap("getting hostname: ", name.error()));
  info.hostname = std::move(*name);

  info.os = "linux";

  const PlatformInfo platform = DetectPlatform(SystemReleaseFiles(), DistroPaths{HostEtc("")});
  info.platform = platform.platform;
  info.platform_version = platform.version;

  u = Uname();
  if (!u) return Fail(Error::Wrap("getting kernel version: ", u.error()));
  info.kernel_version = UtsField(u->release, sizeof u->release);

  u = Uname();
  if (!u) return Fail(Error::Wrap("getting kernel architecture: ", u.error()));
  info.kernel_arch = UtsField(u->machine, sizeof u->machine);

  Result<std::uint64_t> boot =
      BootTime(options.container_guest.value_or(false) ||
               (!options.container_guest.has_value() && IsContainerGuest()));
  if (!boot) return Fail(Error::Wrap("getting boot time: ", boot.error()));
  info.boot_time = *boot;

  Result<std::uint64_t> up = Uptime();
  if (!up) return Fail(Error::Wrap("getting uptime: ", up.error()));
  info.uptime = *up;

  Result<std::uint64_t> procs = CountProcs();
  if (!procs) return Fail(Error::Wrap("getting number of procs: ", procs.error()));
  info.procs = *procs;
  return info;
}

Result<std::vector<CpuInfoStat>> CpuInfo() {
  Result<std::string> text = ReadFile(HostProc("cpuinfo"));
  if (!text) return Fail(text.error());
  return ParseCpuInfo(*text);
}

Result<std::int64_t> CpuCounts() {
  if (Result<std::string> cpuinfo = ReadFile(HostProc("cpuinfo"))) {
    if (const std::int64_t n = CountProcessorLines(*cpuinfo); n > 0) return n;
  }
  Result<std::string> stat = ReadFile(HostProc("stat"));
  if (!stat) return Fail(stat.error());
  return CountStatCpuLines(*stat);
}

}  // namespace orwen::host
