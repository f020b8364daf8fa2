/*
 * Exercises saving and loading of the shell's two JSON state files, desktop settings and window
 * state. Each format is checked for the exact bytes a save writes, for the permission bits of the
 * file and of any parent directory the save creates, and for what a load returns on missing,
 * malformed or partial input. A load must never touch the file, and a failed save must return
 * false. KillDuringSaves forks a child that saves two states in alternation, kills it at a
 * different moment each round, and passes the surviving file to a per-format check; the
 * killed-save test of each format is built on it.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "shell/desktop_settings.h"
#include "shell/window_state.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::shell {
namespace {

namespace fs = std::filesystem;

// Masking with 07777 keeps only the permission, setuid, setgid and sticky bits, so the result
// compares directly with literals like 0644. A failed stat yields 0, which matches no expected
// mode, so a missing file fails the check.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Kills a process that saves two states in turn as fast as it can, at a
// different moment each round, and hands the file it left to `check`.
void KillDuringSaves(const fs::path& path, const std::function<void()>& save_a, const std::function<void()>& save_b,
                     const std::function<void(int round)>& check) {
  // The delay grows by 173 µs a round, from 200 µs in round 0 to 200 + 173 × 24 = 4352 µs in round
  // 24, so the kills land at many different points of a write.
  for (int round = 0; round < 25; ++round) {
    const pid_t child = fork();
    // In a void helper a failed ASSERT only returns from KillDuringSaves; the calling test goes on
    // without further rounds.
    ASSERT_NE(child, -1);
    if (child == 0) {
      // Even i saves a and odd i saves b. The loop has no exit, so the child never returns into
      // the test framework and ends only by the SIGKILL below.
      for (int i = 0;; ++i) (i % 2 == 0 ? save_a : save_b)();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 173 * round));  // lets the saves run
    ::kill(child, SIGKILL);
    // Reaping the child before check runs guarantees the file can no longer change while it is
    // read.
    int status = 0;
    ::waitpid(child, &status, 0);
    check(round);
  }
  // Leftover temporary files are the only trace of the kills.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    // This relies on the directory holding only this test's files, which each test's own TempDir
    // provides.
    if (entry.path() != path) {
      EXPECT_TRUE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

// ---- desktop_settings.json ----

TEST(DesktopSettingsFile, IsWrittenWithSortedShortcutsAndNoFinalLineFeed) {
  test::TempDir tmp("shell");
  // The "home" directory does not exist yet, so the save has to create it; its 0755 mode is
  // checked below.
  const fs::path path = tmp / "home/desktop_settings.json";
  DesktopSettings settings = DefaultDesktopSettings();
  settings.shortcuts["zz_later"] = "Ctrl+<&>";
  ASSERT_TRUE(SaveDesktopSettings(path.string(), settings));
  EXPECT_EQ(test::ReadFile(path),
            "{\n"
            "  \"shortcuts\": {\n"
            "    \"show_hide\": \"Ctrl+Alt+C\",\n"
            "    \"start_stop_meeting\": \"Ctrl+Alt+M\",\n"
            "    \"toggle_compact\": \"Ctrl+Alt+L\",\n"
            "    \"zz_later\": \"Ctrl+\\u003c\\u0026\\u003e\"\n"
            "  },\n"
            "  \"notifications_enabled\": true\n"
            "}");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(tmp / "home"), 0755u);
  // A round trip through Load must give back an equal struct, including the added shortcut.
  EXPECT_EQ(LoadDesktopSettings(path.string()), settings);

  // An empty shortcut map is written as "{}" on one line instead of an opened and closed block.
  settings.shortcuts.clear();
  settings.notifications_enabled = false;
  ASSERT_TRUE(SaveDesktopSettings(path.string(), settings));
  EXPECT_EQ(test::ReadFile(path), "{\n  \"shortcuts\": {},\n  \"notifications_enabled\": false\n}");
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(DesktopSettingsFile, LoadsWhatItCanAndFallsBackToTheDefaultsOtherwise) {
  const DesktopSettings defaults = DefaultDesktopSettings();
  // This holds one shortcut, show_hide, with notifications off. It is the expected value when the
  // file sets only that shortcut and the flag is false, missing or null.
  const DesktopSettings custom_off = {{{"show_hide", "Ctrl+Shift+H"}}, false};
  struct {
    std::string_view name;
    std::optional<std::string_view> file;  // nullopt: no file
    DesktopSettings want;
  } cases[] = {
      {"no file", std::nullopt, defaults},
      {"empty file", "", defaults},
      {"not JSON", "{\"shortcuts\":", defaults},
      {"trailing bytes", R"({"shortcuts":{"show_hide":"Ctrl+Shift+H"},"notifications_enabled":false} x)", defaults},
      {"a list", "[]", defaults},
      {"null", "null", defaults},
      {"no shortcuts key", R"({"notifications_enabled":false})", defaults},
      {"null shortcuts", R"({"shortcuts":null,"notifications_enabled":false})", defaults},
      {"empty shortcuts", R"({"shortcuts":{},"notifications_enabled":false})", defaults},
      {"shortcuts not an object", R"({"shortcuts":"Ctrl+A","notifications_enabled":false})", defaults},
      {"a text that is a number", R"({"shortcuts":{"show_hide":5},"notifications_enabled":false})", defaults},
      {"a flag that is text", R"({"shortcuts":{"show_hide":"Ctrl+Shift+H"},"notifications_enabled":"no"})", defaults},
      {"flag missing reads off", R"({"shortcuts":{"show_hide":"Ctrl+Shift+H"}})", custom_off},
      {"flag null reads off", R"({"shortcuts":{"show_hide":"Ctrl+Shift+H"},"notifications_enabled":null})", custom_off},
      {"flag off", R"({"shortcuts":{"show_hide":"Ctrl+Shift+H"},"notifications_enabled":false})", custom_off},
      {"flag on, unknown keys kept",
       R"({"other":1,"shortcuts":{"show_hide":"nonsense","future":"Ctrl+F"},"notifications_enabled":true})",
       {{{"show_hide", "nonsense"}, {"future", "Ctrl+F"}}, true}},
      {"a null text is empty",
       R"({"shortcuts":{"show_hide":null},"notifications_enabled":true})",
       {{{"show_hide", ""}}, true}},
  };
  // The cases pin the rules. Any wrongly typed value or unparseable input gives the whole
  // defaults, never a partial merge. A missing or null flag reads as off. Unknown shortcut names
  // are kept and unknown top-level keys dropped. A null shortcut text reads as "".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps one case's file from being read by the next.
    test::TempDir tmp("shell");
    const fs::path path = tmp / "desktop_settings.json";
    if (c.file) test::WriteFile(path, *c.file);
    EXPECT_EQ(LoadDesktopSettings(path.string()), c.want);
    // Loading never writes.
    EXPECT_EQ(fs::exists(path), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(test::ReadFile(path), *c.file);
    }
  }
}

TEST(DesktopSettingsFile, AFailedSaveIsReportedAndLeavesTheOldFileWhole) {
  test::TempDir tmp("shell");
  // A regular file named "blocker" stops the save from creating a directory of that name, so the
  // save must return false.
  test::WriteFile(tmp / "blocker", "a file where the directory should be");
  EXPECT_FALSE(SaveDesktopSettings((tmp / "blocker/desktop_settings.json").string(), DefaultDesktopSettings()));

  const fs::path path = tmp / "desktop_settings.json";
  // With a directory sitting at the target path, the replacing step cannot succeed. The directory
  // must survive untouched, as checked below.
  fs::create_directories(path);  // a directory cannot be replaced by the file
  EXPECT_FALSE(SaveDesktopSettings(path.string(), DefaultDesktopSettings()));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(DesktopSettingsFile, AKilledSaveLeavesALoadableFile) {
  test::TempDir tmp("shell");
  const fs::path path = tmp / "desktop_settings.json";
  DesktopSettings a = DefaultDesktopSettings();
  DesktopSettings b = {{{"show_hide", "Ctrl+Shift+H"}, {"start_stop_meeting", "Alt+F9"}}, false};
  // Long texts make each write take a while.
  a.shortcuts["padding"] = std::string(64 * 1024, 'a');
  b.shortcuts["padding"] = std::string(96 * 1024, 'b');
  // The first save runs before any kill, so from round 0 a file exists that the check can compare.
  ASSERT_TRUE(SaveDesktopSettings(path.string(), a));
  KillDuringSaves(
      path, [&] { (void)SaveDesktopSettings(path.string(), a); }, [&] { (void)SaveDesktopSettings(path.string(), b); },
      [&](int round) {
        const std::string bytes = test::ReadFile(path);
        // Comparing raw bytes with EncodeDesktopSettings requires each save to write exactly that
        // encoding and leave it whole.
        EXPECT_TRUE(bytes == EncodeDesktopSettings(a) || bytes == EncodeDesktopSettings(b)) << "round " << round;
        // The mode must stay 0644 even when a kill interrupts a replacement.
        EXPECT_EQ(ModeOf(path), 0644u);
      });
}

// ---- window_state.json ----

TEST(WindowStateFile, IsWrittenInTheFixedKeyOrderWithoutAFinalLineFeed) {
  test::TempDir tmp("shell");
  const fs::path path = tmp / "home/window_state.json";
  // A negative X, as for a window on a monitor left of the origin, must be written as a signed
  // number.
  const WindowState state = {winbounds::Rect{-1280, 24, 1180, 760}, true};
  ASSERT_TRUE(SaveWindowState(path.string(), state));
  EXPECT_EQ(test::ReadFile(path),
            "{\n"
            "  \"normal\": {\n"
            "    \"X\": -1280,\n"
            "    \"Y\": 24,\n"
            "    \"W\": 1180,\n"
            "    \"H\": 760\n"
            "  },\n"
            "  \"maximized\": true\n"
            "}");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(tmp / "home"), 0755u);
  EXPECT_EQ(LoadWindowState(path.string()), state);

  // A default WindowState has no rectangle, so the "normal" key is left out altogether.
  ASSERT_TRUE(SaveWindowState(path.string(), WindowState{}));
  EXPECT_EQ(test::ReadFile(path), "{\n  \"maximized\": false\n}");
}

TEST(WindowStateFile, LoadsWhatItCanAndStartsEmptyOtherwise) {
  // A default WindowState carries no rectangle and is not maximised. Every unusable input below
  // loads as this value.
  const WindowState empty;
  struct {
    std::string_view name;
    std::optional<std::string_view> file;
    WindowState want;
  } cases[] = {
      {"no file", std::nullopt, empty},
      {"empty file", "", empty},
      {"not JSON", "{\"normal\":{", empty},
      {"a list", "[1,2]", empty},
      {"a fraction", R"({"normal":{"X":1.5,"Y":0,"W":800,"H":600},"maximized":true})", empty},
      {"beyond an int", R"({"normal":{"X":4294967296,"Y":0,"W":800,"H":600},"maximized":true})", empty},
      {"a text coordinate", R"({"normal":{"X":"1","Y":0,"W":800,"H":600}})", empty},
      {"a text flag", R"({"maximized":"yes"})", empty},
      {"maximised only", R"({"maximized":true})", {std::nullopt, true}},
      {"null rectangle", R"({"normal":null,"maximized":true})", {std::nullopt, true}},
      {"missing coordinates are 0", R"({"normal":{"W":800,"H":600}})", {winbounds::Rect{0, 0, 800, 600}, false}},
      {"whole",
       R"({"normal":{"X":-5,"Y":7,"W":1180,"H":760},"maximized":false})",
       {winbounds::Rect{-5, 7, 1180, 760}, false}},
      {"int limits",
       R"({"normal":{"X":-2147483648,"Y":2147483647,"W":0,"H":0}})",
       {winbounds::Rect{-2147483648, 2147483647, 0, 0}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp("shell");
    const fs::path path = tmp / "window_state.json";
    if (c.file) test::WriteFile(path, *c.file);
    // Every case, malformed ones included, must load successfully. Only the value differs, and
    // error() is read only when the result holds none.
    auto state = LoadWindowState(path.string());
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(*state, c.want);
  }
}

TEST(WindowStateFile, AReadFailureOtherThanAMissingFileIsAnError) {
  test::TempDir tmp("shell");
  // A directory at the path makes the read fail for a reason other than not-found. Unlike the "no
  // file" case above, this must be reported as an error.
  fs::create_directories(tmp / "window_state.json");
  EXPECT_FALSE(LoadWindowState((tmp / "window_state.json").string()));
}

TEST(WindowStateFile, AKilledSaveLeavesALoadableFile) {
  test::TempDir tmp("shell");
  const fs::path path = tmp / "window_state.json";
  const WindowState a = {winbounds::Rect{10, 20, 1180, 760}, false};
  const WindowState b = {winbounds::Rect{-1000, 300, 1600, 900}, true};
  ASSERT_TRUE(SaveWindowState(path.string(), a));
  KillDuringSaves(
      path, [&] { (void)SaveWindowState(path.string(), a); }, [&] { (void)SaveWindowState(path.string(), b); },
      [&](int round) {
        // Here the check goes through LoadWindowState rather than raw bytes. The file must parse
        // and equal one of the two saved states.
        auto state = LoadWindowState(path.string());
        ASSERT_TRUE(state) << state.error().Message();
        EXPECT_TRUE(*state == a || *state == b) << "round " << round;
      });
}

}  // namespace
}  // namespace parlox::shell
