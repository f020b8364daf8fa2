/*
 * Runs the program's one GTK window, which holds a WebKit view, on the main thread.
 * GtkFramework::Run sets up GTK on X11, builds a web context with its own data directories and
 * memory limits and a scheme handler that serves the pages, and injects a runtime script through
 * which the page sends messages. Impl::OnMessage answers "runtime" messages at once with window
 * calls, while "bridge" messages run on a TaskGroup worker and their answers come back through
 * MainLoop::Post. WebWindow's methods hand their work to the main thread through MainLoop and do
 * nothing, or return a default, once the window is gone. Impl holds the state that every signal
 * handler shares by raw pointer, and the end of gtk_main starts an ordered teardown.
 */
#include "desktop/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <future>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "autostart/autostart.h"
#include "base/tasks.h"
#include "base/time.h"
#include "desktop/keyboard_hold.h"
#include "desktop/main_loop.h"
#include "desktop/scheme.h"
#include "shell/log.h"

namespace parlox::desktop {

// Holds kMethodsPlaceholder, which RuntimeScript replaces before the script is injected.
extern const std::string_view kRuntimeScript;  // runtime.js, embedded at build time

namespace {

// Only the first occurrence in the runtime is replaced, with a JSON array of the bridge's method
// names.
constexpr std::string_view kMethodsPlaceholder = "__PARLOX_BRIDGE_METHODS__";
// How long Evaluate blocks its caller for the page's answer before it reports "no answer".
constexpr auto kEvaluatePatience = std::chrono::seconds(30);
// Above this the web process starts giving memory back.
constexpr guint kWebProcessMemoryLimitMB = 100;
// A page whose web process ended this many times within kPageLossSpan is
// loaded again only after kPageLossPause, so that a page that cannot run
// does not keep a processor busy starting web processes.
constexpr size_t kPageLossesInSpan = 3;
// Example: losses at 0 s, 20 s and 50 s leave three within 60 s, so the reload after the third
// waits kPageLossPause. A loss at 90 s first drops the ones at 0 s and 20 s, which are older than
// the span, so it leaves two and reloads at once.
constexpr auto kPageLossSpan = std::chrono::seconds(60);
constexpr auto kPageLossPause = std::chrono::seconds(10);

// Unpacks 0xRRGGBBAA with red in the top byte. For example, 0xFF000080 gives red 1.0, green 0,
// blue 0 and alpha 128/255 ≈ 0.502.
GdkRGBA ToRGBA(uint32_t rgba) {
  return GdkRGBA{((rgba >> 24) & 0xFF) / 255.0, ((rgba >> 16) & 0xFF) / 255.0, ((rgba >> 8) & 0xFF) / 255.0,
                 (rgba & 0xFF) / 255.0};
}

// The injected runtime with the bridge's method names (a JSON array from our writer).
std::string RuntimeScript(const shell::Bridge& bridge) {
  std::string script(kRuntimeScript);
  // Without the marker, the runtime is returned unchanged.
  const auto at = script.find(kMethodsPlaceholder);
  if (at != std::string::npos) script.replace(at, kMethodsPlaceholder.size(), base::DumpJSON(bridge.Names()));
  return script;
}

}  // namespace

// Shared through shared_ptr by every WebWindow handle and by tasks posted to the loop, and passed
// as a raw pointer to each GTK and WebKit signal and timeout, so those handlers rely on Run's
// teardown removing them before Impl goes away.
struct WebWindow::Impl : std::enable_shared_from_this<WebWindow::Impl> {
  GtkOptions gtk;
  const shell::Bridge* bridge = nullptr;
  shell::WindowHooks hooks;
  // True only between setup and the return of gtk_main. WebWindow::Alive reads it without going
  // through the main loop, so it is atomic.
  std::atomic<bool> alive{false};
  GtkWidget* window = nullptr;  // main thread only
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The desktop's own dark preference, read once at start, which WindowSetSystemDefaultTheme puts
  // back after the page forced a theme.
  gboolean system_prefers_dark = FALSE;
  std::unique_ptr<SchemeHandler> scheme;
  // Oldest first, because each loss is pushed at the current time. PageLost drops entries older
  // than kPageLossSpan.
  std::deque<std::chrono::steady_clock::time_point> page_losses;  // recent ends of the web process
  // Non-zero while a reload is queued. PageLost ignores further terminations until that reload has
  // run.
  guint reload_source = 0;                                        // a reload that waits for its pause
  std::unique_ptr<KeyboardHold> keyboard;                         // while a field of the page records keys
  std::function<void()> on_keyboard_lost;
  base::TaskGroup calls;  // bridge calls; last: stopped before the rest goes

