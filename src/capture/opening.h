// A source's task that opens devices, and the close that stops it. An open
// waits as long as the sound server lets it (one that does not answer holds
// it until a timeout of seconds): the close cancels the task's context, which
// cuts such an open short, and then joins the task, so that nothing of the
// task runs once the source is closed. Every source whose task opens devices
// (a waited-for microphone, a device source reconnecting) stops its task
// through this one step.
#pragma once

#include <functional>
#include <thread>

#include "base/context.h"

namespace parlox::capture::detail {

class OpeningTask {
 public:
  OpeningTask() = default;
  OpeningTask(const OpeningTask&) = delete;
  OpeningTask& operator=(const OpeningTask&) = delete;
  ~OpeningTask() { Stop(); }

  // Done once the source closes: the task opens with it (so that the close
  // cuts its opens short) and waits on it.
  const base::Ctx& Context() const { return stop_; }

  // Runs `run` on the task's thread.
  void Start(std::function<void()> run) { thread_ = std::jthread(std::move(run)); }

  // The source's close: cancels the task's context, calls `wake` to end the
  // task's waits that the context does not reach, and joins the task. What
  // the task held is the caller's once it returns.
  void Stop(const std::function<void()>& wake = {}) {
    stop_->Cancel();
    if (wake) wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  const base::Ctx stop_ = base::WithCancel(base::Background());
  std::jthread thread_;
};

}  // namespace parlox::capture::detail
