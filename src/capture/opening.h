// A source's task that opens devices, and a close that never waits for such
// an open: a sound server that does not answer holds one for seconds (its
// connect timeout). The close lets an open in progress finish on its own;
// the task then closes what that open gave and ends. Every source whose task
// opens devices (a waited-for microphone, a device source reconnecting)
// stops its task through this one step.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace parlox::capture::detail {

// What a task that opens devices and its source's close share. The task
// holds it (with all else it uses) by shared_ptr, so that a task left to
// finish an open after the close still has what it uses.
class OpeningTask {
 public:
  // The task, before an open: false once the source has closed (open nothing, end).
  bool EnterOpen() {
    std::lock_guard l(mu_);
    if (closed_) return false;
    opening_ = true;
    return true;
  }
  // The task, after the open: false when the source closed meanwhile; what
  // the open gave is then nobody's, and the task closes it and ends.
  bool LeaveOpen() {
    std::lock_guard l(mu_);
    opening_ = false;
    return !closed_;
  }
  // Whether the source has closed.
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

  // Runs `run` on the task's thread.
  void Start(std::function<void()> run) { thread_ = std::thread(std::move(run)); }

  // The source's close: from now on the task opens nothing; `wake` ends the
  // task's waits. A task inside an open is let go to finish it by itself (it
  // holds what it uses); any other is joined. True when no task runs any
  // more (joined, or never started), so that what it held is the caller's to
  // close now; false when it was let go.
  bool Stop(const std::function<void()>& wake) {
    bool opening = false;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      opening = opening_;
    }
    wake();
    if (!thread_.joinable()) return true;
    if (opening) {
      thread_.detach();
      return false;
    }
    thread_.join();
    return true;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;   // the source closed: nothing more is opened or kept
  bool opening_ = false;  // the task is inside an open
  std::thread thread_;
};

}  // namespace parlox::capture::detail
