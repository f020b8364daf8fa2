/*
 * Puts the Linux desktop facilities behind one shell::Part. LinuxDesk owns the X11 hotkeys, the
 * indicator tray, the notification toaster and an autostart store, and forwards each lifecycle
 * call to an inner part that shell::NewDeskPart builds over them. NewLinuxDeskPart constructs the
 * object first and only then calls Build, because the inner part takes pointers to members that
 * must already exist.
 */
#include "desktop/desk.h"

#include "autostart/autostart.h"
#include "desktop/monitors.h"
#include "desktop/toasts.h"
#include "desktop/tray_indicator.h"
#include "desktop/x11_hotkeys.h"
#include "shell/desk.h"

namespace parlox::desktop {
namespace {

// Log-in start where no autostart directory can be found: every use reports why.
class UnavailableAutostart : public autostart::Store {
 public:
  explicit UnavailableAutostart(base::Error why) : why_(std::move(why)) {}
  base::Result<bool> IsEnabled() override { return false; }
  base::Status SetEnabled(bool) override { return base::Fail(why_); }

 private:
  base::Error why_;
};

class LinuxDesk : public shell::Part {
 public:
  // The toaster hands each link on through env.hand_over and captures env by reference, so env has
  // to outlive this part.
  explicit LinuxDesk(shell::Env& env) : toaster_([&env](const std::string& link) { env.hand_over({link}); }) {
    auto store = autostart::NewUserStore();
    // A failed lookup still yields a store: UnavailableAutostart keeps the error and returns it on
    // each SetEnabled, so autostart_ is never null.
    autostart_ = store ? std::move(*store) : std::make_unique<UnavailableAutostart>(store.error());
  }

  base::Status Build(shell::Env& env) {
    inner_ = PARLOX_TRY(shell::NewDeskPart(env, {&hotkeys_, &tray_, &toaster_, GdkMonitorAreas, autostart_.get()}));
    return base::Ok();
  }

  void Start() override { inner_->Start(); }
  void WindowStarted(const std::shared_ptr<shell::Window>& window) override { inner_->WindowStarted(window); }
  void BeforeClose(shell::Window& window) override { inner_->BeforeClose(window); }
  void CompactViewLost(shell::Window& window) override { inner_->CompactViewLost(window); }
  void Shutdown() override { inner_->Shutdown(); }
  void Stop() override { inner_->Stop(); }

 private:
  X11Hotkeys hotkeys_;
  IndicatorTray tray_;
  NotifyToaster toaster_;
  std::unique_ptr<autostart::Store> autostart_;
  std::unique_ptr<shell::Part> inner_;  // last: it goes before the facilities it uses
};

}  // namespace

base::Result<std::unique_ptr<shell::Part>> NewLinuxDeskPart(shell::Env& env) {
  auto desk = std::make_unique<LinuxDesk>(env);
  PARLOX_TRY(desk->Build(env));
  return std::unique_ptr<shell::Part>(std::move(desk));
}

}  // namespace parlox::desktop