  // Closing (the user's, or Quit): the shell decides; when it lets the window
  // close, the loop ends.
  void RequestClose() {
    // Once the window has been destroyed, a repeated request does nothing.
    if (!window) return;
    // The hook gets a WebWindow over this Impl, so Impl must be owned by a shared_ptr, as Run
    // makes it.
    WebWindow ctx(shared_from_this());
    // When before_close returns true, the window stays as it is and the loop keeps running.
    if (hooks.before_close && hooks.before_close(ctx)) return;
    GtkWidget* w = window;
    // Cleared before destruction, so that OnWindow calls and any later RequestClose, which all
    // check window, find it closed.
    window = nullptr;
    gtk_widget_destroy(w);
    // Ends gtk_main in Run, which then tears everything down.
    gtk_main_quit();
  }

  // The page's web process ended (a crash, the system's out-of-memory
  // killer, its memory limit): the view starts a new one as it loads the
  // page again, as a browser's tab does; without this the window stays blank.
  void PageLost(WebKitWebProcessTerminationReason reason);
  // Lets the keyboard go; `lost`: by the window's own doing, which the one
  // that asked for it is told.
  void LetKeyboardGo(bool lost) {
    // Without a hold there is nothing to release and nobody is told.
    if (!keyboard) return;
    keyboard.reset();
    // The callback is taken out before it is called, so it runs at most once even if it asks for
    // the keyboard again.
    auto tell = std::exchange(on_keyboard_lost, nullptr);
    if (lost && tell) tell();
  }
  base::Status HoldKeyboard(bool on, std::function<void()> on_lost);

  void StopReload() {
    // Cancels a queued reload and zeroes the id, so that PageLost may schedule a new one.
    if (reload_source != 0) g_source_remove(reload_source);
    reload_source = 0;
  }

