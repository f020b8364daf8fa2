// The tray, the global shortcuts, log-in start and window placement as one
// part of the program's start-up, over the desktop's facilities.
#pragma once

#include <memory>

#include "autostart/autostart.h"
#include "shell/app.h"
#include "shell/placement.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"

namespace parlox::shell {

// The desktop's side of the part. The facilities must outlive the part.
struct DeskFacilities {
  HotkeyPlatform* hotkeys = nullptr;
  TrayFacility* tray = nullptr;
  Toaster* toaster = nullptr;
  MonitorSource monitors;
  autostart::Store* autostart = nullptr;
};

// Builds the part: loads desktop_settings.json and window_state.json from the
// application directory, adds the settings methods to the bridge (with
// SetShortcutRecording(flag): while a field of the page records a key
// combination the shortcuts stand aside and the window holds the keyboard)
// and makes the tray's Notify the program's toast operation (Env::notify).
//   Start: the placement poll (every 2 s).
//   WindowStarted: restore the placement, put the tray up and start its poll
//     (at once, then every 3 s), register the shortcuts.
//   BeforeClose: save the placement when it changed.
//   Env::tray_shown: the tray is up and the desktop hosts its icon (or
//     comes to host it within the wait).
//   Shutdown: unregister the shortcuts.
//   Stop: end the polls, take the tray down.
base::Result<std::unique_ptr<Part>> NewDeskPart(Env& env, DeskFacilities facilities);

}  // namespace parlox::shell
