// The desktop application as a whole under a real X server: the real page from
// the service in process, launch links at the first and a second start (a real
// second parlox process), hiding into the tray on close, --autostart into the
// tray, ending by signal, what the page does differently in the window (its
// narrow start, the settings sections, copying), a build without a release
// feed, an update found, downloaded and installed from the page, and the
// entries the program writes after a reinstall swapped its tree.
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "autostart/autostart.h"
#include "base/fs.h"
#include "base/scope_guard.h"
#include "desktop/main_loop.h"
#include "desktop/platform.h"
#include "desktop/web_processes.h"
#include "fakes/fake_desktop_bus.h"
#include "fakes/fake_server.h"
#include "httpd/raw_client.h"
#include "meeting/store.h"
#include "shell/app.h"
#include "support/build_paths.h"
#include "support/desktop_entry.h"
#include "support/files.h"
#include "support/strict.h"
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

base::JSON Eval(WebWindow& w, std::string_view script) {
  auto v = w.Evaluate(script);
  EXPECT_TRUE(v) << script << ": " << (v ? "" : v.error().Message());
  return v ? *v : base::JSON();
}

// Starts the real program with these arguments and waits for its exit status.
int RunParlox(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string bin = test::build::kParloxProgram;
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
  // A panel shows the tray: closing hides the window into it.
  auto watcher = test::FakeStatusNotifierWatcher::Start();
  ASSERT_TRUE(watcher) << watcher.error().Message();
  const std::string first = AddMeeting("First");
  const std::string second = AddMeeting("Second");
  auto st = RunApp({"parlox://meeting/" + first}, [&](WebWindow& w, shell::Env& env) {
    // The page (served by the service in process) listens, then the first start's link arrives.
    ASSERT_TRUE(test::WaitUntil([&] { return Eval(w, "return location.hash") == "#/meetings/" + first; }));
    EXPECT_TRUE(env.state->frontend_ready);
    EXPECT_EQ(Eval(w, "return await window.go.main.DesktopBridge.CompactTransparentSupported()"), false);
    auto list =
        Eval(w, R"(const r = await fetch("/api/meetings"); return (await r.json()).map((m) => m.title).sort();)");
    EXPECT_EQ(list, base::JSON::array({"First", "Second"}));

    // Closing hides the window; the program goes on.
    ASSERT_TRUE((*watcher)->WaitForItem());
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

    // A link that writes the id in upper case opens the same meeting (an id
    // of digits alone, which has no upper case, is too rare to meet twice).
    const std::string& lettered = first.find_first_of("abcdef") != std::string::npos ? first : second;
    std::string upper = lettered;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(RunParlox({"parlox://meeting/" + upper}), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return Eval(w, "return location.hash") == "#/meetings/" + lettered; }))
        << Eval(w, "return location.hash");
  });
  ASSERT_TRUE(st) << st.error().Message();
  // The lock is released: the next start is a primary again.
  EXPECT_FALSE(std::filesystem::exists(home_ / "parlox.sock"));
}

