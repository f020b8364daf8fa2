#include "desktop/toasts.h"

#include <gio/gio.h>

#include <deque>
#include <map>

#include "autostart/autostart.h"
#include "base/time.h"
#include "desktop/main_loop.h"
#include "shell/log.h"

namespace parlox::desktop {
namespace {

constexpr const char* kAppName = "Parlox";
constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
// The action a click on the toast itself sends.
constexpr const char* kDefaultAction = "default";
// Toasts whose clicks are still awaited; the oldest go first beyond this.
constexpr size_t kMaxLinkedToasts = 64;

using Done = std::function<void(const base::Status&)>;

}  // namespace

// Lives on the main thread (its fields are touched only there), as long as a
// call or a signal subscription may still come back to it.
struct NotifyToaster::Impl : std::enable_shared_from_this<NotifyToaster::Impl> {
  std::function<void(const std::string&)> open_link;
  ToastOptions opts;
  GCancellable* cancel = g_cancellable_new();  // cancelled when the toaster goes
  GDBusConnection* bus = nullptr;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  size_t unanswered = 0;
  // Toast id to the launch link its click opens, until the server closes it.
  std::map<uint32_t, std::string> links;
  std::deque<uint32_t> link_order;

  ~Impl() {
    if (bus != nullptr) g_object_unref(bus);
    g_object_unref(cancel);
  }

  // A toast's call, from the send to the server's answer.
  struct Call {
    std::shared_ptr<Impl> impl;
    std::string link;
    Done done;
  };

  void Send(const shell::Toast& toast, const Done& done);
  base::Status Connect();
  void Remember(uint32_t id, std::string link);
  static void OnAnswer(GObject* source, GAsyncResult* result, gpointer data);
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                       GVariant* params, gpointer data);
};

base::Status NotifyToaster::Impl::Connect() {
  if (bus != nullptr) return base::Ok();
  // The session bus is one connection for the whole program, already open
  // once the tray is up.
  GError* err = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &err);
  if (bus == nullptr) {
    auto e = base::Errorf("session bus: {}", err != nullptr ? err->message : "cannot connect");
    if (err != nullptr) g_error_free(err);
    return base::Fail(e);
  }
  // The subscriptions hold the toaster's state until they are dropped.
  const auto subscribe = [this](const char* member) {
    return g_dbus_connection_signal_subscribe(bus, kServerName, kServerInterface, member, kServerPath, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnSignal,
                                              new std::shared_ptr<Impl>(shared_from_this()),
                                              [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); });
  };
  action_subscription = subscribe("ActionInvoked");
  closed_subscription = subscribe("NotificationClosed");
  return base::Ok();
}

void NotifyToaster::Impl::Send(const shell::Toast& toast, const Done& done) {
  if (g_cancellable_is_cancelled(cancel)) return;
  if (unanswered >= opts.max_unanswered) {
    done(base::Fail(base::Errorf("the notification server has not answered the last {} toasts", unanswered)));
    return;
  }
  if (auto st = Connect(); !st) {
    done(st);
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  std::string link;
  if (!toast.meeting_id.empty()) {
    link = "parlox://meeting/" + toast.meeting_id;
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "Open");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string entry(autostart::kEntryId);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(entry.c_str()));
  GVariant* params =
      g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", toast.title.c_str(), toast.body.c_str(), &actions, &hints, -1);
  ++unanswered;
  auto* call = new Call{shared_from_this(), std::move(link), done};
  g_dbus_connection_call(bus, kServerName, kServerPath, kServerInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(opts.answer_within.count()), cancel, &Impl::OnAnswer,
                         call);
}

void NotifyToaster::Impl::OnAnswer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  Impl& self = *call->impl;
  --self.unanswered;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (reply == nullptr) {
    const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    const bool late = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    const std::string message = err != nullptr ? err->message : "no answer";
    if (err != nullptr) g_error_free(err);
    if (cancelled) return;  // the toaster has gone: nobody waits for the outcome
    if (late) {
      call->done(base::Fail(
          base::Errorf("the notification server did not answer within {}", base::SpanText(self.opts.answer_within))));
      return;
    }
    call->done(base::Fail(base::Error::New(message)));
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (!call->link.empty()) self.Remember(id, std::move(call->link));
  call->done(base::Ok());
}

void NotifyToaster::Impl::Remember(uint32_t id, std::string link) {
  if (links.insert_or_assign(id, std::move(link)).second) link_order.push_back(id);
  while (link_order.size() > kMaxLinkedToasts) {
    links.erase(link_order.front());
    link_order.pop_front();
  }
}

void NotifyToaster::Impl::OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                                   GVariant* params, gpointer data) {
  Impl& self = **static_cast<std::shared_ptr<Impl>*>(data);
  const std::string_view name(member);
  if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    const auto it = self.links.find(id);
    if (it == self.links.end() || std::string_view(action) != kDefaultAction) return;
    const std::string link = it->second;
    if (self.open_link) self.open_link(link);
  } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    if (self.links.erase(id) > 0) std::erase(self.link_order, id);
  }
}

NotifyToaster::NotifyToaster(std::function<void(const std::string& link)> open_link, ToastOptions opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->open_link = std::move(open_link);
  impl_->opts = opts;
}

NotifyToaster::~NotifyToaster() {
  g_cancellable_cancel(impl_->cancel);
  // Dropping a subscription is safe from any thread; its hold on the state
  // goes once the main loop has let it go.
  auto impl = impl_;
  auto unsubscribe = [impl] {
    if (impl->bus == nullptr) return;
    for (guint* id : {&impl->action_subscription, &impl->closed_subscription}) {
      if (*id != 0) g_dbus_connection_signal_unsubscribe(impl->bus, *id);
      *id = 0;
    }
  };
  if (!MainLoop::Call(unsubscribe)) unsubscribe();
}

void NotifyToaster::Show(const shell::Toast& toast, std::function<void(const base::Status&)> done) {
  auto impl = impl_;
  // On the main thread (a click's action, say) the toast goes at once; from
  // any other thread it is handed to the main thread, which sends it.
  if (MainLoop::OnMainThread() && MainLoop::Running()) {
    impl->Send(toast, done);
    return;
  }
  if (!MainLoop::Post([impl, toast, done] { impl->Send(toast, done); })) {
    done(base::Fail(base::Errorf("the desktop is not running")));
  }
}

}  // namespace parlox::desktop
