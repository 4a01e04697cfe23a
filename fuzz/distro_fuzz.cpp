// Runs distribution detection on an imagined host whose release files, lsb_release output and
// raspi-config presence all come from the fuzz input. Whatever the files say, detection must
// give the same answer twice, never a platform wrapped in quotes, and never text spanning lines.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.hpp"
#include "fuzz_check.hpp"
#include "host/internal/distro.hpp"
#include "host/internal/parse.hpp"

namespace host = orwen::host;
using orwen::base::Fail;
using orwen::base::Result;
using orwen::fuzz::Check;

namespace {

// The fuzz input is consumed in this order, so adding or moving a name changes what saved inputs
// mean.
constexpr std::array<std::string_view, 13> kReleaseFiles = {
    "lsb-release",    "oracle-release",   "enterprise-release", "slackware-version",
    "debian_version", "neokylin-release", "redhat-release",     "system-release",
    "gentoo-release", "SuSE-release",     "arch-release",       "alpine-release",
    "os-release",
};

// An unreadable file still counts as existing, but ReadLines fails on it.
struct FakeFile {
  std::string text;
  bool readable = true;
};

class FakeTree final : public host::ReleaseFiles {
 public:
  std::map<std::string, FakeFile> files;
  std::string lsb_output;

  bool Exists(const std::string& path) const override { return files.contains(path); }
  bool ExistsWithContent(const std::string& path) const override {
    const auto it = files.find(path);
    return it != files.end() &&
           it->second.text.size() > static_cast<std::size_t>(host::kMinReleaseFileSize);
  }
  Result<std::vector<std::string>> ReadLines(const std::string& path) const override {
    const auto it = files.find(path);
    if (it == files.end() || !it->second.readable) return Fail("open " + path + ": denied");
    std::vector<std::string> lines;
    for (std::string_view l : host::SplitLines(it->second.text)) lines.emplace_back(l);
    return lines;
  }
  Result<std::string> Run(const std::string& program) const override {
    if (!files.contains(program)) return Fail("fork/exec " + program + ": not found");
    return lsb_output;
  }
};

bool WrappedInQuotes(std::string_view s) {
  // A quote at either end is enough, so "x with no closing quote counts too; an empty string does
  // not.
  return !s.empty() && (s.front() == '"' || s.back() == '"');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const host::DistroPaths paths{"/etc", "/usr/bin/lsb_release", "/usr/bin/raspi-config"};
  FakeTree tree;
  for (std::string_view name : kReleaseFiles) {
    if (!in.ConsumeBool()) continue;
    FakeFile f;
    f.readable = in.ConsumeProbability<float>() > 0.1f;
    f.text = in.ConsumeRandomLengthString(512);
    tree.files.emplace(orwen::base::JoinPath(paths.etc, name), std::move(f));
  }
  if (in.ConsumeBool()) tree.files.emplace(paths.lsb_release, FakeFile{});
  if (in.ConsumeBool()) tree.files.emplace(paths.raspi_config, FakeFile{"#!/bin/sh\n"});
  tree.lsb_output = in.ConsumeRemainingBytesAsString();

  const host::PlatformInfo p = host::DetectPlatform(tree, paths);
  const host::PlatformInfo again = host::DetectPlatform(tree, paths);
  Check(p.platform == again.platform && p.version == again.version);
  Check(!WrappedInQuotes(p.platform));
  Check(p.platform.find('\n') == std::string::npos);
  Check(p.version.find('\n') == std::string::npos);
  return 0;
}
