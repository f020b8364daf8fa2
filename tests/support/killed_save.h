// A settings save killed right after its new file took config.yaml's place,
// before it checked the file it pushed out, as kill -9 would do it (header
// only, for the tests that link the settings).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "config/config.h"

namespace parlox::test {

// Runs a save of the settings file at path that sets lang to "de", in a
// child process that is killed right after the save's swap. In the child,
// before_write runs between the save's read and its swap and after_swap
// right before the kill (another program's steps). Gives whether the child
// was killed there (false: it ended on its own); `child`, when given,
// receives the child's process id.
inline bool KillSaveAfterSwap(const std::string& path, const std::function<void()>& before_write,
                              const std::function<void()>& after_swap, pid_t* child = nullptr) {
  const pid_t pid = ::fork();
  if (child) *child = pid;
  if (pid < 0) return false;
  if (pid == 0) {
    config::UpdateOptions opts;
    opts.hooks.now = [] { return INT64_MAX / 2; };
    opts.hooks.wait = [] {};
    opts.hooks.before_write = before_write;
    opts.hooks.after_swap = [&] {
      if (after_swap) after_swap();
      ::kill(::getpid(), SIGKILL);
    };
    (void)config::UpdateFile(
        path,
        [](config::Config& cfg) {
          cfg.lang = "de";
          return base::Ok();
        },
        opts);
    ::_exit(3);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace parlox::test
