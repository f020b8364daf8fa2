// The whole keyboard taken for the window while a field of its page records a
// key combination, as a desktop's own shortcut settings do: every key goes to
// the window, also one that the desktop or another program holds as its
// shortcut, so that the field can record it (and the program then say that
// the combination cannot be had, rather than the field seeing nothing).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "base/error.h"

namespace parlox::desktop {

class KeyboardHold {
 public:
  // Takes the keyboard for the toplevel `window`, which must be on the screen
  // and the one in front; on the main thread. `focus_left` is posted to the
  // main loop when the focus goes to another window meanwhile (a click on
  // it), which the hold does not prevent.
  static base::Result<std::unique_ptr<KeyboardHold>> Take(GtkWidget* window, std::function<void()> focus_left);
  // Lets the keyboard go; on the main thread.
  ~KeyboardHold();
  KeyboardHold(const KeyboardHold&) = delete;
  KeyboardHold& operator=(const KeyboardHold&) = delete;

 private:
  KeyboardHold() = default;
  static GdkFilterReturn WatchFocus(GdkXEvent* xevent, GdkEvent* event, gpointer data);

  GdkSeat* seat_ = nullptr;
  unsigned long toplevel_ = 0;  // the window's X id
  int xi_opcode_ = -1;          // the X input extension's, whose events tell the focus
  std::function<void()> focus_left_;
  bool told_ = false;
};

}  // namespace parlox::desktop
