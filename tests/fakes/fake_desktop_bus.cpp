#include "fakes/fake_desktop_bus.h"

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/unicode.h"
#include "support/wait.h"

namespace parlox::test {
namespace {

// Takes ownership of the GError and frees it; the message reads like "register object: <GLib
// message>", or ends in "unknown error" when no GError came back.
base::Error FromGError(std::string_view what, GError* error) {
  auto err = base::Errorf("{}: {}", what, error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return err;
}

// A private connection to the session bus whose messages are dispatched on
// the context that is the calling thread's default when it is made.
base::Result<GDBusConnection*> ConnectSession() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return base::Fail(FromGError("session bus address", error));
  // With these flags the new connection authenticates and registers with the bus, so it gets a
  // unique name of its own rather than sharing GIO's process-wide bus connection.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // The address is freed on both paths: it is needed only by the connect call just above.
  g_free(address);
  if (conn == nullptr) return base::Fail(FromGError("connect to the session bus", error));
  // Keeps a closed or lost connection from ending the test process.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

}  // namespace

// One object with one interface, served under a well-known name from a
// thread of its own.
class BusService {
 public:
  using MethodHandler =
      std::function<void(const char* sender, const char* method, GVariant* params, GDBusMethodInvocation* invocation)>;
  using PropertyHandler = std::function<GVariant*(const char* property)>;

  // Blocks until the service thread has either claimed the name or failed, so a caller can talk to
  // the service as soon as this returns.
  static base::Result<std::unique_ptr<BusService>> Start(std::string name, std::string path, std::string xml,
                                                         MethodHandler methods, PropertyHandler properties) {
    auto service = std::unique_ptr<BusService>(new BusService());
    service->name_ = std::move(name);
    service->path_ = std::move(path);
    service->methods_ = std::move(methods);
    service->properties_ = std::move(properties);
    std::promise<base::Status> started;
    auto ready = started.get_future();
    // The thread may keep a pointer to the service because the service owns the jthread, and the
    // jthread joins before the other members go. Taking the promise by reference holds up because
    // this function waits on its future, and Run never touches the promise after setting it.
    service->thread_ = std::jthread([s = service.get(), xml = std::move(xml), &started] { s->Run(xml, started); });
    // On failure the unique_ptr is dropped: the destructor sees no loop, and the join returns at
    // once because failing was the thread's last step.
    PARLOX_TRY(ready.get());
    return service;
  }

  // Ends the service's loop from inside it: a quit that came before the
  // thread has entered the loop (Start returns just before) would be lost.
  ~BusService() {
    // A null loop means Run failed before making one, so there is nothing to quit.
    if (loop_ == nullptr) return;
    // The idle source fires only once the loop is iterating its context, so the quit cannot arrive
    // too early. Returning G_SOURCE_REMOVE makes it fire once.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, g_main_loop_get_context(loop_));
    // Attaching gave the context its own reference, so this drops only the local one.
    g_source_unref(quit);
  }

