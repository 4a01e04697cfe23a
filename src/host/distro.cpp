// Distribution detection from the release files and the LSB data.

#include "host/internal/distro.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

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
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool SystemReleaseFiles::ExistsWithContent(const std::string& path) const {
  struct stat st {};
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

PlatformInfo DetectPlatform(const ReleaseFiles& fs, const DistroPaths& paths) {
  const LsbInfo lsb = ReadLsb(fs, paths);
  const auto etc = [&](std::string_view name) { return base::JoinPath(paths.etc, name); };
  const auto has = [&](std::string_view name) { return fs.ExistsWithContent(etc(name)); };
  // A release file that exists but cannot be read reads as no lines at all.
  const auto read = [&](std::string_view name) -> std::optional<std::vector<std::string>> {
    Result<std::vector<std::string>> lines = fs.ReadLines(etc(name));
    if (!lines) return std::nullopt;
    return std::move(*lines);
  };
  const auto lines_or_none = [&](std::string_view name) {
    return read(name).value_or(std::vector<std::string>{});
  };
  const auto red_hat_style = [&](std::string_view name) {
    PlatformInfo p;
    if (auto lines = read(name)) p = {RedHatStylePlatform(*lines), RedHatStyleVersion(*lines)};
    return p;
  };

  PlatformInfo p;
  if (has("oracle-release")) {
    p = {"oracle", RedHatStyleVersion(lines_or_none("oracle-release"))};
  } else if (has("enterprise-release")) {
    p = {"oracle", RedHatStyleVersion(lines_or_none("enterprise-release"))};
  } else if (has("slackware-version")) {
    p.platform = "slackware";
    if (auto lines = read("slackware-version")) {
      p.version = JoinLower(*lines);
      if (const std::size_t at = p.version.find("slackware "); at != std::string::npos) {
        p.version.erase(at, std::string_view("slackware ").size());
      }
    }
  } else if (has("debian_version")) {
    static constexpr std::pair<std::string_view, std::string_view> kDebianFamily[] = {
        {"uos", "uos"},       {"Kylin", "Kylin"},         {"Deepin", "Deepin"},
        {"Ubuntu", "ubuntu"}, {"LinuxMint", "linuxmint"},
    };
    const auto named = std::find_if(std::begin(kDebianFamily), std::end(kDebianFamily),
                                    [&](const auto& e) { return e.first == lsb.id; });
    if (named != std::end(kDebianFamily)) {
      p = {std::string(named->second), lsb.release};
    } else {
      p.platform = fs.ExistsWithContent(paths.raspi_config) ? "raspbian" : "debian";
      const std::vector<std::string> lines = lines_or_none("debian_version");
      if (!lines.empty()) p.version = lines.front();
    }
  } else if (has("neokylin-release")) {
    p = red_hat_style("neokylin-release");
  } else if (has("redhat-release")) {
    p = red_hat_style("redhat-release");
  } else if (has("system-release")) {
    p = red_hat_style("system-release");
  } else if (has("gentoo-release")) {
    p = {"gentoo", RedHatStyleVersion(lines_or_none("gentoo-release"))};
  } else if (has("SuSE-release")) {
    if (auto lines = read("SuSE-release")) {
      const bool open = JoinLower(*lines).find("opensuse") != std::string::npos;
      p = {open ? "opensuse" : "suse", SuseVersion(*lines)};
    }
  } else if (has("arch-release")) {
    p = {"arch", lsb.release};
  } else if (has("alpine-release")) {
    p.platform = "alpine";
    const std::vector<std::string> lines = lines_or_none("alpine-release");
    if (!lines.empty()) p.version = lines.front();
  } else if (has("os-release")) {
    if (auto lines = read("os-release")) {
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
    }
  } else if (!lsb.id.empty()) {
    static constexpr std::pair<std::string_view, std::string_view> kLsbNames[] = {
        {"RedHat", "redhat"},
        {"Amazon", "amazon"},
        {"ScientificSL", "scientific"},
        {"XenServer", "xenserver"},
    };
    const auto named = std::find_if(std::begin(kLsbNames), std::end(kLsbNames),
                                    [&](const auto& e) { return e.first == lsb.id; });
    p.platform = named != std::end(kLsbNames) ? std::string(named->second) : base::ToLower(lsb.id);
    p.version = lsb.release;
  }

  const std::size_t first = p.platform.find_first_not_of('"');
  if (first == std::string::npos) {
    p.platform.clear();
  } else {
    p.platform = p.platform.substr(first, p.platform.find_last_not_of('"') - first + 1);
  }
  return p;
}

}  // namespace orwen::host
