// The monitors' work areas as GDK reports them (without panels and docks
// where the window manager says where they are).
#pragma once

#include <vector>

#include "winbounds/winbounds.h"

namespace parlox::desktop {

// Empty when the desktop is not running.
std::vector<winbounds::MonitorArea> GdkMonitorAreas();

}  // namespace parlox::desktop
