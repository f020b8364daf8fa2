// A window context that records what the shell asks of it, for tests of the
// shell without a display (and of the parts that lean on the window).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "shell/state.h"

namespace parlox::shell::testing {

// A Window that keeps its state in memory under one mutex. Each request from the shell is appended
// to calls_ and changes the fields that the getters report, but only while alive_. After End,
// Show, Hide, Emit and the like are ignored, and HoldKeyboard fails. The test-side methods below
// change that state directly or read it back.
class FakeWindow : public Window {
 public:
  // One Emit call, as returned by Events.
  struct Event {
    std::string name;
    base::JSON payload;
  };

  bool Alive() const override {
    std::lock_guard lock(mu_);
    return alive_;
  }
  void Show() override {
    Record("show", [&] { visible_ = true; });
  }
  void Hide() override {
    Record("hide", [&] { visible_ = false; });
  }
  void Minimise() override {
    Record("minimise", [&] { minimised_ = true; });
  }
  void ShowMinimised() override {
    // A window shown minimised is both visible and minimised.
    Record("show-minimised", [&] { visible_ = minimised_ = true; });
  }
  void Unminimise() override {
    Record("unminimise", [&] { minimised_ = false; });
  }
  void Maximise() override {
    Record("maximise", [&] { maximised_ = true; });
  }
  bool IsMaximised() override {
    std::lock_guard lock(mu_);
    return maximised_;
  }
  bool IsMinimised() override {
    std::lock_guard lock(mu_);
    return minimised_;
  }
  bool IsShown() override {
    std::lock_guard lock(mu_);
    return visible_;
  }
  Point Position() override {
    std::lock_guard lock(mu_);
    return pos_;
  }
  Extent Size() override {
    std::lock_guard lock(mu_);
    return size_;
  }
  void SetSize(int w, int h) override {
    Record("set-size", [&] { size_ = {w, h}; });
  }
  void SetPosition(int x, int y) override {
    Record("set-position", [&] { pos_ = {x, y}; });
  }
  void SetKeepAbove(bool on) override {
    // Keeping the window above changes no state the fake reports; only the call is recorded.
    Record(on ? "keep-above" : "no-keep-above", [] {});
  }
  // Emit skips Record because it keeps the payload too. Its call is logged as "emit <name>".
  void Emit(std::string_view name, const base::JSON& payload) override {
    std::lock_guard lock(mu_);
    if (!alive_) return;
    calls_.push_back("emit " + std::string(name));
    events_.push_back({std::string(name), payload});
  }
  // The options are recorded and the set answer is returned, even after End.
  base::Result<std::string> SaveFileDialog(const SaveDialogOptions& opts) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back(opts);
    return dialog_answer_;
  }
  // The on_lost callback is kept only while the keyboard is held. Releasing drops it, so
  // LoseKeyboard afterwards does nothing.
  base::Status HoldKeyboard(bool on, std::function<void()> on_lost) override {
    std::lock_guard lock(mu_);
    if (!alive_) return base::Fail(base::Error::New("the window is closed"));
    calls_.push_back(on ? "hold-keyboard" : "release-keyboard");
    keyboard_held_ = on;
    on_keyboard_lost_ = on ? std::move(on_lost) : nullptr;
    return base::Ok();
  }
  // The callback is copied under the lock but run after the lock is released. FakeFramework's
  // callback takes its own lock, and one that called back into this window would otherwise
  // deadlock on the non-recursive mu_.
  void Quit() override {
    std::function<void()> then;
    {
      std::lock_guard lock(mu_);
      if (!alive_) return;
      calls_.push_back("quit");
      then = on_quit_;
    }
    if (then) then();
  }

  // Test side.
  bool KeyboardHeld() const {
    std::lock_guard lock(mu_);
    return keyboard_held_;
  }
  // The window lets the keyboard go by itself (the focus went to another window).
  void LoseKeyboard() {
    std::function<void()> lost;
    {
      std::lock_guard lock(mu_);
      if (!keyboard_held_) return;
      keyboard_held_ = false;
      // Taking the callback out makes it run at most once per hold.
      lost = std::exchange(on_keyboard_lost_, nullptr);
    }
    if (lost) lost();
  }
  void OnQuit(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_quit_ = std::move(fn);
  }
  void End() {
    std::lock_guard lock(mu_);
    alive_ = false;
  }
  // Changes state without recording a call, so it models the desktop acting on the window rather
  // than the shell.
  void SetMinimised(bool on) {
    std::lock_guard lock(mu_);
    minimised_ = on;
  }
  void AnswerDialog(base::Result<std::string> answer) {
    std::lock_guard lock(mu_);
    dialog_answer_ = std::move(answer);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<SaveDialogOptions> Dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  bool Visible() const {
    std::lock_guard lock(mu_);
    return visible_;
  }

 private:
  // The change runs under the same lock as the log entry, so a reader never sees a call without
  // its effect.
  template <class F>
  void Record(const char* call, F&& change) {
    std::lock_guard lock(mu_);
    if (!alive_) return;
    calls_.push_back(call);
    change();
  }

  mutable std::mutex mu_;
  bool alive_ = true;
  bool visible_ = true;
  bool minimised_ = false;
  bool maximised_ = false;
  Point pos_;
  // The size a fresh window reports until SetSize is called.
  Extent size_{1180, 760};
  std::vector<std::string> calls_;
  std::vector<Event> events_;
  std::vector<SaveDialogOptions> dialogs_;
  // By default the dialog succeeds with an empty path.
  base::Result<std::string> dialog_answer_ = std::string();
  std::function<void()> on_quit_;
  bool keyboard_held_ = false;
  std::function<void()> on_keyboard_lost_;
};

}  // namespace parlox::shell::testing
