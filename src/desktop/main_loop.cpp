#include "desktop/main_loop.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace parlox::desktop {

namespace {

struct LoopState {
  std::mutex mu;
  bool running = false;
  std::thread::id main_thread;
  std::deque<std::function<void()>> queue;
};

LoopState& Loop() {
  static LoopState* state = new LoopState();  // lives until the process ends
  return *state;
}

// Runs what is queued, one task at a time (a task may post more).
gboolean Drain(gpointer) {
  auto& s = Loop();
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(s.mu);
      if (!s.running || s.queue.empty()) return G_SOURCE_REMOVE;
      task = std::move(s.queue.front());
      s.queue.pop_front();
    }
    task();
  }
}

}  // namespace

void MainLoop::Begin() {
  auto& s = Loop();
  std::lock_guard lock(s.mu);
  s.running = true;
  s.main_thread = std::this_thread::get_id();
}

void MainLoop::End() {
  auto& s = Loop();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(s.mu);
    s.running = false;
    dropped.swap(s.queue);
  }
  // Destroyed outside the lock: a dropped Call's waiter wakes up empty.
}

bool MainLoop::Running() {
  auto& s = Loop();
  std::lock_guard lock(s.mu);
  return s.running;
}

bool MainLoop::OnMainThread() {
  auto& s = Loop();
  std::lock_guard lock(s.mu);
  return s.main_thread == std::this_thread::get_id();
}

size_t MainLoop::Queued() {
  auto& s = Loop();
  std::lock_guard lock(s.mu);
  return s.queue.size();
}

bool MainLoop::Post(std::function<void()> fn) {
  auto& s = Loop();
  {
    std::lock_guard lock(s.mu);
    if (!s.running) return false;
    const bool idle = s.queue.empty();
    s.queue.push_back(std::move(fn));
    if (!idle) return true;  // a drain is already due
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, Drain, nullptr, nullptr);
  return true;
}

}  // namespace parlox::desktop
