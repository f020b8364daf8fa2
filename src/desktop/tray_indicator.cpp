/*
 * Serves the program's tray icon from this process over the session bus: a StatusNotifierItem
 * object at kItemPath and its context menu (dbusmenu) at kMenuPath, with icons drawn by cairo into
 * a temporary directory that the item names as its IconThemePath. Start does all its setup on the
 * main thread. It writes the icons, takes the bus connection, exports the menu and then the item,
 * and only then watches for the watcher, registering with it each time it appears. Show posts
 * state changes to the main thread, which emits the signals that make panels read the properties
 * again. Each GDBus registration holds a shared_ptr to Impl, so its callbacks never outlive the
 * state. Stop tears everything down, and Hosted asks from the calling thread whether any panel
 * hosts items.
 */
#include "desktop/tray_indicator.h"

#include <cairo.h>
#include <gio/gio.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/scope_guard.h"
#include "desktop/main_loop.h"
#include "shell/log.h"

namespace parlox::desktop {

// The names match the PNG files WriteTrayIcons writes (name plus ".png") and the IconName property
// the item serves. kIdle, and any value the switch does not list, falls out to the idle name.
std::string IconNameOf(shell::TrayKind kind) {
  switch (kind) {
    case shell::TrayKind::kRecording: return "parlox-recording";
    case shell::TrayKind::kPartial: return "parlox-partial";
    case shell::TrayKind::kError: return "parlox-error";
    case shell::TrayKind::kIdle: break;
  }
  return "parlox-idle";
}

namespace {

// The mark: a rounded square with three bars of a sound wave; a recording,
// partly recording or failed state adds a green, amber or red dot in the
// lower right corner.
void DrawIcon(cairo_t* cr, double size, shell::TrayKind kind) {
  // The corner radius is 22% of the size and the margin 4%. At size 32 that gives r = 7.04 and m =
  // 1.28. The four corner arcs are traced clockwise from the top right, and cairo joins them with
  // straight edges into a rounded square.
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
  // Each bar is 12% of the size wide, starting at 25%, 44% and 63% across, and centred vertically
  // by (size - h) / 2. At size 32 the bars are 3.84 wide, 11.52, 19.2 and 11.52 high, at x = 8,
  // 14.08 and 20.16. All three are filled by the one cairo_fill below.
  const std::array<double, 3> heights = {0.36, 0.6, 0.36};
  for (int i = 0; i < 3; ++i) {
    const double w = size * 0.12;
    const double x = size * (0.25 + 0.19 * i);
    const double h = size * heights[static_cast<size_t>(i)];
    cairo_rectangle(cr, x, (size - h) / 2, w, h);
  }
  cairo_fill(cr);
  // The idle icon has no dot.
  if (kind == shell::TrayKind::kIdle) return;
  // The dot's radius is 20% of the size, centred size - dot - m from the top left: 24.32 at size
  // 32. A white disc 4% larger goes down first, so a white ring parts the coloured dot from the
  // square beneath it.
  const double dot = size * 0.2;
  cairo_arc(cr, size - dot - m, size - dot - m, dot + size * 0.04, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_arc(cr, size - dot - m, size - dot - m, dot, 0, 2 * M_PI);
  if (kind == shell::TrayKind::kRecording) {
    cairo_set_source_rgb(cr, 0.13, 0.77, 0.37);
  } else if (kind == shell::TrayKind::kPartial) {
    cairo_set_source_rgb(cr, 0.96, 0.62, 0.04);
  } else {
    // kError, and any other state that is neither idle, recording nor partial, gets red.
    cairo_set_source_rgb(cr, 0.94, 0.27, 0.27);
  }
  cairo_fill(cr);
}

// kItemPath is what Register hands the watcher. kMenuPath is what the item's Menu property
// returns, so a host finds the menu there.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Export registers the first interface parsed from this XML. Every property named here needs a
// case in ItemProperty, or reading it gets the unknown-property error from Answer.
constexpr const char* kItemXML = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconAccessibleDesc" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The menu's properties are answered by MenuProperty and its methods by MenuCall. A method listed
// here without a branch there gets the UnknownMethod error.
constexpr const char* kMenuXML = R"xml(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// The menu's entries by their ids (1..4; 0 is the root).
enum MenuId : int32_t { kRoot = 0, kOpen = 1, kStartStop = 2, kCompact = 3, kQuit = 4 };
// This order is the order of the entries in the layout. It is also the set GetGroupProperties
// answers for an empty id list. Known accepts ids from kRoot through kQuit only, so an entry added
// beyond kQuit needs that bound moved too.
constexpr std::array<int32_t, 4> kEntries = {kOpen, kStartStop, kCompact, kQuit};

}  // namespace

// Lives on the main thread: every field is touched there only (and by Stop
// once the loop has ended, when nothing else runs).
//
// The item is served by this process itself over its session bus connection:
// the object and its menu are on the bus before the watcher is looked for, so
// the registration that follows always finds them, however late the watcher
// answers; a watcher that (re)appears later gets the item again.
struct IndicatorTray::Impl {
  // The rest of the code reads a non-null connection as "started". Start returns early while it is
  // set, and posted Show changes are dropped while it is null.
  GDBusConnection* conn = nullptr;
  // GDBus registration ids of the two exported objects; 0 means not registered.
  guint item_object = 0;
  guint menu_object = 0;
  // Id of the watch on the watcher's bus name; 0 means no watch.
  guint watch = 0;
  // The temporary directory holding the icon PNGs, served as IconThemePath and removed by
  // TearDown.
  std::string icon_dir;
  // Serves as the item's Title, its IconAccessibleDesc and its tooltip text.
  std::string title = "Parlox — Ready";
  std::string icon_name = IconNameOf(shell::TrayKind::kIdle);
  std::string start_stop_label = "Start meeting";
  // Returned by GetLayout, and bumped with each LayoutUpdated, so a host can tell its copy of the
  // layout is stale.
  uint32_t revision = 1;
  shell::TrayMenuActions actions;

