#include "desktop/tray_indicator.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "base/fs.h"
#include "desktop/main_loop.h"

namespace parlox::desktop {

std::string IconNameOf(shell::TrayKind kind) {
  switch (kind) {
    case shell::TrayKind::kRecording: return "parlox-recording";
    case shell::TrayKind::kError: return "parlox-error";
    case shell::TrayKind::kIdle: break;
  }
  return "parlox-idle";
}

namespace {

// The mark: a rounded square with three bars of a sound wave; a recording or
// failed state adds a green or red dot in the lower right corner.
void DrawIcon(cairo_t* cr, double size, shell::TrayKind kind) {
  const double r = size * 0.22;
  const double m = size * 0.04;
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - m - r, m + r, r, -M_PI / 2, 0);
  cairo_arc(cr, size - m - r, size - m - r, r, 0, M_PI / 2);
  cairo_arc(cr, m + r, size - m - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, m + r, m + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.15, 0.33, 0.30);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  const std::array<double, 3> heights = {0.36, 0.6, 0.36};
  for (int i = 0; i < 3; ++i) {
    const double w = size * 0.12;
    const double x = size * (0.25 + 0.19 * i);
    const double h = size * heights[static_cast<size_t>(i)];
    cairo_rectangle(cr, x, (size - h) / 2, w, h);
  }
  cairo_fill(cr);
  if (kind == shell::TrayKind::kIdle) return;
  const double dot = size * 0.2;
  cairo_arc(cr, size - dot - m, size - dot - m, dot + size * 0.04, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_arc(cr, size - dot - m, size - dot - m, dot, 0, 2 * M_PI);
  if (kind == shell::TrayKind::kRecording) {
    cairo_set_source_rgb(cr, 0.13, 0.77, 0.37);
  } else {
    cairo_set_source_rgb(cr, 0.94, 0.27, 0.27);
  }
  cairo_fill(cr);
}

}  // namespace

base::Status WriteTrayIcons(const std::string& dir) {
  for (auto kind : {shell::TrayKind::kIdle, shell::TrayKind::kRecording, shell::TrayKind::kError}) {
    constexpr int kSize = 32;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    DrawIcon(cr, kSize, kind);
    cairo_destroy(cr);
    const std::string path = base::fs::JoinPath(dir, IconNameOf(kind) + ".png");
    const cairo_status_t st = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (st != CAIRO_STATUS_SUCCESS) {
      return base::Fail(base::Errorf("tray icon {}: {}", path, cairo_status_to_string(st)));
    }
  }
  return base::Ok();
}

// Lives on the main thread: every field is touched there only.
struct IndicatorTray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* start_stop = nullptr;
  std::string icon_dir;
  shell::TrayMenuActions actions;

  static void Activate(GtkMenuItem*, gpointer action) { (*static_cast<std::function<void()>*>(action))(); }

  GtkWidget* AddItem(const char* title, const char* tooltip, std::function<void()>* action) {
    GtkWidget* item = gtk_menu_item_new_with_label(title);
    gtk_widget_set_tooltip_text(item, tooltip);
    g_signal_connect(item, "activate", G_CALLBACK(&Impl::Activate), action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  }

  void TearDown() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
      indicator = nullptr;
    }
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      menu = nullptr;
      start_stop = nullptr;
    }
    if (!icon_dir.empty()) (void)base::fs::RemoveAll(icon_dir);
    icon_dir.clear();
  }
};

IndicatorTray::IndicatorTray() : impl_(std::make_shared<Impl>()) {}

IndicatorTray::~IndicatorTray() { Stop(); }

base::Status IndicatorTray::Start(shell::TrayMenuActions actions) {
  auto impl = impl_;
  auto done = MainLoop::Call([&]() -> base::Status {
    if (impl->indicator != nullptr) return base::Ok();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string tmpl = std::string(runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp") + "/parlox-tray-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::fs::Errno("mkdtemp", tmpl, errno));
    impl->icon_dir = tmpl;
    if (auto st = WriteTrayIcons(impl->icon_dir); !st) {
      impl->TearDown();
      return st;
    }
    impl->actions = std::move(actions);
    impl->menu = gtk_menu_new();
    g_object_ref_sink(impl->menu);
    GtkWidget* open = impl->AddItem("Open Parlox", "Show the Parlox window", &impl->actions.open);
    impl->start_stop = impl->AddItem("Start meeting", "Start or stop the current meeting", &impl->actions.start_stop);
    impl->AddItem("Compact mode", "Toggle the compact reading window", &impl->actions.toggle_compact);
    impl->AddItem("Quit", "Quit Parlox (ends any in-progress capture)", &impl->actions.quit);
    gtk_widget_show_all(impl->menu);

    impl->indicator = app_indicator_new_with_path("parlox", IconNameOf(shell::TrayKind::kIdle).c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl->icon_dir.c_str());
    app_indicator_set_icon_full(impl->indicator, IconNameOf(shell::TrayKind::kIdle).c_str(), "Parlox");
    app_indicator_set_title(impl->indicator, "Parlox — Ready");
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    app_indicator_set_secondary_activate_target(impl->indicator, open);
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return base::Ok();
  });
  if (!done) return base::Fail(base::Errorf("tray: the desktop is not running"));
  return *done;
}

void IndicatorTray::Show(const shell::TrayDisplay& display) {
  auto impl = impl_;
  MainLoop::Post([impl, display] {
    if (impl->indicator == nullptr) return;
    app_indicator_set_icon_full(impl->indicator, IconNameOf(display.icon).c_str(), display.title.c_str());
    app_indicator_set_title(impl->indicator, display.title.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(impl->start_stop), display.start_stop_label.c_str());
  });
}

void IndicatorTray::Stop() {
  auto impl = impl_;
  if (!MainLoop::Call([impl] { impl->TearDown(); })) {
    // The loop has ended: GTK is left alone, only the icon files go.
    if (!impl->icon_dir.empty()) (void)base::fs::RemoveAll(impl->icon_dir);
  }
}

}  // namespace parlox::desktop
