// The desktop application's platform on Linux: the GTK window framework and
// the parts that plug into start-up (tray, global shortcuts, window placement,
// updates).
#pragma once

#include <functional>

#include "desktop/window.h"
#include "shell/app.h"
#include "shell/updates.h"

namespace parlox::desktop {

// `adjust_updates` may change the update manager's options after they are
// filled in (tests point it at an installed tree of theirs).
shell::Platform LinuxPlatform(GtkOptions opts = {},
                              std::function<void(shell::UpdateOptions&)> adjust_updates = nullptr);

}  // namespace parlox::desktop