  base::Result<base::JSON> Runtime(std::string_view name, const base::JSON& args);
  void OnMessage(JSCValue* value, WebKitScriptMessageReply* reply);
};

base::Status WebWindow::Impl::HoldKeyboard(bool on, std::function<void()> on_lost) {
  // Refuses after teardown has begun and before Run has built the window.
  if (!alive || window == nullptr) return base::Fail(base::Errorf("the window is closed"));
  if (!on) {
    LetKeyboardGo(false);
    return base::Ok();
  }
  // A hold that already exists is kept, so a repeated request only replaces the callback below.
  if (!keyboard) {
    std::weak_ptr<Impl> weak = weak_from_this();
    // A failed Take returns its error and leaves on_keyboard_lost as it was. The weak pointer
    // keeps the hold's loss callback from holding Impl alive and makes it do nothing once Impl is
    // gone.
    keyboard = PARLOX_TRY(KeyboardHold::Take(window, [weak] {
      if (auto impl = weak.lock()) impl->LetKeyboardGo(true);
    }));
  }
  // A new asker replaces the old one, which will not be told about a later loss.
  on_keyboard_lost = std::move(on_lost);
  return base::Ok();
}

void WebWindow::Impl::PageLost(WebKitWebProcessTerminationReason reason) {
  // The keyboard is released even when no reload follows.
  LetKeyboardGo(true);  // the page that asked for it is gone
  // No reload after close. Terminations that come while a reload is queued count only once.
  if (!alive || view == nullptr || reload_source != 0) return;
  const auto now = std::chrono::steady_clock::now();
  while (!page_losses.empty() && now - page_losses.front() > kPageLossSpan) page_losses.pop_front();
  page_losses.push_back(now);
  // A count of three or more within the span means the pause applies, for example the third loss
  // within one minute.
  const bool pause = page_losses.size() >= kPageLossesInSpan;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                         : "it was ended";
  shell::Logf("window: the page's web process ended ({}): loading the page again{}", why,
              pause ? fmt::format(" in {}", base::SpanText(kPageLossPause)) : "");
  // The unary plus turns the captureless lambda into the plain function pointer that g_timeout_add
  // needs. Impl is passed raw, and Run's StopReload removes the source at teardown.
  const auto reload = +[](gpointer data) -> gboolean {
    auto* self = static_cast<Impl*>(data);
    // Cleared before reloading, so that a termination during the new load can schedule another
    // reload.
    self->reload_source = 0;
    if (self->alive && self->view != nullptr) webkit_web_view_reload(self->view);
    return G_SOURCE_REMOVE;
  };
  // Even a zero delay goes through the main loop, so the reload happens after this signal handler
  // has returned.
  const auto delay = pause ? std::chrono::milliseconds(kPageLossPause) : std::chrono::milliseconds::zero();
  reload_source = g_timeout_add(static_cast<guint>(delay.count()), reload, this);
}

namespace {

using Impl = WebWindow::Impl;

// Gives 0 when the args are not an array, the index is past the end or the value is not a number.
// Fractions are cut toward zero: 3.9 gives 3 and -2.5 gives -2.
int IntArg(const base::JSON& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_number()) return 0;
  return static_cast<int>(args[i].get<double>());
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->RequestClose();
  return TRUE;  // RequestClose destroys the window itself when it may close
}

// A shown window that stops being minimised was brought back by the desktop
// (its dock or task bar) or by the shell itself.
gboolean OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // A restore means this event changed the iconified bit, the new state is neither iconified nor
  // withdrawn, and the widget is visible. Deiconifying a hidden window therefore does not call the
  // hook.
  const bool restored = (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
                        (event->new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0 &&
                        gtk_widget_get_visible(widget);
  if (restored && impl->hooks.restored) impl->hooks.restored();
  // FALSE lets GTK's default handling of the event go on.
  return FALSE;
}

// A window that leaves the screen, or whose hold on the keyboard another
// grab broke, no longer holds the keyboard for its page.
void OnUnmap(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->LetKeyboardGo(true); }
// Only a broken keyboard grab ends the hold. A break of a pointer-only grab leaves it in place.
gboolean OnGrabBroken(GtkWidget*, GdkEventGrabBroken* event, gpointer data) {
  if (event->keyboard) static_cast<Impl*>(data)->LetKeyboardGo(true);
  return FALSE;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    // Only the program's own page addresses may load in the view, and every other navigation is
    // dropped.
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && IsPageURI(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    // Requests for new windows are refused. Other kinds, such as response decisions, return FALSE
    // so that WebKit applies its default.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;
  }
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<Impl*>(data)->PageLost(reason);
}

// No second web view: links that ask for a new window open nothing.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Every message is answered (at once, or from a worker through the main loop).
gboolean OnScriptMessageWithReply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  // TRUE tells WebKit that the reply is taken care of, even when it is given later.
  static_cast<Impl*>(data)->OnMessage(value, reply);
  return TRUE;
}

// An error reaches the page as an error message. A null result becomes undefined rather than JSON
// null, and any other value crosses as JSON text that is built into a value in the page's context.
void Reply(JSCContext* jctx, WebKitScriptMessageReply* reply, const base::Result<base::JSON>& result) {
  if (!result) {
    webkit_script_message_reply_return_error_message(reply, result.error().Message().c_str());
    return;
  }
  JSCValue* v = result->is_null() ? jsc_value_new_undefined(jctx)
                                  : jsc_value_new_from_json(jctx, base::DumpJSON(*result).c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

}  // namespace

void Impl::OnMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* jctx = jsc_value_get_context(value);
  // The view's current address is checked, so messages from any page that IsPageURI does not
  // accept are refused.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || !IsPageURI(uri)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return;
  }
  // The value crosses as JSON text. A value with no JSON form parses as null and fails the object
  // check below as a bad message.
  char* text = jsc_value_to_json(value, 0);
  auto msg = base::ParseJSON(text ? text : "null");
  g_free(text);
  if (!msg || !msg->is_object()) {
    webkit_script_message_reply_return_error_message(reply, "bad message");
    return;
  }
  const std::string kind = base::JSONString(*msg, "kind");
  const std::string name = base::JSONString(*msg, "name");
  const base::JSON* found = base::JSONMember(*msg, "args");
  // Missing or non-array args become an empty array.
  base::JSON args = found && found->is_array() ? *found : base::JSON::array();
  if (kind == "runtime") {
    Reply(jctx, reply, Runtime(name, args));
    return;
  }
  if (kind != "bridge" || !bridge) {
    webkit_script_message_reply_return_error_message(reply, "bad message");
    return;
  }
  // Bridge methods may block: they run on a worker, and the answer comes back here.
  webkit_script_message_reply_ref(reply);
  g_object_ref(jctx);
  // Captures this raw. Run stops calls before it frees the view and the window. Spawn returns
  // false once the group has been stopped.
  const bool started = calls.Spawn(nullptr, [this, reply, jctx, name, args = std::move(args)](const base::Ctx&) {
    // Runs off the main thread, so bridge methods may block without freezing the window.
    auto result = bridge->Invoke(name, args);
    const bool posted = MainLoop::Post([reply, jctx, result = std::move(result)] {
      Reply(jctx, reply, result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jctx);
    });
    if (!posted) return;  // the loop has ended: the page is gone with it
  });
  if (!started) {
    webkit_script_message_reply_return_error_message(reply, "the window is closing");
    webkit_script_message_reply_unref(reply);
    g_object_unref(jctx);
  }
}

