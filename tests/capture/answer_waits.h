// Tests that freeze the sound server (SIGSTOP) while a device is being
// opened: they learn that an open waits on it, and bound how long a close or
// an end may take meanwhile.
#pragma once

#include <atomic>
#include <chrono>

#include "capture/capture.h"
#include "support/wait.h"

namespace parlox::capture::testing {

// How long a close or an end may take while the sound server does not
// answer: far less than the seconds an open waits for an answer, which a
// close that waited for the open would take.
inline constexpr std::chrono::milliseconds kPromptly{2500};

// Notes each start of a wait for the sound server's answer once armed: a test
// that froze the server learns that an open is waiting on it.
class AnswerWaits {
 public:
  AnswerWaits() {
    SetAnswerWaitHook([this] {
      if (armed_) waiting_.Notify();
    });
  }
  ~AnswerWaits() { SetAnswerWaitHook({}); }
  AnswerWaits(const AnswerWaits&) = delete;
  AnswerWaits& operator=(const AnswerWaits&) = delete;

  void Arm() { armed_ = true; }
  // True once an open waits for an answer after Arm.
  bool Waiting() const { return waiting_.WaitFor(); }

 private:
  std::atomic<bool> armed_{false};
  test::Notification waiting_;
};

}  // namespace parlox::capture::testing
