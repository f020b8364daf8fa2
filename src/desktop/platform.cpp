#include "desktop/platform.h"

#include <utility>

namespace parlox::desktop {

shell::Platform LinuxPlatform(GtkOptions opts) {
  shell::Platform p;
  p.framework = NewGtkFramework(std::move(opts));
  // The tray, the shortcut manager and the placement tracker join here as parts.
  return p;
}

}  // namespace parlox::desktop
