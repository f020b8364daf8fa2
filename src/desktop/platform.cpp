#include "desktop/platform.h"

#include <utility>

#include "desktop/desk.h"

namespace parlox::desktop {

shell::Platform LinuxPlatform(GtkOptions opts) {
  shell::Platform p;
  p.framework = NewGtkFramework(std::move(opts));
  // The tray, the shortcut manager and the placement tracker.
  p.parts.push_back(NewLinuxDeskPart);
  return p;
}

}  // namespace parlox::desktop
