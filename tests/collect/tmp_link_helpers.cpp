// Temporary stand-ins for code of other modules, so that this test program links before they
// are merged. Removed once the real definitions are in the tree.
#include <span>
#include <string>
#include <string_view>

#include "protocol/ifacefilter/ifacefilter.hpp"
#include "protocol/messages.hpp"

namespace orwen::protocol {

namespace {
// Drops control bytes only; enough for the collector's own tests.
void clean(std::string& s) {
  std::erase_if(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}
}  // namespace

void HostInfo::Normalize() {
  for (std::string* s : {&Hostname, &OS, &Platform, &PlatformVersion, &Kernel, &Arch, &CPUModel,
                         &AgentVersion}) {
    clean(*s);
  }
}

}  // namespace orwen::protocol

namespace orwen::protocol::ifacefilter {

bool matchOne(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (matchOne(pattern.substr(1), name.substr(i))) return true;
    }
    return false;
  }
  return !name.empty() && name.front() == pattern.front() &&
         matchOne(pattern.substr(1), name.substr(1));
}

bool Match(std::span<const std::string> patterns, std::string_view name) {
  for (const std::string& p : patterns) {
    if (matchOne(p, name)) return true;
  }
  return false;
}

}  // namespace orwen::protocol::ifacefilter
