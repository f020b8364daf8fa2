/*
 * Each registered shortcut gets its own PressQueue and worker thread: the platform's press
 * callback only pushes into the queue, and the worker pops and runs Trigger, so the platform's
 * thread never runs an action. ShortcutManager registers under apply_mu_ and keeps settings and
 * registrations under mu_. Registrations are released by closing their queues and joining workers
 * with mu_ free.
 */
#include "shell/shortcuts.h"

#include <utility>

#include "base/json.h"

namespace parlox::shell {

void PressQueue::Push() {
  {
    std::lock_guard lock(mu_);
    // A closed queue ignores presses, and a press that finds one already pending merges into it:
    // three quick presses during a running action give one more run.
    if (pending_ || closed_) return;
    pending_ = true;
  }
  // The notify comes after the lock is released, so the woken worker does not block straight away
  // on mu_.
  cv_.notify_one();
}

bool PressQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || closed_; });
  if (closed_) return false;
  pending_ = false;
  return true;
}

void PressQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Wakes every waiter, so the worker's Pop returns false and its loop ends.
  cv_.notify_all();
}

base::JSON ShortcutsInfoJSON(const ShortcutsInfo& info) {
  base::JSON bindings = base::JSON::object();
  for (const auto& [action, text] : info.bindings) bindings[action] = text;
  base::JSON errors = base::JSON::object();
  for (const auto& [action, message] : info.errors) errors[action] = message;
  return {{"bindings", std::move(bindings)}, {"errors", std::move(errors)}};
}

ShortcutManager::ShortcutManager(std::string path, HotkeyPlatform& platform, State& state,
                                 std::function<void()> start_stop, DesktopSettings settings)
    : path_(std::move(path)),
      platform_(platform),
      state_(state),
      start_stop_(std::move(start_stop)),
      settings_(std::move(settings)) {}

ShortcutManager::~ShortcutManager() { UnregisterAll(); }

DesktopSettings ShortcutManager::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

hotkeys::Errors ShortcutManager::LastErrors() const {
  std::lock_guard lock(mu_);
  return last_errors_;
}

std::vector<std::jthread> ShortcutManager::Release(std::map<std::string, Active, std::less<>> active) {
  std::vector<std::jthread> workers;
  for (auto& [action, a] : active) {
    a.registration.reset();  // no press arrives after this
    a.presses->Close();
    workers.push_back(std::move(a.worker));
  }
  return workers;
}

void ShortcutManager::UnregisterAll(bool wait) {
  std::map<std::string, Active, std::less<>> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping empties active_ in one step under the lock, so releasing and joining then happen
    // without mu_ held.
    taken.swap(active_);
  }
  Retire(std::move(taken), wait);
}

void ShortcutManager::Retire(std::map<std::string, Active, std::less<>> taken, bool wait) {
  std::vector<std::jthread> workers = Release(std::move(taken));
  {
    std::lock_guard lock(mu_);
    for (auto& w : workers) retired_.push_back(std::move(w));
    if (!wait) return;
    // The whole retired_ list is taken, so threads left by earlier calls that did not wait are
    // joined here too.
    workers = std::exchange(retired_, {});
  }
  // Joined outside the lock: an action may read the settings.
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

hotkeys::Errors ShortcutManager::ApplyAll() {
  std::lock_guard apply(apply_mu_);
  return ApplyAllHeld();
}

void ShortcutManager::Pause() {
  std::lock_guard apply(apply_mu_);
  paused_ = true;
  UnregisterAll();
}

void ShortcutManager::Resume() {
  std::lock_guard apply(apply_mu_);
  if (!paused_) return;
  paused_ = false;
  ApplyAllHeld();
}

hotkeys::Errors ShortcutManager::ApplyAllHeld() {
  hotkeys::Bindings bindings;
  {
    std::lock_guard lock(mu_);
    bindings = settings_.shortcuts;
  }
  hotkeys::Errors errors = hotkeys::ValidateBindings(bindings);
  std::map<std::string, hotkeys::Combo, std::less<>> wanted;
  for (std::string_view action : hotkeys::kAllActions) {
    if (errors.contains(action)) continue;
    auto combo = hotkeys::ParseCombo(bindings.find(action)->second);
    if (!combo) {  // validated above; kept for safety
      errors.emplace(action, combo.error().Message());
      continue;
    }
    wanted.emplace(std::string(action), std::move(*combo));
  }
  // An action that keeps its combination keeps its registration, so that a
  // press of it is never lost to a save of the others. The rest are let go
  // before any is taken: two actions may swap their combinations.
  std::map<std::string, Active, std::less<>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = active_.begin(); it != active_.end();) {
      const auto w = wanted.find(it->first);
      // Both sides come from Combo::String(), because Active::combo is stored from it at
      // registration, so the same combination compares equal however its text was written.
      if (w != wanted.end() && w->second.String() == it->second.combo) {
        ++it;
      } else {
        // extract moves the node out without copying the Active, and it++ advances before the node
        // leaves the map.
        dropped.insert(active_.extract(it++));
      }
    }
  }
  // The dropped workers are joined before anything is registered, so a combination freed here can
  // be taken below by another action, as in a swap.
  Retire(std::move(dropped), /*wait=*/true);
  for (auto& [action, combo] : wanted) {
    {
      std::lock_guard lock(mu_);
      if (active_.contains(action)) continue;
    }
    auto presses = std::make_shared<PressQueue>();
    // The callback holds only the shared queue, so a press just pushes and never waits for the
    // action.
    auto registration = platform_.Register(combo, [presses] { presses->Push(); });
    if (!registration) {
      errors.emplace(action, registration.error().Message());
      continue;
    }
    Active a{std::move(*registration), presses, {}, combo.String()};
    // The worker owns a copy of the action name and the queue, and it ends when Close makes Pop
    // return false.
    a.worker = std::jthread([this, presses, name = action] {
      while (presses->Pop()) Trigger(name);
    });
    // The lock is taken only after Register and the thread start, so mu_ is never held while
    // registering.
    std::lock_guard lock(mu_);
    active_.emplace(action, std::move(a));
  }
  {
    std::lock_guard lock(mu_);
    last_errors_ = errors;
  }
  // Standing aside: what could be had is let go again.
  if (paused_) UnregisterAll();
  return errors;
}

