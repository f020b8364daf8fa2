/*
 * Shows a modal error dialog for a start that failed, with a heading, the reason and an optional
 * selectable detail line. It runs GTK directly, without the program's main loop. It returns false
 * when GTK cannot be initialised, and true once the dialog has been shown and closed.
 */
#include "desktop/start_failure.h"

#include <gtk/gtk.h>

#include <string>

#include "autostart/autostart.h"

namespace parlox::desktop {

bool ShowStartFailure(std::string_view reason, std::string_view detail) {
  // These are set before gtk_init_check, because that call is when GDK picks its backend and takes
  // the program name and class.
  gdk_set_allowed_backends("x11");
  g_set_prgname("parlox");
  gdk_set_program_class(std::string(autostart::kWindowClass).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return false;
  const std::string heading(kStartFailureHeading);
  const std::string text(reason);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  if (!detail.empty()) {
    const std::string line = std::string(kStartFailureDetailLead) + std::string(detail);
    GtkWidget* label = gtk_label_new(line.c_str());
    gtk_widget_set_name(label, std::string(kStartFailureDetailName).c_str());
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), label);
    gtk_widget_show(label);
  }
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
