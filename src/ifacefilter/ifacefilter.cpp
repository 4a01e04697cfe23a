#include "ifacefilter/ifacefilter.hpp"

namespace orwen::ifacefilter {

const std::vector<std::string> kDefaultExclude = {
    "lo",     "docker*", "veth*", "br-*", "cni*", "flannel*",   "cali*", "kube-*",
    "virbr*", "vnet*",   "tun*",  "tap*", "wg*",  "tailscale*", "zt*",   "dummy*",
};

bool Match(std::span<const std::string> patterns, std::string_view name) {
  for (const std::string& p : patterns) {
    if (MatchOne(p, name)) return true;
  }
  return false;
}

bool MatchOne(std::string_view pattern, std::string_view name) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;

  const std::string_view prefix = pattern.substr(0, star);
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  std::string_view rest = pattern.substr(star + 1);

  // "*" is the only wildcard, so taking the leftmost occurrence of each middle literal never
  // loses a match; the last literal must then close the name without overlapping what was used.
  for (;;) {
    star = rest.find('*');
    if (star == std::string_view::npos) return name.ends_with(rest);
    const std::string_view literal = rest.substr(0, star);
    const std::size_t at = name.find(literal);
    if (at == std::string_view::npos) return false;
    name.remove_prefix(at + literal.size());
    rest.remove_prefix(star + 1);
  }
}

}  // namespace orwen::ifacefilter
