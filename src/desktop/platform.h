// The desktop application's platform on Linux: the GTK window framework and
// the parts that plug into start-up (tray, global shortcuts, window placement).
#pragma once

#include "desktop/window.h"
#include "shell/app.h"

namespace parlox::desktop {

shell::Platform LinuxPlatform(GtkOptions opts = {});

}  // namespace parlox::desktop
