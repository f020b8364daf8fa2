#include "shell/shortcuts.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "shell/fake_hotkeys.h"
#include "shell/fake_window.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeHotkeys;
using testing::FakeWindow;

// A manager over the fake facility, a window and a start/stop operation that counts its runs.
struct Fixture {
  explicit Fixture(DesktopSettings settings = DefaultDesktopSettings())
      : manager((tmp / "desktop_settings.json").string(), platform, state, [this] { StartStop(); },
                std::move(settings)) {
    state.SetAppContext(window);
  }
  // Registers the shortcuts and presses the start/stop one; returns once its
  // action runs, held there until the promise is set.
  std::promise<void> StartAHeldAction() {
    std::promise<void> release;
    hold_start_stop = release.get_future().share();
    manager.ApplyAll();
    EXPECT_TRUE(platform.Press("Ctrl+Alt+M"));
    EXPECT_TRUE(test::WaitUntil([&] { return start_stops == 1; }));
    return release;
  }
  void StartStop() {
    ++start_stops;
    if (hold_start_stop.valid()) hold_start_stop.wait();
  }

  test::TempDir tmp{"shortcuts"};
  FakeHotkeys platform;
  State state;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::atomic<int> start_stops{0};
  std::shared_future<void> hold_start_stop;
  ShortcutManager manager;
};

