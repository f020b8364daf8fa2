// A window framework without a display: Run starts the fake window, then
// serves close requests (the user's, or Window::Quit) until the before-close
// hook lets one through. Tests drive it from another thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/app.h"
#include "shell/fake_window.h"
#include "support/wait.h"

namespace parlox::shell::testing {

class FakeFramework : public Framework {
 public:
  struct Shared {
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    test::Notification may_start;  // notified by the test unless started at once
    test::Notification started;
    test::Notification ended;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<bool> closes;  // pending close requests
    WindowOptions opts;
    const Bridge* bridge = nullptr;
    httpd::Handler handler;
    std::vector<bool> close_answers;  // what the before-close hook answered (under mu)
    std::function<void()> restored;   // the framework's hook, set before `started`

    // The user closes the window.
    void Close() {
      {
        std::lock_guard lock(mu);
        closes.push_back(true);
      }
      cv.notify_all();
    }
    // The desktop brings the minimised window back (its dock or task bar).
    void Restore() {
      window->SetMinimised(false);
      if (restored) restored();
    }
    std::vector<bool> CloseAnswers() {
      std::lock_guard lock(mu);
      return close_answers;
    }
    base::Result<base::JSON> Call(std::string_view method, base::JSON args = base::JSON::array()) {
      return bridge->Invoke(method, args);
    }
  };

  explicit FakeFramework(std::shared_ptr<Shared> shared, bool start_at_once = true)
      : s_(std::move(shared)), start_at_once_(start_at_once) {}

  base::Status Run(const WindowOptions& opts, httpd::Handler handler, const Bridge& bridge, WindowHooks hooks,
                   const base::Ctx&) override {
    s_->opts = opts;
    s_->bridge = &bridge;
    s_->handler = std::move(handler);
    if (!start_at_once_) s_->may_start.WaitFor();
    s_->window->OnQuit([s = s_.get()] { s->Close(); });
    s_->restored = hooks.restored;
    hooks.started(s_->window);
    s_->started.Notify();
    for (;;) {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return !s_->closes.empty(); });
      s_->closes.pop_front();
      lock.unlock();
      const bool keep = hooks.before_close(*s_->window);
      lock.lock();
      s_->close_answers.push_back(keep);
      if (!keep) break;
    }
    hooks.shutdown();
    s_->window->End();
    s_->ended.Notify();
    return base::Ok();
  }

 private:
  std::shared_ptr<Shared> s_;
  bool start_at_once_;
};

}  // namespace parlox::shell::testing
