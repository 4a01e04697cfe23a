// The reader's operations on the live host: files under the host roots and the system calls
// sysinfo, statfs and uname. Parsing is left to the pure functions.

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "base/file.hpp"
#include "host/internal/distro.hpp"
#include "host/internal/guest.hpp"
#include "host/internal/parse.hpp"

namespace orwen::host {

using base::ReadFile;

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::SystemError;

namespace {

// The host name file is read no further than this.
constexpr std::size_t kHostnameFileLimit = 512;

// The whole text of a proc file read on every sample: on the reading thread's stack when it
// fits in kStackText bytes, as every such file of an ordinary host does, else in a string of
// its own. No allocation per read, and no memory kept between reads.
constexpr std::size_t kStackText = 8192;
constexpr std::size_t kHeapPiece = 8192;

class WholeFile {
 public:
  WholeFile() = default;
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Fails as base::ReadFile does, with its error texts.
  Result<std::string_view> Read(const std::string& path) {
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(SystemError("open " + path, errno));
    std::size_t size = 0;
    for (;;) {
      char* into = nullptr;
      std::size_t room = 0;
      if (heap_.empty() && size < kStackText) {
        into = stack_ + size;
        room = kStackText - size;
      } else {
        if (heap_.empty()) heap_.assign(stack_, size);  // the stack is full: move on
        heap_.resize(size + kHeapPiece);
        into = heap_.data() + size;
        room = kHeapPiece;
      }
      const ssize_t n = ::read(fd.get(), into, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SystemError("read " + path, errno));
      }
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
    }
    if (heap_.empty()) return std::string_view(stack_, size);
    heap_.resize(size);
    return std::string_view(heap_);
  }

