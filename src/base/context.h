// Cancellation contexts and channels that honour them.
//
// A Context is done once it is cancelled, its deadline passes or its parent is
// done; Err() then tells why ("context canceled" / "context deadline exceeded").
// Work that waits registers a callback with OnDone (to wake a socket, a curl
// transfer or a condition variable) or blocks in WaitFor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace parlox::base {

inline const Error kErrCanceled = Error::Fixed("context canceled");
inline const Error kErrDeadlineExceeded = Error::Fixed("context deadline exceeded");

class Context;
using Ctx = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// Keeps an OnDone callback registered while it lives.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();

  // Why the context is done, or nullopt while it is not.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Cancels this context and every context derived from it. Background is never cancelled.
  void Cancel() { Finish(kErrCanceled); }
  // Cancels with a cause of the caller's: Err() then gives `cause`, so work
  // that fails because of it can tell, say, a stalled download from a plain
  // cancel. Derived contexts end with the same cause.
  void CancelWith(const Error& cause) { Finish(cause); }

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context is done.
  void Wait() const;
  // Sleeps for `d` unless the context ends first; true when the whole time passed.
  bool Sleep(Clock::duration d) const { return !WaitFor(d); }

  // Runs fn once when the context is done: at once (on this thread) when it
  // already is, else on the thread that ends it. Keep the Registration alive
  // for as long as fn may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

  // Construction goes through the free functions below.
  struct Private {};
  Context(Private, bool cancellable) : cancellable_(cancellable) {}

 private:
  friend Ctx WithCancel(const Ctx& parent);
  friend Ctx WithDeadline(const Ctx& parent, Clock::time_point deadline);
  friend class Registration;
  friend struct DeadlineTimer;
  void Finish(const Error& why);
  void Unregister(uint64_t id);

  const bool cancellable_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  Registration parent_reg_;
  std::shared_ptr<Context> parent_;  // keeps the chain alive
};

// The root context: never done.
Ctx Background();
// A child that is done when cancelled or when its parent is.
Ctx WithCancel(const Ctx& parent);
Ctx WithDeadline(const Ctx& parent, Clock::time_point deadline);
Ctx WithTimeout(const Ctx& parent, Clock::duration timeout);

// A queue between tasks. Capacity 0 is unbuffered: Send returns only once a
// receiver has taken the value.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}

  // Blocks until the value is accepted; false when the channel is closed or ctx ends first.
  bool Send(const Ctx& ctx, T v) {
    Registration reg;
    if (ctx)
      reg = ctx->OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
    std::unique_lock l(mu_);
    const size_t slots = cap_ == 0 ? 1 : cap_;
    cv_.wait(l, [&] { return closed_ || q_.size() < slots || (ctx && ctx->Done()); });
    if (closed_ || (ctx && ctx->Done())) return false;
    q_.push_back(std::move(v));
    const uint64_t mine = ++pushed_;
    cv_.notify_all();
    if (cap_ > 0) return true;
    cv_.wait(l, [&] { return popped_ >= mine || closed_ || (ctx && ctx->Done()); });
    if (popped_ >= mine) return true;
    // Not taken: withdraw it (it is the only queued value of an unbuffered channel).
    if (!q_.empty()) {
      q_.pop_back();
      --pushed_;
    }
    return false;
  }

  // Never blocks: false when full (or, unbuffered, when no room) or closed.
  bool TrySend(T v) {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= (cap_ == 0 ? 1 : cap_)) return false;
    q_.push_back(std::move(v));
    ++pushed_;
    cv_.notify_all();
    return true;
  }

  // Blocks until a value arrives; nullopt when closed and drained, or when ctx ends.
  std::optional<T> Recv(const Ctx& ctx) { return RecvUntil(ctx, std::nullopt); }
  // As Recv, but gives up after `d`.
  std::optional<T> RecvFor(const Ctx& ctx, Clock::duration d) { return RecvUntil(ctx, Clock::now() + d); }

  std::optional<T> TryRecv() {
    std::lock_guard l(mu_);
    return PopLocked();
  }

  // No more sends; receivers drain what is queued.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  // True once closed and empty.
  bool Drained() const {
    std::lock_guard l(mu_);
    return closed_ && q_.empty();
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    ++popped_;
    cv_.notify_all();
    return v;
  }
  std::optional<T> RecvUntil(const Ctx& ctx, std::optional<Clock::time_point> until) {
    Registration reg;
    if (ctx)
      reg = ctx->OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
    std::unique_lock l(mu_);
    auto ready = [&] { return !q_.empty() || closed_ || (ctx && ctx->Done()); };
    if (until) {
      cv_.wait_until(l, *until, ready);
    } else {
      cv_.wait(l, ready);
    }
    if (!q_.empty() && !(ctx && ctx->Done())) return PopLocked();
    return std::nullopt;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  uint64_t pushed_ = 0, popped_ = 0;
  bool closed_ = false;
};

}  // namespace parlox::base
