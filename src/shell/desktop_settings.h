// The desktop settings file (desktop_settings.json in the application
// directory): the global shortcuts and whether toasts are shown.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "hotkeys/hotkeys.h"

namespace parlox::shell {

inline constexpr std::string_view kDesktopSettingsFile = "desktop_settings.json";

struct DesktopSettings {
  hotkeys::Bindings shortcuts;
  bool notifications_enabled = false;
  bool operator==(const DesktopSettings&) const = default;
};

// The default shortcuts with notifications on.
DesktopSettings DefaultDesktopSettings();

// The file's settings. A file that is missing or unreadable, is not a
// settings object, or holds no shortcuts (the key absent, null or an empty
// object) gives the defaults, notifications on. Otherwise its shortcuts and
// flag are used as they are, a missing flag reading as off. Never writes.
DesktopSettings LoadDesktopSettings(const std::string& path);

// The file's bytes: {"shortcuts": {...}, "notifications_enabled": ...},
// shortcut keys in byte order, two-space indents, no final line feed.
std::string EncodeDesktopSettings(const DesktopSettings& settings);

// Replaces the file (mode 0644; its directory created 0755 when missing) so
// that a crash leaves the old file or the new one, whole.
base::Status SaveDesktopSettings(const std::string& path, const DesktopSettings& settings);

}  // namespace parlox::shell
