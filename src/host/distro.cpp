// Distribution detection: a table of release files, each with the way the platform and version
// are taken from it, walked in order; the LSB id when none of them is there.

#include "host/internal/distro.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "base/path.hpp"
#include "base/text.hpp"
#include "host/internal/process.hpp"

namespace orwen::host {

using base::ReadFile;
using base::SplitAll;

using base::Fail;
using base::Result;

namespace {

std::string RemoveQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '"') out += c;
  }
  return out;
}

std::string JoinLower(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) joined += line;
  return base::ToLower(joined);
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first `label` followed by at least one character accepted by `first`, then every
// following character accepted by `rest`: the leftmost match of "label(first rest*)".
std::optional<std::string> MatchAfter(std::string_view text, std::string_view label,
                                      const std::function<bool(char)>& first,
                                      const std::function<bool(char)>& rest) {
  for (std::size_t at = text.find(label); at != std::string_view::npos;
       at = text.find(label, at + 1)) {
    std::size_t i = at + label.size();
    if (i >= text.size() || !first(text[i])) continue;
    const std::size_t start = i++;
    while (i < text.size() && rest(text[i])) ++i;
    return std::string(text.substr(start, i - start));
  }
  return std::nullopt;
}

// White space around a key or value only separates: lsb_release puts a tab after the colon, and
// a hand-edited /etc/lsb-release may carry blanks or a CR from CRLF line ends. Kept, it would
// reach the platform text and keep ids such as "Ubuntu" from matching.
void ApplyLsbPair(LsbInfo& lsb, std::string_view key, std::string_view value,
                  std::string_view id_key, std::string_view release_key,
                  std::string_view codename_key, std::string_view description_key) {
  key = base::TrimSpace(key);
  value = base::TrimSpace(value);
  if (key == id_key) lsb.id = RemoveQuotes(value);
  if (key == release_key) lsb.release = RemoveQuotes(value);
  if (key == codename_key) lsb.codename = RemoveQuotes(value);
  if (key == description_key) lsb.description = RemoveQuotes(value);
}

}  // namespace

bool SystemReleaseFiles::Exists(const std::string& path) const {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0;
}

bool SystemReleaseFiles::ExistsWithContent(const std::string& path) const {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > kMinReleaseFileSize;
}

Result<std::vector<std::string>> SystemReleaseFiles::ReadLines(const std::string& path) const {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(*text)) lines.emplace_back(line);
  return lines;
}

Result<std::string> SystemReleaseFiles::Run(const std::string& program) const {
  return RunCombinedOutput(program, run_timeout_);
}

LsbInfo ParseLsbReleaseFile(const std::vector<std::string>& lines) {
  LsbInfo lsb;
  for (const std::string& line : lines) {
    const std::vector<std::string_view> parts = SplitAll(line, '=');
    if (parts.size() < 2) continue;
    ApplyLsbPair(lsb, parts[0], parts[1], "DISTRIB_ID", "DISTRIB_RELEASE", "DISTRIB_CODENAME",
                 "DISTRIB_DESCRIPTION");
  }
  return lsb;
}

LsbInfo ParseLsbReleaseOutput(std::string_view output) {
  LsbInfo lsb;
  for (std::string_view line : SplitAll(output, '\n')) {
    const std::vector<std::string_view> parts = SplitAll(line, ':');
    if (parts.size() < 2) continue;
    ApplyLsbPair(lsb, parts[0], parts[1], "Distributor ID", "Release", "Codename", "Description");
  }
  return lsb;
}

LsbInfo ReadLsb(const ReleaseFiles& fs, const DistroPaths& paths) {
  const std::string file = base::JoinPath(paths.etc, "lsb-release");
  if (fs.Exists(file)) {
    Result<std::vector<std::string>> lines = fs.ReadLines(file);
    return lines ? ParseLsbReleaseFile(*lines) : LsbInfo{};
  }
  if (fs.Exists(paths.lsb_release)) {
    Result<std::string> out = fs.Run(paths.lsb_release);
    return out ? ParseLsbReleaseOutput(*out) : LsbInfo{};
  }
  return {};
}