base::Result<base::JSON> Impl::Runtime(std::string_view name, const base::JSON& args) {
  // Runs on the main thread inside the message handler. Every call fails once the window is
  // closed, and unknown names fail at the end.
  GtkWindow* w = window ? GTK_WINDOW(window) : nullptr;
  if (!w) return base::Fail(base::Errorf("the window is closed"));
  if (name == "WindowGetSize") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return base::JSON{{"w", width}, {"h", height}};
  }
  if (name == "WindowGetPosition") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return base::JSON{{"x", x}, {"y", y}};
  }
  if (name == "WindowSetSize") {
    // Sizes below 1 are raised to 1, so [0, 600] asks for 1×600, and missing args give 1×1.
    gtk_window_resize(w, std::max(1, IntArg(args, 0)), std::max(1, IntArg(args, 1)));
    return nullptr;
  }
  if (name == "WindowSetMinSize") {
    GdkGeometry g{};
    g.min_width = IntArg(args, 0);
    g.min_height = IntArg(args, 1);
    // Sets only the minimum-size hint, and missing args give 0×0.
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
    return nullptr;
  }
  if (name == "WindowSetPosition") {
    gtk_window_move(w, IntArg(args, 0), IntArg(args, 1));
    return nullptr;
  }
  if (name == "WindowSetAlwaysOnTop") {
    // Only a true boolean first argument sets keep-above. Anything else, including 1 or "true",
    // clears it.
    gtk_window_set_keep_above(w, args.size() > 0 && args[0].is_boolean() && args[0].get<bool>());
    return nullptr;
  }
  if (name == "WindowSetSystemDefaultTheme" || name == "WindowSetDarkTheme" || name == "WindowSetLightTheme") {
    // The system default comes from the value read at start, because the two forced themes
    // overwrite the very setting it was read from.
    const gboolean dark = name == "WindowSetDarkTheme"    ? TRUE
                          : name == "WindowSetLightTheme" ? FALSE
                                                          : system_prefers_dark;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    return nullptr;
  }
  if (name == "WindowSetBackgroundColour") {
    // Each channel is clamped to 0–255 and scaled. For example, [300, -4, 51, 255] gives 1.0, 0.0,
    // 0.2 and 1.0. A missing fourth value gives alpha 0, which is fully transparent.
    const auto c = [&](size_t i) { return std::clamp(IntArg(args, i), 0, 255) / 255.0; };
    GdkRGBA rgba{c(0), c(1), c(2), c(3)};
    webkit_web_view_set_background_color(view, &rgba);
    return nullptr;
  }
  if (name == "BrowserOpenURL") {
    const std::string url = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
    // An address that does not parse has an empty scheme, so it fails the http/https check
    // together with every other scheme.
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    const std::string url_scheme = parsed ? g_uri_get_scheme(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    if (url_scheme != "http" && url_scheme != "https") {
      return base::Fail(base::Errorf("only http and https addresses open in the browser"));
    }
    // When an open_url handler is given, it replaces the desktop's default launcher.
    if (gtk.open_url)
      return gtk.open_url(url) ? base::Result<base::JSON>(nullptr) : base::Fail(base::Errorf("cannot open {}", url));
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      auto e = base::Errorf("open {}: {}", url, err ? err->message : "failed");
      if (err) g_error_free(err);
      return base::Fail(e);
    }
    return nullptr;
  }
  if (name == "ClipboardSetText") {
    const std::string text = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clip, text.c_str(), static_cast<gint>(text.size()));
    // Asks a clipboard manager, if there is one, to keep the text after the program quits. The
    // page receives true rather than undefined.
    gtk_clipboard_store(clip);
    return true;
  }
  return base::Fail(base::Errorf("unknown window call {}", name));
}