  // Broadcasts the signal, since no destination is given, and flushes so that it has left the
  // connection before the caller goes on to check how listeners react.
  void EmitSignal(const char* interface, const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(conn_, nullptr, path_.c_str(), interface, signal, params, nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  BusService() = default;

  // Pushing the new context as this thread's default before connecting makes the connection
  // dispatch method calls on this thread's loop.
  void Run(const std::string& xml, std::promise<base::Status>& started) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Undoes what Run has set up so far and passes the error to Start; it is the last thing the
    // failing thread does.
    auto fail = [&](base::Error err) {
      if (conn_ != nullptr) g_object_unref(conn_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      started.set_value(base::Fail(std::move(err)));
    };
    auto conn = ConnectSession();
    if (!conn) return fail(conn.error());
    conn_ = *conn;
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (node == nullptr) return fail(FromGError("interface description", error));
    // The vtable is static and shared by every service; the `self` user data routes each call to
    // that instance's stored handlers. No property setter is given.
    static const GDBusInterfaceVTable kVTable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
           GDBusMethodInvocation* invocation,
           gpointer self) { static_cast<BusService*>(self)->methods_(sender, method, params, invocation); },
        [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
           gpointer self) -> GVariant* { return static_cast<BusService*>(self)->properties_(property); },
        nullptr,
        {}};
    // Only the first interface in the XML is served. An id of 0 means registration failed.
    const guint object =
        g_dbus_connection_register_object(conn_, path_.c_str(), node->interfaces[0], &kVTable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (object == 0) return fail(FromGError("register object", error));
    // Owning the name synchronously: the service is reachable once Start returns.
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // The call waits without a timeout limit of its own (-1), so Start cannot return before the
    // bus has answered RequestName.
    if (reply == nullptr) return fail(FromGError("request name " + name_, error));
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Any answer other than 1 is treated as the name belonging to someone else; since queueing is
    // refused, the service never waits for the name.
    if (result != 1) return fail(base::Errorf("the name {} has another owner", name_));

    // loop_ is written before the promise is set, so the destructor, which can run only after
    // Start has read the future, sees it.
    loop_ = g_main_loop_new(context, FALSE);
    started.set_value(base::Ok());
    // Runs until the destructor's idle source quits the loop. All method and property handlers run
    // here.
    g_main_loop_run(loop_);

    // Teardown undoes the setup in reverse order, with the object unregistered before the
    // connection closes.
    g_dbus_connection_unregister_object(conn_, object);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string name_;
  std::string path_;
  MethodHandler methods_;
  PropertyHandler properties_;
  // Owned by the service thread; released at the end of Run or in its failure path.
  GDBusConnection* conn_ = nullptr;
  GMainLoop* loop_ = nullptr;  // set before Start returns, read only after
  // Declared last, so it is destroyed (and joined) first, while the names, handlers and loop it
  // uses still exist.
  std::jthread thread_;
};

// ---- notification server ----

namespace {

// The Notify arguments here must match the "(&su&s&s&sasa{sv}i)" format that the handler parses; a
// mismatch would reject calls before they reach the handler.
constexpr const char* kNotificationsXML = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";

}  // namespace

// The server and its handler share ownership, so the handler never reaches freed data. The test
// thread reads under mu while the service thread writes.
struct FakeNotificationServer::State {
  mutable std::mutex mu;
  std::vector<Toast> toasts;
  uint32_t next_id = 1;
  bool refuse = false;
};

base::Result<std::unique_ptr<FakeNotificationServer>> FakeNotificationServer::Start(
    std::function<void(const Toast&)> on_toast) {
  auto server = std::unique_ptr<FakeNotificationServer>(new FakeNotificationServer());
  auto state = std::make_shared<State>();
  server->state_ = state;
  auto service = BusService::Start(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXML,
      [state, on_toast](const char*, const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
        const std::string_view name = method;
        if (name == "GetCapabilities") {
          // The array is null-terminated as "^as" requires.
          const char* caps[] = {"actions", "body", nullptr};
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
          g_dbus_method_invocation_return_value(invocation,
                                                g_variant_new("(ssss)", "fake", "parlox tests", "1.0", "1.2"));
        } else if (name == "CloseNotification") {
          // Answers without dropping the toast from the list or emitting NotificationClosed.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "Notify") {
          Toast toast;
          const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          guint32 replaces = 0;
          GVariantIter* actions = nullptr;
          GVariantIter* hints = nullptr;
          // The "&s" strings borrow from params and are valid only during this call, so they are
          // copied into the toast below.
          g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                        &toast.timeout);
          toast.app_name = app;
          toast.icon = icon;
          toast.summary = summary;
          toast.body = body;
          const char* action = nullptr;
          while (g_variant_iter_next(actions, "&s", &action)) toast.actions.emplace_back(action);
          const char* key = nullptr;
          GVariant* value = nullptr;
          while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            // Only string hints are kept; for example, a byte-typed "urgency" hint is dropped,
            // while "desktop-entry" is recorded.
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
              toast.hints[key] = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
          }
          g_variant_iter_free(actions);
          g_variant_iter_free(hints);
          {
            std::lock_guard lock(state->mu);
            // A refused Notify records nothing and uses up no id.
            if (state->refuse) {
              g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                         "notifications refused by the test");
              return;
            }
            // A non-zero replaces id is handed back as is, and the toast is added as a new entry.
            // For example, ids 1 and 2 go out first; then a Notify that replaces 1 returns 1,
            // appends a third toast with id 1 and leaves next_id at 3.
            toast.id = replaces != 0 ? replaces : state->next_id++;
            state->toasts.push_back(toast);
          }
          // Runs on the service thread, outside the lock and before the reply is sent, so the
          // caller's Notify returns only after on_toast finishes.
          if (on_toast) on_toast(toast);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", toast.id));
        }
      },
      [](const char*) -> GVariant* { return nullptr; });
  if (!service) return base::Fail(service.error());
  server->service_ = std::move(*service);
  return server;
}

FakeNotificationServer::~FakeNotificationServer() = default;

std::vector<FakeNotificationServer::Toast> FakeNotificationServer::Toasts() const {
  std::lock_guard lock(state_->mu);
  return state_->toasts;
}

// Polls a fresh copy of the list each time, so it counts toasts stored after the call began.
bool FakeNotificationServer::WaitForToasts(size_t n) const {
  return WaitUntil([&] { return Toasts().size() >= n; });
}

// Emits the action first and then the close, both as broadcasts, whether or not such a
// notification was ever recorded.
void FakeNotificationServer::InvokeAction(uint32_t id, const std::string& action_key) {
  service_->EmitSignal(kNotificationsInterface, "ActionInvoked", g_variant_new("(us)", id, action_key.c_str()));
  service_->EmitSignal(kNotificationsInterface, "NotificationClosed", g_variant_new("(uu)", id, 2u));
}

void FakeNotificationServer::SetRefuse(bool refuse) {
  std::lock_guard lock(state_->mu);
  state_->refuse = refuse;
}

// ---- status notifier watcher ----

namespace {

constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

constexpr const char* kWatcherXML = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// host_registered starts as true, so a panel's host counts as present until a test says otherwise.
struct FakeStatusNotifierWatcher::State {
  mutable std::mutex mu;
  std::condition_variable answering_changed;
  std::vector<Item> items;
  bool host_registered = true;
  bool answering = true;

