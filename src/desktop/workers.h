// Threads for the window's blocking work (page requests, bridge calls): one
// thread per task, each joined by its owner, finished ones reaped as new ones start.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace parlox::desktop {

class Workers {
 public:
  Workers() = default;
  ~Workers() { JoinAll(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Spawn(std::function<void()> fn);
  // Waits for every task to end.
  void JoinAll();

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace parlox::desktop