std::string RedHatStyleVersion(const std::vector<std::string>& lines) {
  const std::string text = JoinLower(lines);
  if (text.find("rawhide") != std::string::npos) return "rawhide";
  return MatchAfter(text, "release ", IsWordChar, [](char c) { return IsDigit(c) || c == '.'; })
      .value_or("");
}

std::string RedHatStylePlatform(const std::vector<std::string>& lines) {
  const std::string text = JoinLower(lines);
  if (text.find("red hat") != std::string::npos) return "redhat";
  return text.substr(0, text.find(' '));
}

std::string SuseVersion(const std::vector<std::string>& lines) {
  const auto digit_or_dot = [](char c) { return IsDigit(c) || c == '.'; };
  std::string version;
  for (const std::string& line : lines) {
    if (auto v = MatchAfter(line, "VERSION = ", digit_or_dot, digit_or_dot)) {
      version = *v;
    } else if (auto p = MatchAfter(line, "PATCHLEVEL = ", IsDigit, IsDigit)) {
      version += "." + *p;
    }
  }
  return version;
}

namespace {

// What a platform rule works from. The deciding file is read only by the rules that need it.
struct RuleInput {
  const ReleaseFiles& fs;
  const DistroPaths& paths;
  const LsbInfo& lsb;
  std::string file;           // the deciding file
  std::string_view platform;  // the row's fixed platform

