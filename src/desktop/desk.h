// The tray, toasts, global shortcuts, log-in start and window placement on
// Linux, plugged into start-up as one part.
#pragma once

#include "shell/app.h"

namespace parlox::desktop {

// Builds the part over the indicator tray, notification-server toasts, X11 key grabs,
// GDK's monitors and the XDG autostart entry.
base::Result<std::unique_ptr<shell::Part>> NewLinuxDeskPart(shell::Env& env);

}  // namespace parlox::desktop
