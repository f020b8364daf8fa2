// The desktop application as a whole under a real X server: the real page from
// the service in process, launch links at the first and a second start (a real
// second parlox process), hiding on close, --autostart, ending by signal, and an
// update found, downloaded and installed from the page.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "desktop/platform.h"
#include "fakes/fake_server.h"
#include "meeting/store.h"
#include "shell/app.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/archive.h"
#include "update/installer.h"

extern char** environ;

namespace parlox::desktop {
namespace {

// WebKit's first page load on a busy machine (the processes start, the front end loads).
constexpr std::chrono::milliseconds kPageLoadPatience{60'000};

// Runs the program in this process (the main thread runs GTK) with `script` on
// another thread once the page has loaded; the script gets the window and the
// shell's Env and must end the program (QuitApp) before it returns.
class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PARLOX_HOME", home_.Path().c_str(), 1); }

  std::string AddMeeting(const std::string& title) {
    auto store = meeting::NewStore((home_ / "meetings").string());
    EXPECT_TRUE(store);
    auto m = (*store)->Start(title, base::Time::FromCivil(2026, 3, 5, 14, 0, 0, 0, 0), {});
    EXPECT_TRUE(m);
    auto ended = (*store)->UpdateDoc(m->id, [](meeting::Meeting& doc) -> base::Status {
      doc.ended_at = base::Time::FromCivil(2026, 3, 5, 15, 0, 0, 0, 0);
      return base::Ok();
    });
    EXPECT_TRUE(ended);
    return m->id;
  }

  base::Status RunApp(std::vector<std::string> args, const std::function<void(WebWindow&, shell::Env&)>& script,
                      std::function<void(shell::UpdateOptions&)> adjust_updates = nullptr) {
    shell::Env* env = nullptr;
    std::jthread driver;
    GtkOptions gtk;
    gtk.on_window = [&](const std::shared_ptr<WebWindow>& w) {
      driver = std::jthread([w, &env, &script] {
        EXPECT_TRUE(test::WaitUntil(
            [&] {
              auto state = w->Evaluate("return location.origin + ' ' + document.readyState");
              return state && *state == "parlox-app://parlox complete";
            },
            kPageLoadPatience));
        script(*w, *env);
        shell::QuitApp(*env->state);
      });
    };
    shell::Platform platform = LinuxPlatform(gtk, std::move(adjust_updates));
    platform.parts.push_back([&env](shell::Env& e) -> base::Result<std::unique_ptr<shell::Part>> {
      env = &e;
      return nullptr;
    });
    // The page gets ready late on a busy machine: the link waits long enough.
    auto st = shell::Run({.args = std::move(args), .version = "1.2.3", .launch_wait = kPageLoadPatience},
                         std::move(platform));
    driver = {};
    return st;
  }

  test::TempDir home_{"desktop-home"};
};

base::Json Eval(WebWindow& w, std::string_view script) {
  auto v = w.Evaluate(script);
  EXPECT_TRUE(v) << script << ": " << (v ? "" : v.error().Message());
  return v ? *v : base::Json();
}

// Starts the real program with these arguments and waits for its exit status.
int RunParlox(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string bin = PARLOX_BIN;
  argv.push_back(bin.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(DesktopApp, LaunchLinksOpenMeetingsAndClosingHidesTheWindow) {
  const std::string first = AddMeeting("First");
  const std::string second = AddMeeting("Second");
  auto st = RunApp({"parlox://meeting/" + first}, [&](WebWindow& w, shell::Env& env) {
    // The page (served by the service in process) listens, then the first start's link arrives.
    ASSERT_TRUE(test::WaitUntil([&] { return Eval(w, "return location.hash") == "#/meetings/" + first; }));
    EXPECT_TRUE(env.state->frontend_ready);
    EXPECT_EQ(Eval(w, "return await window.go.main.DesktopBridge.CompactTransparentSupported()"), false);
    auto list =
        Eval(w, R"(const r = await fetch("/api/meetings"); return (await r.json()).map((m) => m.title).sort();)");
    EXPECT_EQ(list, base::Json::array({"First", "Second"}));

    // Closing hides the window; the program goes on.
    ASSERT_TRUE(w.Mapped());
    w.Quit();  // without the quitting flag: the user's close
    ASSERT_TRUE(test::WaitUntil([&] { return !w.Mapped(); }));
    EXPECT_FALSE(env.state->window_visible);
    EXPECT_EQ(Eval(w, "return 1 + 1"), 2);

    // A second start with a link hands it over and ends with status 0; the window opens the meeting and shows.
    EXPECT_EQ(RunParlox({"parlox://meeting/" + second + "/"}), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return Eval(w, "return location.hash") == "#/meetings/" + second; }));
    ASSERT_TRUE(test::WaitUntil([&] { return w.Mapped(); }));
    EXPECT_TRUE(env.state->window_visible);
  });
  ASSERT_TRUE(st) << st.error().Message();
  // The lock is released: the next start is a primary again.
  EXPECT_FALSE(std::filesystem::exists(home_ / "parlox.sock"));
}

TEST_F(DesktopApp, AutostartStartsHidden) {
  auto st = RunApp({"--autostart"}, [&](WebWindow& w, shell::Env& env) {
    EXPECT_FALSE(w.Mapped());
    EXPECT_FALSE(env.state->window_visible);
    // Shown on demand (the tray's open item, a second start).
    shell::ShowMainWindow(*env.state);
    ASSERT_TRUE(test::WaitUntil([&] { return w.Mapped(); }));
  });
  ASSERT_TRUE(st) << st.error().Message();
}

TEST_F(DesktopApp, TheSessionEndingQuitsWithStatusZero) {
  pid_t pid = 0;
  std::string bin = PARLOX_BIN;
  char* argv[] = {bin.data(), nullptr};
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ), 0);
  // The window exists (its storage is open) before the session ends.
  const bool up =
      test::WaitUntil([&] { return std::filesystem::exists(home_ / "webview" / "data"); }, kPageLoadPatience);
  ::kill(pid, up ? SIGTERM : SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(up);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(home_ / "parlox.sock"));
}