// The window context: every call runs on the main thread while the window lives.
bool WebWindow::Alive() const { return impl_->alive; }

namespace {

// Runs fn on the main thread with the window. Once the window is gone it gives void or a
// value-initialised result, and callers pass the result of MainLoop::Call through value_or for the
// case where the loop is not running. fn is captured by reference, which relies on Call returning
// the lambda's result and so waiting for it to run.
template <class F>
auto OnWindow(const std::shared_ptr<Impl>& impl, F fn) {
  return MainLoop::Call([impl, &fn] {
    using R = std::invoke_result_t<F, GtkWindow*>;
    if (!impl->alive || !impl->window) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    } else {
      return fn(GTK_WINDOW(impl->window));
    }
  });
}

}  // namespace

void WebWindow::Show() {
  OnWindow(impl_, [](GtkWindow* w) {
    gtk_widget_show(GTK_WIDGET(w));
    // Present, unlike show alone, also raises and focuses a window that was already shown.
    gtk_window_present(w);
  });
}

void WebWindow::Hide() {
  OnWindow(impl_, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

void WebWindow::Minimise() {
  OnWindow(impl_, [](GtkWindow* w) { gtk_window_iconify(w); });
}

void WebWindow::ShowMinimised() {
  // Iconified before it is mapped: the window manager maps it as an icon, and
  // nothing presents it (presenting would restore it).
  OnWindow(impl_, [](GtkWindow* w) {
    gtk_window_iconify(w);
    gtk_widget_show(GTK_WIDGET(w));
  });
}

void WebWindow::Unminimise() {
  OnWindow(impl_, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

void WebWindow::Maximise() {
  OnWindow(impl_, [](GtkWindow* w) { gtk_window_maximize(w); });
}

bool WebWindow::IsMaximised() {
  // Also false when the loop is not running.
  return OnWindow(impl_, [](GtkWindow* w) { return static_cast<bool>(gtk_window_is_maximized(w)); }).value_or(false);
}

bool WebWindow::IsMinimised() {
  return OnWindow(impl_,
                  [](GtkWindow* w) {
                    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
                    // A window that was never realised has no GdkWindow and counts as not
                    // minimised.
                    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
                  })
      .value_or(false);
}

bool WebWindow::IsShown() {
  return OnWindow(impl_, [](GtkWindow* w) { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))); })
      .value_or(false);
}

shell::Point WebWindow::Position() {
  return OnWindow(impl_,
                  [](GtkWindow* w) {
                    shell::Point p;
                    gtk_window_get_position(w, &p.x, &p.y);
                    return p;
                  })
      .value_or(shell::Point{});
}

shell::Extent WebWindow::Size() {
  return OnWindow(impl_,
                  [](GtkWindow* w) {
                    shell::Extent e;
                    gtk_window_get_size(w, &e.w, &e.h);
                    return e;
                  })
      .value_or(shell::Extent{});
}

void WebWindow::SetSize(int w, int h) {
  OnWindow(impl_, [w, h](GtkWindow* win) { gtk_window_resize(win, std::max(1, w), std::max(1, h)); });
}

void WebWindow::SetPosition(int x, int y) {
  OnWindow(impl_, [x, y](GtkWindow* win) { gtk_window_move(win, x, y); });
}

void WebWindow::SetKeepAbove(bool on) {
  OnWindow(impl_, [on](GtkWindow* win) { gtk_window_set_keep_above(win, on); });
}

void WebWindow::Emit(std::string_view name, const base::JSON& payload) {
  // The payload travels as a JSON text argument that the page parses: never as script.
  std::string event(name);
  // A null payload is sent as an empty text rather than as "null".
  std::string json = payload.is_null() ? std::string() : base::DumpJSON(payload);
  auto impl = impl_;
  MainLoop::Post([impl, event = std::move(event), json = std::move(json)] {
    // The event is dropped when the window is gone or the view shows a page that is not the
    // program's own.
    if (!impl->alive || !impl->view) return;
    const char* uri = webkit_web_view_get_uri(impl->view);
    if (!uri || !IsPageURI(uri)) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(json.c_str()));
    static constexpr const char kBody[] = "if (window.__parloxEmit) window.__parloxEmit(name, payload);";
    // The a{sv} dictionary provides the function's arguments, name and payload. The result is
    // neither awaited nor read.
    webkit_web_view_call_async_javascript_function(impl->view, kBody, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  });
}

base::Result<std::string> WebWindow::SaveFileDialog(const shell::SaveDialogOptions& opts) {
  // gtk_dialog_run runs a nested loop until the user answers, so the calling thread waits that
  // long in OnWindow.
  auto got = OnWindow(impl_, [&opts](GtkWindow* w) -> base::Result<std::string> {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("", w, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // Asks before replacing an existing file.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, opts.default_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, opts.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, opts.filter_pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    std::string path;
    // Cancel, or a choice with no local filename, leaves the path empty.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* f = gtk_file_chooser_get_filename(chooser)) {
        path = f;
        g_free(f);
      }
    }
    gtk_widget_destroy(dialog);
    return path;
  });
  // A closed window or a stopped loop also gives an empty path, not an error.
  if (!got) return std::string();
  return *got;
}

