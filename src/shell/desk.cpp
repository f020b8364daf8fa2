#include "shell/desk.h"

#include <atomic>

#include "base/fs.h"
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
               [this] { return shortcuts_.Settings().notifications_enabled; }, facilities_.toaster, facilities_.tray}),
        placement_(base::fs::JoinPath(env.home, kWindowStateFile), *env.state, facilities_.monitors) {
    AddSettingsMethods(*env.bridge, shortcuts_, *facilities_.autostart);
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

  // On the desktop's main thread, which a running action may be waiting for: the
  // action threads are joined in Stop.
  void Shutdown() override {
    shortcuts_.UnregisterAll(/*wait=*/false);
    TakeTrayDown();
  }

  void Stop() override {
    tray_.Stop();
    placement_.Stop();
    shortcuts_.UnregisterAll();
    TakeTrayDown();
  }

 private:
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
};

}  // namespace

base::Result<std::unique_ptr<Part>> NewDeskPart(Env& env, DeskFacilities facilities) {
  if (!facilities.hotkeys || !facilities.tray || !facilities.toaster || !facilities.autostart) {
    return base::Fail(base::Errorf("desk part: a desktop facility is missing"));
  }
  return std::unique_ptr<Part>(new DeskPart(env, std::move(facilities)));
}

}  // namespace parlox::shell
