#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace orwen::testing {

class TempDir {
 public:
  // The name starts with `prefix`; throws when no directory can be made.
  explicit TempDir(std::string_view prefix = "orwen-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `name` under the directory, as a string.
  std::string File(std::string_view name) const;
  // Writes `text` to `name` under the directory (parents made as needed); returns its path.
  std::string Write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace orwen::testing