base::Status WebWindow::HoldKeyboard(bool on, std::function<void()> on_lost) {
  auto impl = impl_;
  // Call waits for the lambda, so capturing on and on_lost by reference holds.
  auto done = MainLoop::Call([&] { return impl->HoldKeyboard(on, std::move(on_lost)); });
  if (!done) return base::Fail(base::Errorf("the window's loop is not running"));
  return *done;
}

void WebWindow::Quit() {
  auto impl = impl_;
  // Posted rather than called, so Quit does not wait. It goes through RequestClose, so
  // before_close may still keep the window.
  MainLoop::Post([impl] {
    if (impl->alive) impl->RequestClose();
  });
}

std::string WebWindow::URI() {
  auto impl = impl_;
  // Gives an empty string when there is no view or the loop is not running.
  return MainLoop::Call([impl] {
           const char* uri = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
           return std::string(uri ? uri : "");
         })
      .value_or("");
}

bool WebWindow::Mapped() {
  return OnWindow(impl_, [](GtkWindow* w) { return static_cast<bool>(gtk_widget_get_mapped(GTK_WIDGET(w))); })
      .value_or(false);
}

base::Result<base::JSON> WebWindow::Evaluate(std::string_view script) {
  using Answer = base::Result<base::JSON>;
  // The promise is shared, so that an answer arriving after the wait below has timed out still has
  // somewhere to go. The heap copy handed to WebKit is deleted in the callback.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto impl = impl_;
  std::string body(script);
  const bool posted = MainLoop::Post([impl, promise, body = std::move(body)] {
    // There is no view before Run builds it and after teardown.
    if (!impl->view) {
      promise->set_value(base::Fail(base::Errorf("no page")));
      return;
    }
    auto* held = new std::shared_ptr<std::promise<Answer>>(promise);
    // WebKit runs the script as the body of a function, so it must use return for its value to
    // come back.
    webkit_web_view_call_async_javascript_function(
        impl->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (!v) {
            (*p)->set_value(base::Fail(base::Errorf("script: {}", err ? err->message : "failed")));
            if (err) g_error_free(err);
          } else {
            // Undefined becomes JSON null. Any other value turns into JSON text and is parsed
            // back, and a parse failure is returned as the error.
            char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            auto parsed = base::ParseJSON(json ? json : "null");
            g_free(json);
            g_object_unref(v);
            (*p)->set_value(parsed ? Answer(*parsed) : Answer(base::Fail(parsed.error())));
          }
          delete p;
        },
        held);
  });
  if (!posted) return base::Fail(base::Errorf("the window's loop is not running"));
  // The caller blocks here for up to kEvaluatePatience, and a timeout gives an error while the
  // script may still finish later.
  if (future.wait_for(kEvaluatePatience) != std::future_status::ready) {
    return base::Fail(base::Errorf("script: no answer"));
  }
  return future.get();
}