TEST_F(DesktopApp, AutostartStartsHidden) {
  // A panel shows the tray: the log-in start waits hidden in it.
  auto watcher = test::FakeStatusNotifierWatcher::Start();
  ASSERT_TRUE(watcher) << watcher.error().Message();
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
  std::string bin = test::build::kParloxProgram;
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

// A command's standard output ("" when it fails).
std::string OutputOf(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Started from a launcher, a program that cannot start says why on the screen:
// its application directory on a file system that is read-only, or out of
// inodes, or a file where the folder should be. The window shows until it is
// closed; then the program exits with 1. What it shows, the folder and what
// is wrong with it in plain words, goes to the log too, after the system's words.
TEST_F(DesktopApp, AHomeThatCannotBeWrittenIsExplainedOnTheScreenBeforeTheExit) {
  if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("a private mount namespace needs root");
  struct Case {
    const char* name;
    const char* mount;  // run in the namespace with the home in $H
    const char* reason;
    const char* said;  // after the folder's name, the folder written $H
  } cases[] = {
      {"ro", "mount -t tmpfs -o size=1m tmpfs \"$H\" && mkdir \"$H/meetings\" && mount -o remount,ro \"$H\"",
       "parlox.lock: Read-only file system",
       ", but the disk it is on can only be read (it is mounted read-only). Make that disk writable again, or set "
       "PARLOX_HOME to a folder on another disk."},
      {"inodes", "mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs \"$H\" && mkdir \"$H/meetings\"",
       "parlox.lock: No space left on device",
       ", but the disk it is on has no room for new files: every file entry (inode) on it is used. Free some space "
       "on that disk by deleting or moving files you no longer need, or set PARLOX_HOME to a folder on another disk."},
      {"file", "rmdir \"$H\" && : >\"$H\"", ": Not a directory",
       ", but $H is a file where a folder is needed. Move or rename that file, or set PARLOX_HOME to another folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = home_ / (std::string("unwritable-") + c.name);
    std::filesystem::create_directories(home);
    const auto err = home_ / "stderr.txt";
    const std::string script = std::string(c.mount) + " && exec \"$0\" 2>\"$ERR\"";
    std::string bin = test::build::kParloxProgram;
    std::vector<std::string> args = {
        "/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", script, bin};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("H", home.c_str(), 1);
    ::setenv("ERR", err.c_str(), 1);
    ::setenv("PARLOX_HOME", home.c_str(), 1);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    ::setenv("PARLOX_HOME", home_.Path().c_str(), 1);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    bool ended = false;
    std::string window;
    test::WaitUntil(
        [&] {
          ended = ::waitpid(pid, &status, WNOHANG) == pid;
          if (!ended) {
            window = OutputOf("xdotool search --onlyvisible --name '^Parlox$' 2>/dev/null");
            window = window.substr(0, window.find('\n'));
          }
          return ended || !window.empty();
        },
        kPageLoadPatience);
    EXPECT_FALSE(ended) << "exited with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                        << ", nothing on the screen; said on standard error: " << test::ReadFile(err);
    if (!ended) {
      ASSERT_FALSE(window.empty()) << "no window";
      // The dialog stays until the user closes it.
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
      EXPECT_EQ(OutputOf("xdotool windowfocus --sync " + window + " key Escape 2>&1"), "");
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_THAT(test::ReadFile(err), ::testing::HasSubstr(c.reason));
    std::string said = c.said;
    if (const auto at = said.find("$H"); at != std::string::npos) said.replace(at, 2, home.string());
    EXPECT_THAT(test::ReadFile(err),
                ::testing::HasSubstr("Parlox keeps your meetings and settings in the folder " + home.string() + said));
  }
}

// The text on the desktop's clipboard, read as another program would.
std::string ClipboardText() {
  auto text = MainLoop::Call([] {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string s = t ? t : "";
    g_free(t);
    return s;
  });
  return text.value_or("");
}

// A loopback port held by a listening socket of this process while `fd` is open; 0 when none could be had.
int HeldPort(base::fs::Fd& fd) {
  fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.Get(), 1) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

// The TCP sockets this process holds, as their descriptors' targets ("socket:[inode]").
std::set<std::string> OwnTCPSockets() {
  std::set<std::string> tcp;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(test::ReadFile(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      if (fields) tcp.insert("socket:[" + field + "]");
    }
  }
  std::set<std::string> out;
  for (const auto& target : DescriptorTargets("self")) {
    if (tcp.contains(target)) out.insert(target);
  }
  return out;
}

// No descriptor of the program reaches a process it starts: the web view's
// helpers, started after the MCP endpoint listens, hold neither its listening
// socket nor a connection nor the instance lock. So "New token", which closes
// the endpoint and listens again on the same port, works at once.
TEST_F(DesktopApp, ProcessesItStartsHoldNoneOfItsDescriptorsAndANewTokenWorksAtOnce) {
  base::fs::Fd held;
  const int port = HeldPort(held);
  ASSERT_NE(port, 0);
  test::WriteFile(home_ / "config.yaml", fmt::format("setup: custom\nmcp:\n  enabled: true\n  http:\n"
                                                     "    enabled: true\n    port: {}\n    token: {}\n",
                                                     port, std::string(48, 'a')));
  held.Reset();
  auto st = RunApp({}, [&](WebWindow& w, shell::Env&) {
    const auto status = Eval(w, R"(const r = await fetch("/api/mcp"); return (await r.json()).http;)");
    ASSERT_EQ(status.value("running", false), true) << status.dump();
    const auto ours = OwnTCPSockets();
    ASSERT_FALSE(ours.empty()) << "the endpoint's listening socket";
    const auto children = Descendants();
    ASSERT_FALSE(children.empty()) << "the web view's processes";
    const std::string lock = (home_ / "parlox.lock").string();
    for (const pid_t child : children) {
      for (const auto& target : DescriptorTargets(std::to_string(child))) {
        EXPECT_FALSE(ours.contains(target)) << "process " << child << " holds our " << target;
        EXPECT_NE(target, lock) << "process " << child << " holds the instance lock";
      }
    }

    const auto fresh = Eval(w, R"(const r = await fetch("/api/mcp/token", {method: "POST"}); return await r.json();)");
    const auto http = fresh.value("http", base::JSON::object());
    EXPECT_EQ(http.value("running", false), true) << fresh.dump();
    EXPECT_EQ(http.value("error", ""), "") << fresh.dump();
    const std::string token = http.value("token", "");
    ASSERT_NE(token, std::string(48, 'a'));
    // The scheme's name in lower case, as some clients send it.
    const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                                   R"("protocolVersion":"2025-03-26","capabilities":{},)"
                                   R"("clientInfo":{"name":"token-test","version":"1"}}})";
    parlox::testing::RawConn c(static_cast<uint16_t>(port));
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.Send(fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: bearer {}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
        port, token, initialize.size(), initialize)));
    auto answer = parlox::testing::ReadAnswer(c);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_NE(answer->body.find("\"serverInfo\""), std::string::npos) << answer->body;
  });
  ASSERT_TRUE(st) << st.error().Message();
}

TEST_F(DesktopApp, ANarrowWindowStartsCollapsedSettingsSectionsFollowTheWindowAndCopiesReachTheClipboard) {
  // A window placed 600 px wide at the last run; MCP over HTTP with a token, on
  // a port this test holds (the page shows the token all the same, and the
  // program listens nowhere).
  base::fs::Fd held;
  const int port = HeldPort(held);
  ASSERT_NE(port, 0);
  const std::string token = "5f0c1e2d3c4b5a69788796a5b4c3d2e1f00112233445566";
  test::WriteFile(home_ / "window_state.json", R"({"normal":{"X":0,"Y":0,"W":600,"H":700},"maximized":false})");
  test::WriteFile(home_ / "config.yaml", fmt::format("setup: custom\nmcp:\n  enabled: true\n  http:\n"
                                                     "    enabled: true\n    port: {}\n    token: {}\n",
                                                     port, token));
  auto st = RunApp({}, [&](WebWindow& w, shell::Env&) {
    // Under 640 px the sidebar starts collapsed to its icons.
    EXPECT_TRUE(test::WaitUntil([&] {
      return Eval(w, R"(const a = document.querySelector("aside.app-sidebar");
                        return innerWidth === 600 && !!a && Math.round(a.getBoundingClientRect().width) === 64;)") ==
             true;
    })) << Eval(w, R"(const a = document.querySelector("aside.app-sidebar");
                      return [innerWidth, a ? a.getBoundingClientRect().width : null];)")
               .dump();

    // A settings address without a section this window shows names the first
    // one in place; the shortcuts are a section of the desktop window and stay.
    const base::JSON start = Eval(w, "return history.length");
    const std::vector<std::pair<std::string, std::string>> visits = {
        {"#/settings/bogus", "setup"}, {"#/settings", "setup"}, {"#/settings/shortcuts", "shortcuts"}};
    for (const auto& [address, section] : visits) {
      Eval(w, R"(location.hash = "#/meetings";)");
      ASSERT_TRUE(
          test::WaitUntil([&] { return Eval(w, "return !!document.querySelector('[data-section]')") == false; }));
      Eval(w, fmt::format("location.hash = {};", base::JSON(address).dump()));
      EXPECT_TRUE(test::WaitUntil([&] {
        return Eval(w, fmt::format("return !!document.querySelector('[data-section={}] h2')", section)) == true;
      })) << address;
      // Nothing writes another address back once the section shows.
      const base::JSON shown = Eval(w, R"(await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100)));
                                          return location.hash;)");
      EXPECT_EQ(shown, "#/settings/" + section) << address;
    }
    // Each visit and each return to the list after the first (the page opened
    // there) added one entry; the rewrites replaced theirs.
    EXPECT_EQ(Eval(w, "return history.length").get<int>(), start.get<int>() + 5);

    // The token's copy button puts the token on the desktop's clipboard.
    Eval(w, R"(location.hash = "#/settings/mcp";)");
    const char* copy = R"(document.querySelector('button[aria-label="Copy Token"]'))";
    ASSERT_TRUE(test::WaitUntil([&] { return Eval(w, fmt::format("return !!{}", copy)) == true; }));
    Eval(w, fmt::format("{}.click();", copy));
    EXPECT_TRUE(test::WaitUntil([&] { return Eval(w, fmt::format("return {}.textContent", copy)) == "Copied"; }));
    EXPECT_EQ(ClipboardText(), token);
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// The soft limit of open descriptors of a running process, as /proc reads it.
std::optional<uint64_t> SoftDescriptorLimit(pid_t pid) {
  const std::string limits = test::ReadFile(fmt::format("/proc/{}/limits", pid));
  const auto at = limits.find("Max open files");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(limits.c_str() + at + std::string_view("Max open files").size(), nullptr, 10);
}

// The program started at the desktop's usual soft limit of 1024 open
// descriptors, below a higher hard limit, runs at the hard limit: its
// loopback MCP endpoint answers a client with the token at once beside
// 3,000 idle local connections without it.
TEST_F(DesktopApp, AnAuthorisedMCPClientIsAnsweredBesideThousandsOfIdleConnections) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  // The most a process may have: the hard limit, or without one the kernel's ceiling.
  const uint64_t most = ours.rlim_max == RLIM_INFINITY ? std::stoull(test::ReadFile("/proc/sys/fs/nr_open"))
                                                       : static_cast<uint64_t>(ours.rlim_max);
  ASSERT_GE(most, 4096u) << "the test holds 3,000 connections itself";
  rlimit mine = ours;
  mine.rlim_cur = static_cast<rlim_t>(most);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  base::ScopeGuard restore([&] { ::setrlimit(RLIMIT_NOFILE, &ours); });
  base::fs::Fd held;
  const int port = HeldPort(held);
  ASSERT_NE(port, 0);
  const std::string token(48, 'c');
  test::WriteFile(home_ / "config.yaml", fmt::format("setup: custom\nmcp:\n  enabled: true\n  http:\n"
                                                     "    enabled: true\n    port: {}\n    token: {}\n",
                                                     port, token));
  held.Reset();

  // Started as the desktop starts it: soft limit 1024, the hard one above.
  std::string bin = test::build::kParloxProgram;
  char* argv[] = {bin.data(), nullptr};
  const rlimit usual{1024, ours.rlim_max};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setrlimit(RLIMIT_NOFILE, &usual) != 0) ::_exit(126);
    ::execve(bin.c_str(), argv, environ);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  base::ScopeGuard quit([&] {
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!test::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  });
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                                 R"("protocolVersion":"2025-03-26","capabilities":{},)"
                                 R"("clientInfo":{"name":"limits-test","version":"1"}}})";
  const std::string request = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
      port, token, initialize.size(), initialize);
  auto initialized = [&] {
    parlox::testing::RawConn c(static_cast<uint16_t>(port));
    if (!c.Ok() || !c.Send(request)) return false;
    auto a = parlox::testing::ReadAnswer(c);
    return a && a->status == 200 && a->body.find("\"serverInfo\"") != std::string::npos;
  };
  ASSERT_TRUE(test::WaitUntil(initialized, kPageLoadPatience)) << "the endpoint never answered";
  EXPECT_EQ(SoftDescriptorLimit(pid), std::optional<uint64_t>(most));

  std::vector<std::unique_ptr<parlox::testing::RawConn>> idle;
  for (int i = 0; i < 3000; ++i) {
    idle.push_back(std::make_unique<parlox::testing::RawConn>(static_cast<uint16_t>(port)));
    ASSERT_TRUE(idle.back()->Ok()) << "connection " << i;
  }
  EXPECT_TRUE(initialized()) << "a client with the token waits behind idle connections";
}

// Without a release feed nothing is checked: the System page says why, in the
// interface's language, as a plain fact (not in the error colour), before any
// check and after one, and promises no daily check. Only a build without a
// feed is called "this build"; PARLOX_UPDATE_BASE_URL=none is this computer's.
TEST_F(DesktopApp, WithoutAReleaseFeedTheSystemPageSaysSoInItsOwnWords) {
  struct Case {
    const char* language;
    bool turned_off;  // by PARLOX_UPDATE_BASE_URL=none, not by the build
    const char* button;
    const char* line;
    const char* daily;  // the promise of a daily check
  } cases[] = {
      {"en", false, "Check for updates",
       "This build of Parlox doesn’t check for updates. Get new versions where you got this one.", "once a day"},
      {"vi", false, "Kiểm tra cập nhật",
       "Bản Parlox này không kiểm tra cập nhật. Hãy lấy phiên bản mới ở nơi bạn đã tải bản này.", "mỗi ngày"},
      {"en", true, "Check for updates",
       "Update checks are turned off on this computer (PARLOX_UPDATE_BASE_URL is “none”).", "once a day"},
      {"vi", true, "Kiểm tra cập nhật",
       "Việc kiểm tra cập nhật đã bị tắt trên máy tính này (PARLOX_UPDATE_BASE_URL là “none”).", "mỗi ngày"},
  };
  const char* before = std::getenv("PARLOX_UPDATE_BASE_URL");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.turned_off ? " turned off" : " no feed built in"));
    if (c.turned_off)
      ::setenv("PARLOX_UPDATE_BASE_URL", "none", 1);
    else
      ::unsetenv("PARLOX_UPDATE_BASE_URL");
    test::WriteFile(home_ / "config.yaml", fmt::format("setup: custom\nui_language: {}\n", c.language));
    auto st = RunApp(
        {},
        [&](WebWindow& w, shell::Env&) {
          Eval(w, R"(location.hash = "#/settings/system";)");
          const std::string line = base::JSON(c.line).dump();
          // The element that shows the line, its colour beside the error colour's.
          const std::string shown = fmt::format(
              R"(const el = [...document.querySelectorAll('[data-section="system"] p')].find((p) => p.textContent === {});
                 if (!el) return null;
                 const probe = document.createElement("span");
                 probe.className = "text-destructive";
                 document.body.append(probe);
                 const error = getComputedStyle(probe).color;
                 probe.remove();
                 return {{ error: getComputedStyle(el).color === error, daily: document.body.innerText.includes({}) }};)",
              line, base::JSON(c.daily).dump());
          ASSERT_TRUE(test::WaitUntil([&] { return !Eval(w, shown).is_null(); }))
              << Eval(w, "return document.body.innerText").dump();
          const auto expect_fact = [&](const char* when) {
            const base::JSON got = Eval(w, shown);
            EXPECT_EQ(got["error"], false) << when << ": in the error colour";
            EXPECT_EQ(got["daily"], false) << when << ": a daily check promised";
          };
          expect_fact("before a check");
          const std::string button =
              fmt::format("[...document.querySelectorAll('button')].find((b) => b.textContent === {})",
                          base::JSON(c.button).dump());
          Eval(w, fmt::format("{}.click();", button));
          // Back from "Checking…".
          EXPECT_TRUE(test::WaitUntil([&] {
            return Eval(w, fmt::format("const b = {}; return !!b && b.getAttribute('aria-busy') === null", button)) ==
                   true;
          }));
          ASSERT_TRUE(test::WaitUntil([&] { return !Eval(w, shown).is_null(); }));
          expect_fact("after a check");
          EXPECT_EQ(Eval(w, "return document.body.innerText.includes('not configured')"), false);
          EXPECT_EQ(Eval(w,
                         "return document.body.innerText.includes('this build') || "
                         "document.body.innerText.includes('This build')"),
                    !c.turned_off && std::string(c.language) == "en");
        },
        [&](shell::UpdateOptions& u) {
          // Whatever the build: a build without a feed, or the environment's none.
          u.base_url = "";
        });
    ASSERT_TRUE(st) << st.error().Message();
  }
  if (saved)
    ::setenv("PARLOX_UPDATE_BASE_URL", saved->c_str(), 1);
  else
    ::unsetenv("PARLOX_UPDATE_BASE_URL");
}

// The program as a user starts it from its installed tree, for the reinstall
// test: once that test has swapped the tree, the page turns the log-in start
// on and reads the command its MCP settings show.
class ReinstalledChild : public DesktopApp {};

TEST_F(ReinstalledChild, TurnsOnTheLogInStartAndReadsTheMCPCommand) {
  const char* control = std::getenv("PARLOX_REINSTALL_CHILD_DIR");
  if (control == nullptr) GTEST_SKIP() << "run by the reinstall test as a child process";
  const std::filesystem::path dir(control);
  auto st = RunApp({}, [&](WebWindow& w, shell::Env&) {
    test::WriteFile(dir / "ready", "");
    ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(dir / "swapped"); }, kPageLoadPatience));
    EXPECT_EQ(Eval(w, R"(await window.go.main.DesktopBridge.SetAutostart(true);
                         return await window.go.main.DesktopBridge.GetAutostart();)"),
              true);
    const base::JSON mcp = Eval(w, R"(const r = await fetch("/api/mcp"); return await r.json();)");
    test::WriteFile(dir / "mcp-command",
                    mcp["stdio"]["command"].is_string() ? mcp["stdio"]["command"].get<std::string>() : mcp.dump());
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// A reinstall while the program runs swaps its tree as the installer does: the
// new tree is put together beside the old one, the old one is moved aside
// into the staging directory and removed with it. The log-in entry the program
// writes afterwards, and the command its MCP settings show, still name the
// installed program, not the old file moved aside, and not the link on the
// PATH it was started through.
TEST_F(DesktopApp, AfterAReinstallTheLogInEntryAndTheMCPCommandNameTheInstalledProgram) {
  namespace fs = std::filesystem;
  test::TempDir root("desktop-reinstall");
  const fs::path base = fs::canonical(root.Path());
  const fs::path prefix = base / "share" / "parlox";
  const std::string self = base::fs::RunningProgramPath().value();
  const auto put_tree = [&](const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(self, dir / "parlox");
    test::WriteFile(dir / ".parlox-install", "");
  };
  put_tree(prefix);
  fs::create_directories(base / "bin");
  fs::create_symlink(prefix / "parlox", base / "bin" / "parlox");
  const fs::path control = base / "control";
  const fs::path config = base / "config";
  fs::create_directories(control);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("PARLOX_REINSTALL_CHILD_DIR=" + control.string());
  env_text.push_back("XDG_CONFIG_HOME=" + config.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string link = (base / "bin" / "parlox").string(), filter = "--gtest_filter=ReinstalledChild.*";
  char* argv[] = {link.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, link.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  const auto ended = [&] { return status != -1 || ::waitpid(child, &status, WNOHANG) == child; };
  base::ScopeGuard reap([&] {
    if (ended()) return;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  });
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(control / "ready") || ended(); }, kPageLoadPatience));
  ASSERT_TRUE(fs::exists(control / "ready")) << "the program ended before its page loaded";

  const fs::path stage = base / "share" / ".parlox-install-Ab12Cd";
  put_tree(stage / "parlox");
  fs::rename(prefix, stage / "old");
  fs::rename(stage / "parlox", prefix);
  fs::remove_all(stage);
  test::WriteFile(control / "swapped", "");

  ASSERT_TRUE(test::WaitUntil(ended, kPageLoadPatience)) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string program = (prefix / "parlox").string();
  const fs::path entry = config / "autostart" / autostart::kEntryName;
  EXPECT_EQ(test::DesktopEntryString(entry, "TryExec"), program) << test::ReadFile(entry);
  EXPECT_EQ(test::DesktopEntryExecArgv(entry), (std::vector<std::string>{program, "--autostart"}));
  EXPECT_EQ(test::ReadFile(control / "mcp-command"), program);
}

