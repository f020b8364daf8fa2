// An update's hand-over cut short at one of its steps, as kill -9, a power
// cut, a log-out or a shutdown cuts it: it runs under strace in a PID
// namespace of its own, where strace holds it (an injected delay) right before
// one system call of that step or right after it; then every process of the
// namespace is killed at once, what the hand-over started included (the
// kernel kills them all when the namespace's first process ends, and that
// ends only once they have). Needs root, as the namespace does.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/confined.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "update/handover.h"

extern char** environ;

namespace parlox::update {

// One step of a hand-over where it may be cut.
struct Cut {
  std::string name;
  std::string calls;  // the system calls of the step (strace's -e trace)
  std::string path;   // the path they act on, by name or descriptor (strace's -P)
  bool after;         // cut once the first such call is made, else just before it
  bool swapped;       // the install directory then holds the new tree, else the old one
};

// Every step of the hand-over of `plan`, before and after, in the order it
// takes them, for an installation whose install.sh state directory is not
// there yet: the program's lock, install.sh's state directory, its lock made
// and taken, the start of the program that swaps the trees, the swap, the
// removal of install.sh's lock and directory, the start of the new program,
// and the removal of the old tree and of the staging directory.
inline std::vector<Cut> HandOverCuts(const HandoverPlan& plan) {
  const std::string state = plan.installer_state_dir;
  const std::string work = plan.work_dir.empty() ? base::fs::DirName(plan.staged_dir) : plan.work_dir;
  struct Step {
    const char* name;
    std::string calls;
    std::string path;
    bool swapped_before;
  } steps[] = {
      {"taking the program's lock", "flock", plan.lock_path, false},
      {"making install.sh's state directory", "mkdir,mkdirat", state, false},
      {"making install.sh's lock", "openat", state + "/lock", false},
      {"taking install.sh's lock", "flock", state + "/lock", false},
      {"starting the program that swaps", "execve", plan.swap_program, false},
      {"the swap", "renameat2", plan.install_dir, false},
      {"removing install.sh's lock", "unlink,unlinkat", state + "/lock", true},
      {"removing install.sh's state directory", "rmdir,unlinkat", state, true},
      {"starting the new program", "execve", plan.install_dir + "/parlox", true},
      // The old tree is then where the staged one was: its top folder, and the staging directory, go last.
      {"removing the old tree", "unlinkat", plan.staged_dir, true},
      {"removing the staging directory", "unlinkat,rmdir", work, true},
  };
  std::vector<Cut> cuts;
  for (const auto& s : steps) {
    cuts.push_back({fmt::format("before {}", s.name), s.calls, s.path, false, s.swapped_before});
    cuts.push_back({fmt::format("after {}", s.name), s.calls, s.path, true,
                    s.swapped_before || std::string_view(s.name) == "the swap"});
  }
  return cuts;
}

// Runs `command` (in `cwd`, when given) until it reaches the step of `cut`,
// then kills it with everything it started. Gives "" once it was cut there,
// else why not (it ended first, or it could not be traced or put in a
// namespace of its own).
inline std::string CutShort(const Cut& cut, const std::vector<std::string>& command,
                            const std::filesystem::path& cwd = {}) {
  test::TempDir dir("cut");
  const std::string log = (dir / "strace.log").string();
  const std::string hold = cut.after ? "delay_exit=600s" : "delay_enter=600s";
  std::vector<std::string> args = {"strace", "-f",
                                   "-qq",    "--seccomp-bpf",
                                   "-o",     log,
                                   "-e",     "signal=none",
                                   "-e",     "trace=" + cut.calls,
                                   "-P",     cut.path,
                                   "-e",     fmt::format("inject={}:{}:when=1", cut.calls, hold),
                                   "--"};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string got;
  const std::string why = test::InProcessIDsOfItsOwn(
      [&]() -> std::string {
        // strace finds what a descriptor names in /proc by the namespace's process ids: a /proc of its own.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
          return "a /proc of the namespace's own could not be mounted";
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd)
          posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        pid_t tracer = -1;
        const int rc = ::posix_spawnp(&tracer, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return "strace could not be started";
        // The log holds only the step's calls: before it, the first one is
        // held as it is written; after it, the one marked as held.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
          std::error_code ec;
          const std::string seen = std::filesystem::exists(log, ec) ? test::ReadFile(log) : "";
          if (cut.after ? seen.find("(DELAYED)") != std::string::npos : !seen.empty()) return "";
          int status = 0;
          if (::waitpid(tracer, &status, WNOHANG) == tracer) return "it ended before that step: " + seen;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return "it did not reach that step in 120 s";
      },
      got);
  if (!why.empty()) return why;
  return got;
}

}  // namespace parlox::update
