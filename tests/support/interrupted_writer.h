// A child process that writes files and is stopped or killed in the middle of
// a write: the file size limit cuts the write after a given number of bytes,
// where the kernel's SIGXFSZ either ends the child (a crash mid-write) or,
// caught, stops it (a writer still at work).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace parlox::test {

class InterruptedWriter {
 public:
  enum class Outcome { kKilled, kStopped };

  // Forks a child that runs `write` with files limited to `limit` bytes. Waits
  // until the child is killed or stopped by the write crossing the limit;
  // Ok() is false (with the reason in Failure()) when it ended otherwise.
  InterruptedWriter(Outcome outcome, size_t limit, const std::function<void()>& write);
  // Kills and reaps a child that is still there.
  ~InterruptedWriter();
  InterruptedWriter(const InterruptedWriter&) = delete;
  InterruptedWriter& operator=(const InterruptedWriter&) = delete;

  bool Ok() const { return ok_; }
  const char* Failure() const { return failure_; }
  pid_t Pid() const { return pid_; }
  // Kills a stopped child and reaps it; true when it died of the signal.
  bool Kill();

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  const char* failure_ = "not started";
};

}  // namespace parlox::test