namespace {

class GtkFramework : public shell::Framework {
 public:
  explicit GtkFramework(GtkOptions opts) : opts_(std::move(opts)) {}

  // Blocks for the window's whole life and returns after the teardown below.
  base::Status Run(const shell::WindowOptions& opts, httpd::Handler handler, const shell::Bridge& bridge,
                   shell::WindowHooks hooks, const base::Ctx& ctx) override {
    // Window positions and global key grabs need X11. The window's class is
    // the one the launcher entry names, whatever the program file is called,
    // and its icon is the installed themed one.
    gdk_set_allowed_backends("x11");
    g_set_prgname("parlox");
    gdk_set_program_class(std::string(autostart::kWindowClass).c_str());
    gtk_window_set_default_icon_name("parlox");
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      // The error names the DISPLAY value, empty when it is unset.
      return base::Fail(base::Errorf("cannot open the X display \"{}\"", display ? display : ""));
    }
    auto impl = std::make_shared<Impl>();
    impl->gtk = opts_;
    impl->bridge = &bridge;
    impl->hooks = std::move(hooks);
    // Read before any theme call can change it, so it reflects the desktop's own choice.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &impl->system_prefers_dark, nullptr);

    // Ending the session (or Ctrl+C) quits like the tray's Quit: placement
    // saved, shortcuts released, live meetings closed whole.
    const auto on_signal = +[](gpointer user_data) -> gboolean {
      auto* self = static_cast<Impl*>(user_data);
      if (self->hooks.terminate) {
        self->hooks.terminate();
      } else {
        self->RequestClose();
      }
      // CONTINUE keeps the handlers installed for repeated signals until Run removes them after
      // the loop.
      return G_SOURCE_CONTINUE;
    };
    const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, impl.get());
    const guint sigint = g_unix_signal_add(SIGINT, on_signal, impl.get());

    MainLoop::Begin();
    // Cancelled after the loop ends, which stops the scheme handler's requests that are still
    // running.
    const base::Ctx requests = base::WithCancel(ctx);
    // Site data and cache live in two subdirectories of opts.data_dir.
    const std::string data_dir = opts.data_dir + "/data";
    const std::string cache_dir = opts.data_dir + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    // One page of our own: no page cache or large memory caches, and the web
    // process gives memory back (caches dropped, collection run) above a limit.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMB);
    // The thresholds are fractions of the limit: the conservative one at about 33 MB, the strict
    // one at 50 MB, checked every 5 seconds.
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
    impl->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    // The context holds what it needs, so the local data manager and settings are released here.
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    impl->scheme = std::make_unique<SchemeHandler>(impl->context, std::move(handler), requests);