// From the page's check to the new program: a tree holding the built parlox
// and the install marker, a release feed on this machine whose archive holds
// a stub program that records its start.
TEST_F(DesktopApp, AnUpdateFoundByThePageIsInstalledAndTheNewProgramStarts) {
  namespace fs = std::filesystem;
  test::TempDir root("desktop-update");
  const fs::path install = root / "opt" / "parlox";
  fs::create_directories(install);
  fs::copy_file(PARLOX_BIN, install / "parlox");
  test::WriteFile(install / ".parlox-install", "");
  fs::create_directories(root / "tmp");
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

  const fs::path started = root / "started";
  auto tree = update::GoodTree();
  for (auto& e : tree)
    if (e.name == "parlox/parlox") e.data = "#!/bin/sh\necho \"$PARLOX_HOME\" > '" + started.string() + "'\n";
  update::WriteArchive(root / "release.tar.gz", tree);
  const std::string asset = *update::PlatformAsset(update::CurrentOS(), update::CurrentArch());
  const std::string digest = *update::FileSHA256((root / "release.tar.gz").string());

  fakes::FakeServer feed;  // plain HTTP: allowed on this machine only
  feed.Route("GET", "/update/releases/latest",
             fakes::Reply::Json(fmt::format(R"({{"tag_name":"v9.0.0","body":"New","html_url":"https://example.com/v9",)"
                                            R"("published_at":"2026-12-10T08:00:00+07:00","assets":[)"
                                            R"({{"name":"{0}","browser_download_url":"{1}/dl/app"}},)"
                                            R"({{"name":"{0}.sha256","browser_download_url":"{1}/dl/sum"}}]}})",
                                            asset, feed.BaseUrl())));
  feed.Route("GET", "/dl/app", fakes::Reply::Text(test::ReadFile(root / "release.tar.gz")));
  feed.Route("GET", "/dl/sum", fakes::Reply::Text(digest + "  " + asset + "\n"));

  auto st = RunApp(
      {},
      [&](WebWindow& w, shell::Env& env) {
        const base::Json status = Eval(w, R"(
          window.__updates = [];
          window.runtime.EventsOn("update:available", (s) => window.__updates.push(s));
          return await window.go.main.DesktopBridge.CheckForUpdate();)");
        EXPECT_EQ(status["updateAvailable"], true) << status.dump();
        EXPECT_EQ(status["latestVersion"], "v9.0.0");
        EXPECT_EQ(status["publishedAt"], "2026-12-10");
        EXPECT_EQ(status["selfInstall"], true);
        EXPECT_TRUE(test::WaitUntil([&] { return Eval(w, "return window.__updates.length") == 1; }));
        const base::Json download = Eval(w, "return await window.go.main.DesktopBridge.DownloadUpdate()");
        EXPECT_EQ(download, base::Json({{"sha256", digest}}));
        // The program quits as the update takes over: the page may be gone before this call answers.
        (void)w.Evaluate("window.go.main.DesktopBridge.ApplyUpdate()");
        EXPECT_TRUE(test::WaitUntil([&] { return env.state->Quitting(); }));
      },
      [&](shell::UpdateOptions& u) {
        u.base_url = feed.BaseUrl() + "/update";
        u.exe = (install / "parlox").string();
        u.self_install = update::SelfInstallable(u.exe);
        u.first_check = std::chrono::hours(1);
      });
  ASSERT_TRUE(st) << st.error().Message();

  // The script waited for this program to let go of the instance lock.
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(started) && fs::file_size(started) > 0; },
                              std::chrono::milliseconds(30000)));
  EXPECT_EQ(test::ReadFile(started), home_.Path().string() + "\n");
  EXPECT_EQ(test::ReadFile(install / "share/icons/parlox.png"), "png");
  EXPECT_TRUE(test::WaitUntil([&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "opt")) names.push_back(e.path().filename().string());
    return names == std::vector<std::string>{"parlox"};
  })) << "the staging directory and the old tree are gone";
  if (old_tmpdir)
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace parlox::desktop
