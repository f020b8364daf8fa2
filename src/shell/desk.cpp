#include "shell/desk.h"

#include <atomic>

#include "base/fs.h"
#include "base/tasks.h"
#include "shell/log.h"

namespace parlox::shell {
namespace {

class DeskPart : public Part {
 public:
  DeskPart(Env& env, DeskFacilities facilities)
      : env_(env),
        facilities_(std::move(facilities)),
        shortcuts_(
            base::fs::JoinPath(env.home, kDesktopSettingsFile), *facilities_.hotkeys, *env.state,
            [this] { tray_.StartStop(); }, LoadDesktopSettings(base::fs::JoinPath(env.home, kDesktopSettingsFile))),
        tray_({env.state, env.Handler(), std::string(env.cfg.engine.Text()),
               [this] { return shortcuts_.Settings().notifications_enabled; }, facilities_.toaster, facilities_.tray,
               env.ctx}),
        placement_(base::fs::JoinPath(env.home, kWindowStateFile), *env.state, facilities_.monitors) {
    AddSettingsMethods(*env.bridge, shortcuts_, *facilities_.autostart);
    env.bridge->Add("SetShortcutRecording", [this](const base::JSON& args) -> base::Result<base::JSON> {
      SetShortcutRecording(PARLOX_TRY(ArgBool(args, 0)));
      return nullptr;
    });
    env.notify = [this](const Toast& toast) { tray_.Notify(toast); };
    env.tray_shown = [this](const base::Ctx& ctx, std::chrono::milliseconds within) {
      return tray_up_ && facilities_.tray->Hosted(ctx, within);
    };
  }

  // The shortcuts' actions use the tray: they stop before it goes.
  ~DeskPart() override { Stop(); }

  void Start() override { placement_.StartPolling(env_.ctx); }

  void WindowStarted(const std::shared_ptr<Window>& window) override {
    placement_.Restore(*window);
    if (auto st = facilities_.tray->Start(tray_.MenuActions()); !st) {
      Logf("tray: {}", st.error().Message());
    } else {
      tray_up_ = true;
      tray_.StartPolling(env_.ctx);
    }
    shortcuts_.ApplyAll();
  }

  void BeforeClose(Window& window) override { placement_.SaveIfChanged(window); }

  // The normal place and size are the last ones saved: none was saved while compact.
  void CompactViewLost(Window& window) override { placement_.Restore(window); }

  // On the desktop's main thread, which a running action may be waiting for: the
  // action threads are joined in Stop.
  void Shutdown() override {
    shortcuts_.UnregisterAll(/*wait=*/false);
    TakeTrayDown();
  }

  void Stop() override {
    tasks_.Stop();
    tray_.Stop();
    placement_.Stop();
    shortcuts_.UnregisterAll();
    TakeTrayDown();
  }

 private:
  // A field of the page records a key combination (on) or no longer does:
  // the shortcuts stand aside meanwhile and the window holds the keyboard for
  // the field. A window that lets the keyboard go by itself (the focus went
  // elsewhere, the page went away) brings the shortcuts back.
  void SetShortcutRecording(bool on) {
    auto window = env_.state->AppContext();
    if (!on) {
      if (window) (void)window->HoldKeyboard(false, nullptr);
      shortcuts_.Resume();
      return;
    }
    shortcuts_.Pause();
    if (!window) return;
    // Told on the window's thread, which a registration waits for: the
    // shortcuts come back on a task of their own.
    auto held = window->HoldKeyboard(
        true, [this] { tasks_.Spawn(env_.ctx, [this](const base::Ctx&) { shortcuts_.Resume(); }); });
    if (!held) Logf("shortcuts: recording without the whole keyboard: {}", held.error().Message());
  }

  void TakeTrayDown() {
    if (tray_up_) facilities_.tray->Stop();
    tray_up_ = false;
  }

  Env& env_;
  DeskFacilities facilities_;
  ShortcutManager shortcuts_;
  Tray tray_;
  PlacementTracker placement_;
  std::atomic<bool> tray_up_ = false;
  base::TaskGroup tasks_;  // last: stopped first; shortcuts brought back after a lost keyboard
};

}  // namespace

base::Result<std::unique_ptr<Part>> NewDeskPart(Env& env, DeskFacilities facilities) {
  if (!facilities.hotkeys || !facilities.tray || !facilities.toaster || !facilities.autostart) {
    return base::Fail(base::Errorf("desk part: a desktop facility is missing"));
  }
  return std::unique_ptr<Part>(new DeskPart(env, std::move(facilities)));
}

}  // namespace parlox::shell