TEST(ShortcutManager, RegistersEveryValidActionAndReportsTheOthers) {
  struct {
    std::string_view name;
    hotkeys::Bindings bindings;
    std::vector<std::string> held;
    hotkeys::Errors errors;
  } cases[] = {
      {"defaults", hotkeys::DefaultBindings(), {"Ctrl+Alt+C", "Ctrl+Alt+L", "Ctrl+Alt+M"}, {}},
      {"stored as written, registered canonically",
       {{"show_hide", "ctrl+alt+c"}, {"start_stop_meeting", "alt+CTRL+M"}, {"toggle_compact", "Ctrl+Esc"}},
       {"Ctrl+Alt+C", "Ctrl+Alt+M", "Ctrl+Escape"},
       {}},
      {"a clash leaves the third",
       {{"show_hide", "Ctrl+Alt+c"}, {"start_stop_meeting", "alt+CTRL+C"}, {"toggle_compact", "Ctrl+Alt+L"}},
       {"Ctrl+Alt+L"},
       {{"show_hide", "Ctrl+Alt+C is also bound to another shortcut"},
        {"start_stop_meeting", "Ctrl+Alt+C is also bound to another shortcut"}}},
      {"bad texts",
       {{"show_hide", "A"}, {"start_stop_meeting", "Shift+F21"}, {"future", "Ctrl+Alt+C"}},
       {},
       {{"show_hide", "hotkeys: \"A\" needs at least one modifier (Ctrl/Alt/Shift/Win)"},
        {"start_stop_meeting", "hotkeys: \"F21\" is not a recognized key"},
        {"toggle_compact", "no shortcut set"}}},
      {"held by another program",
       {{"show_hide", "Ctrl+Alt+C"}, {"start_stop_meeting", "Ctrl+Alt+K"}, {"toggle_compact", "Ctrl+Alt+L"}},
       {"Ctrl+Alt+C", "Ctrl+Alt+L"},
       {{"start_stop_meeting", "hotkeys: Ctrl+Alt+K is held by another program"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.bindings, true});
    f.platform.Refuse("Ctrl+Alt+K", "hotkeys: Ctrl+Alt+K is held by another program");
    EXPECT_EQ(f.manager.ApplyAll(), c.errors);
    EXPECT_EQ(f.platform.Held(), c.held);
    EXPECT_EQ(f.manager.LastErrors(), c.errors);
    // Applying again replaces the registrations rather than adding to them.
    f.manager.ApplyAll();
    EXPECT_EQ(f.platform.Held(), c.held);
    f.manager.UnregisterAll();
    EXPECT_TRUE(f.platform.Held().empty());
  }
}

TEST(ShortcutManager, APressRunsItsActionOnTheWindow) {
  Fixture f;
  f.manager.ApplyAll();

  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+C"));  // visible: hides
  ASSERT_TRUE(test::WaitUntil([&] { return !f.window->Visible(); }));
  EXPECT_FALSE(f.state.window_visible);

  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+C"));  // hidden: shows again, unminimised
  f.window->SetMinimised(true);
  ASSERT_TRUE(test::WaitUntil([&] { return f.window->Visible(); }));
  EXPECT_TRUE(f.state.window_visible);

  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+L"));
  ASSERT_TRUE(test::WaitUntil([&] { return !f.window->Events().empty(); }));
  EXPECT_EQ(f.window->Events()[0].name, "tray:toggle-compact");
  EXPECT_TRUE(f.window->Events()[0].payload.is_null());

  // Hidden in the tray, the window comes up with the compact view.
  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+C"));
  ASSERT_TRUE(test::WaitUntil([&] { return !f.window->Visible(); }));
  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+L"));
  ASSERT_TRUE(test::WaitUntil([&] { return f.window->Events().size() == 2; }));
  EXPECT_TRUE(f.window->Visible());
  EXPECT_TRUE(f.state.window_visible);

  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+M"));
  ASSERT_TRUE(test::WaitUntil([&] { return f.start_stops == 1; }));
}

// While a field of the page records keys the shortcuts stand aside, so that
// their keys reach the field (a press starts nothing); a binding committed
// meanwhile is still checked against what other programs hold; all come back
// after, with the new bindings.
TEST(ShortcutManager, ShortcutsStandAsideWhileAFieldRecordsAndComeBackAfter) {
  Fixture f;
  f.platform.Refuse("Ctrl+Alt+K", "hotkeys: Ctrl+Alt+K is held by another program");
  f.manager.ApplyAll();
  f.manager.Pause();
  f.manager.Pause();
  EXPECT_TRUE(f.platform.Held().empty());
  EXPECT_FALSE(f.platform.Press("Ctrl+Alt+M"));

  auto info = f.manager.Set(
      {{"show_hide", "Ctrl+Alt+K"}, {"start_stop_meeting", "Ctrl+Alt+M"}, {"toggle_compact", "Ctrl+Alt+Numpad5"}});
  EXPECT_EQ(info.errors, (hotkeys::Errors{{"show_hide", "hotkeys: Ctrl+Alt+K is held by another program"}}));
  // The refused one is not taken: the show/hide shortcut keeps its own, which can be had.
  EXPECT_EQ(info.bindings.at("show_hide"), "Ctrl+Alt+C");
  EXPECT_TRUE(f.manager.LastErrors().empty());
  EXPECT_TRUE(f.platform.Held().empty()) << "still standing aside";

  f.manager.Resume();
  EXPECT_EQ(f.platform.Held(), (std::vector<std::string>{"Ctrl+Alt+C", "Ctrl+Alt+M", "Ctrl+Alt+Numpad5"}));
  const size_t registrations = f.platform.Registered().size();
  f.manager.Resume();
  EXPECT_EQ(f.platform.Registered().size(), registrations) << "a second Resume changes nothing";
  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+M"));
  EXPECT_TRUE(test::WaitUntil([&] { return f.start_stops == 1; }));
}

// A save registers only what changed: a shortcut left as it was is held all
// through it, so a press of it then is not lost; two actions may swap theirs.
TEST(ShortcutManager, ASaveKeepsTheShortcutsItLeavesAsTheyWere) {
  Fixture f;
  f.manager.ApplyAll();
  ASSERT_EQ(f.platform.Held(), (std::vector<std::string>{"Ctrl+Alt+C", "Ctrl+Alt+L", "Ctrl+Alt+M"}));
  const size_t before = f.platform.Registered().size();

  // The show/hide shortcut pressed as the save takes its first combination.
  std::optional<bool> pressed;
  f.platform.OnRegister([&](const std::string&) {
    if (!pressed) pressed = f.platform.Press("Ctrl+Alt+C");
  });
  auto info = f.manager.Set(
      {{"show_hide", "Ctrl+Alt+C"}, {"start_stop_meeting", "Ctrl+Alt+M"}, {"toggle_compact", "Ctrl+Alt+O"}});
  EXPECT_TRUE(info.errors.empty());
  EXPECT_EQ(pressed, true) << "the show/hide shortcut was let go during the save";
  EXPECT_TRUE(test::WaitUntil([&] { return !f.window->Visible(); })) << "its press hides the window";
  const std::vector<std::string> registered = f.platform.Registered();
  EXPECT_EQ(std::vector<std::string>(registered.begin() + static_cast<std::ptrdiff_t>(before), registered.end()),
            std::vector<std::string>{"Ctrl+Alt+O"})
      << "only the changed one is registered anew";
  f.platform.OnRegister(nullptr);

  // Two actions swap their combinations: both are held, each for its new action.
  info = f.manager.Set(
      {{"show_hide", "Ctrl+Alt+M"}, {"start_stop_meeting", "Ctrl+Alt+C"}, {"toggle_compact", "Ctrl+Alt+O"}});
  EXPECT_TRUE(info.errors.empty());
  EXPECT_EQ(f.platform.Held(), (std::vector<std::string>{"Ctrl+Alt+C", "Ctrl+Alt+M", "Ctrl+Alt+O"}));
  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+C"));
  EXPECT_TRUE(test::WaitUntil([&] { return f.start_stops == 1; }));
  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+M"));
  EXPECT_TRUE(test::WaitUntil([&] { return f.window->Visible(); }));
}

TEST(ShortcutManager, ActionsDoNothingWithoutAWindow) {
  Fixture f;
  f.state.SetAppContext(nullptr);
  for (std::string_view action : hotkeys::kAllActions) f.manager.Trigger(action);
  EXPECT_EQ(f.start_stops, 0);
  EXPECT_TRUE(f.window->Calls().empty());
  EXPECT_TRUE(f.state.window_visible) << "the visible mark is left alone too";
}

TEST(ShortcutManager, ABurstOfPressesDuringASlowActionRunsItOnceMore) {
  Fixture f;
  std::promise<void> release = f.StartAHeldAction();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.platform.Press("Ctrl+Alt+M"));
  release.set_value();
  ASSERT_TRUE(test::WaitUntil([&] { return f.start_stops == 2; }));
  // A press after the burst is served as usual, and nothing else was left waiting.
  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+M"));
  ASSERT_TRUE(test::WaitUntil([&] { return f.start_stops == 3; }));
  f.manager.UnregisterAll();
  EXPECT_EQ(f.start_stops, 3);
}

