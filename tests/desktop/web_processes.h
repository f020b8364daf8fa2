// The WebKit web processes of this test's own windows, for tests that end
// one as a crash or the out-of-memory killer would, and every process the
// test started with what their descriptors hold.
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

// A field of a process's /proc status ("" when there is none).
inline std::string StatusField(pid_t pid, const char* name) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  const std::string prefix = std::string(name) + ":\t";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::string();
}

// Whether `pid` was started by this process, directly or further down.
inline bool StartedByUs(pid_t pid) {
  for (int hops = 0; pid > 1 && hops < 16; ++hops) {
    pid = static_cast<pid_t>(std::atoi(StatusField(pid, "PPid").c_str()));
    if (pid == ::getpid()) return true;
  }
  return false;
}

// The processes of /proc for which `pick` answers true.
template <typename Pick>
std::set<pid_t> ProcessesWhere(const Pick& pick) {
  std::set<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::atoi(name.c_str()));
    if (pick(pid)) out.insert(pid);
  }
  return out;
}

// The WebKit web processes that this process started (directly, or through
// the sandbox that runs them).
inline std::set<pid_t> WebProcesses() {
  return ProcessesWhere([](pid_t pid) { return StatusField(pid, "Name") == "WebKitWebProces" && StartedByUs(pid); });
}

// Every process this process started, directly or further down.
inline std::set<pid_t> Descendants() { return ProcessesWhere(StartedByUs); }

// What each open descriptor of a process is ("socket:[123]", a path...).
inline std::set<std::string> DescriptorTargets(const std::string& pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code read_ec;
    const auto target = std::filesystem::read_symlink(it->path(), read_ec);
    if (!read_ec) out.insert(target.string());
  }
  return out;
}

}  // namespace parlox::desktop
