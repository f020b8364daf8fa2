#include "base/tasks.h"

#include <utility>

namespace parlox::base {

bool TaskGroup::Spawn(const Ctx& parent, std::function<void(const Ctx&)> fn) {
  std::lock_guard l(mu_);
  if (stopped_) return false;
  // Threads of tasks that have returned are joined here, so a long-lived
  // group holds only the ones still running.
  tasks_.remove_if([](const Task& t) { return t.ended; });
  Task& task = tasks_.emplace_back();
  task.ctx = WithCancel(parent ? parent : Background());
  task.thread = std::jthread([this, &task, fn = std::move(fn)] {
    fn(task.ctx);
    std::lock_guard done(mu_);
    task.ended = true;
  });
  return true;
}

void TaskGroup::Stop() {
  std::list<Task> tasks;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    tasks.splice(tasks.end(), tasks_);
  }
  for (auto& t : tasks) t.ctx->Cancel();
  for (auto& t : tasks) t.thread.join();
}

size_t TaskGroup::Running() {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.ended ? 0 : 1;
  return n;
}

}  // namespace parlox::base