  // The deciding file's lines; none when it exists but cannot be read.
  std::optional<std::vector<std::string>> Lines() const {
    Result<std::vector<std::string>> lines = fs.ReadLines(file);
    if (!lines) return std::nullopt;
    return std::move(*lines);
  }
  // Its first line; empty when it cannot be read or has none.
  std::string FirstLine() const {
    std::optional<std::vector<std::string>> lines = Lines();
    return lines && !lines->empty() ? lines->front() : std::string();
  }
};

// How a rule takes the platform and version. "Fixed..." keeps the row's platform, "From..."
// takes the platform from what it reads as well. A text that cannot be read leaves the version
// empty, and the platform too when the text was to name it.
using TakePlatform = PlatformInfo (*)(const RuleInput&);

// The version of a "... release 9.3" text.
PlatformInfo FixedWithRedHatVersion(const RuleInput& in) {
  std::optional<std::vector<std::string>> lines = in.Lines();
  return {std::string(in.platform), lines ? RedHatStyleVersion(*lines) : std::string()};
}

// The version is the text lower-cased, without its first "slackware ".
PlatformInfo FixedWithSlackwareVersion(const RuleInput& in) {
  constexpr std::string_view kName = "slackware ";
  PlatformInfo p{std::string(in.platform), ""};
  if (std::optional<std::vector<std::string>> lines = in.Lines()) {
    p.version = JoinLower(*lines);
    if (const std::size_t at = p.version.find(kName); at != std::string::npos) {
      p.version.erase(at, kName.size());
    }
  }
  return p;
}

// The file carries no version; the LSB release does.
PlatformInfo FixedWithLsbRelease(const RuleInput& in) {
  return {std::string(in.platform), in.lsb.release};
}

PlatformInfo FixedWithFirstLine(const RuleInput& in) {
  return {std::string(in.platform), in.FirstLine()};
}

// A member of the Debian family named by its LSB id, with the LSB release; else Debian (Raspbian
// where raspi-config is installed) with the file's first line.
PlatformInfo FromDebianFamily(const RuleInput& in) {
  static constexpr std::pair<std::string_view, std::string_view> kDebianFamily[] = {
      {"uos", "uos"},       {"Kylin", "Kylin"},         {"Deepin", "Deepin"},
      {"Ubuntu", "ubuntu"}, {"LinuxMint", "linuxmint"},
  };
  const auto named = std::find_if(std::begin(kDebianFamily), std::end(kDebianFamily),
                                  [&](const auto& e) { return e.first == in.lsb.id; });
  if (named != std::end(kDebianFamily)) return {std::string(named->second), in.lsb.release};
  return {in.fs.ExistsWithContent(in.paths.raspi_config) ? "raspbian" : "debian", in.FirstLine()};
}

// The first word and the version of a "Rocky Linux release 9.3 (Blue Onyx)" text.
PlatformInfo FromRedHatStyleText(const RuleInput& in) {
  std::optional<std::vector<std::string>> lines = in.Lines();
  if (!lines) return {};
  return {RedHatStylePlatform(*lines), RedHatStyleVersion(*lines)};
}

// openSUSE when the text says so, else SUSE; the version from VERSION and PATCHLEVEL.
PlatformInfo FromSuseText(const RuleInput& in) {
  std::optional<std::vector<std::string>> lines = in.Lines();
  if (!lines) return {};
  const bool open = JoinLower(*lines).find("opensuse") != std::string::npos;
  return {open ? "opensuse" : "suse", SuseVersion(*lines)};
}

// ID and VERSION_ID, the last line of each winning, without the quotes around a value; Amazon's
// "amzn" is called "amazon".
PlatformInfo FromOsRelease(const RuleInput& in) {
  std::optional<std::vector<std::string>> lines = in.Lines();
  if (!lines) return {};
  PlatformInfo p;
  for (const std::string& line : *lines) {
    const std::vector<std::string_view> parts = SplitAll(line, '=');
    if (parts.size() < 2) continue;
    std::string_view value = parts[1];
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (parts[0] == "ID") p.platform = std::string(value);
    if (parts[0] == "VERSION_ID") p.version = std::string(value);
  }
  if (p.platform == "amzn") p.platform = "amazon";
  return p;
}

struct PlatformRule {
  std::string_view file;      // under the release files' directory
  std::string_view platform;  // for the "Fixed..." ways; empty for the others
  TakePlatform take;
};

// Walked in order: the first file that exists with content decides, even when reading it then
// fails. Order matters where a host has several: Oracle Linux has redhat-release too, Rocky
// Linux redhat-release, system-release and os-release, Ubuntu debian_version and os-release.
constexpr PlatformRule kPlatformRules[] = {
    {"oracle-release", "oracle", FixedWithRedHatVersion},
    {"enterprise-release", "oracle", FixedWithRedHatVersion},
    {"slackware-version", "slackware", FixedWithSlackwareVersion},
    {"debian_version", "", FromDebianFamily},
    {"neokylin-release", "", FromRedHatStyleText},
    {"redhat-release", "", FromRedHatStyleText},
    {"system-release", "", FromRedHatStyleText},
    {"gentoo-release", "gentoo", FixedWithRedHatVersion},
    {"SuSE-release", "", FromSuseText},
    {"arch-release", "arch", FixedWithLsbRelease},
    {"alpine-release", "alpine", FixedWithFirstLine},
    {"os-release", "", FromOsRelease},
};

// When no rule's file is there: the LSB id names the platform (a few by another name, the
// rest lower-cased), the LSB release is the version. Nothing without an id.
PlatformInfo FromLsbId(const LsbInfo& lsb) {
  if (lsb.id.empty()) return {};
  static constexpr std::pair<std::string_view, std::string_view> kLsbNames[] = {
      {"RedHat", "redhat"},
      {"Amazon", "amazon"},
      {"ScientificSL", "scientific"},
      {"XenServer", "xenserver"},
  };
  const auto named = std::find_if(std::begin(kLsbNames), std::end(kLsbNames),
                                  [&](const auto& e) { return e.first == lsb.id; });
  return {named != std::end(kLsbNames) ? std::string(named->second) : base::ToLower(lsb.id),
          lsb.release};
}

PlatformInfo ByRules(const ReleaseFiles& fs, const DistroPaths& paths) {
  const LsbInfo lsb = ReadLsb(fs, paths);
  for (const PlatformRule& rule : kPlatformRules) {
    std::string file = base::JoinPath(paths.etc, rule.file);
    if (fs.ExistsWithContent(file)) {
      return rule.take(RuleInput{fs, paths, lsb, std::move(file), rule.platform});
    }
  }
  return FromLsbId(lsb);
}

// Without the quote characters at either end.
std::string TrimQuotes(const std::string& s) {
  const std::size_t first = s.find_first_not_of('"');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of('"') - first + 1);
}

}  // namespace

PlatformInfo DetectPlatform(const ReleaseFiles& fs, const DistroPaths& paths) {
  PlatformInfo p = ByRules(fs, paths);
  p.platform = TrimQuotes(p.platform);
  return p;
}

}  // namespace orwen::host
