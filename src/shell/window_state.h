// The window's placement file (window_state.json in the application
// directory): the normal (not maximised) rectangle and whether the window was
// maximised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "winbounds/winbounds.h"

namespace parlox::shell {

inline constexpr std::string_view kWindowStateFile = "window_state.json";

struct WindowState {
  std::optional<winbounds::Rect> normal;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

// The file's state: a missing file or content that is not a placement gives
// the empty state; another read failure is an error.
base::Result<WindowState> LoadWindowState(const std::string& path);

// {"normal": {"X": .., "Y": .., "W": .., "H": ..}, "maximized": ..}, "normal"
// left out without a rectangle, two-space indents, no final line feed.
std::string EncodeWindowState(const WindowState& state);

// Replaces the file (mode 0644; its directory created 0755 when missing) so
// that a crash leaves the old file or the new one, whole.
base::Status SaveWindowState(const std::string& path, const WindowState& state);

}  // namespace parlox::shell
