// Waiting on another thread without guessing how long it takes: a one-shot
// notification the other thread gives, or polling an observable condition
// until a deadline.
#pragma once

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

}  // namespace parlox::test
