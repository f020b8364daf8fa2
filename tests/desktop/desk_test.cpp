// The tray, toasts, global shortcuts and window placement of the whole
// program, run in this process over the GTK window under a real X server with
// a real window manager (openbox, which decorates, places and minimises the
// windows) and a private session bus (xsession.sh), with the fake tray
// watcher and notification server on that bus.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "base/fs.h"
#include "base/scope_guard.h"
#include "base/time.h"
#include "config/config.h"
#include "desktop/main_loop.h"
#include "desktop/platform.h"
#include "desktop/web_processes.h"
#include "desktop/window.h"
#include "fakes/fake_desktop_bus.h"
#include "httpd/http.h"
#include "meeting/store.h"
#include "server/live_fakes.h"
#include "server/server.h"
#include "shell/app.h"
#include "shell/log.h"
#include "shell/window_state.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/stopped_process.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// Last: Xlib's macros (Status, Bool, None) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

namespace parlox::desktop {
namespace {

namespace fs = std::filesystem;

// How long the program may take to come up on a busy machine (WebKit's first page load most of all).
constexpr std::chrono::milliseconds kStartPatience{60'000};

std::string Home() { return config::HomeDir().value_or(""); }

// The shell's log lines while it lives.
class LogLines {
 public:
  LogLines() {
    shell::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { shell::SetLogSink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines that hold `text`.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The fake notification server in a process of its own (the fake desktop
// services program), which a test stops with SIGSTOP as a server that hangs
// and lets go on with SIGCONT. It records the toasts it shows in a file.
class NotificationServerProcess {
 public:
  // Takes the server's name once the one before has let it go.
  static std::unique_ptr<NotificationServerProcess> Start(const fs::path& record) {
    auto server = std::unique_ptr<NotificationServerProcess>(new NotificationServerProcess(record));
    const bool up = test::WaitUntil([&] {
      if (server->pid_ > 0) {
        int status = 0;
        if (::waitpid(server->pid_, &status, WNOHANG) == 0) return server->Ready();
        server->pid_ = -1;  // ended: the name was still taken
      }
      const std::string path = record.string();
      const char* argv[] = {test::build::kFakeDesktopServices, "--notifications", path.c_str(), nullptr};
      if (::posix_spawn(&server->pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        server->pid_ = -1;
      }
      return false;
    });
    EXPECT_TRUE(up) << "the notification server did not come up";
    return up ? std::move(server) : nullptr;
  }
  ~NotificationServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NotificationServerProcess(const NotificationServerProcess&) = delete;
  NotificationServerProcess& operator=(const NotificationServerProcess&) = delete;

  // Return once every thread of the server has stopped, or runs again: a
  // thread not yet stopped would still answer the toasts sent meanwhile.
  void Stop() { ASSERT_TRUE(test::StopProcess(pid_)) << "the notification server did not stop"; }
  void Continue() { ASSERT_TRUE(test::ContinueProcess(pid_)) << "the notification server did not go on"; }

  // The bodies of the toasts shown so far.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      if (line.contains("body")) out.push_back(line["body"].get<std::string>());
    }
    return out;
  }

 private:
  explicit NotificationServerProcess(fs::path record) : record_(std::move(record)) {}

  std::vector<base::JSON> Lines() const {
    std::vector<base::JSON> out;
    std::istringstream in(test::ReadFile(record_));
    for (std::string line; std::getline(in, line);) {
      auto parsed = base::ParseJSON(line);
      if (parsed && parsed->is_object()) out.push_back(*parsed);
    }
    return out;
  }
  bool Ready() const { return fs::exists(record_) && !Lines().empty(); }

  fs::path record_;
  pid_t pid_ = -1;
};

// The program's top-level window as the desktop around it sees it, and what
// the desktop's own parts ask of the window manager for it: the title bar's
// close button, the task bar's click that brings a window back, the minimise
// button, and the requests to iconify the window.
class WindowManagerView {
 public:
  WindowManagerView() : dpy_(XOpenDisplay(nullptr)) {
    if (dpy_ != nullptr) XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
  }
  ~WindowManagerView() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  WindowManagerView(const WindowManagerView&) = delete;
  WindowManagerView& operator=(const WindowManagerView&) = delete;

  bool Connected() const { return dpy_ != nullptr; }

  // The program's top-level window titled "Parlox" (inside the frame the
  // window manager gave it); 0 when there is none. A window that goes away
  // while it is read is skipped (Xlib's own handler would end the test).
  ::Window Find() {
    const auto previous_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const ::Window found = FindBelow(DefaultRootWindow(dpy_), 2);
    XSync(dpy_, False);
    XSetErrorHandler(previous_handler);
    return found;
  }

  // The window manager's record of the window (WM_STATE): NormalState when it
  // shows it, IconicState when it is minimised into the task bar,
  // WithdrawnState when it is not managed (hidden, or gone).
  long State(::Window w) {
    const Atom wm_state = XInternAtom(dpy_, "WM_STATE", False);
    const auto values = Property(w, wm_state, wm_state, 2);
    return values.empty() ? WithdrawnState : values[0];
  }

  // The window the window manager has in front (_NET_ACTIVE_WINDOW); 0 when none.
  ::Window Active() {
    const auto values = Property(DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 1);
    return values.empty() ? 0 : static_cast<::Window>(values[0]);
  }

  // Whether the window manager keeps the window above the others (_NET_WM_STATE_ABOVE).
  bool KeptAbove(::Window w) {
    const auto states = Property(w, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM, 64);
    const auto above = static_cast<long>(XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False));
    return std::find(states.begin(), states.end(), above) != states.end();
  }

  // The top-left corner of the window's frame (the window manager's, around
  // it) on the screen, as the X server has it.
  std::pair<int, int> FramePosition(::Window w) {
    const auto previous_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    ::Window frame = w;
    for (;;) {
      ::Window root = 0;
      ::Window parent = 0;
      ::Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(dpy_, frame, &root, &parent, &children, &n)) break;
      if (children != nullptr) XFree(children);
      if (parent == root || parent == 0) break;
      frame = parent;
    }
    ::Window root = 0;
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    std::pair<int, int> at{-1, -1};
    if (XGetGeometry(dpy_, frame, &root, &x, &y, &width, &height, &border, &depth)) at = {x, y};
    XSync(dpy_, False);
    XSetErrorHandler(previous_handler);
    return at;
  }

  // The title bar's close button: the window manager asks the window to close.
  void Close(::Window w) { SendToRoot(w, "_NET_CLOSE_WINDOW", {CurrentTime, 2}); }
  // A click on the window in the task bar: the window manager brings it back and raises it.
  void Activate(::Window w) { SendToRoot(w, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0}); }
  // The minimise button: the window manager iconifies the window.
  void Minimise(::Window w) { SendToRoot(w, "WM_CHANGE_STATE", {IconicState}); }

  // The iconify requests for `w` received so far, the window's own and the desktop's.
  int IconifyRequests(::Window w) {
    const Atom change_state = XInternAtom(dpy_, "WM_CHANGE_STATE", False);
    while (XPending(dpy_) > 0) {
      XEvent ev{};
      XNextEvent(dpy_, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == change_state && ev.xclient.window == w &&
          ev.xclient.data.l[0] == IconicState) {
        ++iconify_requests_;
      }
    }
    return iconify_requests_;
  }

 private:
  // The 32-bit values of a window's property (up to `most`); none when it is
  // missing or the window went away meanwhile (Xlib's own handler would end the test).
  std::vector<long> Property(::Window w, Atom property, Atom type, long most) {
    const auto previous_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Atom got_type = 0;
    int format = 0;
    unsigned long n = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(dpy_, w, property, 0, most, False, type, &got_type, &format, &n, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* values = reinterpret_cast<long*>(data);
      out.assign(values, values + n);
    }
    if (data != nullptr) XFree(data);
    XSync(dpy_, False);
    XSetErrorHandler(previous_handler);
    return out;
  }

  ::Window FindBelow(::Window parent, int depth) {
    ::Window found = 0;
    ::Window root = 0;
    ::Window up = 0;
    ::Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, parent, &root, &up, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) && name != nullptr && std::string_view(name) == "Parlox") {
        found = children[i];
      }
      if (name != nullptr) XFree(name);
      if (found == 0 && depth > 1) found = FindBelow(children[i], depth - 1);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // A request to the window manager about `w`, sent to the root window as the
  // desktop's parts send theirs.
  void SendToRoot(::Window w, const char* message, std::initializer_list<long> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, message, False);
    ev.xclient.format = 32;
    int i = 0;
    for (long d : data) ev.xclient.data.l[i++] = d;
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy_);
  }