  // What the entry does, in words: the menu protocol has no tooltip, so
  // screen readers and panels that show it get it as the accessible description.
  static const char* DescriptionOf(int32_t id) {
    switch (id) {
      case kOpen: return "Show the Parlox window";
      case kStartStop: return "Start or stop the current meeting";
      case kCompact: return "Toggle the compact reading window";
      case kQuit: return "Quit Parlox (ends any in-progress capture)";
      default: return "";
    }
  }

  std::string LabelOf(int32_t id) const {
    switch (id) {
      case kOpen: return "Open Parlox";
      case kStartStop: return start_stop_label;
      case kCompact: return "Compact mode";
      case kQuit: return "Quit";
      default: return "";
    }
  }

  // What an entry's click does (empty for an unknown id).
  std::function<void()>* ActionOf(int32_t id) {
    switch (id) {
      case kOpen: return &actions.open;
      case kStartStop: return &actions.start_stop;
      case kCompact: return &actions.toggle_compact;
      case kQuit: return &actions.quit;
      default: return nullptr;
    }
  }

  // An empty std::function would throw if called, so an unset action, like an unknown id, does
  // nothing.
  void Run(std::function<void()>* action) {
    if (action != nullptr && *action) (*action)();
  }

  // The root carries only children-display "submenu", which marks it as having children. Every
  // entry is always enabled and visible, and only the start/stop label changes, through Show. The
  // result is a floating GVariant that the caller's g_variant_new or ref_sink takes over.
  GVariant* EntryProperties(int32_t id) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == kRoot) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(LabelOf(id).c_str()));
      g_variant_builder_add(&props, "{sv}", "accessible-desc", g_variant_new_string(DescriptionOf(id)));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // One node of the layout: (id, properties, children).
  GVariant* Layout(int32_t id, int32_t depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == kRoot && depth != 0) {
      for (int32_t entry : kEntries) g_variant_builder_add(&children, "v", Layout(entry, 0));
    }
    return g_variant_new("(i@a{sv}av)", id, EntryProperties(id), &children);
  }

  // The root, id 0, counts as known, so Event and GetProperty accept it. ActionOf(0) is null, so a
  // click on the root runs nothing.
  static bool Known(int32_t id) { return id >= kRoot && id <= kQuit; }

  // Before Start or after TearDown there is no connection, and no signal goes out. A null
  // destination broadcasts to every listener on the bus.
  void Emit(const char* path, const char* interface, const char* signal, GVariant* params = nullptr) const {
    if (conn != nullptr) g_dbus_connection_emit_signal(conn, nullptr, path, interface, signal, params, nullptr);
  }

  // Returns null for a name it does not serve, which Answer turns into an error. The pixmap
  // properties are empty arrays, so the icon is given only by name and theme path.
  GVariant* ItemProperty(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("parlox");
    if (name == "Title" || name == "IconAccessibleDesc") return g_variant_new_string(title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(icon_name.c_str());
    if (name == "IconThemePath") return g_variant_new_string(icon_dir.c_str());
    if (name == "IconPixmap" || name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // The tooltip is (icon name, pixmaps, title, text): no icon, and the window title as its
      // heading.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           title.c_str(), "");
    }
    // A left click activates the item (it opens the window); the menu is the context menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  void ItemCall(std::string_view method, GDBusMethodInvocation* invocation) {
    // The call is answered before the action runs, so the panel is not kept waiting while it runs.
    // ContextMenu and Scroll are answered and otherwise ignored.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The left click (and the middle one) does what "Open Parlox" does.
    if (method == "Activate" || method == "SecondaryActivate") Run(&actions.open);
  }

  GVariant* MenuProperty(std::string_view name) const {
    // MenuProperty serves only the menu's own properties; each entry's properties come from
    // EntryProperties.
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  void MenuCall(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation) {
    // The requested property names are ignored: every node always carries all its properties. An
    // unknown parent id gets NoSuchItem.
    if (method == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      if (!Known(parent)) return NoSuchEntry(invocation, parent);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", revision, Layout(parent, depth)));
    } else if (method == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      bool any = false;
      while (g_variant_iter_next(ids, "i", &id)) {
        any = true;
        if (Known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, EntryProperties(id));
      }
      g_variant_iter_free(ids);
      if (!any) {
        for (int32_t entry : kEntries) g_variant_builder_add(&out, "(i@a{sv})", entry, EntryProperties(entry));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // An unknown id and an unknown property both end in NoSuchProperty.
      GVariant* props = Known(id) ? EntryProperties(id) : nullptr;
      GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      // The floating properties are sunk and then dropped, which frees them. The value looked up
      // is a separate full reference, which is released after it is wrapped below.
      if (props != nullptr) g_variant_unref(g_variant_ref_sink(props));
      if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.NoSuchProperty",
                                                   "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (method == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
      if (!Known(id)) return NoSuchEntry(invocation, id);
      const bool clicked = std::string_view(event) == "clicked";
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (clicked) Run(ActionOf(id));
    } else if (method == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<int32_t> clicked;
      gint32 id = 0;
      const char* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!Known(id)) {
          g_variant_builder_add(&errors, "i", id);
        } else if (std::string_view(event) == "clicked") {
          clicked.push_back(id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (int32_t entry : clicked) Run(ActionOf(entry));
    } else if (method == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
    }
  }

  // Answers with dbusmenu's NoSuchItem error, naming the id.
  static void NoSuchEntry(GDBusMethodInvocation* invocation, int32_t id) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.NoSuchItem",
                                               fmt::format("no menu entry {}", id).c_str());
  }

  // Tells the watcher (a panel's) about the item; called each time one appears.
  static void Register(GDBusConnection* connection) {
    g_dbus_connection_call(
        connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            g_variant_unref(reply);
          } else {
            shell::Logf("tray: the panel refused the icon: {}", error ? error->message : "?");
            if (error != nullptr) g_error_free(error);
          }
        },
        nullptr);
  }

  // Safe to call more than once, and after a partial Start: each step checks its own field, and
  // every field is reset afterwards. The Passive status goes out while the objects are still
  // registered, and the flush makes it leave before the connection reference is dropped.
  // Unregistering lets GDBus run Release on its hold on this state.
  void TearDown() {
    if (watch != 0) g_bus_unwatch_name(watch);
    watch = 0;
    if (conn != nullptr) {
      Emit(kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", "Passive"));
      if (item_object != 0) g_dbus_connection_unregister_object(conn, item_object);
      if (menu_object != 0) g_dbus_connection_unregister_object(conn, menu_object);
      g_dbus_connection_flush_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    conn = nullptr;
    item_object = 0;
    menu_object = 0;
    if (!icon_dir.empty()) (void)base::fs::RemoveAll(icon_dir);
    icon_dir.clear();
  }
};

namespace {

using Impl = IndicatorTray::Impl;

// Registrations hold the item's state until they are removed.
gpointer Hold(const std::shared_ptr<Impl>& impl) { return new std::shared_ptr<Impl>(impl); }
// Each registration owns one heap-allocated shared_ptr. Release is the destroy callback GDBus runs
// when it lets go, and Of reaches the state through that pointer.
void Release(gpointer held) { delete static_cast<std::shared_ptr<Impl>*>(held); }
Impl& Of(gpointer held) { return **static_cast<std::shared_ptr<Impl>*>(held); }

// A property's value, or the error GDBus needs in place of a missing one.
GVariant* Answer(GVariant* value, const char* property, GError** error) {
  // GDBus expects a property getter that returns null to set an error, so a missing property
  // becomes UnknownProperty.
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

// The method handler, then the getter. The setter is null because every property is read-only, and
// the padding is left empty.
const GDBusInterfaceVTable kItemVTable = {
    [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
       GDBusMethodInvocation* invocation, gpointer held) { Of(held).ItemCall(method, invocation); },
    [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError** error, gpointer held) {
      return Answer(Of(held).ItemProperty(property), property, error);
    },
    nullptr,
    {}};

const GDBusInterfaceVTable kMenuVTable = {
    [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
       GDBusMethodInvocation* invocation, gpointer held) { Of(held).MenuCall(method, params, invocation); },
    [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError** error, gpointer held) {
      return Answer(Of(held).MenuProperty(property), property, error);
    },
    nullptr,
    {}};

// Parses the XML and registers its first interface at path, with a fresh hold on impl. GDBus keeps
// its own reference to the interface info, so the parsed node is dropped right after registering.
base::Result<guint> Export(GDBusConnection* conn, const char* path, const char* xml, const GDBusInterfaceVTable& vtable,
                           const std::shared_ptr<Impl>& impl) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) {
    auto err = base::Errorf("tray: interface of {}: {}", path, error ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return base::Fail(err);
  }
  const guint id =
      g_dbus_connection_register_object(conn, path, node->interfaces[0], &vtable, Hold(impl), Release, &error);
  g_dbus_node_info_unref(node);
  if (id == 0) {
    auto err = base::Errorf("tray: export {}: {}", path, error ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return base::Fail(err);
  }
  return id;
}

}  // namespace

// Each icon is a 32 by 32 ARGB image, transparent outside the rounded square. Writing stops at the
// first failure and leaves the files already written; Start's guard then removes the whole
// directory.
base::Status WriteTrayIcons(const std::string& dir) {
  for (auto kind :
       {shell::TrayKind::kIdle, shell::TrayKind::kRecording, shell::TrayKind::kPartial, shell::TrayKind::kError}) {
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

// The state is shared so that bus registrations and posted tasks can hold it independently of this
// object.
IndicatorTray::IndicatorTray() : impl_(std::make_shared<Impl>()) {}

IndicatorTray::~IndicatorTray() { Stop(); }

// The whole setup runs on the main thread. Call hands back the lambda's Status, and nothing when
// the loop is not running, which becomes the error at the end.
base::Status IndicatorTray::Start(shell::TrayMenuActions actions) {
  auto impl = impl_;
  auto done = MainLoop::Call([&]() -> base::Status {
    // A second Start while started succeeds and keeps the earlier actions.
    if (impl->conn != nullptr) return base::Ok();
    // XDG_RUNTIME_DIR is used only when it is an absolute path; otherwise the directory goes under
    // /tmp.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    impl->icon_dir =
        PARLOX_TRY(base::fs::MakeTempDir(runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp", "parlox-tray-"));
    // Whatever fails below leaves nothing behind.
    base::ScopeGuard undo([&] { impl->TearDown(); });
    PARLOX_TRY(WriteTrayIcons(impl->icon_dir));
    impl->actions = std::move(actions);
    GError* error = nullptr;
    impl->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (impl->conn == nullptr) {
      auto err = base::Errorf("tray: session bus: {}", error ? error->message : "?");
      if (error != nullptr) g_error_free(error);
      return base::Fail(err);
    }
    // The menu goes on the bus before the item, so the item's Menu property never points at an
    // object that is not yet served.
    impl->menu_object = PARLOX_TRY(Export(impl->conn, kMenuPath, kMenuXML, kMenuVTable, impl));
    impl->item_object = PARLOX_TRY(Export(impl->conn, kItemPath, kItemXML, kItemVTable, impl));
    // Only now, with the item and its menu on the bus, is the watcher looked for.
    impl->watch = g_bus_watch_name_on_connection(
        impl->conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* connection, const char*, const char*, gpointer) { Impl::Register(connection); }, nullptr,
        nullptr, nullptr);
    // From here the setup stands, so the guard must no longer tear it down.
    undo.Dismiss();
    return base::Ok();
  });
  if (!done) return base::Fail(base::Errorf("tray: the desktop is not running"));
  return *done;
}

// The change is posted, not waited for, and is dropped if the tray has not started. A title change
// emits both NewTitle and NewToolTip, since the tooltip shows the title. A label change bumps the
// revision and announces a new layout under the root.
void IndicatorTray::Show(const shell::TrayDisplay& display) {
  auto impl = impl_;
  MainLoop::Post([impl, display] {
    if (impl->conn == nullptr) return;
    const std::string icon = IconNameOf(display.icon);
    if (display.title != impl->title) {
      impl->title = display.title;
      impl->Emit(kItemPath, kItemInterface, "NewTitle");
      impl->Emit(kItemPath, kItemInterface, "NewToolTip");
    }
    if (icon != impl->icon_name) {
      impl->icon_name = icon;
      impl->Emit(kItemPath, kItemInterface, "NewIcon");
    }
    if (display.start_stop_label != impl->start_stop_label) {
      impl->start_stop_label = display.start_stop_label;
      impl->Emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", ++impl->revision, kRoot));
    }
  });
}

namespace {

// Asks the watcher whether a host (a panel) is registered with it. A watcher
// that does not answer in time counts as none: the window then stays in reach.
bool HostRegistered(GDBusConnection* conn) {
  // A synchronous property read that waits at most a second. NO_AUTO_START means the question
  // never starts a watcher. Any failure, and any reply that is not a boolean, counts as no host.
  constexpr int kAnswerWithinMs = 1000;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerWithinMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool hosted = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return hosted;
}

// What the watcher's signals tell a wait for a host: something changed, ask again.
struct HostNews {
  // Set by any of the three subscriptions below, and cleared by the loop each time it asks again.
  bool changed = false;  // touched on the waiting thread only (its own main context)
};

// Each subscription owns one heap-allocated shared_ptr, which GDBus frees with ReleaseNews.
gpointer HoldNews(const std::shared_ptr<HostNews>& news) { return new std::shared_ptr<HostNews>(news); }
void ReleaseNews(gpointer held) { delete static_cast<std::shared_ptr<HostNews>*>(held); }
void MarkChanged(gpointer held) { (*static_cast<std::shared_ptr<HostNews>*>(held))->changed = true; }

}  // namespace

// g_bus_get_sync returns the process's one session connection with an added reference, which the
// guard below drops. When within is zero or less, a single question answers.
bool IndicatorTray::Hosted(const base::Ctx& ctx, std::chrono::milliseconds within) {
  // Asked over the bus each time: the answer of a moment ago may no longer hold.
  GError* error = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (conn == nullptr) {
    g_clear_error(&error);
    return false;
  }
  base::ScopeGuard unref([conn] { g_object_unref(conn); });
  if (ctx->Done()) return false;
  if (within <= std::chrono::milliseconds::zero()) return HostRegistered(conn);

  // Waiting: the watcher's news wakes this thread, which asks again: a host
  // registered, the watcher's properties changed, or a watcher appeared on the
  // bus. Their callbacks run on a main context of this thread's own, which
  // only this loop iterates; the shell context's end wakes it too.
  GMainContext* context = g_main_context_new();
  // GDBus runs signal callbacks on the main context that is the thread default when they
  // subscribe, so this push routes all three callbacks to this context.
  g_main_context_push_thread_default(context);
  auto news = std::make_shared<HostNews>();
  const auto signal = [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                         gpointer held) { MarkChanged(held); };
  const guint host_registered = g_dbus_connection_signal_subscribe(
      conn, nullptr, kWatcherName, "StatusNotifierHostRegistered", "/StatusNotifierWatcher", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, signal, HoldNews(news), ReleaseNews);
  const guint properties_changed = g_dbus_connection_signal_subscribe(
      conn, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", "/StatusNotifierWatcher", kWatcherName,
      G_DBUS_SIGNAL_FLAGS_NONE, signal, HoldNews(news), ReleaseNews);
  const guint watcher = g_bus_watch_name_on_connection(
      conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer held) { MarkChanged(held); }, nullptr, HoldNews(news),
      ReleaseNews);
  base::Registration wake = ctx->OnDone([context] { g_main_context_wakeup(context); });

  // Each pass arms a one-shot timer for the time left and blocks for one iteration, until a
  // signal, the timer or the context's end wakes it. The time left is rounded up, so 0.4 ms left
  // waits 1 ms instead of looping at 0. The question is asked again only when news came.
  const auto deadline = base::Clock::now() + within;
  bool hosted = HostRegistered(conn);
  while (!hosted && !ctx->Done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
    g_source_set_callback(
        timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (std::exchange(news->changed, false)) hosted = HostRegistered(conn);
  }

  // The wake registration goes first, while the context it wakes still exists.
  wake.Reset();
  g_bus_unwatch_name(watcher);
  g_dbus_connection_signal_unsubscribe(conn, properties_changed);
  g_dbus_connection_signal_unsubscribe(conn, host_registered);
  // What the bus queued for this context before the unsubscriptions is run (it
  // only marks the news) and its holds released.
  while (g_main_context_iteration(context, FALSE)) {
  }
  // The context is popped only after the drain, so nothing queued for it is left.
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  // A host found at the moment the context ends still counts as not hosted.
  return hosted && !ctx->Done();
}

// While the loop runs, the teardown happens on the main thread with everything else. Once it has
// ended, it happens here directly. A second Stop, such as the destructor's, finds nothing left to
// tear down.
void IndicatorTray::Stop() {
  auto impl = impl_;
  // Once the loop has ended nothing else touches the item: it goes from here.
  if (!MainLoop::Call([impl] { impl->TearDown(); })) impl->TearDown();
}

}  // namespace parlox::desktop