// From the page's check to the new program: a tree holding the built parlox
// and the install marker, a release feed on this machine whose archive holds
// a stub program that records its start.
TEST_F(DesktopApp, AnUpdateFoundByThePageIsInstalledAndTheNewProgramStarts) {
  namespace fs = std::filesystem;
  test::TempDir root("desktop-update");
  const fs::path install = root / "opt" / "parlox";
  fs::create_directories(install);
  fs::copy_file(test::build::kParloxProgram, install / "parlox");
  test::WriteFile(install / ".parlox-install", "");
  fs::create_directories(root / "tmp");
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

  const fs::path started = root / "started";
  auto tree = update::GoodTree();
  for (auto& e : tree)
    if (e.name == "parlox/parlox")  // the real program makes the swap the hand-over asks of the new one
      e.data = std::string("#!/bin/sh\n[ \"$1\" != --exchange-trees ] || exec '") + test::build::kParloxProgram +
               "' \"$@\"\necho \"$PARLOX_HOME\" > '" + started.string() + "'\n";
  update::WriteArchive(root / "release.tar.gz", tree);
  const std::string asset = *update::PlatformAsset(update::CurrentOS(), update::CurrentArch());
  const std::string digest = *update::FileSHA256((root / "release.tar.gz").string());

  fakes::FakeServer feed;  // plain HTTP: allowed on this machine only
  feed.Route("GET", "/update/releases/latest",
             fakes::Reply::JSON(fmt::format(R"({{"tag_name":"v9.0.0","body":"New","html_url":"https://example.com/v9",)"
                                            R"("published_at":"2026-12-10T08:00:00+07:00","assets":[)"
                                            R"({{"name":"{0}","browser_download_url":"{1}/dl/app"}},)"
                                            R"({{"name":"{0}.sha256","browser_download_url":"{1}/dl/sum"}}]}})",
                                            asset, feed.BaseURL())));
  feed.Route("GET", "/dl/app", fakes::Reply::Text(test::ReadFile(root / "release.tar.gz")));
  feed.Route("GET", "/dl/sum", fakes::Reply::Text(digest + "  " + asset + "\n"));

  auto st = RunApp(
      {},
      [&](WebWindow& w, shell::Env& env) {
        const base::JSON status = Eval(w, R"(
          window.__updates = [];
          window.runtime.EventsOn("update:available", (s) => window.__updates.push(s));
          return await window.go.main.DesktopBridge.CheckForUpdate();)");
        EXPECT_EQ(status["updateAvailable"], true) << status.dump();
        EXPECT_EQ(status["latestVersion"], "v9.0.0");
        EXPECT_EQ(status["publishedAt"], "2026-12-10");
        EXPECT_EQ(status["selfInstall"], true);
        EXPECT_TRUE(test::WaitUntil([&] { return Eval(w, "return window.__updates.length") == 1; }));
        const base::JSON download = Eval(w, "return await window.go.main.DesktopBridge.DownloadUpdate()");
        EXPECT_EQ(download, base::JSON({{"sha256", digest}}));
        // The program quits as the update takes over: the page may be gone before this call answers.
        (void)w.Evaluate("window.go.main.DesktopBridge.ApplyUpdate()");
        EXPECT_TRUE(test::WaitUntil([&] { return env.state->Quitting(); }));
      },
      [&](shell::UpdateOptions& u) {
        u.base_url = feed.BaseURL() + "/update";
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
