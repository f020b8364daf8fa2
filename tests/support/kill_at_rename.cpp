/*
 * The C library's rename, renameat and renameat2 are interposed: each definition here runs
 * BeforeRename, then calls the next definition found by dlsym(RTLD_NEXT). Arming state lives in
 * globals under one mutex, set by KillAtRename directly or through ArmFromEnvironment in a child.
 * RunKilledAtRename is the parent's side: it starts this test program again on one test with the
 * arming variables in its environment, waits, and reads back the log and, after a bad end, what
 * the child printed.
 */
#include "support/kill_at_rename.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

extern char** environ;

namespace parlox::test {
namespace {

std::mutex g_mu;
bool g_armed = false;
int g_nth = 0;
int g_seen = 0;
int g_log = -1;

// Counts one rename to `to`; kills the process when it is the one asked for.
void BeforeRename(const char* to) {
  std::lock_guard lock(g_mu);
  if (!g_armed) return;
  ++g_seen;
  // g_seen is at least 1 here, so an nth of 0 never matches and nothing is killed; with 2, the
  // second rename logs "!" plus its target and then the process dies.
  const bool kill_now = g_seen == g_nth;
  std::string line = kill_now ? "!" : "";
  line += to ? to : "";
  line += '\n';
  // The whole line goes out in one write before any kill, so the log holds it; the mutex keeps
  // lines from different threads from mixing.
  if (g_log >= 0) (void)!::write(g_log, line.data(), line.size());
  if (kill_now) ::kill(::getpid(), SIGKILL);
}

template <class F>
F Real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void KillAtRename(int nth, const std::string& log) {
  std::lock_guard lock(g_mu);
  if (g_log >= 0) ::close(g_log);
  g_log = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  g_nth = nth;
  g_seen = 0;
  g_armed = true;
}

void StopKillingAtRename() {
  std::lock_guard lock(g_mu);
  g_armed = false;
}

bool ArmFromEnvironment() {
  const char* nth = std::getenv("PARLOX_KILL_AT_RENAME");
  const char* log = std::getenv("PARLOX_KILL_AT_RENAME_LOG");
  if (nth == nullptr || log == nullptr) return false;
  KillAtRename(std::atoi(nth), log);
  return true;
}

KilledRun RunKilledAtRename(const std::string& filter, int nth, const std::map<std::string, std::string>& env,
                            const std::string& log) {
  KilledRun run;
  std::remove(log.c_str());
  std::vector<std::string> texts;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Inherited GTEST_ variables and any earlier arming are left out, so the child runs just the
    // filtered test and arms only with the values added below.
    if (!entry.starts_with("GTEST_") && !entry.starts_with("PARLOX_KILL_AT_RENAME")) texts.emplace_back(entry);
  }
  for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
  texts.push_back("PARLOX_KILL_AT_RENAME=" + std::to_string(nth));
  texts.push_back("PARLOX_KILL_AT_RENAME_LOG=" + log);
  std::vector<char*> envp;
  for (auto& t : texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  char self[4096];
  // readlink does not end the string with '\0', so one byte is kept back for the terminator set
  // below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    run.error = "cannot find this test program";
    return run;
  }
  self[n] = '\0';
  std::string program(self), filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {program.data(), filter_arg.data(), nullptr};
  // What the child prints goes beside the log, for a failure to quote.
  const std::string out = log + ".out";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    run.error = "posix_spawn failed";
    return run;
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) {
    run.error = "waitpid failed";
    return run;
  }
  if (WIFSIGNALED(status)) {
    run.killed = WTERMSIG(status) == SIGKILL;
    if (!run.killed) run.error = "the child died of signal " + std::to_string(WTERMSIG(status));
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) run.renames.push_back(line);
  // What the child printed is attached only when it could not run, died of another signal, or
  // exited non-zero.
  if (!run.error.empty() || (!run.killed && run.exit_code != 0)) {
    std::ifstream printed(out);
    run.error += (run.error.empty() ? "" : "; ") + std::string("the child printed:\n") +
                 std::string(std::istreambuf_iterator<char>(printed), {});
  }
  return run;
}

}  // namespace parlox::test

// The C library's rename functions, counted before they run.
extern "C" int rename(const char* from, const char* to) noexcept {
  // The static lookup runs once; counting comes before the real call so that a kill stops the
  // rename before it is made.
  static const auto real = parlox::test::Real<int (*)(const char*, const char*)>("rename");
  parlox::test::BeforeRename(to);
  return real(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto real = parlox::test::Real<int (*)(int, const char*, int, const char*)>("renameat");
  parlox::test::BeforeRename(to);
  return real(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  static const auto real = parlox::test::Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  parlox::test::BeforeRename(to);
  return real(from_dir, from, to_dir, to, flags);
}
