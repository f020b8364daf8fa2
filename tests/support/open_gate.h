// Holds another process inside its open of a file in a directory
// (fanotify's permission events), so that a test acts while that process
// waits there, right after the file was made, and then lets it go. Needs
// CAP_SYS_ADMIN: Error() says why it cannot hold otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace parlox::test {

class OpenGate {
 public:
  // Watches the opens of files in `dir` (an existing directory) from now on.
  explicit OpenGate(const std::filesystem::path& dir);
  // Lets a held open go, and every later one.
  ~OpenGate();
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // Empty when it watches; else why it cannot.
  const std::string& Error() const { return error_; }
  // Lets every other open in the directory go until the file `name` there is
  // opened, and holds that open; false when `limit` passed first.
  bool WaitAndHold(const std::string& name, std::chrono::milliseconds limit);
  // Lets the held open go, and every later one: the gate stops watching.
  void Release();

 private:
  int fd_ = -1;
  int held_ = -1;  // the descriptor of the event held
  std::filesystem::path dir_;
  std::string error_;
};

}  // namespace parlox::test
