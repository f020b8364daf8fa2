// Files opened in a directory, as the kernel reports them (inotify): a test
// sees the moment another process opens a file there, without sleeping.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace parlox::test {

class OpenWatch {
 public:
  // Watches from now on; opens before this are not seen.
  explicit OpenWatch(const std::filesystem::path& dir);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Waits until `name` in the directory is opened; false when `limit` passed first.
  bool WaitForOpen(const std::string& name, std::chrono::milliseconds limit);

 private:
  int fd_;
};

}  // namespace parlox::test
