/*
 * Each Context records its first error under its own mutex and runs its callbacks once, outside
 * the lock, on the thread that ends it. A child made by WithCancel registers an OnDone callback on
 * its parent and keeps that Registration, which unregisters itself when the child is destroyed.
 * WithDeadline also queues the child in one process-wide timer thread. That queue holds weak
 * pointers, so a context nobody holds any more is freed before its deadline and is skipped when
 * its deadline comes up.
 */
#include "base/context.h"

#include <map>
#include <thread>

namespace parlox::base {

// This drops its own callback before taking over o's, and o's id becomes 0 so o's destructor does
// nothing.
Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

// An id of 0 marks an empty registration; next_id_ starts at 1, so no real callback has it.
void Registration::Reset() {
  if (id_ != 0) {
    if (auto c = ctx_.lock()) c->Unregister(id_);
  }
  id_ = 0;
  ctx_.reset();
}

// One thread fires every deadline in the process. Its state is never
// destroyed, so a context made while the process exits still finds it; the
// thread itself is owned by a static object that stops and joins it at exit
// (deadlines that fall after that never fire).
struct DeadlineTimer {
  std::mutex mu;
  std::condition_variable cv;
  // The earliest deadline is at begin(); a multimap because several contexts can share one
  // deadline.
  std::multimap<Clock::time_point, std::weak_ptr<Context>> queue;
  bool started = false;
  bool stopping = false;

  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }

  // Stops and joins the timer thread when the process exits.
  struct Owner {
    std::jthread thread;
    ~Owner() {
      DeadlineTimer& t = Get();
      {
        std::lock_guard l(t.mu);
        t.stopping = true;
        t.cv.notify_all();
      }
      if (thread.joinable()) thread.join();
    }
  };

  void Add(Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard l(mu);
    queue.emplace(at, std::move(ctx));
    // The thread starts with the first deadline. Once stopping is set no thread is started again,
    // so deadlines added during exit stay queued.
    if (!started && !stopping) {
      started = true;
      static Owner owner;
      owner.thread = std::jthread([this] { Run(); });
    }
    cv.notify_all();
  }

  void Run() {
    std::unique_lock l(mu);
    while (!stopping) {
      if (queue.empty()) {
        cv.wait(l);
        continue;
      }
      auto first = queue.begin();
      // This wakes at the earliest deadline or when Add queues another deadline, then looks at the
      // head again.
      if (Clock::now() < first->first) {
        cv.wait_until(l, first->first);
        continue;
      }
      auto ctx = first->second.lock();
      queue.erase(first);
      if (ctx) {
        // Finish runs callbacks that may call Add, so the timer's lock is released first; the
        // reference is dropped before relocking, so a last owner destroys the context without the
        // timer's lock held.
        l.unlock();
        ctx->Finish(kErrDeadlineExceeded);
        ctx.reset();
        l.lock();
      }
    }
  }
};

Context::~Context() = default;

std::optional<Error> Context::Err() const {
  std::lock_guard l(mu_);
  return err_;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock l(mu_);
  // The predicate's result is returned, so false means the time ran out first.
  return cv_.wait_for(l, d, [&] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return err_.has_value(); });
}

Registration Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!err_) {
      // A context that cannot be cancelled is never done, so it keeps no callbacks.
      if (!cancellable_) return {};
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  // It is already done, so fn runs now, after the lock is released, so that fn may call back into
  // this context.
  fn();
  return {};
}

void Context::Unregister(uint64_t id) {
  std::lock_guard l(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

void Context::Finish(const Error& why) {
  if (!cancellable_) return;
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard l(mu_);
    // Only the first cause is kept. Callbacks are swapped out so each runs once, and they run
    // unlocked so they may take other locks.
    if (err_) return;
    err_ = why;
    cbs.swap(callbacks_);
    cv_.notify_all();
  }
  for (auto& [id, fn] : cbs) fn();
}

Ctx Background() {
  static Ctx bg = std::make_shared<Context>(Context::Private{}, false);
  return bg;
}

Ctx WithCancel(const Ctx& parent) {
  auto c = std::make_shared<Context>(Context::Private{}, true);
  if (parent) {
    // The child reports its parent's deadline but arms no timer; the parent's own ending reaches
    // it through the callback below.
    c->deadline_ = parent->deadline_;
    c->parent_ = parent;
    std::weak_ptr<Context> weak = c;
    if (auto perr = parent->Err()) {
      c->Finish(*perr);
    } else {
      // Weak pointers keep the parent's callback list from keeping the child alive. Reading the
      // parent's Err passes on its exact cause, such as one given to CancelWith.
      auto reg = parent->OnDone([weak, p = std::weak_ptr<Context>(parent)] {
        auto child = weak.lock();
        auto par = p.lock();
        if (child && par) {
          if (auto e = par->Err()) child->Finish(*e);
        }
      });
      std::lock_guard l(c->mu_);
      c->parent_reg_ = std::move(reg);
    }
  }
  return c;
}

Ctx WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  // For example, a parent that ends at 10 s and a requested deadline of 15 s: the parent ends
  // first, so a plain child with the inherited deadline needs no timer.
  if (parent && parent->deadline_ && *parent->deadline_ <= deadline) return WithCancel(parent);
  auto c = WithCancel(parent);
  c->deadline_ = deadline;
  // A deadline already past finishes the context at once rather than queuing it.
  if (Clock::now() >= deadline) {
    c->Finish(kErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, c);
  }
  return c;
}

Ctx WithTimeout(const Ctx& parent, Clock::duration timeout) { return WithDeadline(parent, Clock::now() + timeout); }

}  // namespace parlox::base
