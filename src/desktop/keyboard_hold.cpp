#include "desktop/keyboard_hold.h"

#include <mutex>

#include <fmt/format.h>

#include "desktop/main_loop.h"
#include "desktop/window.h"

// Last: Xlib's macros (Status, Bool, None) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace parlox::desktop {
namespace {

std::mutex before_grab_mu;
std::function<void()> before_grab;  // guarded by before_grab_mu

// Whether the X server's keyboard focus is on `toplevel` or a window inside
// it (GTK keeps the focus on a child window of its own). A hold does not
// change where the focus is.
bool FocusWithin(GdkDisplay* display, ::Window toplevel) {
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);  // a window on the way may go meanwhile
  ::Window at = 0;
  int revert = 0;
  XGetInputFocus(x, &at, &revert);
  bool within = false;
  while (at != None && at != PointerRoot) {
    if (at == toplevel) {
      within = true;
      break;
    }
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, at, &root, &parent, &children, &count) == 0) break;
    if (children != nullptr) XFree(children);
    if (parent == root) break;
    at = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return within;
}

}  // namespace

void SetBeforeGrabHook(std::function<void()> hook) {
  std::lock_guard lock(before_grab_mu);
  before_grab = std::move(hook);
}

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
  std::function<void()> hook;
  {
    std::lock_guard lock(before_grab_mu);
    hook = before_grab;
  }
  if (hook) hook();
  // Watched from before the keyboard is taken: a focus that leaves once it is
  // taken is told by the events that follow.
  gdk_window_add_filter(nullptr, &KeyboardHold::WatchFocus, hold.get());
  const GdkGrabStatus grabbed =
      gdk_seat_grab(hold->seat_, gdk_window, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr, nullptr);
  if (grabbed != GDK_GRAB_SUCCESS) {
    gdk_window_remove_filter(nullptr, &KeyboardHold::WatchFocus, hold.get());
    hold->seat_ = nullptr;
    return base::Fail(
        base::Errorf("the keyboard is held by another program (grab status {})", static_cast<int>(grabbed)));
  }
  // GTK may not have seen yet that the focus went to another window (a click
  // on it, the window manager's choice) before the keyboard was taken. The
  // hold would then bring the keyboard back to this window, and GTK, which
  // takes a hold for the focus, would keep the window in front for its page,
  // with no later focus change to end the hold.
  if (!FocusWithin(display, hold->toplevel_)) {
    return base::Fail(base::Errorf("the window is not the one in front"));  // the destructor lets go
  }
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