TEST(ShortcutManager, UnregisteringEndsThePressesAndWaitsForARunningAction) {
  Fixture f;
  std::promise<void> release = f.StartAHeldAction();
  ASSERT_TRUE(f.platform.Press("Ctrl+Alt+M"));  // waits in the slot

  auto unregistered = std::async(std::launch::async, [&] { f.manager.UnregisterAll(); });
  ASSERT_TRUE(test::WaitUntil([&] { return f.platform.Held().empty(); }));
  EXPECT_EQ(unregistered.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "returned while the action still ran";
  release.set_value();
  unregistered.get();
  EXPECT_EQ(f.start_stops, 1) << "the press left waiting is dropped";
  EXPECT_FALSE(f.platform.Press("Ctrl+Alt+M"));
}

TEST(ShortcutManager, UnregisteringWithoutWaitingLeavesARunningActionToALaterWait) {
  Fixture f;
  std::promise<void> release = f.StartAHeldAction();

  f.manager.UnregisterAll(/*wait=*/false);  // returns while the action runs
  EXPECT_TRUE(f.platform.Held().empty());
  auto joined = std::async(std::launch::async, [&] { f.manager.UnregisterAll(); });
  EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  joined.get();
  EXPECT_EQ(f.start_stops, 1);
}

TEST(ShortcutManager, NewBindingsAreSavedAndRegisteredEvenWhenTheFileCannotBeWritten) {
  Fixture f;
  const fs::path path = f.tmp / "desktop_settings.json";
  f.manager.ApplyAll();

  ShortcutsInfo info = f.manager.Set({{"show_hide", "Ctrl+Shift+H"}, {"extra", "anything"}});
  EXPECT_EQ(info.bindings, (hotkeys::Bindings{{"extra", "anything"}, {"show_hide", "Ctrl+Shift+H"}}));
  EXPECT_EQ(info.errors,
            (hotkeys::Errors{{"start_stop_meeting", "no shortcut set"}, {"toggle_compact", "no shortcut set"}}));
  EXPECT_EQ(f.platform.Held(), std::vector<std::string>{"Ctrl+Shift+H"});
  EXPECT_EQ(LoadDesktopSettings(path.string()), f.manager.Settings());

  // With the file blocked by a directory the bindings still change for this run.
  fs::remove(path);
  fs::create_directories(path);
  info = f.manager.Set(hotkeys::DefaultBindings());
  EXPECT_TRUE(info.errors.empty());
  EXPECT_EQ(f.platform.Held(), (std::vector<std::string>{"Ctrl+Alt+C", "Ctrl+Alt+L", "Ctrl+Alt+M"}));
  EXPECT_EQ(f.manager.Settings().shortcuts, hotkeys::DefaultBindings());
  EXPECT_FALSE(f.manager.SetNotificationsEnabled(false));
  EXPECT_FALSE(f.manager.Settings().notifications_enabled);
}

// A combination the desktop refuses (another program holds it), or one that
// another action already has, is reported and never stored: the action keeps
// its earlier shortcut, in force and in the file, and the others change.
TEST(ShortcutManager, ARefusedCombinationKeepsTheEarlierOne) {
  Fixture f;
  const fs::path path = f.tmp / "desktop_settings.json";
  f.platform.Refuse("Ctrl+Alt+K", "hotkeys: Ctrl+Alt+K is held by another program");
  f.manager.ApplyAll();
  struct {
    std::string_view name;
    hotkeys::Bindings asked;
    hotkeys::Bindings kept;
    hotkeys::Errors errors;
  } cases[] = {
      {"held by another program",
       {{"show_hide", "Ctrl+Alt+K"}, {"start_stop_meeting", "Ctrl+Alt+N"}, {"toggle_compact", "Ctrl+Alt+L"}},
       {{"show_hide", "Ctrl+Alt+C"}, {"start_stop_meeting", "Ctrl+Alt+N"}, {"toggle_compact", "Ctrl+Alt+L"}},
       {{"show_hide", "hotkeys: Ctrl+Alt+K is held by another program"}}},
      {"another action's",
       {{"show_hide", "Ctrl+Alt+L"}, {"start_stop_meeting", "Ctrl+Alt+N"}, {"toggle_compact", "Ctrl+Alt+L"}},
       {{"show_hide", "Ctrl+Alt+C"}, {"start_stop_meeting", "Ctrl+Alt+N"}, {"toggle_compact", "Ctrl+Alt+L"}},
       {{"show_hide", "Ctrl+Alt+L is also bound to another shortcut"},
        {"toggle_compact", "Ctrl+Alt+L is also bound to another shortcut"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShortcutsInfo info = f.manager.Set(c.asked);
    EXPECT_EQ(info.errors, c.errors);
    EXPECT_EQ(info.bindings, c.kept);
    EXPECT_EQ(f.manager.Settings().shortcuts, c.kept);
    EXPECT_EQ(LoadDesktopSettings(path.string()).shortcuts, c.kept);
    EXPECT_EQ(f.platform.Held(), (std::vector<std::string>{"Ctrl+Alt+C", "Ctrl+Alt+L", "Ctrl+Alt+N"}));
    EXPECT_TRUE(f.manager.LastErrors().empty());
    // The shortcut the user had still works.
    const size_t calls = f.window->Calls().size();
    EXPECT_TRUE(f.platform.Press("Ctrl+Alt+C"));
    ASSERT_TRUE(test::WaitUntil([&] { return f.window->Calls().size() > calls; }));
  }
}

// An autostart store in memory.
class MemoryAutostart : public autostart::Store {
 public:
  base::Result<bool> IsEnabled() override { return on; }
  base::Status SetEnabled(bool value) override {
    if (fail) return base::Fail(*fail);
    on = value;
    return base::Ok();
  }
  bool on = false;
  std::optional<base::Error> fail;
};

TEST(SettingsMethods, ReadAndChangeShortcutsLogInStartAndNotifications) {
  Fixture f;
  MemoryAutostart login;
  Bridge bridge;
  AddSettingsMethods(bridge, f.manager, login);
  const fs::path path = f.tmp / "desktop_settings.json";
  f.manager.ApplyAll();

  auto got = bridge.Invoke("GetShortcuts", base::JSON::array());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::DumpJSON(*got),
            R"({"bindings":{"show_hide":"Ctrl+Alt+C","start_stop_meeting":"Ctrl+Alt+M","toggle_compact":"Ctrl+Alt+L"},)"
            R"("errors":{}})");

  got = bridge.Invoke("SetShortcuts", base::ParseJSON(R"([{"show_hide":"ctrl+alt+c","toggle_compact":"A"}])").value());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(
      base::DumpJSON(*got),
      R"j({"bindings":{"show_hide":"ctrl+alt+c","toggle_compact":"A"},"errors":{"start_stop_meeting":)j"
      R"j("no shortcut set","toggle_compact":"hotkeys: \"A\" needs at least one modifier (Ctrl/Alt/Shift/Win)"}})j");
  EXPECT_EQ(base::DumpJSON(*bridge.Invoke("GetShortcuts", base::JSON::array())), base::DumpJSON(*got));

  // An empty table stores no shortcuts; the next start begins from the defaults again.
  got = bridge.Invoke("SetShortcuts", base::ParseJSON("[{}]").value());
  ASSERT_TRUE(got);
  EXPECT_EQ(base::DumpJSON((*got)["bindings"]), "{}");
  EXPECT_EQ((*got)["errors"].size(), 3u);
  EXPECT_TRUE(f.platform.Held().empty());
  EXPECT_EQ(LoadDesktopSettings(path.string()), DefaultDesktopSettings());

  // Arguments of the wrong shape are refused and change nothing.
  for (const char* args : {"[]", R"(["Ctrl+A"])", R"([{"show_hide":1}])"}) {
    SCOPED_TRACE(args);
    EXPECT_FALSE(bridge.Invoke("SetShortcuts", base::ParseJSON(args).value()));
  }
  EXPECT_TRUE(f.manager.Settings().shortcuts.empty());

  EXPECT_EQ(*bridge.Invoke("GetAutostart", base::JSON::array()), false);
  ASSERT_TRUE(bridge.Invoke("SetAutostart", base::ParseJSON("[true]").value()));
  EXPECT_TRUE(login.on);
  EXPECT_EQ(*bridge.Invoke("GetAutostart", base::JSON::array()), true);
  login.fail = base::Error::New("autostart: disk full");
  auto failed = bridge.Invoke("SetAutostart", base::ParseJSON("[false]").value());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "autostart: disk full");
  EXPECT_FALSE(bridge.Invoke("SetAutostart", base::ParseJSON(R"(["no"])").value()));

  EXPECT_EQ(*bridge.Invoke("GetNotificationsEnabled", base::JSON::array()), true);
  ASSERT_TRUE(bridge.Invoke("SetNotificationsEnabled", base::ParseJSON("[false]").value()));
  EXPECT_EQ(*bridge.Invoke("GetNotificationsEnabled", base::JSON::array()), false);
  EXPECT_NE(test::ReadFile(path).find("\"notifications_enabled\": false"), std::string::npos);
  // Not saved, still switched and not reported.
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_TRUE(bridge.Invoke("SetNotificationsEnabled", base::ParseJSON("[true]").value()));
  EXPECT_EQ(*bridge.Invoke("GetNotificationsEnabled", base::JSON::array()), true);
}

}  // namespace
}  // namespace parlox::shell