  Display* dpy_;
  int iconify_requests_ = 0;
};

// Holds the program's start until the window manager has taken a window that
// is already shown (framed, placed and mapped it), as when the window manager
// is quicker than the program: what the program then does with the window
// starts from where the window manager put it.
class WindowManagerFirst : public shell::Part {
 public:
  void WindowStarted(const std::shared_ptr<shell::Window>& window) override {
    if (!window->IsShown()) return;
    // Asking the X server sends what the window asked before (its map among them).
    (void)window->Position();
    WindowManagerView wm;
    ::Window w = 0;
    EXPECT_TRUE(test::WaitUntil([&] { return (w = wm.Find()) != 0 && wm.State(w) == NormalState; }, kStartPatience));
  }
};

class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      PARLOX_SKIP_OR_FAIL("no X display or session bus (run through xsession.sh)");
    }
    auto watcher = test::FakeStatusNotifierWatcher::Start();
    ASSERT_TRUE(watcher) << watcher.error().Message();
    watcher_ = std::move(*watcher);
    auto notifications = test::FakeNotificationServer::Start();
    ASSERT_TRUE(notifications) << notifications.error().Message();
    notifications_ = std::move(*notifications);
    // Every test starts from an empty application directory. The web processes
    // of the run before may still be writing their files there as they end: the
    // emptying is repeated until it holds.
    ASSERT_TRUE(test::WaitUntil([] { return Emptied(Home()); }, kStartPatience)) << Home() << " stays in use";
  }

  // Removes everything in `dir`; true once it is empty.
  static bool Emptied(const std::string& dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
      if (!ec) fs::remove_all(entry, ec);
    }
    return !ec && fs::is_empty(dir, ec) && !ec;
  }

  // The tray item of the running program, once it registered (the watcher
  // keeps the items of earlier runs: the last one is this run's).
  std::unique_ptr<test::TrayItemClient> Tray(size_t runs_before) {
    EXPECT_TRUE(test::WaitUntil([&] { return watcher_->Items().size() > runs_before; }, kStartPatience));
    auto items = watcher_->Items();
    if (items.size() <= runs_before) return nullptr;
    auto client = test::TrayItemClient::Connect(items.back());
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  // Quits the program through its tray's menu from a script.
  void ClickQuit(test::TrayItemClient& tray) {
    ASSERT_TRUE(tray.Click("Quit"));
    script_quit_ = true;
  }

  // Runs the program with `args` on this thread and `script` on another; the
  // program ends through the script (the tray's Quit, a close that quits) or
  // through the tray's Quit sent here when the script returned without it, or
  // stopped at a failed assertion; the test process ends with a failure when
  // it does not. A run that starts without a watcher needs one by the time the
  // script returns. A log-in start waits `tray_wait` for a panel: by default
  // as long as for a start, as the panel of the test's desktop is there, if
  // slow to answer on a busy machine (the tests of the wait give their own).
  void RunProgram(std::vector<std::string> args, const std::function<void(WebWindow&)>& script,
                  std::chrono::milliseconds tray_wait = kStartPatience) {
    const size_t runs_before = watcher_ ? watcher_->Items().size() : 0;
    runs_before_ = runs_before;
    script_quit_ = false;
    std::jthread driver;
    GtkOptions gtk;
    gtk.on_window = [&](const std::shared_ptr<WebWindow>& w) {
      driver = std::jthread([&, w] {
        script(*w);
        // A script that quit leaves the window's life ending: its tray may be gone already.
        if (script_quit_ && test::WaitUntil([&] { return !w->Alive(); }, kStartPatience)) return;
        // A program that ignores the Quit would keep this test waiting for ever: it ends here instead.
        auto tray = Tray(runs_before);
        if (tray && tray->Click("Quit") && test::WaitUntil([&] { return !w->Alive(); }, kStartPatience)) return;
        ADD_FAILURE() << "the program could not be quit through its tray";
        std::_Exit(1);
      });
    };
    shell::Platform platform = LinuxPlatform(gtk);
    if (wm_first_) {
      platform.parts.insert(platform.parts.begin(), [](shell::Env&) -> base::Result<std::unique_ptr<shell::Part>> {
        return std::make_unique<WindowManagerFirst>();
      });
    }
    platform.parts.push_back([this](shell::Env& env) -> base::Result<std::unique_ptr<shell::Part>> {
      env_ = &env;
      return nullptr;
    });
    auto st = shell::Run({.args = std::move(args), .version = "test", .tray_wait = tray_wait}, std::move(platform));
    driver = {};
    env_ = nullptr;
    EXPECT_TRUE(st) << st.error().Message();
  }

  std::unique_ptr<test::FakeStatusNotifierWatcher> watcher_;
  std::unique_ptr<test::FakeNotificationServer> notifications_;
  shell::Env* env_ = nullptr;              // the current run's
  size_t runs_before_ = 0;                 // tray items registered before the current run
  std::atomic<bool> script_quit_ = false;  // the current run's script quit the program
  bool wm_first_ = false;                  // the window manager takes a shown window first (WindowManagerFirst)
};

std::vector<std::string> Labels(const test::TrayItemClient& tray) {
  std::vector<std::string> out;
  auto menu = tray.Menu();
  if (menu) {
    for (const auto& entry : *menu) out.push_back(entry.label);
  }
  return out;
}

// Lets the program record meetings with fake audio and engine.
void RecordWithFakes(shell::Env& env, parlox::testing::FakeWorld& world) {
  auto fakes = world.Factories();
  env.server->MutableFactories().new_engine = fakes.new_engine;
  env.server->MutableFactories().new_source = fakes.new_source;
  env.server->MutableFactories().start_pipeline = fakes.start_pipeline;
}

// Starts a meeting that records, as the page does; its id.
std::string StartRecording(shell::Env& env) {
  auto started = httpd::Call(env.Handler(), "POST", "/api/meetings", R"({"title":"Standup","engine":"fake"})");
  EXPECT_EQ(started.status, 200) << started.body;
  auto doc = base::ParseJSON(started.body);
  return doc && doc->is_object() ? base::JSONString(*doc, "id") : "";
}

