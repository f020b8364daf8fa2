// The global shortcuts of the three actions: the manager that keeps the
// desktop settings, registers the shortcuts through the platform and runs an
// action for each press, and the bridge methods through which the page reads
// and changes them.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "autostart/autostart.h"
#include "base/error.h"
#include "hotkeys/hotkeys.h"
#include "shell/bridge.h"
#include "shell/desktop_settings.h"
#include "shell/state.h"

namespace parlox::shell {

// One combination held for this program.
class HotkeyRegistration {
 public:
  // Unregisters; once it returns no further press is reported.
  virtual ~HotkeyRegistration() = default;
};

// The desktop's global-hotkey facility.
class HotkeyPlatform {
 public:
  virtual ~HotkeyPlatform() = default;
  // Holds the combination system-wide; `on_press` runs (on a thread of the
  // platform's) for every press until the registration goes. An error's
  // message says why the desktop refused the combination.
  virtual base::Result<std::unique_ptr<HotkeyRegistration>> Register(const hotkeys::Combo& combo,
                                                                     std::function<void()> on_press) = 0;
};

// The presses of one shortcut waiting for its action: one slot, so a burst of
// presses while the action runs gives at most one run more.
class PressQueue {
 public:
  // Never waits: a press that finds the slot taken is dropped.
  void Push();
  // Waits for a press (true) or for Close (false).
  bool Pop();
  // Wakes Pop for good; a press still waiting is dropped.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// The page's view of the shortcuts: the stored bindings and the problems of
// the last registration pass (action to message; empty when all is well).
struct ShortcutsInfo {
  hotkeys::Bindings bindings;
  hotkeys::Errors errors;
};
base::JSON ShortcutsInfoJSON(const ShortcutsInfo& info);

class ShortcutManager {
 public:
  // `path` is desktop_settings.json; `start_stop` is the tray's start/stop
  // operation, run by the start/stop shortcut.
  ShortcutManager(std::string path, HotkeyPlatform& platform, State& state, std::function<void()> start_stop,
                  DesktopSettings settings);
  // Unregisters everything and joins the action threads.
  ~ShortcutManager();
  ShortcutManager(const ShortcutManager&) = delete;
  ShortcutManager& operator=(const ShortcutManager&) = delete;

  DesktopSettings Settings() const;
  hotkeys::Errors LastErrors() const;

  // Validates the stored bindings and registers each action without a
  // problem (an action that keeps its combination keeps its registration);
  // the problems become LastErrors and are returned.
  // While the shortcuts stand aside (Pause), each is registered only to learn
  // whether it can be had, and let go again.
  hotkeys::Errors ApplyAll();
  // The shortcuts stand aside while a field of the page records a key
  // combination, so that their keys reach the field (pressing this program's
  // own start/stop keys there records them rather than starting a meeting);
  // Resume registers them again. Both may be called any number of times.
  void Pause();
  void Resume();
  // Unregisters every shortcut and waits for the threads of their actions to
  // end. Without `wait` the threads are only told to end and are joined by
  // the next UnregisterAll that waits (or the destructor): for a caller on
  // the thread an action may be waiting for (the desktop's main thread).
  void UnregisterAll(bool wait = true);
  // Stores new bindings (saved to the file; a failed save is ignored and the
  // bindings last until the program ends) and registers them again. An
  // action whose new combination is refused by the desktop or clashes with
  // another action's keeps the one before (stored and in force); the answer
  // names the refusal.
  ShortcutsInfo Set(const hotkeys::Bindings& bindings);
  // Stores the notification switch and saves the file; the save's outcome is
  // returned, the switch holds for this run either way.
  base::Status SetNotificationsEnabled(bool on);

  // What a press of the action's shortcut does: nothing without a window.
  void Trigger(std::string_view action);

 private:
  struct Active {
    std::unique_ptr<HotkeyRegistration> registration;
    std::shared_ptr<PressQueue> presses;
    std::jthread worker;  // runs the action once per press taken from the queue
    std::string combo;    // the combination held, canonical
  };

  // Lets the combinations go and closes their queues; gives the action threads.
  static std::vector<std::jthread> Release(std::map<std::string, Active, std::less<>> active);
  // Releases the registrations taken out of active_; their action threads
  // are joined (with those retired before) when `wait`, else kept for later.
  void Retire(std::map<std::string, Active, std::less<>> taken, bool wait);
  // ApplyAll with apply_mu_ held.
  hotkeys::Errors ApplyAllHeld();

  const std::string path_;
  HotkeyPlatform& platform_;
  State& state_;
  const std::function<void()> start_stop_;

  // Orders the passes that register (ApplyAll, Pause, Resume) and guards
  // paused_; held while registering, so never taken on the desktop's main
  // thread once its loop runs (a registration waits for that thread).
  std::mutex apply_mu_;
  bool paused_ = false;
  mutable std::mutex mu_;  // guards settings_, active_, last_errors_; never held while (un)registering or saving
  DesktopSettings settings_;
  std::map<std::string, Active, std::less<>> active_;
  hotkeys::Errors last_errors_;
  std::vector<std::jthread> retired_;  // action threads told to end, not yet joined
};

// The page's methods for the desktop settings: GetShortcuts, SetShortcuts,
// GetAutostart, SetAutostart, GetNotificationsEnabled, SetNotificationsEnabled.
void AddSettingsMethods(Bridge& bridge, ShortcutManager& shortcuts, autostart::Store& autostart);

}  // namespace parlox::shell
