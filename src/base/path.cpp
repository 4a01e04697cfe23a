/*
 * Cleans paths purely as text: splits on slashes, resolves the parts on a stack and joins them
 * again. Symbolic links are not consulted.
 */
#include "base/path.hpp"

#include <vector>

#include "base/text.hpp"

namespace orwen::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : SplitAll(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by another: "a/../../b" becomes "../b", while "/../b"
      // becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  // Everything cancelled out, as in "a/.." or "/..".
  if (out.empty()) out.push_back(rooted ? '/' : '.');
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  // A rooted `name` still lands below `dir`: "/a" and "/b" give "/a/b".
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

}  // namespace orwen::base
