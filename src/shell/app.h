// The desktop program from start to end of its window.
//
// Run resolves the application directory, takes the instance lock (a second
// start hands its arguments over and ends here, having built nothing), opens the
// meeting store, loads the settings, builds the local API service, then lets the
// platform's parts (tray, shortcuts, placement, updates) plug in through the
// hooks of `Part` around the window's life.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "httpd/http.h"
#include "shell/bridge.h"
#include "shell/instance.h"
#include "shell/state.h"

namespace parlox::server {
class Server;
}

namespace parlox::shell {

// A toast: title, text and an optional meeting whose launch link its default
// action opens. The tray part fills Env::notify; shown only while notifications are on.
struct Toast {
  std::string title;
  std::string body;
  std::string meeting_id;
};

// What start-up built before the window, handed to every part.
struct Env {
  std::string home;                        // the application directory
  std::string version;                     // the build's version text
  std::shared_ptr<server::Server> server;  // the local API service
  config::Config cfg;                      // the settings as loaded at start (tray and shortcuts keep this copy)
  State* state = nullptr;
  Bridge* bridge = nullptr;
  base::Ctx ctx;                             // cancelled when the window's life has ended (or the tray's Quit)
  bool autostart = false;                    // started with --autostart (window hidden, or minimised)
  std::function<void(const Toast&)> notify;  // the one toast operation; empty until the tray sets it
  // Whether the tray's icon is on the desktop, waiting up to `within` for a
  // panel to host it (0: asked at once); a wait ends, answering false, when
  // ctx ends. Asked at once when the window closes (closing hides the window
  // into the tray; without one it quits, or minimises while a meeting is
  // being recorded), and with a wait by a log-in start, whose window stays
  // hidden when a panel came and is shown minimised otherwise. Empty: no tray.
  std::function<bool(const base::Ctx& ctx, std::chrono::milliseconds within)> tray_shown;
  // The second-start path: what a hand-over with these texts does (emit
  // "app:open-meeting" for a launch link, then show the window).
  std::function<void(const std::vector<std::string>& args)> hand_over;
  // The save dialog of SaveExport (default: the window's; "" without a window).
  // Replaceable so tests answer it.
  std::function<base::Result<std::string>(const SaveDialogOptions&)> save_dialog;

  // The service's handler, for in-process calls (httpd::Call).
  httpd::Handler Handler() const;
};

// A piece plugged into start-up. Hooks run in the order of Platform::parts; each
// does nothing by default.
class Part {
 public:
  virtual ~Part() = default;
  // Before the window exists (start the tray loop, the placement poll).
  virtual void Start() {}
  // The window has started, before it is first shown (restore placement,
  // register shortcuts, update checks).
  virtual void WindowStarted(const std::shared_ptr<Window>& /*window*/) {}
  // The window is about to close or hide (save placement).
  virtual void BeforeClose(Window& /*window*/) {}
  // The page loaded again (its web process ended, say) while it showed the
  // compact view, and the new page shows the full app: the window is to take
  // its normal place and size again (restore placement). The shell has
  // already let the window go from above the others.
  virtual void CompactViewLost(Window& /*window*/) {}
  // The window's loop has ended (unregister shortcuts).
  virtual void Shutdown() {}
  // After the loop, the shell context cancelled: stop and join your threads.
  virtual void Stop() {}
};

using PartFactory = std::function<base::Result<std::unique_ptr<Part>>(Env&)>;

// The window's fixed options.
struct WindowOptions {
  std::string title = "Parlox";
  int width = 1180;
  int height = 760;
  bool start_hidden = false;
  uint32_t background_rgba = 0xFBF7EAFF;
  std::string data_dir;  // the web view's storage (local storage survives a restart)
};

// What the framework calls during the window's life.
struct WindowHooks {
  // The window exists and has not been shown yet (a window manager then maps
  // it where the placement restored here puts it); its context is given.
  std::function<void(const std::shared_ptr<Window>&)> started;
  // Closing (by the user or Window::Quit): true keeps the window open.
  std::function<bool(Window&)> before_close;
  // The desktop brought the minimised window back (from its dock or task bar).
  std::function<void()> restored;
  // The loop has ended.
  std::function<void()> shutdown;
  // The session asks the program to end (SIGTERM, SIGINT): quit as the tray's Quit does.
  std::function<void()> terminate;
};

// The window framework (GTK + WebKitGTK in the program, a fake in tests).
class Framework {
 public:
  virtual ~Framework() = default;
  // Runs the window until its life ends: every page request goes to `handler`,
  // every bridge call to `bridge`.
  virtual base::Status Run(const WindowOptions& opts, httpd::Handler handler, const Bridge& bridge, WindowHooks hooks,
                           const base::Ctx& ctx) = 0;
};

struct Platform {
  std::unique_ptr<Framework> framework;
  std::vector<PartFactory> parts;
};

struct RunOptions {
  std::vector<std::string> args;  // the command line after the program path
  std::string version;
  // How long a first-start launch link waits for ReadyForEvents.
  std::chrono::milliseconds launch_wait = std::chrono::seconds(15);
  // How long a log-in start waits for a panel to host the tray before it shows
  // the window minimised: at log-in the panel often comes after the programs it
  // starts, within seconds.
  std::chrono::milliseconds tray_wait = std::chrono::seconds(10);
};

// The desktop application; returns when the window's life has ended (or at
// once after handing over to the running program).
base::Status Run(const RunOptions& opts, Platform platform);

}  // namespace parlox::shell
