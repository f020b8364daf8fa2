#include "desktop/keyboard_hold.h"

#include <fmt/format.h>

#include "desktop/main_loop.h"

// Last: Xlib's macros (Status, Bool, None) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace parlox::desktop {

base::Result<std::unique_ptr<KeyboardHold>> KeyboardHold::Take(GtkWidget* window, std::function<void()> focus_left) {
  GdkWindow* gdk_window = window != nullptr ? gtk_widget_get_window(window) : nullptr;
  if (gdk_window == nullptr || !gtk_widget_get_mapped(window) || !gtk_window_is_active(GTK_WINDOW(window))) {
    return base::Fail(base::Errorf("the window is not the one in front"));
  }
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!GDK_IS_X11_DISPLAY(display)) return base::Fail(base::Errorf("taking the keyboard needs an X11 display"));
  auto hold = std::unique_ptr<KeyboardHold>(new KeyboardHold());
  hold->seat_ = gdk_display_get_default_seat(display);
  hold->toplevel_ = GDK_WINDOW_XID(gdk_window);
  hold->focus_left_ = std::move(focus_left);
  int event = 0;
  int error = 0;
  if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &hold->xi_opcode_, &event, &error)) {
    hold->xi_opcode_ = -1;
  }
  const GdkGrabStatus grabbed =
      gdk_seat_grab(hold->seat_, gdk_window, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr, nullptr);
  if (grabbed != GDK_GRAB_SUCCESS) {
    hold->seat_ = nullptr;
    return base::Fail(
        base::Errorf("the keyboard is held by another program (grab status {})", static_cast<int>(grabbed)));
  }
  gdk_window_add_filter(nullptr, &KeyboardHold::WatchFocus, hold.get());
  return hold;
}

KeyboardHold::~KeyboardHold() {
  if (seat_ == nullptr) return;
  gdk_window_remove_filter(nullptr, &KeyboardHold::WatchFocus, this);
  gdk_seat_ungrab(seat_);
}

// While the keyboard is held, the window's focus events that GTK passes on
// stay as they were; the X input extension's own still tell that the focus
// went to another window ("while grabbed"), which ends the hold.
GdkFilterReturn KeyboardHold::WatchFocus(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<KeyboardHold*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != GenericEvent || ev->xcookie.extension != self->xi_opcode_ || ev->xcookie.evtype != XI_FocusOut ||
      ev->xcookie.data == nullptr || self->told_) {
    return GDK_FILTER_CONTINUE;
  }
  const auto* focus = static_cast<const XIFocusOutEvent*>(ev->xcookie.data);
  if (focus->event == self->toplevel_ && focus->mode == XINotifyWhileGrabbed && focus->detail != XINotifyInferior) {
    self->told_ = true;
    if (self->focus_left_) MainLoop::Post(self->focus_left_);
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace parlox::desktop
