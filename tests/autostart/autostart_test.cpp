/*
 * Checks how the autostart and launcher desktop entries carry the program's path: ExecValue's
 * quoting and its refusals, that GLib really starts the program at its own path with the expected
 * arguments, XdgStore's on and off state following the entry file, its failures leaving an old
 * entry alone, and where UserAutostartDir looks. LaunchEntry and ArgumentRecorder together record
 * what a launched program received.
 */
#include "autostart/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/desktop_entry.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::autostart {
namespace {

namespace fs = std::filesystem;

TEST(ExecValue, QuotesThePathAsOneArgumentAndEscapesItForTheKeyFile) {
  struct {
    std::string_view program;
    std::string_view want;
  } cases[] = {
      {"/usr/bin/parlox", R"("/usr/bin/parlox" --autostart)"},
      {"/opt/My Apps/parlox", R"("/opt/My Apps/parlox" --autostart)"},
      {"/home/a\"b/parlox", R"("/home/a\\"b/parlox" --autostart)"},
      {"/home/$USER/parlox", R"("/home/\\$USER/parlox" --autostart)"},
      {"/home/`id`/parlox", R"("/home/\\`id\\`/parlox" --autostart)"},
      {"/home/a\\b/parlox", R"("/home/a\\\\b/parlox" --autostart)"},
      {"/home/100%/parlox %f", R"("/home/100%%/parlox %%f" --autostart)"},
      {"/home/it's/parlox", R"("/home/it's/parlox" --autostart)"},
      {"/home/a;b|c&d>e<f*?#~(g)/parlox", R"("/home/a;b|c&d>e<f*?#~(g)/parlox" --autostart)"},
      {"/home/Đức/parlox", R"("/home/Đức/parlox" --autostart)"},
  };
  for (const auto& c : cases) {
    auto exec = ExecValue(c.program);
    ASSERT_TRUE(exec) << c.program << ": " << exec.error().Message();
    EXPECT_EQ(*exec, c.want) << c.program;
  }
}

TEST(ExecValue, RefusesPathsThatCouldAddKeysOrAreNotText) {
  struct {
    std::string_view program;
    const base::Error& want;
  } cases[] = {
      {"/tmp/x\nHidden=true\n/parlox", kErrControlCharacter},
      {"/tmp/x\r/parlox", kErrControlCharacter},
      {"/tmp/x\t/parlox", kErrControlCharacter},
      {std::string_view("/tmp/x\0/parlox", 14), kErrControlCharacter},
      {"/tmp/x\x7f/parlox", kErrControlCharacter},
      {"/tmp/\xff\xfe/parlox", kErrNotUTF8},
  };
  // Both ExecValue and LauncherEntryText must refuse with the same error identity, since a newline
  // could start a key such as Hidden=true.
  for (const auto& c : cases) {
    auto exec = ExecValue(c.program);
    ASSERT_FALSE(exec) << *exec;
    EXPECT_TRUE(base::IsError(exec.error(), c.want)) << exec.error().Message();
    auto launcher = LauncherEntryText(c.program);
    ASSERT_FALSE(launcher) << *launcher;
    EXPECT_TRUE(base::IsError(launcher.error(), c.want)) << launcher.error().Message();
  }
}

// Loads the entry as a GLib-based session does and runs it; gives what the
// started program received as its arguments, one per line.
std::string LaunchEntry(const fs::path& entry, const fs::path& out, const char* uri = nullptr) {
  GError* error = nullptr;
  // Parses the entry with GLib's own key-file and Exec rules.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "entry not loaded";
  // The recorder script finds its output file through this variable, which the child inherits.
  setenv("PARLOX_TEST_OUT", out.c_str(), 1);
  GPid pid = 0;
  // A one-element GList on the stack carries the URI; with no URI nullptr is passed, as when
  // started from the menu.
  GList uris = {const_cast<char*>(uri), nullptr, nullptr};
  // G_SPAWN_DO_NOT_REAP_CHILD keeps the child for waitpid, and the callback stores its pid for
  // that wait.
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager(
      info, uri != nullptr ? &uris : nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, &error);
  g_object_unref(info);
  if (!ok) {
    std::string message = error->message;
    g_error_free(error);
    return "launch failed: " + message;
  }
  int status = 0;
  // Waiting for the child ensures its output file is complete before it is read.
  waitpid(pid, &status, 0);
  return test::ReadFile(out);
}

// A program at `path` that writes its own path and its arguments, one per
// line, to the file $PARLOX_TEST_OUT.
fs::path ArgumentRecorder(const fs::path& path) {
  // $0 is the script's own path and "$@" its arguments, each printed on its own line.
  test::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$PARLOX_TEST_OUT\"\n");
  // owner_all (0700) makes the script executable by this user.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(XdgStore, TheWrittenEntryStartsTheProgramAtItsOwnPathWhateverThePathHolds) {
  // Each name puts quotes, shell characters or field-code characters into a directory of the
  // program's path.
  const std::string_view dirs[] = {
      "plain",      "with blanks", "a\"quote", "$HOME", "`touch x`", "back\\slash",
      "100% %f %u", "it's",        "a;b|c&d",  "Đức",   "$(id)",     "\\\"$`%%",
  };
  for (std::string_view dir : dirs) {
    SCOPED_TRACE(dir);
    test::TempDir tmp("autostart");
    const fs::path program = ArgumentRecorder(tmp / std::string(dir) / "parlox");
    const fs::path entry = tmp / "config/autostart/parlox.desktop";
    // XdgStore takes the entry file from its first argument and the program path from this
    // callback.
    XdgStore store(entry.string(), [&]() -> base::Result<std::string> { return program.string(); });

    ASSERT_TRUE(store.SetEnabled(true));
    // DesktopEntryExecArgv splits the written Exec line back into arguments, which must give the
    // path unchanged.
    EXPECT_EQ(test::DesktopEntryExecArgv(entry), (std::vector<std::string>{program.string(), "--autostart"}));
    // GLib looks for the program before it expands "%%", so it cannot start a path holding "%".
    if (dir.find('%') == std::string_view::npos) {
      EXPECT_EQ(LaunchEntry(entry, tmp / "args"), program.string() + "\n--autostart\n");
    }
    // TryExec names the program itself, so that a session skips the entry once it is gone.
    EXPECT_EQ(test::DesktopEntryString(entry, "TryExec"), program.string());
  }
}

TEST(LauncherEntry, StartsTheProgramAtItsOwnPathWithTheLinkItIsGiven) {
  const std::string_view dirs[] = {"plain", "with blanks", "a\"quote", "$HOME", "`touch x`", "back\\slash",
                                   "it's",  "a;b|c&d",     "Đức",      "$(id)", "100% %u"};
  for (std::string_view dir : dirs) {
    SCOPED_TRACE(dir);
    test::TempDir tmp("launcher");
    const fs::path program = ArgumentRecorder(tmp / std::string(dir) / "parlox");
    auto text = LauncherEntryText(program.string());
    ASSERT_TRUE(text) << text.error().Message();
    const fs::path entry = tmp / "applications/parlox.desktop";
    test::WriteFile(entry, *text);

    // The launcher entry passes the link with %u where the autostart entry passes --autostart.
    EXPECT_EQ(test::DesktopEntryExecArgv(entry), (std::vector<std::string>{program.string(), "%u"}));
    if (dir == "plain") {
      EXPECT_NE(text->find("\nExec=" + program.string() + " %u\n"), std::string::npos)
          << "a plain path is not quoted, so that xdg-open finds it: " << *text;
    }
    if (dir.find('%') == std::string_view::npos) {
      // Given a link, the program receives it as its one argument; started from the menu, it
      // receives none.
      EXPECT_EQ(LaunchEntry(entry, tmp / "args", "parlox://meeting/AB12"),
                program.string() + "\nparlox://meeting/AB12\n");
      EXPECT_EQ(LaunchEntry(entry, tmp / "args"), program.string() + "\n") << "started from the menu";
    }
    // The remaining keys are read back through GKeyFile as a session would see them.
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE, nullptr));
    for (const auto& [key, want] :
         std::initializer_list<std::pair<const char*, const char*>>{{"Name", "Parlox"},
                                                                    {"MimeType", "x-scheme-handler/parlox;"},
                                                                    {"Icon", "parlox"},
                                                                    {"StartupWMClass", "Parlox"}}) {
      gchar* value = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
      EXPECT_STREQ(value, want) << key;
      g_free(value);
    }
    g_key_file_free(file);
  }
}