TEST_F(DeskTest, TheTrayShowsTheRecordingStateAndItsMenuEndsTheMeetingWithAToast) {
  // A meeting left open by an earlier run that quit: nothing records it, so
  // the tray, all that a log-in start shows, stays at Ready without a toast,
  // and the menu leaves that meeting be.
  auto store = meeting::NewStore(Home() + "/meetings");
  ASSERT_TRUE(store);
  auto left_open = (*store)->Start("Left open", base::Time::NowUTC(), {});
  ASSERT_TRUE(left_open) << left_open.error().Message();
  parlox::testing::FakeWorld world;
  std::string id;
  std::string icon_dir;

  RunProgram({"--autostart"}, [&](WebWindow& w) {
    auto tray = Tray(runs_before_);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(test::WaitUntil([&] { return tray->Title().value_or("") == "Parlox — Ready"; }))
        << tray->Title().value_or("?");
    EXPECT_EQ(tray->IconName().value_or(""), "parlox-idle");
    EXPECT_EQ(Labels(*tray), (std::vector<std::string>{"Open Parlox", "Start meeting", "Compact mode", "Quit"}));
    // A left click is the icon's own (it opens the window); the menu is its context menu.
    EXPECT_EQ(tray->ItemIsMenu().value_or(true), false);
    std::vector<std::string> descriptions;
    for (const auto& entry : tray->Menu().value_or(std::vector<test::TrayItemClient::MenuEntry>{}))
      descriptions.push_back(entry.accessible_desc);
    EXPECT_EQ(descriptions, (std::vector<std::string>{"Show the Parlox window", "Start or stop the current meeting",
                                                      "Toggle the compact reading window",
                                                      "Quit Parlox (ends any in-progress capture)"}));
    icon_dir = tray->IconThemePath().value_or("");
    for (const char* icon : {"parlox-idle.png", "parlox-recording.png", "parlox-partial.png", "parlox-error.png"}) {
      EXPECT_TRUE(fs::is_regular_file(fs::path(icon_dir) / icon)) << icon_dir << "/" << icon;
    }
    EXPECT_FALSE(w.Mapped()) << "--autostart keeps the window hidden";

    // A meeting that records shows, and the menu ends that one.
    RecordWithFakes(*env_, world);
    id = StartRecording(*env_);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(test::WaitUntil([&] { return tray->Title().value_or("") == "Parlox — Recording"; }))
        << tray->Title().value_or("?");
    EXPECT_EQ(tray->IconName().value_or(""), "parlox-recording");
    EXPECT_EQ(Labels(*tray)[1], "Stop meeting");
    ASSERT_TRUE(tray->Click("Stop meeting"));
    ASSERT_TRUE(test::WaitUntil([&] { return tray->Title().value_or("") == "Parlox — Ready"; }));
    EXPECT_EQ(tray->IconName().value_or(""), "parlox-idle");
    EXPECT_EQ(Labels(*tray)[1], "Start meeting");

    // Hidden: the end gives a toast that opens the meeting; the meeting left
    // open gave none.
    ASSERT_TRUE(notifications_->WaitForToasts(1));
    const auto toast = notifications_->Toasts()[0];
    EXPECT_EQ(toast.summary, "Parlox");
    EXPECT_EQ(toast.body, "Meeting ended");
    EXPECT_EQ(toast.icon, "");
    EXPECT_EQ(toast.actions, (std::vector<std::string>{"default", "Open"}));
    // The launcher entry the installer writes (parlox.desktop) is the program's.
    EXPECT_EQ(toast.hints.at("desktop-entry"), "parlox");
    EXPECT_EQ(toast.hints.at("desktop-entry") + ".desktop", autostart::kEntryName);
    notifications_->InvokeAction(toast.id, "default");
    EXPECT_TRUE(test::WaitUntil([&] { return w.Mapped(); })) << "the toast's action shows the window";

    ClickQuit(*tray);
  });
  EXPECT_EQ(notifications_->Toasts().size(), 1u);
  auto ended = (*store)->Get(id);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->ended_at.has_value()) << "ended from the tray";
  auto still_open = (*store)->Get(left_open->id);
  ASSERT_TRUE(still_open);
  EXPECT_FALSE(still_open->ended_at.has_value()) << "the meeting nothing records is left for its page to end";
  EXPECT_FALSE(icon_dir.empty());
  EXPECT_FALSE(fs::exists(icon_dir)) << "the icons go with the tray";
}

// A notification server that takes no call (held with SIGSTOP) costs the
// toasts it is sent and nothing else: the main thread never waits for its
// answer, so the window and the shortcuts go on at once; only a few toasts
// wait for it at a time, each failing with its reason in the log once its
// time is up, and the next ones are dropped at once; once the server answers
// again, toasts are shown again.
TEST_F(DeskTest, ANotificationServerThatDoesNotAnswerCostsItsToastsAndNothingElse) {
  test::TempDir dir("toasts");
  notifications_.reset();
  auto server = NotificationServerProcess::Start(dir / "toasts.jsonl");
  ASSERT_TRUE(server);
  LogLines log;
  const std::string timed_out = "toast: the notification server did not answer within 10 s";
  const std::string dropped = "toast: the notification server has not answered the last 4 toasts";
  RunProgram({"--autostart"}, [&](WebWindow& w) {
    ASSERT_TRUE(Tray(runs_before_));
    server->Stop();
    // Toasts sent on the main thread, then the next work of that thread (run
    // right after, with nothing of the loop's own between them): four wait for
    // the server, the fifth is dropped at once with its reason, and none has
    // failed otherwise when the main thread goes on.
    test::Notification next_ran;
    std::atomic<size_t> logged_before = 99;
    ASSERT_TRUE(MainLoop::Post([&] {
      env_->notify({"Parlox", "Sent to a server that hangs", ""});
      for (int i = 1; i <= 3; ++i) env_->notify({"Parlox", fmt::format("Waiting {}", i), ""});
      env_->notify({"Parlox", "One too many", ""});
    }));
    ASSERT_TRUE(MainLoop::Post([&] {
      logged_before = log.Count("toast:");
      next_ran.Notify();
    }));
    ASSERT_TRUE(next_ran.WaitFor()) << "the main thread waits for the notification server";
    EXPECT_EQ(logged_before, 1u) << log.All();
    EXPECT_EQ(log.Count(dropped), 1u) << log.All();
    // The shortcut shows the hidden window meanwhile.
    ASSERT_EQ(std::system("xdotool key ctrl+alt+c"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return w.Mapped(); })) << "the shortcut shows the window";
    // The time of the four that wait runs out, each with its reason. The
    // server stays stopped until then: a main thread held up meanwhile on a
    // loaded machine runs their time-outs late, never their answers.
    const bool all_timed_out = test::WaitUntil([&] { return log.Count(timed_out) == 4; }, 3 * kStartPatience);
    EXPECT_TRUE(all_timed_out) << log.All();
    if (!all_timed_out) {
      auto main_ran = std::make_shared<test::Notification>();
      ASSERT_TRUE(MainLoop::Post([main_ran] { main_ran->Notify(); }));
      EXPECT_TRUE(main_ran->WaitFor()) << "the main thread is held";
    }
    // None of them reached the server while it was stopped: a toast it had
    // taken would have been answered, never timed out.
    const auto taken = server->Bodies();
    EXPECT_EQ(std::find(taken.begin(), taken.end(), "Sent to a server that hangs"), taken.end())
        << "the server took a toast sent after it was stopped";

    // The server answers again (it now takes the calls it was sent meanwhile).
    server->Continue();
    env_->notify({"Parlox", "Shown once the server answers again", ""});
    EXPECT_TRUE(test::WaitUntil([&] {
      const auto bodies = server->Bodies();
      return std::find(bodies.begin(), bodies.end(), "Shown once the server answers again") != bodies.end();
    })) << "toasts are shown again";
    env_->notify({"Parlox", "And the next one", ""});
    EXPECT_TRUE(test::WaitUntil([&] {
      const auto bodies = server->Bodies();
      return !bodies.empty() && bodies.back() == "And the next one";
    }));
  });
  EXPECT_EQ(log.Count("toast:"), 5u) << log.All();
  EXPECT_EQ(log.Count(timed_out), 4u);
  EXPECT_EQ(log.Count(dropped), 1u);
}

TEST_F(DeskTest, APanelThatStartsAgainGetsTheIconAgain) {
  RunProgram({"--autostart"}, [&](WebWindow&) {
    ASSERT_TRUE(Tray(runs_before_));
    // The panel's watcher ends and a new one takes the name (once the bus has
    // let the old owner go): the running program registers its icon with it.
    watcher_.reset();
    ASSERT_TRUE(test::WaitUntil([&] {
      auto again = test::FakeStatusNotifierWatcher::Start();
      if (!again) return false;
      watcher_ = std::move(*again);
      return true;
    }));
    auto tray = Tray(0);
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->Title().value_or(""), "Parlox — Ready");
    EXPECT_EQ(Labels(*tray), (std::vector<std::string>{"Open Parlox", "Start meeting", "Compact mode", "Quit"}));
    ClickQuit(*tray);
  });
}

// A watcher whose panel shows the tray, in place of the one a test ended.
void StartWatcherAgain(std::unique_ptr<test::FakeStatusNotifierWatcher>& watcher) {
  EXPECT_TRUE(test::WaitUntil([&] {
    auto again = test::FakeStatusNotifierWatcher::Start();
    if (!again) return false;
    watcher = std::move(*again);
    return true;
  }));
}

// The page answers a script's question with true.
bool PageSays(WebWindow& w, std::string_view script) {
  auto answer = w.Evaluate(script);
  return answer && *answer == true;
}

