#include "shell/app.h"

#include <unistd.h>

#include <climits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/scope_guard.h"
#include "base/time.h"
#include "export/export.h"
#include "meeting/store.h"
#include "server/server.h"
#include "shell/command_line.h"
#include "shell/launch.h"
#include "shell/log.h"
#include "shell/save_export.h"
#include "shell/start_failure_text.h"
#include "tools/tools.h"

namespace parlox::shell {

httpd::Handler Env::Handler() const { return server->AsHandler(); }

namespace {

std::string WorkingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The running program's side of a second start: nothing before the window
// exists; else a launch link is emitted at once, then the window is shown.
void SecondStart(State& state, const std::vector<std::string>& args) {
  if (!state.AppContext()) return;
  const std::string id = ParseMeetingURI(MeetingArgFromArgs(args));
  if (!id.empty()) EmitEvent(state, "app:open-meeting", id);
  ShowMainWindow(state);
}

// The bridge methods of the shell itself (the tray, shortcut and update parts
// add theirs).
void AddShellMethods(Env& env) {
  State& state = *env.state;
  Bridge& bridge = *env.bridge;
  bridge.Add("NotifyCloudSyncConflict", [&env](const base::JSON& args) -> base::Result<base::JSON> {
    const int64_t count = PARLOX_TRY(ArgInt(args, 0));
    if (count <= 0 || !env.notify) return nullptr;
    env.notify(
        Toast{"Parlox", fmt::format("Cloud sync: {} meeting{} need attention", count, count == 1 ? "" : "s"), ""});
    return nullptr;
  });
  bridge.Add("SaveExport", [&env](const base::JSON& args) -> base::Result<base::JSON> {
    const std::string id = PARLOX_TRY(ArgString(args, 0));
    const std::string format = PARLOX_TRY(ArgString(args, 1));
    const std::string lang = PARLOX_TRY(ArgString(args, 2));
    const auto& server = env.server;
    return PARLOX_TRY(SaveExport(
        [&server](std::string_view i, std::string_view f, std::string_view l) { return server->Export(i, f, l); },
        env.save_dialog, id, format, lang));
  });
  bridge.Add("SetCompactMode", [&state](const base::JSON& args) -> base::Result<base::JSON> {
    state.compact_mode = PARLOX_TRY(ArgBool(args, 0));
    return nullptr;
  });
  // A transparent compact overlay needs the Windows backdrop; there is no Linux form.
  bridge.Add("SetCompactTransparent", [](const base::JSON& args) -> base::Result<base::JSON> {
    PARLOX_TRY(ArgBool(args, 0));
    return nullptr;
  });
  bridge.Add("CompactTransparentSupported", [](const base::JSON&) -> base::Result<base::JSON> { return false; });
}

// Whether the tray's icon is on the desktop, waiting up to `within` for a
// panel to come (false without a tray).
bool TrayShown(const Env& env, const base::Ctx& ctx,
               std::chrono::milliseconds within = std::chrono::milliseconds::zero()) {
  return env.tray_shown && env.tray_shown(ctx, within);
}

}  // namespace

base::Status Run(const RunOptions& opts, Platform platform) {
  const std::string home = PARLOX_TRY_WRAP(config::HomeDir(), "resolve home dir");
  // What fails on the application directory says so, for the user to be told
  // what is wrong with which folder.
  const auto at_home = [&home](base::Error err) { return base::Fail(AtHome(home, std::move(err))); };
  // The application directory and its meetings directory exist before the lock
  // is taken in the first: a directory that cannot be made is the store's failure.
  if (auto made = base::fs::MkdirAll(home + "/meetings"); !made) {
    return at_home(base::Wrap(made.error(), "create meetings dir"));
  }

  // The lock comes first: a second start hands over before it builds anything.
  auto claimed = ClaimInstance(home, HandOver{opts.args, WorkingDir()});
  if (!claimed) return at_home(claimed.error());
  const std::unique_ptr<Instance> instance = std::move(*claimed);
  if (!instance) return base::Ok();

  auto store = meeting::NewStore(home + "/meetings");
  if (!store) return at_home(store.error());
  auto loaded = config::Load();
  if (!loaded) return at_home(base::Wrap(loaded.error(), "load config"));
  const config::Config cfg = std::move(*loaded);
  server::Server::Options server_opts;
  server_opts.log = LogLine;
  auto server = server::Server::New(tools::New(*store), cfg, opts.version, std::move(server_opts));

  State state;
  Bridge bridge;
  bool autostart = false;
  for (const auto& a : opts.args) autostart = autostart || a == kAutostartOption;
  state.window_visible = !autostart;
  const std::string launch_id = ParseMeetingURI(MeetingArgFromArgs(opts.args));
  const base::Ctx ctx = base::WithCancel(base::Background());

  Env env;
  env.home = home;
  env.version = opts.version;
  env.server = server;
  env.cfg = cfg;
  env.state = &state;
  env.bridge = &bridge;
  env.ctx = ctx;
  env.autostart = autostart;
  env.hand_over = [&state](const std::vector<std::string>& args) { SecondStart(state, args); };
  env.save_dialog = [&state](const SaveDialogOptions& o) -> base::Result<std::string> {
    auto w = state.AppContext();
    if (!w) return std::string();
    return w->SaveFileDialog(o);
  };
  AddShellMethods(env);

  std::vector<std::unique_ptr<Part>> parts;
  // However start-up or the window ends, the service's live meetings end whole and the parts' threads are joined.
  base::ScopeGuard finish([&] {
    instance->Quit();
    ctx->Cancel();
    for (auto& p : parts) p->Stop();
    server->Shutdown();
  });
  for (const auto& make : platform.parts) {
    auto part = PARLOX_TRY(make(env));
    if (part) parts.push_back(std::move(part));
  }
  instance->OnHandOver([&env](const HandOver& h) { env.hand_over(h.args); }, [&state] { return state.Quitting(); });
  WindowOptions wopts;
  wopts.start_hidden = autostart;
  wopts.data_dir = home + "/webview";
  // Each page calls it once it listens, also one loaded again after its web
  // process ended. A page loaded again while the window showed the compact
  // view shows the full app: the window leaves the compact size and its
  // place above the others, and the compact size is never taken for the
  // normal one.
  bridge.Add("ReadyForEvents", [&state, &parts, &wopts](const base::JSON&) -> base::Result<base::JSON> {
    // The placement is not saved until the window has been given its normal size back.
    if (state.compact_mode) {
      if (auto w = state.AppContext()) {
        w->SetKeepAbove(false);
        w->SetSize(wopts.width, wopts.height);
        for (auto& p : parts) p->CompactViewLost(*w);
      }
      state.compact_mode = false;
    }
    state.frontend_ready = true;
    return nullptr;
  });
  for (auto& p : parts) p->Start();

  std::jthread launch_task;
  std::jthread tray_task;
  WindowHooks hooks;
  hooks.started = [&](const std::shared_ptr<Window>& w) {
    state.SetAppContext(w);
    for (auto& p : parts) p->WindowStarted(w);
    // A log-in start waits hidden in the tray. The panel that shows it often
    // comes after the programs the log-in starts: the window stays hidden while
    // one may still come, and where none came it waits minimised in the task
    // bar instead of running on with nothing on screen. Either way it is not
    // shown: the tray's changes give toasts until the user brings it up.
    if (autostart) {
      tray_task = std::jthread([&state, &env, ctx, wait = opts.tray_wait] {
        if (TrayShown(env, ctx, wait) || ctx->Done()) return;
        auto window = state.AppContext();
        if (window && !state.window_visible) window->ShowMinimised();
      });
    }
    if (launch_id.empty()) return;
    // The page opens the meeting once it listens for events; a page that never
    // says so within the wait loses the link.
    launch_task = std::jthread([&state, ctx, id = launch_id, wait = opts.launch_wait] {
      const auto deadline = base::Clock::now() + wait;
      for (;;) {
        if (state.frontend_ready) {
          EmitEvent(state, "app:open-meeting", id);
          return;
        }
        if (base::Clock::now() > deadline) {
          Logf("launch uri: frontend not ready within {}, dropping meeting {}", base::SpanText(wait), id);
          return;
        }
        if (!ctx->Sleep(std::chrono::milliseconds(50))) return;
      }
    });
  };
  hooks.before_close = [&](Window& w) {
    for (auto& p : parts) p->BeforeClose(w);
    if (state.Quitting()) return false;
    // With a tray the program runs on hidden in it. Without one nothing else
    // would quit it: closing quits as the tray's Quit does, unless a meeting
    // is being recorded, which goes on with the window minimised in the task
    // bar (a close after it ended quits). A window closed into the tray or the
    // task bar is no longer shown: the tray's changes give toasts.
    if (TrayShown(env, ctx)) {
      state.window_visible = false;
      w.Hide();
      return true;
    }
    if (server->LivePipelineCount() == 0) {
      state.SetQuitting();
      return false;
    }
    state.window_visible = false;
    w.Minimise();
    return true;
  };
  // Brought back from the dock or task bar by the user, the window is shown
  // again; a minimise by the user's hand leaves it counted as shown.
  hooks.restored = [&state] { state.window_visible = true; };
  hooks.shutdown = [&] {
    for (auto& p : parts) p->Shutdown();
  };
  hooks.terminate = [&state] { QuitApp(state); };

  auto st = platform.framework->Run(wopts, server->AsHandler(), bridge, std::move(hooks), ctx);

  state.SetAppContext(nullptr);
  ctx->Cancel();
  if (launch_task.joinable()) launch_task.join();
  if (tray_task.joinable()) tray_task.join();
  return st;
}

}  // namespace parlox::shell
