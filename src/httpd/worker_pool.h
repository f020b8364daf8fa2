// The bounded pool of threads that runs the listener's handlers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace parlox::httpd::detail {

// Threads for handlers, made while requests wait and none is free, up to a
// cap; the pool owns them, and they stay until it stops. Tasks that read a
// body as it arrives run at most reading_cap at once (always fewer than the
// threads when there are two or more); further ones wait their turn here,
// holding no thread, so tasks whose request has arrived whole always find one.
class WorkerPool {
 public:
  WorkerPool(size_t cap, size_t reading_cap);
  ~WorkerPool() { Stop(); }

  // False when the pool has stopped, or when it has no thread and cannot make one.
  bool Submit(std::function<void()> task, bool reading);
  // Runs what is queued, then joins every thread.
  void Stop();

 private:
  struct Task {
    std::function<void()> fn;
    bool reading = false;
  };

  bool Enqueue(Task task);
  void Run();

  const size_t cap_;
  const size_t reading_cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::deque<std::function<void()>> reading_waiting_;
  size_t reading_running_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before what Run uses goes
};

}  // namespace parlox::httpd::detail
