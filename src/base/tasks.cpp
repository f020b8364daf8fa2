/*
 * Counts usable cores and runs work on threads. ParallelFor splits a range across short-lived
 * helper threads plus the caller. TaskGroup keeps a list of tasks, each a thread with its own
 * cancellable context; one mutex guards the list, the stopped flag and every task's ended flag.
 */
#include "base/tasks.h"

#include <sched.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace parlox::base {

int64_t CPUCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

void ParallelFor(size_t n, size_t per_thread, size_t threads, const std::function<void(size_t, size_t)>& fn) {
  // For n=100, per_thread=30, threads=8 this gives 3 parts with chunk 34: helpers run [34,68) and
  // [68,100), and the caller runs [0,34).
  const size_t parts = std::clamp<size_t>(n / std::max<size_t>(per_thread, 1), 1, std::max<size_t>(threads, 1));
  if (parts == 1) return fn(0, n);
  const size_t chunk = (n + parts - 1) / parts;
  // The helpers' jthreads join when this vector is destroyed on return, so fn is still alive for
  // every call made on it.
  std::vector<std::jthread> helpers;
  helpers.reserve(parts - 1);
  for (size_t p = 1; p < parts; ++p) {
    const size_t from = std::min(n, p * chunk), to = std::min(n, (p + 1) * chunk);
    helpers.emplace_back([&fn, from, to] { fn(from, to); });
  }
  fn(0, std::min(n, chunk));
}

bool TaskGroup::Spawn(const Ctx& parent, std::function<void(const Ctx&)> fn) {
  std::lock_guard l(mu_);
  if (stopped_) return false;
  // Threads of tasks that have returned are joined here, so a long-lived
  // group holds only the ones still running.
  tasks_.remove_if([](const Task& t) { return t.ended; });
  Task& task = tasks_.emplace_back();
  task.ctx = WithCancel(parent ? parent : Background());
  // The thread holds a reference to its list element; std::list never moves its elements, so the
  // reference stays valid until Stop or remove_if erases that element.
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
