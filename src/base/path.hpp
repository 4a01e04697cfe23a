#pragma once
// File paths cleaned and joined lexically, without asking the file system.

#include <string>
#include <string_view>

namespace orwen::base {

// `path` with repeated separators folded and "." and ".." resolved lexically; ".." above the
// root is dropped, above a relative start kept. An empty path is ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with one separator and cleaned; an empty side leaves the other
// (cleaned) alone, and two empty sides give "".
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace orwen::base