  // Holds the watcher's thread while it does not answer.
  std::unique_lock<std::mutex> LockAnswering() {
    std::unique_lock lock(mu);
    // While answering is false, the service thread sleeps here; any method call or property read
    // then stays unanswered until SetAnswering(true) notifies.
    answering_changed.wait(lock, [&] { return answering; });
    return lock;
  }
};

base::Result<std::unique_ptr<FakeStatusNotifierWatcher>> FakeStatusNotifierWatcher::Start() {
  auto watcher = std::unique_ptr<FakeStatusNotifierWatcher>(new FakeStatusNotifierWatcher());
  auto state = std::make_shared<State>();
  watcher->state_ = state;
  auto service = BusService::Start(
      "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXML,
      [state](const char* sender, const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
        auto lock = state->LockAnswering();
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
          const char* service_name = nullptr;
          g_variant_get(params, "(&s)", &service_name);
          // An item names either its object path on the sender's connection or a bus name.
          Item item = service_name[0] == '/' ? Item{sender, service_name} : Item{service_name, "/StatusNotifierItem"};
          state->items.push_back(std::move(item));
        }
        // RegisterStatusNotifierHost, and an item after it is recorded, both get an empty success
        // reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [state](const char* property) -> GVariant* {
        const std::string_view name = property;
        auto lock = state->LockAnswering();
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(state->host_registered);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        // Any property name other than the two above falls through to here and lists the items:
        // each entry is the bus name followed by the path, e.g. "org.x.App/StatusNotifierItem".
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const Item& item : state->items) {
          g_variant_builder_add(&builder, "s", (item.bus_name + item.object_path).c_str());
        }
        return g_variant_builder_end(&builder);
      });
  if (!service) return base::Fail(service.error());
  watcher->service_ = std::move(*service);
  return watcher;
}

// A watcher held up answers again, so that its thread can end.
FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() { SetAnswering(true); }

std::vector<FakeStatusNotifierWatcher::Item> FakeStatusNotifierWatcher::Items() const {
  std::lock_guard lock(state_->mu);
  return state_->items;
}

bool FakeStatusNotifierWatcher::WaitForItem() const {
  return WaitUntil([&] { return !Items().empty(); });
}

// The signal goes out only when the host goes from absent to present; it is emitted after the lock
// is released.
void FakeStatusNotifierWatcher::SetHostRegistered(bool registered) {
  bool came = false;
  {
    std::lock_guard lock(state_->mu);
    came = registered && !state_->host_registered;
    state_->host_registered = registered;
  }
  // As a watcher does when a panel registers its host.
  if (came) service_->EmitSignal(kWatcherInterface, "StatusNotifierHostRegistered", nullptr);
}

void FakeStatusNotifierWatcher::SetAnswering(bool answering) {
  {
    std::lock_guard lock(state_->mu);
    state_->answering = answering;
  }
  // Notifies after the lock is dropped, so a woken service thread can take the lock at once.
  state_->answering_changed.notify_all();
}

// ---- tray item client ----

struct TrayItemClient::Impl {
  // Owned here: closed and released when the Impl goes.
  GDBusConnection* conn = nullptr;
  FakeStatusNotifierWatcher::Item item;

  ~Impl() {
    if (conn != nullptr) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
  }

