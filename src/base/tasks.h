// Threads owned by one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace parlox::base {

// The cores this process may run on (its CPU affinity), at least 1.
int64_t CPUCores();

// Runs fn(from, to) over ranges that split [0, n) among up to `threads`
// threads, the calling one included, each given at least `per_thread` items
// (all on the calling thread when n is smaller); returns when all are done.
void ParallelFor(size_t n, size_t per_thread, size_t threads, const std::function<void(size_t, size_t)>& fn);

// The threads that one object owns. Every task runs on a thread of its own
// with a context of its own, a child of the one given to Spawn. Stop (and the
// destructor) cancels every task's context and joins every thread, so no task
// outlives the group, and no task outlives its owner when the group is the
// owner's last member. A task blocked on something its context does not reach
// (a socket, a queue) is woken by what the owner closes before the group
// stops. A task must never stop or destroy its own group: a thread cannot
// join itself.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Stop(); }

  // Starts fn(ctx) on a new thread, ctx a child of parent (of Background when
  // parent is null). False, and fn never runs, once the group has stopped.
  bool Spawn(const Ctx& parent, std::function<void(const Ctx&)> fn);
  // Cancels the tasks' contexts and joins their threads; later calls do nothing.
  void Stop();
  // Tasks that have not returned yet.
  size_t Running();

 private:
  struct Task {
    Ctx ctx;
    std::jthread thread;
    bool ended = false;
  };

  std::mutex mu_;
  std::list<Task> tasks_;
  bool stopped_ = false;
};

}  // namespace parlox::base
