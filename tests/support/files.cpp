/*
 * Whole files are read and written in binary mode, a FIFO is put in a path's place, and a call
 * that may block on such a FIFO is run with a time bound. ReturnsWithoutWaiting runs the call on
 * an async thread and, if it overruns, keeps opening the FIFO until the call finishes.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

namespace parlox::test {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void MakeFifo(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code form keeps a missing path from throwing.
  std::filesystem::remove(path, ec);
  ::mkfifo(path.c_str(), 0600);
}

bool ReturnsWithoutWaiting(const std::filesystem::path& fifo, const std::function<void()>& use,
                           std::chrono::milliseconds limit) {
  auto done = std::async(std::launch::async, use);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  // On Linux, opening a FIFO with O_RDWR does not block and supplies both ends, so a call stuck
  // opening the other end can go on; this repeats every 100 ms until it returns.
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

}  // namespace parlox::test
