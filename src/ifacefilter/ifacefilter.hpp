#pragma once
// Interface-name patterns: "*" stands for any run of bytes, every other byte for itself;
// matching is case-sensitive and anchored at both ends.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orwen::ifacefilter {

// The patterns excluded when the configuration names none (16 patterns, "lo" first).
extern const std::vector<std::string> kDefaultExclude;

// True when at least one of `patterns` matches `name`; an empty list matches nothing.
bool Match(std::span<const std::string> patterns, std::string_view name);

// One pattern against one name; allocates nothing and never backtracks.
bool MatchOne(std::string_view pattern, std::string_view name);

}  // namespace orwen::ifacefilter
