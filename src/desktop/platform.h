// The desktop application's platform on Linux: the GTK window framework and
// the parts that plug into start-up (tray, global shortcuts, window placement,
// updates).
#pragma once

#include <functional>
#include <string>

#include "desktop/window.h"
#include "shell/app.h"
#include "shell/updates.h"

namespace parlox::desktop {

// The release feed built into the program: the cloud service's unless the
// build named another one (or none, "").
std::string BuildUpdateBaseURL();

// `adjust_updates` may change the update manager's options after they are
// filled in (tests point it at an installed tree of theirs).
shell::Platform LinuxPlatform(GtkOptions opts = {},
                              std::function<void(shell::UpdateOptions&)> adjust_updates = nullptr);

}  // namespace parlox::desktop