ShortcutsInfo ShortcutManager::Set(const hotkeys::Bindings& bindings) {
  std::lock_guard apply(apply_mu_);
  hotkeys::Bindings before;
  {
    std::lock_guard lock(mu_);
    // The new table replaces the stored one first, so that ApplyAllHeld checks and registers it,
    // and before keeps the old table for rolling back.
    before = std::exchange(settings_.shortcuts, bindings);
  }
  hotkeys::Errors errors = ApplyAllHeld();
  // A combination that is refused (another program holds it, or another
  // action has it) takes nothing away: the action keeps the one it had, which
  // is registered again, and the refusal is reported with it. A text that is
  // no combination at all, or none, is stored as given and reported.
  bool kept_any = false;
  DesktopSettings snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [action, message] : errors) {
      const auto old_it = before.find(action);
      const auto new_it = settings_.shortcuts.find(action);
      const std::string old_combo = old_it == before.end() ? std::string() : old_it->second;
      const std::string new_combo = new_it == settings_.shortcuts.end() ? std::string() : new_it->second;
      // An unchanged, emptied or unparsable binding stays stored as given; only a parsable
      // combination that failed is rolled back. For example, old "Ctrl+1" and new "Ctrl+2" refused
      // by the desktop puts "Ctrl+1" back.
      if (old_combo == new_combo || new_combo.empty() || !hotkeys::ParseCombo(new_combo)) continue;
      // An action with no binding before loses the refused one altogether.
      if (old_it == before.end()) {
        settings_.shortcuts.erase(action);
      } else {
        settings_.shortcuts[action] = old_combo;
      }
      kept_any = true;
    }
    snapshot = settings_;
  }
  if (kept_any) {
    // A second pass registers the restored combinations, and try_emplace keeps the first pass's
    // message for an action, so the refusal stays in the answer.
    for (auto& [action, message] : ApplyAllHeld()) errors.try_emplace(action, std::move(message));
  }
  (void)SaveDesktopSettings(path_, snapshot);  // the bindings hold for this run even when unsaved
  return {snapshot.shortcuts, std::move(errors)};
}

base::Status ShortcutManager::SetNotificationsEnabled(bool on) {
  DesktopSettings snapshot;
  {
    std::lock_guard lock(mu_);
    settings_.notifications_enabled = on;
    snapshot = settings_;
  }
  return SaveDesktopSettings(path_, snapshot);
}

void ShortcutManager::Trigger(std::string_view action) {
  if (!state_.AppContext()) return;
  if (action == hotkeys::kShowHide) {
    ToggleMainWindow(state_);
  } else if (action == hotkeys::kToggleCompact) {
    ToggleCompactView(state_);
  } else if (action == hotkeys::kStartStopMeeting) {
    if (start_stop_) start_stop_();
  }
}

void AddSettingsMethods(Bridge& bridge, ShortcutManager& shortcuts, autostart::Store& autostart) {
  bridge.Add("GetShortcuts", [&shortcuts](const base::JSON&) -> base::Result<base::JSON> {
    // The errors are those of the most recent registering pass, not a fresh check.
    return ShortcutsInfoJSON({shortcuts.Settings().shortcuts, shortcuts.LastErrors()});
  });
  bridge.Add("SetShortcuts", [&shortcuts](const base::JSON& args) -> base::Result<base::JSON> {
    const base::JSON table = PARLOX_TRY(ArgObject(args, 0));
    hotkeys::Bindings bindings;
    for (const auto& [action, text] : table.items()) {
      // One value that is not text rejects the whole call before anything is stored.
      if (!text.is_string())
        return base::Fail(base::Errorf("argument 0: the shortcut of {} is not text", base::QuoteJSON(action)));
      bindings[action] = text.get<std::string>();
    }
    return ShortcutsInfoJSON(shortcuts.Set(bindings));
  });
  bridge.Add("GetAutostart",
             [&autostart](const base::JSON&) -> base::Result<base::JSON> { return PARLOX_TRY(autostart.IsEnabled()); });
  bridge.Add("SetAutostart", [&autostart](const base::JSON& args) -> base::Result<base::JSON> {
    const bool on = PARLOX_TRY(ArgBool(args, 0));
    PARLOX_TRY(autostart.SetEnabled(on));
    return nullptr;
  });
  bridge.Add("GetNotificationsEnabled", [&shortcuts](const base::JSON&) -> base::Result<base::JSON> {
    return shortcuts.Settings().notifications_enabled;
  });
  bridge.Add("SetNotificationsEnabled", [&shortcuts](const base::JSON& args) -> base::Result<base::JSON> {
    const bool on = PARLOX_TRY(ArgBool(args, 0));
    (void)shortcuts.SetNotificationsEnabled(on);  // the switch holds for this run even when unsaved
    return nullptr;
  });
}

}  // namespace parlox::shell
