// Window rectangles against the monitors' work areas: whether a window can
// still be grabbed by its title bar, and bringing one back that cannot.
#pragma once

#include <span>

namespace parlox::winbounds {

// Left, top, width and height in screen pixels.
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const Rect&) const = default;
};

struct MonitorArea {
  Rect work_area;  // the monitor without panels and docks
  bool primary = false;
};

// Height of the band at a window's top that has to stay reachable, and how
// much of the window's width has to lie over the work area.
inline constexpr int kTitleBarHeight = 40;
inline constexpr int kMinVisibleWidth = 100;

// Whether the window's top band of kTitleBarHeight pixels lies wholly inside
// the work area from top to bottom and overlaps it by at least
// kMinVisibleWidth pixels from left to right.
bool TitleBarVisible(const Rect& window, const Rect& area);

// The rectangle unchanged when there are no monitors or its title bar is
// visible on one of them; otherwise cut to the work area of the first primary
// monitor (the first monitor when none is primary) and centred on it.
Rect Clamp(const Rect& r, std::span<const MonitorArea> monitors);

}  // namespace parlox::winbounds