// The compact view's shortcut and the tray's "Compact mode" while the window
// waits hidden in the tray: the window comes up, compact over the meeting
// being recorded, or saying that none is; a window hidden while compact comes
// back compact.
TEST_F(DeskTest, TheCompactViewBringsUpAWindowHiddenInTheTray) {
  parlox::testing::FakeWorld world;
  RunProgram({"--autostart"}, [&](WebWindow& w) {
    auto tray = Tray(runs_before_);
    ASSERT_TRUE(tray);
    shell::State& state = *env_->state;
    ASSERT_TRUE(test::WaitUntil([&] { return state.frontend_ready.load(); }, kStartPatience));
    ASSERT_FALSE(w.Mapped());
    const auto compact_on_screen = [&] {
      const auto size = w.Size();
      return w.Mapped() && state.compact_mode && size.w == 480 && size.h == 260 &&
             PageSays(w, "return document.querySelector('[data-compact-root]') !== null");
    };

    // Nothing records: the window comes up and says so.
    ASSERT_TRUE(tray->Click("Compact mode"));
    EXPECT_TRUE(test::WaitUntil([&] { return w.Mapped(); })) << "the window comes up";
    EXPECT_TRUE(test::WaitUntil(
        [&] { return PageSays(w, "return document.body.innerText.includes('No meeting is being recorded')"); }));
    EXPECT_FALSE(state.compact_mode);

    // Hidden again, with a meeting being recorded: the shortcut brings it up compact.
    ASSERT_EQ(std::system("xdotool key ctrl+alt+c"), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return !w.Mapped(); }));
    RecordWithFakes(*env_, world);
    ASSERT_FALSE(StartRecording(*env_).empty());
    ASSERT_EQ(std::system("xdotool key ctrl+alt+l"), 0);
    EXPECT_TRUE(test::WaitUntil(compact_on_screen)) << "the window comes up compact";

    // Hidden while compact: it comes back compact (not toggled back to full unseen).
    ASSERT_EQ(std::system("xdotool key ctrl+alt+c"), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return !w.Mapped(); }));
    ASSERT_TRUE(tray->Click("Compact mode"));
    EXPECT_TRUE(test::WaitUntil(compact_on_screen)) << "the window comes back compact";
  });
}

// The page's web process ends while the window shows the compact view: the
// page loads again as the full app, so the window takes its normal size and
// place again and is no longer kept above the others; the compact size never
// becomes the saved normal one, and the compact view still comes and goes.
TEST_F(DeskTest, APageLoadedAgainWhileCompactComesBackInTheNormalWindow) {
  WindowManagerView wm;
  ASSERT_TRUE(wm.Connected());
  parlox::testing::FakeWorld world;
  const auto saved = [&] {
    return shell::LoadWindowState(Home() + "/window_state.json").value_or(shell::WindowState{});
  };
  const auto normal_saved = [&] {
    const auto s = saved();
    return s.normal && s.normal->w == 900 && s.normal->h == 650;
  };
  RunProgram({}, [&](WebWindow& w) {
    shell::State& state = *env_->state;
    ASSERT_TRUE(test::WaitUntil([&] { return state.frontend_ready.load(); }, kStartPatience));
    ::Window window = 0;
    ASSERT_TRUE(test::WaitUntil([&] { return (window = wm.Find()) != 0; }, kStartPatience));
    w.SetSize(900, 650);
    ASSERT_TRUE(test::WaitUntil(normal_saved, kStartPatience)) << "the placement poll saves the normal size";
    const auto sized = [&](int width, int height) {
      const auto s = w.Size();
      return s.w == width && s.h == height;
    };
    RecordWithFakes(*env_, world);
    ASSERT_FALSE(StartRecording(*env_).empty());
    ASSERT_EQ(std::system("xdotool key ctrl+alt+l"), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return state.compact_mode && sized(480, 260) && wm.KeptAbove(window); }))
        << "compact";

    ASSERT_TRUE(w.Evaluate("window.loadedBefore = true; return 0"));
    const std::set<pid_t> before = WebProcesses();
    ASSERT_EQ(before.size(), 1u) << "the page's web process";
    ASSERT_EQ(::kill(*before.begin(), SIGKILL), 0);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return PageSays(w, "return document.readyState === 'complete' && window.loadedBefore === undefined"); },
        kStartPatience))
        << "the page is loaded again";
    EXPECT_TRUE(test::WaitUntil([&] { return !state.compact_mode && sized(900, 650) && !wm.KeptAbove(window); }))
        << "after the page came back: " << w.Size().w << "x" << w.Size().h << (wm.KeptAbove(window) ? ", above" : "")
        << (state.compact_mode ? ", compact" : "");
    EXPECT_FALSE(PageSays(w, "return document.querySelector('[data-compact-root]') !== null"));

    // The compact view comes and goes as before, back to the normal size.
    ASSERT_EQ(std::system("xdotool key ctrl+alt+l"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return state.compact_mode && sized(480, 260); })) << "compact again";
    ASSERT_EQ(std::system("xdotool key ctrl+alt+l"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return !state.compact_mode && sized(900, 650) && !wm.KeptAbove(window); }))
        << "left: " << w.Size().w << "x" << w.Size().h;
  });
  EXPECT_TRUE(normal_saved()) << "saved: "
                              << (saved().normal ? fmt::format("{}x{}", saved().normal->w, saved().normal->h) : "none");
}

// The compact view's shortcut during a meeting that has gone on for a while,
// from another page: the window takes the mini window's size with the latest
// line in view at its end, and follows the next one, whatever the length.
TEST_F(DeskTest, TheCompactViewOpensAtTheLatestLineAndFollowsNewOnes) {
  parlox::testing::FakeWorld world;
  RunProgram({}, [&](WebWindow& w) {
    shell::State& state = *env_->state;
    ASSERT_TRUE(test::WaitUntil([&] { return state.frontend_ready.load(); }, kStartPatience));
    RecordWithFakes(*env_, world);
    const std::string id = StartRecording(*env_);
    ASSERT_FALSE(id.empty());
    // The meeting's lines, one voice throughout, written whole each time.
    const std::string file = Home() + "/meetings/" + id + "/utterances.jsonl";
    std::string lines;
    int said = 0;
    const auto say_up_to = [&](int last) {
      while (said < last) {
        ++said;
        lines += fmt::format(R"({{"seq":{},"at":"2026-03-02T09:00:00Z","text":"Line {} of the meeting so far."}})"
                             "\n",
                             said, said);
      }
      ASSERT_TRUE(base::fs::WriteFileAtomic(file, lines, 0644));
    };
    // Whether the page offers "New lines" (a script's expression).
    constexpr std::string_view kNewLinesOffered =
        R"([...document.querySelectorAll("button")].some((x) => x.textContent === "New lines"))";
    // Line `said` in view at the end of the mini window, and no "New lines".
    const auto at_latest = [&] {
      const auto size = w.Size();
      return state.compact_mode && size.w == 480 && size.h == 260 &&
             PageSays(w, fmt::format(R"(
               const box = document.querySelector("[data-testid=compact-scroll]");
               if (!box) return false;
               const line = [...box.querySelectorAll("li p")].find((p) => p.textContent === "Line {} of the meeting so far.");
               const r = line?.getBoundingClientRect(), b = box.getBoundingClientRect();
               return Boolean(r) && r.top >= b.top - 1 && r.bottom <= b.bottom + 1 &&
                      box.scrollHeight - box.scrollTop - box.clientHeight <= 32 && !{};)",
                                     said, kNewLinesOffered));
    };
    // Where the mini window is, for a failure's message, with what its boxes
    // did since the shortcut: each box's number, and its scrolls ("s") and
    // list resizes ("r"), each with the time, top, height of the content and
    // of the box.
    const auto scrolled = [&] {
      auto answer = w.Evaluate(R"(
        const box = document.querySelector("[data-testid=compact-scroll]");
        const offered = )" + std::string(kNewLinesOffered) +
                               R"(;
        return box ? `${box.scrollHeight - box.scrollTop - box.clientHeight} px above its end` +
                     (offered ? ", \"New lines\" offered" : "") +
                     `; since the shortcut: ${JSON.stringify((window.compactNotes ?? []).slice(-40))}` : "no mini window";)");
      return answer && answer->is_string() ? answer->get<std::string>() : std::string("?");
    };
    const auto note_boxes = [&] {
      ASSERT_TRUE(w.Evaluate(R"(
        const notes = window.compactNotes = [];
        let boxes = 0;
        const watch = (box) => {
          if (box.dataset.noted) return;
          const n = ++boxes;
          box.dataset.noted = String(n);
          const note = (what) => notes.push([what + n, Math.round(performance.now()), box.scrollTop,
                                             box.scrollHeight, box.clientHeight]);
          note("o");
          box.addEventListener("scroll", () => note("s"));
          new ResizeObserver(() => note("r")).observe(box.querySelector("ol") ?? box);
        };
        window.compactWatch?.disconnect();
        window.compactWatch = new MutationObserver(() => {
          const box = document.querySelector("[data-testid=compact-scroll]");
          if (box) watch(box);
        });
        window.compactWatch.observe(document.body, { subtree: true, childList: true });
        return true;)"));
    };
    for (const int count : {14, 30, 300}) {
      say_up_to(count);
      ASSERT_TRUE(w.Evaluate("window.location.hash = '#/meetings'; return true"));
      ASSERT_TRUE(test::WaitUntil([&] { return PageSays(w, "return document.querySelector('main h1') !== null"); }));
      note_boxes();
      ASSERT_EQ(std::system("xdotool key ctrl+alt+l"), 0);
      EXPECT_TRUE(test::WaitUntil(at_latest)) << "opened at " << count << " lines: " << scrolled();
      say_up_to(count + 1);
      EXPECT_TRUE(test::WaitUntil(at_latest)) << "line " << count + 1 << " followed: " << scrolled();
      ASSERT_EQ(std::system("xdotool key ctrl+alt+l"), 0);
      ASSERT_TRUE(test::WaitUntil([&] { return !state.compact_mode; }));
    }
  });
}

