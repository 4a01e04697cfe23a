// Feeds arbitrary bytes to the configuration reader, once as text and once as a file read by
// Load, so that the file path (reading, the size bound, the path prefix on errors) is exercised
// with the parser. Both must agree, and an accepted configuration must satisfy every rule the
// reader promises to enforce.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/server_address.hpp"
#include "fuzz_check.hpp"

using namespace orwen;
using orwen::fuzz::Check;

namespace {

bool PrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

void CheckAccepted(const config::Config& cfg) {
  Check(config::ValidateServer(cfg.server).has_value());
  Check(cfg.interval >= config::kMinInterval && cfg.interval <= config::kMaxInterval);
  Check(cfg.token.size() <= config::kMaxTokenLen && PrintableAscii(cfg.token));
  for (const std::string& p : cfg.iface_exclude) {
    Check(!p.empty() && p.size() <= config::kMaxPatternLen && PrintableAscii(p));
  }
}

// One in-memory file for the whole run, rewritten for every input.
int MemoryFile() {
  static const int kFd = ::memfd_create("agent.conf", 0);
  return kFd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = config::Parse(text);

  const int fd = MemoryFile();
  Check(fd >= 0 && ::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == ssize_t(size));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto loaded = config::Load(path);

  Check(parsed.has_value() == loaded.has_value());
  if (!parsed) {
    Check(!parsed.error().text().empty());
    Check(loaded.error().text() == path + ": " + parsed.error().text());
    return 0;
  }
  CheckAccepted(*parsed);
  Check(parsed->server == loaded->server && parsed->token == loaded->token &&
        parsed->interval == loaded->interval && parsed->iface_exclude == loaded->iface_exclude);
  return 0;
}
