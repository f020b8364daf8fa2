/*
 * Registers global key combinations by grabbing their X keycodes on the root window under every
 * Caps Lock and Num Lock variant, and answers presses through a GDK event filter. Register turns a
 * combo into keysyms, keycodes and a modifier mask. It grabs on the main thread, records the
 * handler in the shared Grabs map and returns an X11Registration, which removes the handler and
 * releases the grabs when destroyed. Grabs is shared by the platform object, every registration
 * and the filter, so it outlives whichever of them ends first.
 */
#include "desktop/x11_hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "base/unicode.h"
#include "desktop/main_loop.h"

namespace parlox::desktop {
namespace {

// The lock modifiers a grab must ignore: Caps Lock and Num Lock (Mod2 on common keymaps).
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers a combination may name. A key event's state is masked to these, so lock and button
// bits never stop a match.
constexpr unsigned kComboMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

}  // namespace

std::vector<unsigned long> KeySymsOf(std::string_view key) {
  if (key.size() == 1) {
    const char c = key[0];
    // Letters map to the lower-case keysym, e.g. "C" gives XK_a + 2.
    if (c >= 'A' && c <= 'Z') return {XK_a + static_cast<unsigned long>(c - 'A')};
    if (c >= '0' && c <= '9') return {XK_0 + static_cast<unsigned long>(c - '0')};
    return {};
  }
  if (key.starts_with("Numpad") && key.size() == 7 && key[6] >= '0' && key[6] <= '9') {
    return {XK_KP_0 + static_cast<unsigned long>(key[6] - '0')};
  }
  // Only digits may follow the F: "F12" gives n = 12 and XK_F1 + 11, while "F0", "F21" or "Fx"
  // give no keysym. A lone "F" was already handled above as a letter.
  if (key.size() >= 2 && key[0] == 'F') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return {};
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 20) return {XK_F1 + static_cast<unsigned long>(n - 1)};
    return {};
  }
  static const std::map<std::string_view, std::vector<unsigned long>> kNamed = {
      {"Space", {XK_space}},   {"Return", {XK_Return, XK_KP_Enter}},
      {"Escape", {XK_Escape}}, {"Delete", {XK_Delete}},
      {"Tab", {XK_Tab}},       {"Left", {XK_Left}},
      {"Right", {XK_Right}},   {"Up", {XK_Up}},
      {"Down", {XK_Down}},
  };
  auto it = kNamed.find(key);
  if (it == kNamed.end()) return {};
  return it->second;
}

unsigned ModifierMaskOf(const hotkeys::Combo& combo) {
  unsigned mask = 0;
  for (hotkeys::Modifier m : combo.mods) {
    switch (m) {
      case hotkeys::Modifier::kCtrl: mask |= ControlMask; break;
      case hotkeys::Modifier::kAlt: mask |= Mod1Mask; break;
      case hotkeys::Modifier::kShift: mask |= ShiftMask; break;
      case hotkeys::Modifier::kWin: mask |= Mod4Mask; break;
    }
  }
  return mask;
}

// The grabbed combinations and what their presses do; the event filter reads
// it on the main thread, registrations change it from any thread.
struct X11Hotkeys::Grabs {
  // Lookup key of a keycode with the combo's modifier mask, ordered so that it can key the map.
  struct Key {
    unsigned keycode;
    unsigned mods;
    auto operator<=>(const Key&) const = default;
  };
  std::mutex mu;  // also held while a press is reported, so none arrives after a removal
  std::map<Key, std::function<void()>> presses;
  bool filter_installed = false;  // main thread only

  // Runs for every X event GDK receives. A press with Ctrl and Caps Lock has state ControlMask |
  // LockMask, which masks to ControlMask and finds the Ctrl grab. The handler runs with mu held,
  // so it must not register or drop a shortcut itself.
  static GdkFilterReturn Filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    const auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress) return GDK_FILTER_CONTINUE;
    auto* self = static_cast<Grabs*>(data);
    std::lock_guard lock(self->mu);
    auto it = self->presses.find({ev->xkey.keycode, ev->xkey.state & kComboMods});
    if (it == self->presses.end()) return GDK_FILTER_CONTINUE;
    it->second();
    // Removing the event keeps GDK from handing the press on to any window.
    return GDK_FILTER_REMOVE;
  }
};