  // Sends to the item's bus name, waiting up to 10 seconds. A null reply_type skips the type check
  // on the reply. The caller must unref the returned reply.
  base::Result<GVariant*> Call(const char* path, const char* interface, const char* method, GVariant* params,
                               const char* reply_type) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, item.bus_name.c_str(), path, interface, method, params,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (reply == nullptr) return base::Fail(FromGError(fmt::format("{}.{}", interface, method), error));
    return reply;
  }

  base::Result<std::string> StringProperty(const char* property) const {
    auto reply = PARLOX_TRY(Call(item.object_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), "(v)"));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Object paths are taken as strings because the Menu property is a path; any other type yields
    // an empty string rather than an error.
    std::string out =
        g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(value, nullptr)
            : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  // A click on the icon, as a panel sends it (Activate: left, SecondaryActivate: middle).
  base::Status Activation(const char* method) const {
    // Sends (0, 0) as the click's coordinates.
    auto reply = PARLOX_TRY(
        Call(item.object_path.c_str(), "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 0, 0), nullptr));
    g_variant_unref(reply);
    return base::Ok();
  }
};

// Connects without checking that the item exists; the first call to it reports that instead.
base::Result<std::unique_ptr<TrayItemClient>> TrayItemClient::Connect(const FakeStatusNotifierWatcher::Item& item) {
  auto impl = std::make_unique<Impl>();
  auto conn = PARLOX_TRY(ConnectSession());
  impl->conn = conn;
  impl->item = item;
  return std::unique_ptr<TrayItemClient>(new TrayItemClient(std::move(impl)));
}

TrayItemClient::TrayItemClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayItemClient::~TrayItemClient() = default;

base::Result<std::string> TrayItemClient::Title() const { return impl_->StringProperty("Title"); }
base::Result<std::string> TrayItemClient::IconName() const { return impl_->StringProperty("IconName"); }
base::Result<std::string> TrayItemClient::IconThemePath() const { return impl_->StringProperty("IconThemePath"); }

base::Result<std::vector<TrayItemClient::MenuEntry>> TrayItemClient::Menu() const {
  auto menu_path = PARLOX_TRY(impl_->StringProperty("Menu"));
  const char* no_properties[] = {nullptr};
  // Asks for the layout under the root (id 0) to depth 1, so only the top-level entries come back
  // and their submenus are discarded below.
  auto reply = PARLOX_TRY(impl_->Call(menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                      g_variant_new("(ii^as)", 0, 1, no_properties), "(u(ia{sv}av))"));
  std::vector<MenuEntry> entries;
  guint32 revision = 0;
  gint32 root_id = 0;
  GVariantIter* root_props = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(reply, "(u(ia{sv}av))", &revision, &root_id, &root_props, &children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(children, "v", &child)) {
    MenuEntry entry;
    GVariantIter* props = nullptr;
    GVariantIter* grandchildren = nullptr;
    g_variant_get(child, "(ia{sv}av)", &entry.id, &props, &grandchildren);
    bool separator = false;
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(props, "{&sv}", &key, &value)) {
      const std::string_view name = key;
      if (name == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        entry.label = g_variant_get_string(value, nullptr);
      } else if (name == "accessible-desc" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        entry.accessible_desc = g_variant_get_string(value, nullptr);
      } else if (name == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        entry.enabled = g_variant_get_boolean(value);
      } else if (name == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        entry.visible = g_variant_get_boolean(value);
      } else if (name == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        separator = std::string_view(g_variant_get_string(value, nullptr)) == "separator";
      }
      g_variant_unref(value);
    }
    g_variant_iter_free(props);
    g_variant_iter_free(grandchildren);
    g_variant_unref(child);
    // Separators are left out, so callers see only actual entries.
    if (!separator) entries.push_back(std::move(entry));
  }
  g_variant_iter_free(root_props);
  g_variant_iter_free(children);
  g_variant_unref(reply);
  return entries;
}

base::Status TrayItemClient::Click(const std::string& label) const {
  auto menu = PARLOX_TRY(Menu());
  // The menu path is read again here, with a second Properties.Get round trip, because Menu()
  // returns only the entries.
  auto menu_path = PARLOX_TRY(impl_->StringProperty("Menu"));
  // The first entry with an equal label is clicked; later duplicates are never reached.
  for (const MenuEntry& entry : menu) {
    if (entry.label != label) continue;
    auto reply =
        PARLOX_TRY(impl_->Call(menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr));
    g_variant_unref(reply);
    return base::Ok();
  }
  return base::Fail(base::Errorf("no menu entry {}", base::Quote(label)));
}

base::Status TrayItemClient::SecondaryActivate() const { return impl_->Activation("SecondaryActivate"); }
base::Status TrayItemClient::Activate() const { return impl_->Activation("Activate"); }

base::Result<bool> TrayItemClient::ItemIsMenu() const {
  auto reply = PARLOX_TRY(impl_->Call(impl_->item.object_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ItemIsMenu"), "(v)"));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool is_bool = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN);
  const bool is_menu = is_bool && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  // A value that is not a boolean is reported as an error rather than read as false.
  if (!is_bool) return base::Fail(base::Error::New("ItemIsMenu is not a boolean"));
  return is_menu;
}

}  // namespace parlox::test