TEST_F(DeskTest, ClosingHidesIntoAShownTrayElseMinimisesWhileAMeetingRecordsAskingTheDesktopAtEachClose) {
  WindowManagerView wm;
  ASSERT_TRUE(wm.Connected());
  parlox::testing::FakeWorld world;
  RunProgram({}, [&](WebWindow& w) {
    ASSERT_TRUE(test::WaitUntil([&] { return w.Mapped(); }, kStartPatience));
    ASSERT_TRUE(Tray(runs_before_));
    ::Window window = 0;
    ASSERT_TRUE(test::WaitUntil([&] { return (window = wm.Find()) != 0 && wm.State(window) == NormalState; }));
    shell::State& state = *env_->state;
    RecordWithFakes(*env_, world);
    ASSERT_FALSE(StartRecording(*env_).empty());

    // The desktop changes between closes: a panel's watcher without a panel
    // (GNOME without its extension), with one, gone, and back with one.
    struct Case {
      const char* name;
      std::function<void()> desktop;
      bool into_tray;
    } cases[] = {
        {"a watcher with no panel", [&] { watcher_->SetHostRegistered(false); }, false},
        {"a panel", [&] { watcher_->SetHostRegistered(true); }, true},
        {"no watcher", [&] { watcher_.reset(); }, false},
        {"a panel again", [&] { StartWatcherAgain(watcher_); }, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.desktop();
      const int iconified_before = wm.IconifyRequests(window);
      wm.Close(window);
      if (c.into_tray) {
        EXPECT_TRUE(test::WaitUntil([&] { return !w.Mapped(); })) << "hidden into the tray";
        EXPECT_EQ(wm.IconifyRequests(window), iconified_before);
        EXPECT_FALSE(state.window_visible);
        // The window manager has let the hidden window go: until then its
        // record still says NormalState, and the shown window would look
        // managed before the window manager has taken it again (a close sent
        // meanwhile is one for a window it does not manage, and is lost).
        EXPECT_TRUE(test::WaitUntil([&] { return wm.State(window) == WithdrawnState; }))
            << "the window manager still shows the hidden window";
        shell::ShowMainWindow(state);
        ASSERT_TRUE(test::WaitUntil([&] { return w.Mapped() && wm.State(window) == NormalState; }));
      } else {
        // The program reads the desktop's state when it gets to the event: a
        // window brought back before then never saw itself minimised.
        EXPECT_TRUE(test::WaitUntil([&] { return wm.State(window) == IconicState && w.IsMinimised(); }))
            << "minimised into the task bar, the recording goes on";
        EXPECT_GT(wm.IconifyRequests(window), iconified_before);
        EXPECT_FALSE(state.window_visible) << "closed, the window is not shown: the tray's changes give toasts";
        // A click in the task bar brings it back, shown.
        wm.Activate(window);
        ASSERT_TRUE(test::WaitUntil([&] { return wm.State(window) == NormalState && state.window_visible; }));
      }
      EXPECT_TRUE(w.Alive()) << "the program runs on";
    }
    auto tray = Tray(0);
    ASSERT_TRUE(tray);
    ClickQuit(*tray);
  });
}

// On a desktop without a tray (GNOME without its extension) nothing else
// would quit Parlox: closing the window quits as the tray's Quit does, once no
// meeting is being recorded. While one records the close minimises the window
// into the task bar, and the tray's changes show as toasts until the window
// is brought back; a minimise by the user's hand leaves it counted as shown.
TEST_F(DeskTest, WithoutATrayClosingMinimisesWhileAMeetingRecordsWithToastsAndQuitsOnceNoneRecords) {
  WindowManagerView wm;
  ASSERT_TRUE(wm.Connected());
  parlox::testing::FakeWorld world;
  watcher_->SetHostRegistered(false);
  auto store = meeting::NewStore(Home() + "/meetings");
  ASSERT_TRUE(store);
  std::string id;
  RunProgram({}, [&](WebWindow& w) {
    ::Window window = 0;
    ASSERT_TRUE(
        test::WaitUntil([&] { return (window = wm.Find()) != 0 && wm.State(window) == NormalState; }, kStartPatience));
    shell::State& state = *env_->state;
    const auto at_its_place = [&] {
      return wm.FramePosition(window) == std::pair{250, 180} && w.Position().x == 250 && w.Position().y == 180;
    };
    w.SetPosition(250, 180);
    ASSERT_TRUE(test::WaitUntil(at_its_place));
    RecordWithFakes(*env_, world);
    id = StartRecording(*env_);
    ASSERT_FALSE(id.empty());

    wm.Close(window);
    ASSERT_TRUE(test::WaitUntil([&] { return wm.State(window) == IconicState && w.IsMinimised(); }))
        << "minimised into the task bar";
    EXPECT_TRUE(w.Alive()) << "the recording goes on";
    EXPECT_FALSE(state.window_visible);

    // The engine fails, then the meeting is ended (from the tray's menu, which
    // is there even where no panel shows it): each change shows as a toast.
    ASSERT_EQ(world.pipelines.size(), 1u);
    world.pipelines[0]->SetState({"error", "the engine went away", true});
    ASSERT_TRUE(notifications_->WaitForToasts(1));
    EXPECT_EQ(notifications_->Toasts()[0].body, "Not recording: the engine went away");
    EXPECT_EQ(notifications_->Toasts()[0].actions, (std::vector<std::string>{"default", "Open"}))
        << "a toast about a meeting opens it when clicked";
    auto tray = Tray(runs_before_);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(tray->Click("Stop meeting"));
    ASSERT_TRUE(notifications_->WaitForToasts(2));
    EXPECT_EQ(notifications_->Toasts()[1].body, "Meeting ended");
    EXPECT_EQ(world.pipelines[0]->stops, 1);

    // Brought back from the task bar the window is shown; minimised by the
    // user's hand it still is.
    wm.Activate(window);
    ASSERT_TRUE(test::WaitUntil([&] { return wm.State(window) == NormalState; }));
    EXPECT_TRUE(test::WaitUntil([&] { return state.window_visible.load(); })) << "brought back from the task bar";
    wm.Minimise(window);
    ASSERT_TRUE(test::WaitUntil([&] { return wm.State(window) == IconicState && w.IsMinimised(); }));
    EXPECT_TRUE(state.window_visible) << "minimised by the user";
    wm.Activate(window);
    ASSERT_TRUE(test::WaitUntil([&] { return wm.State(window) == NormalState && !w.IsMinimised() && at_its_place(); }));

    // No meeting records: the close quits.
    wm.Close(window);
    script_quit_ = test::WaitUntil([&] { return !w.Alive(); });
    EXPECT_TRUE(script_quit_) << "the close quits";
  });
  EXPECT_EQ(notifications_->Toasts().size(), 2u) << "no toast while the window is shown";
  auto saved = shell::LoadWindowState(Home() + "/window_state.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (shell::WindowState{winbounds::Rect{250, 180, 1180, 760}, false})) << "the placement is saved";
  auto ended = (*store)->Get(id);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->ended_at.has_value());
}

// A log-in start waits hidden in the tray. The panel often registers after
// the programs the log-in starts: the start waits for one a while, and only
// where none came shows the window minimised in the task bar. The window is
// not shown then (the tray's changes give toasts) until the user brings it up.
TEST_F(DeskTest, ALogInStartWaitsHiddenForAPanelElseShowsTheWindowMinimisedInTheTaskBar) {
  WindowManagerView wm;
  ASSERT_TRUE(wm.Connected());
  // Short enough for a test, long enough for the panel that comes late here.
  constexpr std::chrono::milliseconds kTrayWait{5000};
  // The desktop the program logs in to, what becomes of it while the program
  // waits (the script runs once the window has started, the wait begun), and
  // what makes it one whose panel shows the tray again (the run ends through
  // the tray's Quit).
  struct Case {
    const char* name;
    std::function<void()> desktop;
    std::function<void()> meanwhile;
    std::function<void()> panel_again;
    bool into_tray;
  } cases[] = {
      {"a panel", [] {}, [] {}, [] {}, true},
      {"a panel that registers after the start", [&] { watcher_->SetHostRegistered(false); },
       [&] { watcher_->SetHostRegistered(true); }, [] {}, true},
      {"a panel whose watcher comes after the start", [&] { watcher_.reset(); }, [&] { StartWatcherAgain(watcher_); },
       [] {}, true},
      {"a watcher with no panel (GNOME without its extension)", [&] { watcher_->SetHostRegistered(false); }, [] {},
       [&] { watcher_->SetHostRegistered(true); }, false},
      {"a watcher that does not answer", [&] { watcher_->SetAnswering(false); }, [] {},
       [&] { watcher_->SetAnswering(true); }, false},
      {"no watcher", [&] { watcher_.reset(); }, [] {}, [&] { StartWatcherAgain(watcher_); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.desktop();
    RunProgram(
        {"--autostart"},
        [&](WebWindow& w) {
          const auto waiting_since = std::chrono::steady_clock::now();
          base::ScopeGuard panel_again(c.panel_again);
          shell::State& state = *env_->state;
          c.meanwhile();
          if (c.into_tray) {
            // Nothing shows the window once the wait is over.
            std::this_thread::sleep_until(waiting_since + kTrayWait + std::chrono::milliseconds(500));
            EXPECT_FALSE(w.Mapped()) << "hidden in the tray";
            EXPECT_FALSE(state.window_visible) << "hidden: the tray's changes give toasts";
            ASSERT_TRUE(Tray(0));
            return;
          }
          ::Window window = 0;
          ASSERT_TRUE(test::WaitUntil(
              [&] { return (window = wm.Find()) != 0 && wm.State(window) == IconicState && w.IsMinimised(); },
              kStartPatience))
              << "minimised into the task bar";
          EXPECT_FALSE(state.window_visible) << "minimised at log-in: the tray's changes give toasts";
          wm.Activate(window);
          EXPECT_TRUE(test::WaitUntil([&] { return wm.State(window) == NormalState && state.window_visible; }))
              << "brought up from the task bar";
        },
        kTrayWait);
  }
}

// Another program's connection to the X server, holding Ctrl+Alt with the
// key as its own shortcut; null when the server cannot be reached.
Display* HoldElsewhere(unsigned long keysym) {
  Display* other = XOpenDisplay(nullptr);
  if (other == nullptr) return nullptr;
  XGrabKey(other, XKeysymToKeycode(other, keysym), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  return other;
}

TEST_F(DeskTest, ShortcutsToggleTheWindowAndACombinationHeldElsewhereIsReported) {
  // Another client holds Ctrl+Alt+M before the program starts.
  Display* other = HoldElsewhere(XK_m);
  ASSERT_NE(other, nullptr);

  RunProgram({}, [&](WebWindow& w) {
    ASSERT_TRUE(test::WaitUntil([&] { return w.Mapped(); }, kStartPatience));
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          auto ready = w.Evaluate("return typeof window.go === 'object' && document.readyState === 'complete'");
          return ready && *ready == true;
        },
        kStartPatience));
    auto info = w.Evaluate("return await window.go.main.DesktopBridge.GetShortcuts()");
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ((*info)["errors"],
              base::JSON::parse(R"({"start_stop_meeting":)"
                                R"("hotkeys: Ctrl+Alt+M is already in use by another application"})"));
    EXPECT_EQ((*info)["bindings"]["show_hide"], "Ctrl+Alt+C");

    auto tray = Tray(runs_before_);
    ASSERT_TRUE(tray);
    ASSERT_EQ(std::system("xdotool key ctrl+alt+c"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return !w.Mapped(); })) << "the shortcut hides the shown window";
    ASSERT_TRUE(tray->SecondaryActivate());
    EXPECT_TRUE(test::WaitUntil([&] { return w.Mapped(); })) << "a middle click on the icon shows it";
    ASSERT_EQ(std::system("xdotool key ctrl+alt+c"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return !w.Mapped(); }));
    ASSERT_TRUE(tray->Activate());
    EXPECT_TRUE(test::WaitUntil([&] { return w.Mapped(); })) << "a left click on the icon shows it";
    // Caps Lock on does not stop the shortcut.
    ASSERT_EQ(std::system("xdotool key Caps_Lock ctrl+alt+c Caps_Lock"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return !w.Mapped(); })) << "the shortcut with Caps Lock on";
    ASSERT_TRUE(tray->Click("Open Parlox"));
    EXPECT_TRUE(test::WaitUntil([&] { return w.Mapped(); })) << "Open Parlox shows it";

    // The compact toggle reaches the page as an event.
    ASSERT_TRUE(
        w.Evaluate("window.runtime.EventsOn('tray:toggle-compact', (...a) => "
                   "{ window.compactToggles = (window.compactToggles || []).concat([a.length]); }); return true"));
    ASSERT_TRUE(tray->Click("Compact mode"));
    ASSERT_EQ(std::system("xdotool key ctrl+alt+l"), 0);
    EXPECT_TRUE(test::WaitUntil([&] {
      auto toggles = w.Evaluate("return window.compactToggles || []");
      return toggles && *toggles == base::JSON::parse("[0, 0]");
    })) << "from the menu and the shortcut, with no argument";

    // New bindings take effect at once.
    auto set = w.Evaluate(
        R"(return await window.go.main.DesktopBridge.SetShortcuts({show_hide: "Ctrl+Shift+F5", start_stop_meeting: "Ctrl+Alt+M"}))");
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ((*set)["errors"]["toggle_compact"], "no shortcut set");
    ASSERT_EQ(std::system("xdotool key ctrl+alt+c"), 0);
    ASSERT_EQ(std::system("xdotool key ctrl+shift+F5"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return !w.Mapped(); })) << "the new shortcut hides the window";
  });
  XCloseDisplay(other);
  const std::string saved = test::ReadFile(Home() + "/desktop_settings.json");
  EXPECT_NE(saved.find("Ctrl+Shift+F5"), std::string::npos) << saved;
}

