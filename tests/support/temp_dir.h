// A temporary directory for one test or benchmark, removed with everything in
// it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace parlox::test {

class TempDir {
 public:
  // Creates a new, empty directory "parlox-<prefix>-XXXXXX" under the system's
  // temporary directory; throws std::filesystem::filesystem_error on failure.
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // A path inside the directory.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace parlox::test
