// Window placement: the window reopens where the user left it. The tracker
// keeps the last saved placement, saves the window's normal rectangle and
// maximised flag when they change (polled every 2 s and before every close)
// and restores them when the window starts, bringing a rectangle that no
// longer reaches a monitor back onto the primary one.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "shell/state.h"
#include "shell/window_state.h"
#include "winbounds/winbounds.h"

namespace parlox::shell {

// The monitors' work areas as the desktop reports them.
using MonitorSource = std::function<std::vector<winbounds::MonitorArea>()>;

// A saved rectangle is restored only from 400 by 300 pixels up.
bool UsableSavedBounds(const winbounds::Rect& r);

// Moves the window so that its frame's top-left corner lands at the screen
// position (x, y), whatever origin the window's coordinates use: it moves to
// (0, 0), reads where that put it and moves by the difference.
void SetAbsolutePosition(Window& window, int x, int y);

class PlacementTracker {
 public:
  // `path` is window_state.json, loaded now (a file that cannot be read gives
  // the empty state).
  PlacementTracker(std::string path, State& state, MonitorSource monitors);
  // Stops and joins the poll.
  ~PlacementTracker();

  // At window start, before the window is first shown (so the window manager
  // maps it there): the saved rectangle (when usable, clamped to the
  // monitors), then maximised when it was.
  void Restore(Window& window);
  // Saves the placement when it changed; nothing while the window is
  // hidden, minimised or in compact mode, nor a normal rectangle that Restore
  // would not use (the compact size as the view comes or goes). A maximised
  // window keeps its last normal rectangle.
  void SaveIfChanged(Window& window);
  // One poll: SaveIfChanged on the live window, if there is one.
  void Tick();
  // Ticks every `every` until ctx ends (or Stop).
  void StartPolling(const base::Ctx& ctx, std::chrono::milliseconds every = std::chrono::seconds(2));
  void Stop();

  WindowState Last() const;

 private:
  const std::string path_;
  State& state_;
  const MonitorSource monitors_;
  mutable std::mutex mu_;  // guards last_; never held during a window call or the write
  WindowState last_;
  std::jthread poll_;
};

}  // namespace parlox::shell