// Whether another program could take the combination now: nothing holds it.
// The probe takes the combination for a moment, with the server held: the
// program's own grabs come before or after it, never refused for it.
std::atomic<bool> probe_refused = false;
bool FreeToTake(unsigned long keysym, unsigned mods) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  probe_refused = false;
  const auto previous_handler = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) probe_refused = true;
    return 0;
  });
  const KeyCode code = XKeysymToKeycode(d, keysym);
  XGrabServer(d);
  XGrabKey(d, code, mods, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  XUngrabKey(d, code, mods, DefaultRootWindow(d));
  XUngrabServer(d);
  XSync(d, False);
  XSetErrorHandler(previous_handler);
  XCloseDisplay(d);
  return !probe_refused;
}

bool KeyboardFree();

// Recording a shortcut in Settings → Shortcuts, in the real page: while the
// field records, this program's own shortcuts stand aside (its start/stop
// keys are recorded, no meeting starts) and the window takes the whole
// keyboard (a combination another program holds reaches the field, and the
// program then says it cannot be had); a keypad digit is kept as the keypad's
// and works as such once saved; the shortcuts come back when the field is
// left, and when the focus goes to another window, also one that goes just
// as the field starts recording.
TEST_F(DeskTest, RecordingAShortcutGetsEveryKeyAndSaysWhichCannotBeHad) {
  Display* other = HoldElsewhere(XK_k);
  ASSERT_NE(other, nullptr);
  const unsigned ctrl_alt = ControlMask | Mod1Mask;

  RunProgram({}, [&](WebWindow& w) {
    ASSERT_TRUE(test::WaitUntil([&] { return w.Mapped() && env_->state->frontend_ready; }, kStartPatience));
    ASSERT_TRUE(PageSays(w, "location.hash = '#/settings/shortcuts'; return true"));
    ASSERT_TRUE(test::WaitUntil([&] { return PageSays(w, "return !!document.getElementById('shortcut-show_hide')"); },
                                kStartPatience));
    const auto entry = [&] {
      auto v = w.Evaluate("return document.getElementById('shortcut-show_hide').value");
      return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    const auto says = [&](std::string_view text) {
      return PageSays(w, fmt::format("return document.getElementById('shortcut-show_hide-desc').textContent"
                                     ".includes({})",
                                     base::DumpJSON(text)));
    };
    const auto record = [&] {
      return PageSays(w,
                      "const f = document.getElementById('shortcut-show_hide'); f.focus(); "
                      "return document.activeElement === f");
    };
    const auto meetings = [&] {
      auto list = base::ParseJSON(httpd::Call(env_->Handler(), "GET", "/api/meetings").body);
      if (list && list->is_null()) return size_t{0};  // no meeting at all
      return list && list->is_array() ? list->size() : size_t{99};
    };

    ASSERT_TRUE(record());
    EXPECT_TRUE(test::WaitUntil([&] { return FreeToTake(XK_m, ctrl_alt); }))
        << "the program's own shortcuts stand aside while the field records";
    ASSERT_EQ(std::system("xdotool key ctrl+alt+m"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return entry() == "Ctrl+Alt+M"; })) << entry();
    EXPECT_EQ(meetings(), 0u) << "the start/stop keys recorded in the field start no meeting";

    // Another program's combination reaches the field; once committed, the
    // program says it cannot be had.
    ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return entry() == "Ctrl+Alt+K"; })) << entry();
    ASSERT_EQ(std::system("xdotool key Return"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return says("Ctrl+Alt+K is already in use by another application"); }));

    // A keypad digit is the keypad's, and works as such once saved.
    ASSERT_EQ(std::system("xdotool key ctrl+alt+KP_5"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return entry() == "Ctrl+Alt+Numpad5"; })) << entry();
    ASSERT_EQ(std::system("xdotool key Return"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return !says("already in use"); }));
    ASSERT_TRUE(PageSays(w, "document.activeElement.blur(); return true"));
    EXPECT_TRUE(test::WaitUntil([&] { return !FreeToTake(XK_m, ctrl_alt); })) << "the shortcuts come back";
    ASSERT_EQ(std::system("xdotool key ctrl+alt+KP_5"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return !w.Mapped(); })) << "the keypad shortcut hides the window";
    ASSERT_EQ(std::system("xdotool key ctrl+alt+KP_5"), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return w.Mapped(); }));

    // The keypad's Enter is recorded as Return, and works as Return does.
    ASSERT_TRUE(test::WaitUntil([&] { return record() && FreeToTake(XK_m, ctrl_alt); }));
    ASSERT_EQ(std::system("xdotool key ctrl+alt+KP_Enter"), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return entry() == "Ctrl+Alt+Return"; })) << entry();
    ASSERT_TRUE(PageSays(w, "document.activeElement.blur(); return true"));
    ASSERT_TRUE(test::WaitUntil([&] { return !FreeToTake(XK_KP_Enter, ctrl_alt); }));
    for (const char* key : {"ctrl+alt+KP_Enter", "ctrl+alt+Return"}) {
      SCOPED_TRACE(key);
      const bool was_mapped = w.Mapped();
      ASSERT_EQ(std::system(fmt::format("xdotool key {}", key).c_str()), 0);
      EXPECT_TRUE(test::WaitUntil([&] { return w.Mapped() != was_mapped; })) << "the shortcut toggles the window";
    }

    // The focus goes to another window while the field records: the program
    // lets the keyboard go and its shortcuts come back.
    ASSERT_TRUE(test::WaitUntil([&] { return record() && FreeToTake(XK_m, ctrl_alt); }));
    const ::Window elsewhere = XCreateSimpleWindow(other, DefaultRootWindow(other), 900, 600, 200, 100, 0, 0, 0);
    XStoreName(other, elsewhere, "elsewhere");
    XMapWindow(other, elsewhere);
    XSync(other, False);
    // Activated once the window manager has taken it: an activation of a
    // window it does not manage yet is ignored, and the focus stays.
    WindowManagerView wm;
    ASSERT_TRUE(test::WaitUntil([&] { return wm.State(elsewhere) == NormalState; }))
        << "the window manager does not show the other window";
    // The other window activated, else clicked; whether the activation was answered.
    const auto go_elsewhere = [&] {
      if (std::system(fmt::format("xdotool windowactivate --sync {} >/dev/null 2>&1", elsewhere).c_str()) == 0) {
        return 0;
      }
      EXPECT_EQ(std::system("xdotool mousemove 1000 650 click 1"), 0);
      return 1;
    };
    std::atomic<int> activated{go_elsewhere()};
    // Where the focus is, for a failure's message.
    const auto in_front = [&] {
      return fmt::format("activation {}, in front: {} (the other window {}, the program's {})",
                         activated == 0 ? "answered" : "refused, clicked instead", wm.Active(), elsewhere, wm.Find());
    };
    EXPECT_TRUE(test::WaitUntil([&] { return !FreeToTake(XK_m, ctrl_alt); }))
        << "the shortcuts come back when the focus leaves the window; " << in_front();
    EXPECT_TRUE(test::WaitUntil([&] { return PageSays(w, "return !document.hasFocus()"); }))
        << "the page knows it has lost the focus; " << in_front();
    // Back in the window, the field that kept its place records again.
    const ::Window ours = wm.Find();
    ASSERT_NE(ours, 0u);
    ASSERT_EQ(std::system(fmt::format("xdotool windowactivate --sync {}", ours).c_str()), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return FreeToTake(XK_m, ctrl_alt); })) << "the field records again";
    ASSERT_TRUE(PageSays(w, "document.activeElement.blur(); return true"));
    EXPECT_TRUE(test::WaitUntil([&] { return !FreeToTake(XK_m, ctrl_alt); }));

    // The focus goes to another window as the field starts recording, after
    // the window was found in front and before it takes the keyboard: the
    // keyboard stays with the other window, the page learns it has lost the
    // focus and the shortcuts come back.
    std::atomic<bool> went = false;
    desktop::SetBeforeGrabHook([&] {
      if (!went.exchange(true)) activated = go_elsewhere();
    });
    const base::ScopeGuard no_hook([] { desktop::SetBeforeGrabHook(nullptr); });
    ASSERT_TRUE(record());
    ASSERT_TRUE(test::WaitUntil([&] { return went.load(); })) << "the window did not try to take the keyboard";
    EXPECT_TRUE(test::WaitUntil([&] { return PageSays(w, "return !document.hasFocus()"); }))
        << "the page knows it has lost the focus; " << in_front();
    EXPECT_TRUE(test::WaitUntil([&] { return !FreeToTake(XK_m, ctrl_alt) && KeyboardFree(); }))
        << "the shortcuts come back and the keyboard is free; " << in_front();
    XDestroyWindow(other, elsewhere);
    XSync(other, False);
  });
  XCloseDisplay(other);
  EXPECT_NE(test::ReadFile(Home() + "/desktop_settings.json").find("Ctrl+Alt+Return"), std::string::npos);
}