    impl->content = webkit_user_content_manager_new();
    const std::string script = RuntimeScript(bridge);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, user_script);
    webkit_user_script_unref(user_script);
    // The signal's detail matches the name under which the handler is registered on the next line,
    // so only those messages arrive.
    g_signal_connect(impl->content, "script-message-with-reply-received::parlox", G_CALLBACK(OnScriptMessageWithReply),
                     impl.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, "parlox", nullptr);

    impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                              "user-content-manager", impl->content, nullptr));
    // Sinks the floating reference, so the view survives its window's destruction until the unref
    // at teardown.
    g_object_ref_sink(impl->view);
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    const GdkRGBA bg = ToRGBA(opts.background_rgba);
    webkit_web_view_set_background_color(impl->view, &bg);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(OnDecidePolicy), impl.get());
    g_signal_connect(impl->view, "create", G_CALLBACK(OnCreate), impl.get());
    g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), impl.get());
    // Dropped files neither reach the page nor make the view open them.
    gtk_drag_dest_unset(GTK_WIDGET(impl->view));
    impl->scheme->SetView(impl->view);

    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(impl->window), opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(impl->window), opts.width, opts.height);
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(OnDelete), impl.get());
    g_signal_connect(impl->window, "window-state-event", G_CALLBACK(OnWindowState), impl.get());
    g_signal_connect(impl->window, "unmap", G_CALLBACK(OnUnmap), impl.get());
    g_signal_connect(impl->window, "grab-broken-event", G_CALLBACK(OnGrabBroken), impl.get());
    gtk_widget_show(GTK_WIDGET(impl->view));
    // The first page is kOrigin followed by the configured start path.
    const std::string start = fmt::format("{}{}", kOrigin, opts_.start_path);
    webkit_web_view_load_uri(impl->view, start.c_str());

    // The start-up hook runs before the window is first shown: the size and
    // place it restores are the window's own when the window manager maps it.
    // (A window manager moves a shown window in its own time, after the move
    // was asked for.)
    impl->alive = true;
    auto window = std::make_shared<WebWindow>(impl);
    if (impl->hooks.started) impl->hooks.started(window);
    // A window started hidden stays unmapped until Show or ShowMinimised.
    if (!opts.start_hidden) gtk_widget_show(impl->window);
    if (opts_.on_window) opts_.on_window(window);
    // Returns once RequestClose has called gtk_main_quit.
    gtk_main();

    // Cleared first, so that late posted tasks and OnWindow calls do nothing. The keyboard is
    // released without telling its asker, and the queued reload and signal sources are removed
    // because they hold Impl raw.
    impl->alive = false;
    impl->LetKeyboardGo(false);
    impl->StopReload();
    g_source_remove(sigterm);
    g_source_remove(sigint);
    if (impl->hooks.shutdown) impl->hooks.shutdown();
    // After End, posts fail, so a worker's late reply is dropped. Requests, the scheme handler and
    // the workers then stop before the view and the window are freed.
    MainLoop::End();
    requests->Cancel();
    impl->scheme->Close();
    impl->calls.Stop();
    // The window is already null when RequestClose destroyed it.
    if (impl->window) gtk_widget_destroy(impl->window);
    impl->window = nullptr;
    g_object_unref(impl->view);
    impl->view = nullptr;
    g_object_unref(impl->content);
    g_object_unref(impl->context);
    // Whatever WebKit still has queued for the loop (finished loads, freed objects).
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return base::Ok();
  }

 private:
  GtkOptions opts_;
};

}  // namespace

std::unique_ptr<shell::Framework> NewGtkFramework(GtkOptions opts) {
  // Each call makes a framework that keeps its own copy of the options.
  return std::make_unique<GtkFramework>(std::move(opts));
}

}  // namespace parlox::desktop
