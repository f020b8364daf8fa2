// The tray on Linux: a StatusNotifierItem with its menu (com.canonical.dbusmenu)
// served on the session bus by this process and registered with the panel's
// watcher. The title is also the tooltip's text; a left click on the icon
// (and a middle one) does what the menu's "Open Parlox" does, and the menu is
// the icon's context menu, each entry describing itself to screen readers. Its
// PNG icons are drawn at start into a private directory, removed when the tray
// stops.
#pragma once

#include <memory>
#include <string>

#include "shell/tray.h"

namespace parlox::desktop {

// The icon names the indicator shows for each kind ("parlox-idle", ...).
std::string IconNameOf(shell::TrayKind kind);

// Draws the three icons as PNG files named after IconNameOf into `dir`.
base::Status WriteTrayIcons(const std::string& dir);

class IndicatorTray : public shell::TrayFacility {
 public:
  IndicatorTray();
  ~IndicatorTray() override;
  base::Status Start(shell::TrayMenuActions actions) override;
  void Show(const shell::TrayDisplay& display) override;
  void Stop() override;
  // A panel's watcher owns org.kde.StatusNotifierWatcher on the session bus
  // and says a host is registered with it (GNOME without its extension has
  // none). A wait follows the watcher's signals (a host registered, its
  // properties changed, a watcher appeared) and asks again at each.
  bool Hosted(const base::Ctx& ctx, std::chrono::milliseconds within) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlox::desktop