// Whether another program could take the whole keyboard now (with the
// server held, as above: the window's own hold is never refused for it).
bool KeyboardFree() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XGrabServer(d);
  const int grabbed = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (grabbed == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XUngrabServer(d);
  XSync(d, False);
  XCloseDisplay(d);
  return grabbed == GrabSuccess;
}

// The window holds the keyboard for its page only while it is the one in
// front: it lets go by itself, and says so, when the focus goes to another
// window, when it is hidden and when the page's web process ends; it does not
// take the keyboard when the focus went to another window as it took it.
TEST_F(DeskTest, TheWindowLetsTheKeyboardGoByItselfWhenItIsNoLongerInFront) {
  RunProgram({}, [&](WebWindow& w) {
    ASSERT_TRUE(test::WaitUntil([&] { return w.Mapped() && env_->state->frontend_ready; }, kStartPatience));
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    ::Window elsewhere = 0;
    struct Case {
      const char* name;
      std::function<void()> leave;
      std::function<bool()> back;  // the window is in front again
    } cases[] = {
        {"the focus goes to another window",
         [&] {
           elsewhere = XCreateSimpleWindow(other, DefaultRootWindow(other), 900, 600, 200, 100, 0, 0, 0);
           XMapWindow(other, elsewhere);
           XSync(other, False);
           ASSERT_EQ(std::system(fmt::format("xdotool windowactivate --sync {}", elsewhere).c_str()), 0);
         },
         [&] {
           XDestroyWindow(other, elsewhere);
           XSync(other, False);
           w.Show();
           return true;
         }},
        {"the window is hidden", [&] { w.Hide(); },
         [&] {
           w.Show();
           return true;
         }},
        {"the page's web process ends",
         [&] {
           const auto web = WebProcesses();
           ASSERT_EQ(web.size(), 1u);
           ASSERT_EQ(::kill(*web.begin(), SIGKILL), 0);
         },
         [&] { return PageSays(w, "return document.readyState === 'complete'"); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::Notification lost;
      ASSERT_TRUE(test::WaitUntil([&] {
        auto held = w.HoldKeyboard(true, [&] { lost.Notify(); });
        return held.has_value();
      })) << "the window in front takes the keyboard";
      EXPECT_FALSE(KeyboardFree());
      c.leave();
      EXPECT_TRUE(lost.WaitFor()) << "the window says it let the keyboard go";
      EXPECT_TRUE(test::WaitUntil(KeyboardFree));
      ASSERT_TRUE(test::WaitUntil(c.back, kStartPatience));
    }
    // The focus goes to another window after the window was found in front
    // and before it takes the keyboard (the program has not seen it go): the
    // window does not take it.
    elsewhere = XCreateSimpleWindow(other, DefaultRootWindow(other), 900, 600, 200, 100, 0, 0, 0);
    XMapWindow(other, elsewhere);
    XSync(other, False);
    WindowManagerView wm;
    ASSERT_TRUE(test::WaitUntil([&] { return wm.State(elsewhere) == NormalState; }));
    ASSERT_EQ(std::system(fmt::format("xdotool windowactivate --sync {}", wm.Find()).c_str()), 0);
    bool went = false;  // on the window's thread, which the call below waits for
    desktop::SetBeforeGrabHook([&] {
      went = true;
      EXPECT_EQ(std::system(fmt::format("xdotool windowactivate --sync {}", elsewhere).c_str()), 0);
    });
    const base::ScopeGuard no_hook([] { desktop::SetBeforeGrabHook(nullptr); });
    base::Status late;
    // Tried until the window is in front again.
    ASSERT_TRUE(test::WaitUntil([&] {
      late = w.HoldKeyboard(true, nullptr);
      return went;
    }));
    desktop::SetBeforeGrabHook(nullptr);
    ASSERT_FALSE(late) << "the window took the keyboard of a window not in front";
    EXPECT_EQ(late.error().Message(), "the window is not the one in front");
    EXPECT_TRUE(KeyboardFree());
    EXPECT_TRUE(test::WaitUntil([&] { return PageSays(w, "return !document.hasFocus()"); }))
        << "the page knows it has lost the focus";
    XDestroyWindow(other, elsewhere);
    XSync(other, False);

    // A hidden window does not take the keyboard.
    w.Hide();
    auto refused = w.HoldKeyboard(true, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "the window is not the one in front");
    EXPECT_TRUE(KeyboardFree());
    XCloseDisplay(other);
  });
}

// Under a window manager, which places a new window itself and frames it: the
// window reopens at its saved frame position start after start, without
// drifting; a window closed into the tray keeps the place it was closed at
// while it waits hidden; a window saved off the screen comes back onto it.
TEST_F(DeskTest, ThePlacementSurvivesRestartsAndALostWindowComesBack) {
  WindowManagerView wm;
  ASSERT_TRUE(wm.Connected());
  wm_first_ = true;
  // The window's frame at (x, y) on the screen, as the window manager put it
  // and as the program reads it, and the window's own size.
  const auto placed_at = [&](WebWindow& w, ::Window window, int x, int y, int width, int height) {
    const auto p = w.Position();
    const auto s = w.Size();
    return wm.FramePosition(window) == std::pair{x, y} && p.x == x && p.y == y && s.w == width && s.h == height;
  };
  const auto shown = [&](::Window& window) {
    return test::WaitUntil([&] { return (window = wm.Find()) != 0 && wm.State(window) == NormalState; },
                           kStartPatience);
  };
  const auto saved = [&] {
    return shell::LoadWindowState(Home() + "/window_state.json").value_or(shell::WindowState{});
  };

  RunProgram({}, [&](WebWindow& w) {
    ::Window window = 0;
    ASSERT_TRUE(shown(window));
    w.SetSize(900, 650);
    w.SetPosition(200, 150);
    ASSERT_TRUE(test::WaitUntil([&] { return placed_at(w, window, 200, 150, 900, 650); }));
  });
  EXPECT_EQ(saved(), (shell::WindowState{winbounds::Rect{200, 150, 900, 650}, false}));

  for (int start = 2; start <= 4; ++start) {
    SCOPED_TRACE(fmt::format("start {}", start));
    RunProgram({}, [&](WebWindow& w) {
      ::Window window = 0;
      ASSERT_TRUE(shown(window));
      EXPECT_TRUE(test::WaitUntil([&] { return placed_at(w, window, 200, 150, 900, 650); }))
          << "frame at " << wm.FramePosition(window).first << "," << wm.FramePosition(window).second;
    });
    EXPECT_EQ(saved(), (shell::WindowState{winbounds::Rect{200, 150, 900, 650}, false}));
  }

  // Moved, closed into the tray and quitted from there: the placement polls
  // while it is hidden keep the place it was closed at, where the next start
  // shows it.
  RunProgram({}, [&](WebWindow& w) {
    ::Window window = 0;
    ASSERT_TRUE(shown(window));
    ASSERT_TRUE(test::WaitUntil([&] { return placed_at(w, window, 200, 150, 900, 650); }));
    w.SetPosition(300, 250);
    ASSERT_TRUE(test::WaitUntil([&] { return placed_at(w, window, 300, 250, 900, 650); }));
    ASSERT_TRUE(Tray(runs_before_));
    wm.Close(window);
    ASSERT_TRUE(test::WaitUntil([&] { return !w.Mapped(); })) << "hidden into the tray";
    // The placement poll (every 2 s) looks at the hidden window meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  });
  EXPECT_EQ(saved(), (shell::WindowState{winbounds::Rect{300, 250, 900, 650}, false}));
  RunProgram({}, [&](WebWindow& w) {
    ::Window window = 0;
    ASSERT_TRUE(shown(window));
    EXPECT_TRUE(test::WaitUntil([&] { return placed_at(w, window, 300, 250, 900, 650); }))
        << "frame at " << wm.FramePosition(window).first << "," << wm.FramePosition(window).second;
  });

  // Off the 1600x1000 screen: centred on it.
  test::WriteFile(Home() + "/window_state.json", R"({"normal":{"X":5000,"Y":150,"W":900,"H":650},"maximized":false})");
  RunProgram({}, [&](WebWindow& w) {
    ::Window window = 0;
    ASSERT_TRUE(shown(window));
    EXPECT_TRUE(test::WaitUntil([&] { return placed_at(w, window, 350, 175, 900, 650); }))
        << w.Position().x << "," << w.Position().y;
  });
}

}  // namespace
}  // namespace parlox::desktop
