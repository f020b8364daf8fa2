/*
 * A child is forked to run the write under a lowered RLIMIT_FSIZE, so the kernel sends SIGXFSZ at
 * the write that would cross the limit. The default action kills the child, while the StopSelf
 * handler turns it into a stop. The constructor waits with WUNTRACED to see either, and Kill or
 * the destructor ends and reaps a child left stopped.
 */
#include "support/interrupted_writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace parlox::test {
namespace {

void StopSelf(int) { ::kill(::getpid(), SIGSTOP); }

pid_t WaitFor(pid_t pid, int* status, int flags) {
  pid_t r;
  while ((r = ::waitpid(pid, status, flags)) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace

InterruptedWriter::InterruptedWriter(Outcome outcome, size_t limit, const std::function<void()>& write) {
  pid_ = ::fork();
  if (pid_ < 0) {
    failure_ = "fork failed";
    return;
  }
  if (pid_ == 0) {
    // SIGXFSZ's default action dumps core; a zero core limit prevents the file.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction action {};
    action.sa_handler = outcome == Outcome::kStopped ? StopSelf : SIG_DFL;
    ::sigaction(SIGXFSZ, &action, nullptr);
    rlimit size{};
    ::getrlimit(RLIMIT_FSIZE, &size);
    size.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &size);
    write();
    ::_exit(0);
  }
  int status = 0;
  if (WaitFor(pid_, &status, WUNTRACED) != pid_) {
    failure_ = "waitpid failed";
    return;
  }
  if (outcome == Outcome::kStopped) {
    ok_ = WIFSTOPPED(status);
    failure_ = ok_ ? "" : "the writer ended before it was stopped mid-write";
  } else {
    ok_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
    failure_ = ok_ ? "" : "the writer was not killed mid-write";
  }
  // A stopped child is still alive, so pid_ stays set for Kill to reap; any other status was
  // already reaped by waitpid.
  if (!WIFSTOPPED(status)) pid_ = -1;  // reaped
}

bool InterruptedWriter::Kill() {
  if (pid_ < 0) return false;
  ::kill(pid_, SIGKILL);
  int status = 0;
  const bool reaped = WaitFor(pid_, &status, 0) == pid_;
  pid_ = -1;
  return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

InterruptedWriter::~InterruptedWriter() { Kill(); }

}  // namespace parlox::test