 private:
  char stack_[kStackText];
  std::string heap_;
};

// A uname(2) field as text, up to its first NUL.
std::string UtsField(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

Result<utsname> Uname() {
  utsname u{};
  if (::uname(&u) != 0) return Fail(SystemError("uname", errno));
  return u;
}

// Whether the boot time can be had. In a container guest it is taken from /proc/uptime, the
// guest's own clock (btime there is the host's boot); elsewhere from the btime line of
// /proc/stat, or from sysinfo when /proc/stat is denied to the agent.
Status CheckBootTime(bool container_guest) {
  if (container_guest) {
    Result<std::string> text = ReadFile(HostProc("uptime"));
    if (!text) return Fail(text.error());
    if (Result<double> up = ParseUptimeFile(*text); !up) return Fail(up.error());
    return {};
  }
  Result<std::string> stat = ReadFile(HostProc("stat"));
  if (!stat) {
    const int code = stat.error().code().value();
    if (code != EACCES && code != EPERM) return Fail(stat.error());
    if (Result<SysinfoValues> si = Sysinfo(); !si) return Fail(si.error());
    return {};
  }
  if (Result<std::uint64_t> btime = ParseBtime(*stat); !btime) return Fail(btime.error());
  return {};
}

// Whether the process directory (the proc tree itself) can be listed to its end.
Status CheckProcessListing() {
  const std::string path = HostProc("");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return Fail(SystemError("open " + path, errno));
  errno = 0;
  const dirent* entry = nullptr;
  do {
    entry = ::readdir(dir.get());
  } while (entry != nullptr);
  if (errno != 0) return Fail(SystemError("readdir " + path, errno));
  return {};
}

bool FileContains(const std::string& path, std::string_view needle) {
  Result<std::string> text = ReadFile(path);
  return text && text->find(needle) != std::string::npos;
}

}  // namespace

bool JudgeContainerGuest() {
  // The files the container engines leave at the guest's root: docker's and podman's.
  for (const char* sign : {".dockerenv", "run/.containerenv"}) {
    if (::access(HostRoot(sign).c_str(), F_OK) == 0) return true;
  }
  const std::string cgroup = HostProc("1/cgroup");
  if (FileContains(cgroup, "docker") || FileContains(cgroup, "lxc")) return true;
  const std::string environ_path = HostProc("1/environ");
  return FileContains(environ_path, "container=lxc") ||
         FileContains(environ_path, "container=docker");
}

ProcFiles ProcFilesNow() {
  return {HostProc("stat"),   HostProc("meminfo"), HostProc("zoneinfo"),
          HostProc("vmstat"), HostProc("net/dev"), HostProc("loadavg")};
}

Result<CpuTimesStat> CpuTimes() { return CpuTimes(ProcFilesNow()); }

Result<CpuTimesStat> CpuTimes(const ProcFiles& files) {
  const std::string& path = files.stat;
  Result<std::string> head =
      base::ReadFilePrefix(path, std::numeric_limits<std::size_t>::max(), /*stop_at_newline=*/true);
  if (!head) return Fail(CouldntRead(path, head.error()));
  std::string_view rest = *head;
  std::string_view first;
  NextLine(rest, first);
  Result<CpuTimesStat> times = ParseCpuTimesLine(first);
  if (!times) return Fail(Malformed(path, times.error()));
  return times;
}

Result<MemStat> VirtualMemory() { return VirtualMemory(ProcFilesNow()); }

Result<MemStat> VirtualMemory(const ProcFiles& files) {
  const std::string& path = files.meminfo;
  WholeFile file;
  Result<std::string_view> text = file.Read(path);
  if (!text) return Fail(CouldntRead(path, text.error()));
  const auto read_zoneinfo = [&files] { return ReadFile(files.zoneinfo); };
  return ParseMeminfo(*text, read_zoneinfo, static_cast<std::uint64_t>(::getpagesize()));
}

Result<SysinfoValues> Sysinfo() {
  struct sysinfo raw = {};
  if (::sysinfo(&raw) != 0) return Fail(SystemError("sysinfo", errno));
  SysinfoValues si;
  si.uptime = static_cast<std::uint64_t>(raw.uptime);
  for (int i = 0; i < 3; ++i) si.loads[i] = raw.loads[i];
  si.totalswap = raw.totalswap;
  si.freeswap = raw.freeswap;
  si.mem_unit = raw.mem_unit;
  return si;
}

Result<SwapStat> SwapMemory() { return SwapMemory(ProcFilesNow()); }

Result<SwapStat> SwapMemory(const ProcFiles& files) {
  Result<SysinfoValues> si = Sysinfo();
  if (!si) return Fail(si.error());
  // Only read: a tree whose /proc/vmstat cannot be read gives no swap figures.
  const std::string& path = files.vmstat;
  WholeFile file;
  if (Result<std::string_view> vmstat = file.Read(path); !vmstat) {
    return Fail(CouldntRead(path, vmstat.error()));
  }
  return SwapFromSysinfo(*si);
}

Result<DiskStat> DiskUsage(std::string_view path) {
  const std::string p(path);
  struct statfs fs = {};
  if (::statfs(p.c_str(), &fs) != 0) return Fail(SystemError("statfs " + p, errno));
  return DiskFromStatfs(static_cast<std::uint64_t>(fs.f_bsize), fs.f_blocks, fs.f_bfree,
                        fs.f_bavail);
}

Result<std::vector<NetStat>> NetIoCounters() { return NetIoCounters(ProcFilesNow()); }

Result<std::vector<NetStat>> NetIoCounters(const ProcFiles& files) {
  const std::string& path = files.net_dev;
  WholeFile file;
  Result<std::string_view> text = file.Read(path);
  if (!text) return Fail(text.error());
  return ParseNetDev(*text, path);
}

Result<LoadStat> LoadAvg() { return LoadAvg(ProcFilesNow()); }

Result<LoadStat> LoadAvg(const ProcFiles& files) {
  WholeFile file;
  if (Result<std::string_view> text = file.Read(files.loadavg)) {
    if (Result<LoadStat> avg = ParseLoadavg(*text)) return *avg;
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
  static const bool kGuest = JudgeContainerGuest();
  return kGuest;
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
  info.kernel = UtsField(u->release, sizeof u->release);

  u = Uname();
  if (!u) return Fail(Error::Wrap("getting kernel architecture: ", u.error()));
  info.arch = UtsField(u->machine, sizeof u->machine);

  // Not part of the description, but a host whose boot time, uptime or process listing cannot
  // be read is not described: the first of them that fails is the result.
  const bool guest = options.container_guest.value_or(false) ||
                     (!options.container_guest.has_value() && IsContainerGuest());
  if (Status boot = CheckBootTime(guest); !boot) {
    return Fail(Error::Wrap("getting boot time: ", boot.error()));
  }
  if (Result<std::uint64_t> up = Uptime(); !up) {
    return Fail(Error::Wrap("getting uptime: ", up.error()));
  }
  if (Status procs = CheckProcessListing(); !procs) {
    return Fail(Error::Wrap("getting number of procs: ", procs.error()));
  }
  return info;
}

Result<std::vector<CpuInfoStat>> CpuInfo() {
  const std::string path = HostProc("cpuinfo");
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(CouldntRead(path, text.error()));
  Result<std::vector<CpuInfoStat>> cpus = ParseCpuInfo(*text);
  if (!cpus) return Fail(Malformed(path, cpus.error()));
  return cpus;
}

Result<std::int64_t> CpuCounts() {
  if (Result<std::string> cpuinfo = ReadFile(HostProc("cpuinfo"))) {
    if (const std::int64_t n = CountProcessorLines(*cpuinfo); n > 0) return n;
  }
  const std::string path = HostProc("stat");
  Result<std::string> stat = ReadFile(path);
  if (!stat) return Fail(CouldntRead(path, stat.error()));
  return CountStatCpuLines(*stat);
}

}  // namespace orwen::host
