/*
 * Collects each GDK monitor's work area and primary flag by running the query on the GTK main
 * thread through MainLoop::Call and waiting for the result.
 */
#include "desktop/monitors.h"

#include <gtk/gtk.h>

#include "desktop/main_loop.h"

namespace parlox::desktop {

std::vector<winbounds::MonitorArea> GdkMonitorAreas() {
  return MainLoop::Call([] {
           std::vector<winbounds::MonitorArea> areas;
           GdkDisplay* display = gdk_display_get_default();
           if (display == nullptr) return areas;
           const int n = gdk_display_get_n_monitors(display);
           for (int i = 0; i < n; ++i) {
             GdkMonitor* monitor = gdk_display_get_monitor(display, i);
             // A missing monitor at an index is skipped, so the list can be shorter than n.
             if (monitor == nullptr) continue;
             GdkRectangle work{};
             gdk_monitor_get_workarea(monitor, &work);
             areas.push_back({{work.x, work.y, work.width, work.height}, gdk_monitor_is_primary(monitor) != FALSE});
           }
           return areas;
         })
      .value_or(std::vector<winbounds::MonitorArea>{});
}

}  // namespace parlox::desktop
