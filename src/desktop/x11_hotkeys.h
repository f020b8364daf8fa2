// Global shortcuts on X11: each combination is grabbed on the root window over
// GDK's own X connection (also with Caps Lock and Num Lock on, so a keypad
// key works either way), and its key
// presses are taken out of GDK's event stream on the main thread. A
// combination another client already grabbed is refused (BadAccess, caught by
// GDK's error trap and a sync).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "hotkeys/hotkeys.h"
#include "shell/shortcuts.h"

namespace parlox::desktop {

// The X keysyms of a canonical key name ("A", "7", "Numpad7", "F12", ...):
// one, but Return is both Enter keys (the main one and the keypad's, which a
// recorded shortcut names alike); none for a name that is no key.
std::vector<unsigned long> KeySymsOf(std::string_view key);
// The X modifier mask of the combination (Win is Mod4).
unsigned ModifierMaskOf(const hotkeys::Combo& combo);

class X11Hotkeys : public shell::HotkeyPlatform {
 public:
  X11Hotkeys();
  ~X11Hotkeys() override;
  base::Result<std::unique_ptr<shell::HotkeyRegistration>> Register(const hotkeys::Combo& combo,
                                                                    std::function<void()> on_press) override;

  struct Grabs;

 private:
  std::shared_ptr<Grabs> grabs_;
};

}  // namespace parlox::desktop
