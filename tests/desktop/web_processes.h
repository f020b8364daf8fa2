// The WebKit web processes of this test's own windows, for tests that end
// one as a crash or the out-of-memory killer would.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace parlox::desktop {

// The WebKit web processes that this process started (directly, or through
// the sandbox that runs them).
inline std::set<pid_t> WebProcesses() {
  const auto field = [](pid_t pid, const char* name) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    const std::string prefix = std::string(name) + ":\t";
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::string();
  };
  const auto ours = [&](pid_t pid) {
    for (int hops = 0; pid > 1 && hops < 8; ++hops) {
      pid = static_cast<pid_t>(std::atoi(field(pid, "PPid").c_str()));
      if (pid == ::getpid()) return true;
    }
    return false;
  };
  std::set<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::atoi(name.c_str()));
    if (field(pid, "Name") == "WebKitWebProces" && ours(pid)) out.insert(pid);
  }
  return out;
}

}  // namespace parlox::desktop
