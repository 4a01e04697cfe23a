#pragma once
// Distribution detection: which distribution and version the host runs, from the release files
// under /etc and the LSB data. It works through a small file-access interface so that it can be
// run on a directory tree that imitates a host.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "host/internal/parse.hpp"

namespace orwen::host {

// How long lsb_release may run before it is killed, whatever the caller's own limits.
inline constexpr base::Duration kLsbReleaseTimeout = std::chrono::seconds(3);
// A release file of this many bytes or fewer counts as absent.
inline constexpr long kMinReleaseFileSize = 4;

class ReleaseFiles {
 public:
  virtual ~ReleaseFiles() = default;
  // True when something exists at `path` (any kind of file).
  virtual bool Exists(const std::string& path) const = 0;
  // True when `path` exists, is not a directory and is larger than kMinReleaseFileSize bytes.
  virtual bool ExistsWithContent(const std::string& path) const = 0;
  virtual base::Result<std::vector<std::string>> ReadLines(const std::string& path) const = 0;
  // Runs `program` without arguments; its standard output and standard error together.
  virtual base::Result<std::string> Run(const std::string& program) const = 0;
};

// The live file system; programs run under `run_timeout` and are killed after it.
class SystemReleaseFiles : public ReleaseFiles {
 public:
  explicit SystemReleaseFiles(base::Duration run_timeout = kLsbReleaseTimeout)
      : run_timeout_(run_timeout) {}
  bool Exists(const std::string& path) const override;
  bool ExistsWithContent(const std::string& path) const override;
  base::Result<std::vector<std::string>> ReadLines(const std::string& path) const override;
  base::Result<std::string> Run(const std::string& program) const override;

 private:
  base::Duration run_timeout_;
};

// Where detection looks. `etc` is the release files' directory (HOST_ETC in production).
struct DistroPaths {
  std::string etc;
  std::string lsb_release = std::string(kLsbReleaseProgram);
  std::string raspi_config = std::string(kRaspiConfigPath);
};

struct LsbInfo {
  std::string id, release, codename, description;
};

struct PlatformInfo {
  std::string platform, version;
};

// /etc/lsb-release lines (DISTRIB_ID=...) and lsb_release output ("Distributor ID:\t...").
// Keys and values lose the white space around them; values then lose their quote characters.
LsbInfo ParseLsbReleaseFile(const std::vector<std::string>& lines);
LsbInfo ParseLsbReleaseOutput(std::string_view output);
// The LSB record: /etc/lsb-release when it exists, else the lsb_release program's output;
// empty when neither can be had.
LsbInfo ReadLsb(const ReleaseFiles& fs, const DistroPaths& paths);

// Version in "... release 9.3 (...)" texts ("rawhide" when the text says so).
std::string RedHatStyleVersion(const std::vector<std::string>& lines);
// First word of the text lower-cased, "redhat" for Red Hat's own.
std::string RedHatStylePlatform(const std::vector<std::string>& lines);
// VERSION = x.y plus ".PATCHLEVEL" of a SuSE-release file.
std::string SuseVersion(const std::vector<std::string>& lines);

// The first release file of a fixed list that exists with content decides the platform and
// version; with none of them, the LSB id and release. Never fails: what cannot be read leaves
// the platform or version empty.
PlatformInfo DetectPlatform(const ReleaseFiles& fs, const DistroPaths& paths);

}  // namespace orwen::host