namespace {

// Runs fn where GDK may be called: inline on the main thread (also once its
// loop has ended, so that nothing is left behind for a later loop), else
// through the running loop.
template <class F>
void OnGdkThread(F fn) {
  if (MainLoop::OnMainThread()) {
    fn();
  } else {
    MainLoop::Call(fn);
  }
}

// Releases the grab made for each keycode under every lock variant, matching what Register
// grabbed.
void Ungrab(Display* x, const std::vector<unsigned>& keycodes, unsigned mods) {
  for (unsigned keycode : keycodes) {
    for (unsigned extra : kLockVariants) XUngrabKey(x, static_cast<int>(keycode), mods | extra, DefaultRootWindow(x));
  }
}

class X11Registration : public shell::HotkeyRegistration {
 public:
  X11Registration(std::shared_ptr<X11Hotkeys::Grabs> grabs, std::vector<unsigned> keycodes, unsigned mods)
      : grabs_(std::move(grabs)), keycodes_(std::move(keycodes)), mods_(mods) {}
  // Handlers go first, under the lock, so no press is reported once destruction has begun; the X
  // grabs are released afterwards.
  ~X11Registration() override {
    {
      std::lock_guard lock(grabs_->mu);
      for (unsigned keycode : keycodes_) grabs_->presses.erase({keycode, mods_});
    }
    OnGdkThread([&] {
      GdkDisplay* display = gdk_display_get_default();
      // Without an X11 display there is no grab to release.
      if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
      gdk_x11_display_error_trap_push(display);
      Ungrab(GDK_DISPLAY_XDISPLAY(display), keycodes_, mods_);
      gdk_x11_display_error_trap_pop_ignored(display);
    });
  }

 private:
  std::shared_ptr<X11Hotkeys::Grabs> grabs_;
  std::vector<unsigned> keycodes_;
  unsigned mods_;
};

}  // namespace

X11Hotkeys::X11Hotkeys() : grabs_(std::make_shared<Grabs>()) {}

// The copy keeps Grabs alive for the lambda even if it runs later on the loop. Registrations hold
// their own reference, so they may outlive this object.
X11Hotkeys::~X11Hotkeys() {
  auto grabs = grabs_;
  OnGdkThread([grabs] {
    if (grabs->filter_installed) gdk_window_remove_filter(nullptr, &Grabs::Filter, grabs.get());
    grabs->filter_installed = false;
  });
}

base::Result<std::unique_ptr<shell::HotkeyRegistration>> X11Hotkeys::Register(const hotkeys::Combo& combo,
                                                                              std::function<void()> on_press) {
  const std::string name = combo.String();
  const std::vector<unsigned long> syms = KeySymsOf(combo.key);
  if (syms.empty()) return base::Fail(base::Errorf("hotkeys: unknown key {}", base::Quote(combo.key)));
  const unsigned mods = ModifierMaskOf(combo);
  auto grabs = grabs_;
  // Runs on the main thread, where GDK may be called; an empty result means the loop is not
  // running.
  auto done = MainLoop::Call([&]() -> base::Result<std::unique_ptr<shell::HotkeyRegistration>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
      return base::Fail(base::Errorf("hotkeys: global shortcuts need an X11 display"));
    }
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    std::vector<unsigned> keycodes;
    for (unsigned long sym : syms) {
      const KeyCode keycode = XKeysymToKeycode(x, sym);
      // Keycode 0 means no key produces the keysym. Duplicates are dropped, e.g. when two keysyms
      // sit on one key.
      if (keycode != 0 && std::find(keycodes.begin(), keycodes.end(), keycode) == keycodes.end()) {
        keycodes.push_back(keycode);
      }
    }
    if (keycodes.empty()) return base::Fail(base::Errorf("hotkeys: {} has no key on this keyboard", name));
    {
      std::lock_guard lock(grabs->mu);
      for (unsigned keycode : keycodes) {
        // Refused before any grab, so the grabs of an existing registration stay untouched.
        if (grabs->presses.contains({keycode, mods})) {
          return base::Fail(base::Errorf("hotkeys: {} is already registered", name));
        }
      }
    }
    gdk_x11_display_error_trap_push(display);
    for (unsigned keycode : keycodes) {
      for (unsigned extra : kLockVariants) {
        // Four grabs per keycode, e.g. Ctrl+Return with both Enter keys gives eight.
        XGrabKey(x, static_cast<int>(keycode), mods | extra, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
      }
    }
    // Pops with an XSync: an error of any of the grabs shows here.
    const int error = gdk_x11_display_error_trap_pop(display);
    if (error != 0) {
      gdk_x11_display_error_trap_push(display);
      // Releases every grab of this call, including those that succeeded, so a failed registration
      // leaves nothing grabbed.
      Ungrab(x, keycodes, mods);
      gdk_x11_display_error_trap_pop_ignored(display);
      if (error == BadAccess) {
        return base::Fail(base::Errorf("hotkeys: {} is already in use by another application", name));
      }
      return base::Fail(base::Errorf("hotkeys: cannot grab {} (X error {})", name, error));
    }
    // Installed once, for all windows (null), on the first successful registration.
    if (!grabs->filter_installed) {
      gdk_window_add_filter(nullptr, &Grabs::Filter, grabs.get());
      grabs->filter_installed = true;
    }
    {
      std::lock_guard lock(grabs->mu);
      // Each keycode gets its own copy of on_press, so either Enter key fires a Return shortcut.
      for (unsigned keycode : keycodes) grabs->presses[{keycode, mods}] = on_press;
    }
    return std::unique_ptr<shell::HotkeyRegistration>(new X11Registration(grabs, std::move(keycodes), mods));
  });
  if (!done) return base::Fail(base::Errorf("hotkeys: the desktop is not running"));
  return std::move(*done);
}

}  // namespace parlox::desktop
