// The desktop shell's shared state: the window context, the quitting flag and
// the flags the tray, the shortcuts, the placement tracker and the bridge read
// without a lock.
//
// The window context (`Window`) exists from the moment the window has started
// until its life ends; every operation that needs the window reads it through
// State::AppContext() and does nothing when it is absent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace parlox::shell {

struct Point {
  int x = 0;
  int y = 0;
};

struct Extent {
  int w = 0;
  int h = 0;
};

// What the save dialog shows: the proposed file name and one filter.
struct SaveDialogOptions {
  std::string default_name;
  std::string filter_name;     // "Markdown"; may be empty
  std::string filter_pattern;  // "*.md"
};

// The window context. Every method may be called from any thread (the GTK
// implementation runs it on the main thread and waits for it) and does nothing
// (answering a zero value) once the window's life has ended.
class Window {
 public:
  virtual ~Window() = default;

  // False once the window's loop has ended.
  virtual bool Alive() const = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Iconifies the window: it stays in the task bar or dock.
  virtual void Minimise() = 0;
  // Shows a hidden window iconified: it appears in the task bar or dock only.
  virtual void ShowMinimised() = 0;
  virtual void Unminimise() = 0;
  virtual void Maximise() = 0;
  virtual bool IsMaximised() = 0;
  virtual bool IsMinimised() = 0;
  // Whether the window is on the desktop (shown, minimised or not): false
  // before it is first shown and while it is hidden.
  virtual bool IsShown() = 0;
  // The outer frame's top-left corner in screen coordinates. A window manager
  // moves and sizes a shown window in its own time: before the window is
  // first shown, SetSize and SetPosition give the size and place it is mapped
  // at, and Position answers the place asked for.
  virtual Point Position() = 0;
  virtual Extent Size() = 0;
  virtual void SetSize(int w, int h) = 0;
  virtual void SetPosition(int x, int y) = 0;
  // Keeps the window above the others (the compact view), or no longer.
  virtual void SetKeepAbove(bool on) = 0;
  // Sends an event to the page's EventsOn listeners; a null payload calls them
  // with no argument. The payload travels as JSON, never as script text.
  virtual void Emit(std::string_view name, const base::JSON& payload) = 0;
  // The save-file dialog: the chosen path, or "" when the user cancelled.
  virtual base::Result<std::string> SaveFileDialog(const SaveDialogOptions& opts) = 0;
  // Asks the framework to end the window's life (the before-close hooks run first).
  virtual void Quit() = 0;
  // Takes the keyboard for the page while one of its fields records a key
  // combination: every key goes to the window, also one that the desktop or
  // another program holds, until HoldKeyboard(false). Refused while the
  // window is not the one in front. The window lets go by itself when the
  // focus leaves it (a click on another window), when it is hidden and when
  // the page's web process ends, and then runs `on_lost` (on its own thread).
  virtual base::Status HoldKeyboard(bool on, std::function<void()> on_lost) = 0;
};

class State {
 public:
  // The window context, or null before the window started and after it ended.
  std::shared_ptr<Window> AppContext() const;
  void SetAppContext(std::shared_ptr<Window> w);

  // Set by the tray's Quit and by an applied update before they ask the window to
  // close; read by the before-close hook. Never cleared.
  void SetQuitting();
  bool Quitting() const;

  // The shell's own record that the window is shown: false after a log-in
  // start (--autostart) and a close into the tray or the task bar, true again
  // once the shell or the desktop (its dock or task bar) brings the window
  // back. A minimise by the user's own hand does not change it.
  std::atomic<bool> window_visible{true};
  // Set once the page called ReadyForEvents.
  std::atomic<bool> frontend_ready{false};
  // Set while the page shows the compact overlay (placement is not saved then).
  std::atomic<bool> compact_mode{false};

 private:
  mutable std::mutex mu_;  // guards app_ctx_ and quitting_ together
  std::shared_ptr<Window> app_ctx_;
  bool quitting_ = false;
};

// Marks the window visible, then unminimises and shows it. Nothing without a window.
void ShowMainWindow(State& state);
// Hides a visible window (clearing window_visible), else ShowMainWindow.
void ToggleMainWindow(State& state);
// The compact view's shortcut and the tray's "Compact mode": the page
// toggles its compact view ("tray:toggle-compact"). A window hidden in the
// tray or minimised is brought up first, and then goes compact (one already
// compact is only shown), so that the view, or the page's word that no
// meeting is being recorded, is seen at once. Nothing without a window.
void ToggleCompactView(State& state);
// Sends an event to the page; nothing without a window.
void EmitEvent(State& state, std::string_view name, const base::JSON& payload = nullptr);
// Sets the quitting flag, then asks the window to close: the way the tray's
// Quit and an applied update end the program.
void QuitApp(State& state);

}  // namespace parlox::shell
