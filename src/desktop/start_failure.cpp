#include "desktop/start_failure.h"

#include <gtk/gtk.h>

#include <string>

#include "autostart/autostart.h"

namespace parlox::desktop {

bool ShowStartFailure(std::string_view reason) {
  gdk_set_allowed_backends("x11");
  g_set_prgname("parlox");
  gdk_set_program_class(std::string(autostart::kWindowClass).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return false;
  const std::string heading(kStartFailureHeading);
  const std::string text(reason);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kStartFailureTitle).c_str());
  gtk_window_set_icon_name(GTK_WINDOW(dialog), "parlox");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // The window leaves the screen before the program exits.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace parlox::desktop
