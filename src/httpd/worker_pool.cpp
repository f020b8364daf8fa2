#include "httpd/worker_pool.h"

#include <algorithm>
#include <exception>

namespace parlox::httpd::detail {

WorkerPool::WorkerPool(size_t cap, size_t reading_cap)
    : cap_(cap == 0 ? 1 : cap), reading_cap_(std::max<size_t>(1, std::min(reading_cap, cap_ > 1 ? cap_ - 1 : 1))) {
  threads_.reserve(cap_);
}

bool WorkerPool::Submit(std::function<void()> task, bool reading) {
  std::lock_guard l(mu_);
  if (stopping_) return false;
  if (reading && reading_running_ >= reading_cap_) {
    reading_waiting_.push_back(std::move(task));
    return true;
  }
  if (!Enqueue(Task{std::move(task), reading})) return false;
  if (reading) ++reading_running_;
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // No thread is added once stopping_ is set, so the list holds still here.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// Queues a task, making a thread for it when none is idle (mu_ held).
bool WorkerPool::Enqueue(Task task) {
  if (idle_ <= queue_.size() && threads_.size() < cap_) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::exception&) {
      // Out of threads or memory: the task waits for a busy worker, if there is one.
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

void WorkerPool::Run() {
  std::unique_lock l(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    try {
      task.fn();
    } catch (const std::exception&) {
      // The task's own connection has ended; the worker goes on.
    }
    task.fn = nullptr;
    l.lock();
    if (task.reading) {
      // Its place goes to the next reading task that waits; this thread takes it up.
      if (reading_waiting_.empty()) {
        --reading_running_;
      } else {
        queue_.push_back(Task{std::move(reading_waiting_.front()), true});
        reading_waiting_.pop_front();
      }
    }
  }
}

}  // namespace parlox::httpd::detail
