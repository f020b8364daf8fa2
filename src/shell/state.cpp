/*
 * State guards the window pointer and the quit flag with its mutex. Each free function takes one
 * copy of the window pointer and calls the window only when one is set.
 */
#include "shell/state.h"

#include <utility>

namespace parlox::shell {

std::shared_ptr<Window> State::AppContext() const {
  std::lock_guard lock(mu_);
  return app_ctx_;
}

void State::SetAppContext(std::shared_ptr<Window> w) {
  std::lock_guard lock(mu_);
  app_ctx_ = std::move(w);
}

void State::SetQuitting() {
  std::lock_guard lock(mu_);
  quitting_ = true;
}

bool State::Quitting() const {
  std::lock_guard lock(mu_);
  return quitting_;
}

void ShowMainWindow(State& state) {
  auto w = state.AppContext();
  if (!w) return;
  state.window_visible = true;
  w->Unminimise();
  w->Show();
}

void ToggleMainWindow(State& state) {
  auto w = state.AppContext();
  if (!w) return;
  // exchange reads and clears the flag in one step, so a visible window is hidden and already
  // counted as hidden.
  if (state.window_visible.exchange(false)) {
    w->Hide();
    return;
  }
  ShowMainWindow(state);
}

void ToggleCompactView(State& state) {
  auto w = state.AppContext();
  if (!w) return;
  // A hidden or minimised window is shown first, and if it is already compact, showing it is the
  // whole toggle.
  if (!state.window_visible || w->IsMinimised()) {
    ShowMainWindow(state);
    if (state.compact_mode) return;
  }
  w->Emit("tray:toggle-compact", nullptr);
}

void EmitEvent(State& state, std::string_view name, const base::JSON& payload) {
  if (auto w = state.AppContext()) w->Emit(name, payload);
}

void QuitApp(State& state) {
  state.SetQuitting();
  if (auto w = state.AppContext()) w->Quit();
}

}  // namespace parlox::shell
