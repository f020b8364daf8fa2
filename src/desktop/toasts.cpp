#include "desktop/toasts.h"

#include <libnotify/notify.h>

#include "desktop/main_loop.h"

namespace parlox::desktop {
namespace {

constexpr const char* kAppName = "Parlox";
// The desktop entry the toasts belong to, as the application id.
constexpr const char* kDesktopEntry = "com.parlox.desktop";

struct ActionData {
  std::shared_ptr<std::function<void(const std::string&)>> open_link;
  std::string link;
};

}  // namespace

NotifyToaster::NotifyToaster(std::function<void(const std::string& link)> open_link)
    : open_link_(std::make_shared<std::function<void(const std::string&)>>(std::move(open_link))) {}

NotifyToaster::~NotifyToaster() = default;

base::Status NotifyToaster::Show(const shell::Toast& toast) {
  auto open_link = open_link_;
  auto done = MainLoop::Call([&]() -> base::Status {
    if (!notify_is_initted() && !notify_init(kAppName)) return base::Fail(base::Errorf("libnotify: cannot start"));
    NotifyNotification* n = notify_notification_new(toast.title.c_str(), toast.body.c_str(), nullptr);
    notify_notification_set_hint_string(n, "desktop-entry", kDesktopEntry);
    if (!toast.meeting_id.empty()) {
      auto* data = new ActionData{open_link, "parlox://meeting/" + toast.meeting_id};
      notify_notification_add_action(
          n, "default", "Open",
          [](NotifyNotification*, char*, gpointer user) {
            const auto* d = static_cast<ActionData*>(user);
            if (*d->open_link) (*d->open_link)(d->link);
          },
          data, [](gpointer user) { delete static_cast<ActionData*>(user); });
    }
    // Kept until the server closes it, so that its action still arrives.
    g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }),
                     nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      std::string message = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      g_object_unref(n);
      return base::Fail(base::Error::New(message));
    }
    return base::Ok();
  });
  if (!done) return base::Fail(base::Errorf("the desktop is not running"));
  return *done;
}

}  // namespace parlox::desktop