TEST(XdgStore, IsOnExactlyWhileTheEntryExists) {
  test::TempDir tmp("autostart");
  const fs::path dir = tmp / "config/autostart";
  const fs::path entry = dir / "parlox.desktop";
  XdgStore store(entry.string(), [] { return base::Result<std::string>("/usr/bin/parlox"); });

  EXPECT_EQ(store.IsEnabled(), true == false);
  EXPECT_TRUE(store.SetEnabled(false)) << "turning off what is not on";

  ASSERT_TRUE(store.SetEnabled(true));
  EXPECT_EQ(store.IsEnabled(), true);
  // SetEnabled(true) created the missing directory with mode 0700 and the entry with 0644.
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(test::ReadFile(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Parlox\n"
            "Comment=Start Parlox when you log in\n"
            "TryExec=/usr/bin/parlox\n"
            "Exec=\"/usr/bin/parlox\" --autostart\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // An entry of an earlier version (no TryExec) is written whole again when turned on again.
  const std::string written = test::ReadFile(entry);
  test::WriteFile(entry,
                  "[Desktop Entry]\nType=Application\nName=Parlox\nComment=Start Parlox in the tray when you log in\n"
                  "Exec=\"/usr/bin/parlox\" --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Turning on while an entry exists rewrites it, so the older text is replaced by exactly the
  // current one.
  ASSERT_TRUE(store.SetEnabled(true)) << "turning on again";
  EXPECT_EQ(store.IsEnabled(), true);
  EXPECT_EQ(test::ReadFile(entry), written);

  // Any entry there counts, whatever it holds or runs.
  test::WriteFile(entry, "");
  EXPECT_EQ(store.IsEnabled(), true);
  test::WriteFile(entry, "[Desktop Entry]\nExec=/somewhere/else\n");
  EXPECT_EQ(store.IsEnabled(), true);

  ASSERT_TRUE(store.SetEnabled(false));
  EXPECT_EQ(store.IsEnabled(), false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(dir)) << "the directory stays";
}

TEST(XdgStore, AFailureIsReportedAndLeavesTheEntryAsItWas) {
  test::TempDir tmp("autostart");
  const fs::path entry = tmp / "autostart/parlox.desktop";
  const std::string old_entry = "[Desktop Entry]\nExec=/old/parlox\n";

  // A program path that cannot be written into an entry.
  test::WriteFile(entry, old_entry);
  // A path with a newline would add a Hidden key; SetEnabled refuses it before touching the old
  // entry.
  XdgStore hostile(entry.string(), [] { return base::Result<std::string>("/tmp/x\nHidden=true"); });
  auto st = hostile.SetEnabled(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsError(st.error(), kErrControlCharacter)) << st.error().Message();
  EXPECT_EQ(test::ReadFile(entry), old_entry);

  // The running program's path cannot be found.
  const base::Error lost = base::Error::New("no program path");
  // The callback's own error comes back from SetEnabled and is recognised by identity with
  // base::IsError.
  XdgStore unknown(entry.string(), [&] { return base::Result<std::string>(base::Fail(lost)); });
  st = unknown.SetEnabled(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsError(st.error(), lost));
  EXPECT_EQ(test::ReadFile(entry), old_entry);

  // A directory where the entry belongs is no entry, and cannot be removed as one.
  fs::remove(entry);
  fs::create_directories(entry / "inside");
  XdgStore blocked(entry.string(), [] { return base::Result<std::string>("/usr/bin/parlox"); });
  // A directory at the entry's path does not count as on, yet turning off fails with a message
  // naming the path, turning on fails too, and the directory and its content remain.
  EXPECT_EQ(blocked.IsEnabled(), false);
  st = blocked.SetEnabled(false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(entry.string()), std::string::npos) << st.error().Message();
  EXPECT_FALSE(blocked.SetEnabled(true));
  EXPECT_TRUE(fs::is_directory(entry / "inside"));
}

TEST(UserAutostartDir, FollowsTheBaseDirectoryVariables) {
  struct {
    const char* xdg_config_home;  // nullptr: unset
    const char* home;
    std::string_view want;  // empty: no directory
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/autostart"},
      {nullptr, "/home/u", "/home/u/.config/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},
      {"relative/cfg", "/home/u", "/home/u/.config/autostart"},
      {nullptr, nullptr, ""},
      {nullptr, "relative", ""},
  };
  // HOME is saved so it can be set back after the loop, which changes it case by case.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // XDG_CONFIG_HOME is used only when set, non-empty and absolute, and $HOME/.config otherwise;
  // without an absolute HOME there is no directory and kErrNoConfigDir is returned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg_config_home ? c.xdg_config_home : "(unset)");
    // A null pointer in a case unsets the variable instead of setting it.
    c.xdg_config_home ? setenv("XDG_CONFIG_HOME", c.xdg_config_home, 1) : unsetenv("XDG_CONFIG_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    auto dir = UserAutostartDir();
    if (c.want.empty()) {
      ASSERT_FALSE(dir) << *dir;
      EXPECT_TRUE(base::IsError(dir.error(), kErrNoConfigDir));
    } else {
      ASSERT_TRUE(dir) << dir.error().Message();
      EXPECT_EQ(*dir, c.want);
    }
  }
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace parlox::autostart
