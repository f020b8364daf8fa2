// Holding another program still, as a program that hangs, and letting it go
// on. A SIGSTOP stops a process's threads one by one, each as it is next
// scheduled: until then a thread woken by a message may still answer it, a
// moment after kill has returned (on a loaded machine, tens of
// milliseconds). These wait until every thread of the process is stopped, or
// none is any longer.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/wait.h"

namespace parlox::test {

// Whether every thread of the process is stopped (stopped: true), or none is
// (false); false as well once the process is gone.
inline bool ThreadsStopped(pid_t pid, bool stopped) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto name_end = stat.rfind(')');  // the state follows the command's name, which may hold anything
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;
    any = true;
    if ((stat[name_end + 2] == 'T') != stopped) return false;
  }
  return !ec && any;
}

// Stops the process (SIGSTOP) and waits until all its threads are stopped;
// false when it could not be signalled or did not stop within the patience.
inline bool StopProcess(pid_t pid) {
  return pid > 0 && ::kill(pid, SIGSTOP) == 0 && WaitUntil([pid] { return ThreadsStopped(pid, true); });
}

// Lets a stopped process go on (SIGCONT) and waits until its threads run again.
inline bool ContinueProcess(pid_t pid) {
  return pid > 0 && ::kill(pid, SIGCONT) == 0 && WaitUntil([pid] { return ThreadsStopped(pid, false); });
}

}  // namespace parlox::test
