// The tray on Linux: an Ayatana application indicator (a StatusNotifierItem
// on the session bus). It has no tooltip, so the title carries the tooltip's
// text; it has no left click, so the menu's "Open Parlox" is also the icon's
// secondary (middle-click) activation. Its PNG icons are drawn at start into
// a private directory, removed when the tray stops.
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

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlox::desktop
