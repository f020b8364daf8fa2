#include "winbounds/winbounds.h"

#include <algorithm>
#include <cstdint>

namespace parlox::winbounds {
namespace {

// Length of the overlap of [a, a_end) and [b, b_end); 0 when they do not meet.
// Computed in 64 bits: a rectangle read from a file may sit near the int limits.
int64_t Overlap(int64_t a, int64_t a_end, int64_t b, int64_t b_end) {
  return std::max<int64_t>(0, std::min(a_end, b_end) - std::max(a, b));
}

}  // namespace

bool TitleBarVisible(const Rect& window, const Rect& area) {
  const int64_t horizontal = Overlap(window.x, int64_t{window.x} + window.w, area.x, int64_t{area.x} + area.w);
  const int64_t vertical = Overlap(window.y, int64_t{window.y} + kTitleBarHeight, area.y, int64_t{area.y} + area.h);
  return horizontal >= kMinVisibleWidth && vertical >= kTitleBarHeight;
}

Rect Clamp(const Rect& r, std::span<const MonitorArea> monitors) {
  if (monitors.empty()) return r;
  for (const MonitorArea& m : monitors) {
    if (TitleBarVisible(r, m.work_area)) return r;
  }
  const auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorArea& m) { return m.primary; });
  const Rect& area = (primary != monitors.end() ? *primary : monitors.front()).work_area;
  Rect out;
  out.w = std::min(r.w, area.w);
  out.h = std::min(r.h, area.h);
  // Integer division rounds the halves toward zero.
  out.x = static_cast<int>(area.x + (int64_t{area.w} - out.w) / 2);
  out.y = static_cast<int>(area.y + (int64_t{area.h} - out.h) / 2);
  return out;
}

}  // namespace parlox::winbounds
