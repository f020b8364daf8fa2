// Waiting on another thread without guessing how long it takes: a one-shot
// notification the other thread gives, or polling an observable condition
// until a deadline.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace parlox::test {

// How long a test waits for something another thread does before it fails:
// long enough for a loaded machine under ThreadSanitizer, only ever spent on
// a failure.
inline constexpr std::chrono::milliseconds kPatience{10'000};

// A one-shot event: one thread notifies, others wait for it. Notifying again
// does nothing.
class Notification {
 public:
  // Signals under the lock, so that a waiter that sees the notification may
  // destroy it at once.
  void Notify() {
    std::lock_guard lock(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  // True once notified; false when `limit` passed first.
  bool WaitFor(std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return notified_; });
  }
  bool Notified() const {
    std::lock_guard lock(mu_);
    return notified_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;
};

// Holds the one call of Pass that comes after Arm until Release, so that a
// test can act while another thread is held at that point (a hook in the
// code under test calls Pass). Calls before Arm or after the held one pass.
class Gate {
 public:
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void Pass() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    inside_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kPatience, [&] { return released_; });
    inside_ = false;
    passed_ = true;
    cv_.notify_all();
  }
  // True once a call is held; false when `limit` passed first.
  bool WaitHeld(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inside_ || passed_; }) && inside_;
  }
  // Whether a call is held now.
  bool Holding() const {
    std::lock_guard lock(mu_);
    return inside_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // True once the held call has gone on; false when `limit` passed first.
  bool WaitPassed(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return passed_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, inside_ = false, released_ = false, passed_ = false;
};

// Checks `condition` every millisecond until it holds (true) or `limit`
// passes (false). For state another thread changes that offers no signal.
template <class Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The threads this process runs now: a test that saw a count before it
// started a task waits for the count to come back once the task ends.
inline size_t ThreadCount() {
  // ThreadSanitizer starts a thread of its own along with the first thread a
  // program makes: one made here first keeps that thread out of every count.
  static const bool first_made = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)first_made;
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace parlox::test
