// The release as a user gets it, in a desktop session of its own (xsession.sh:
// Xvfb, a private session bus, a temporary HOME whose XDG directories are the
// defaults under it): the archive the packaging script made, unpacked and
// installed with its install.sh; the installed program started through its
// launcher entry's link scheme (gio, xdg-open), handing links to the running
// one, opening a meeting from a toast; uninstalling; and the update from this
// release to the next packaged one through the page.
#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "autostart/autostart.h"
#include "base/scope_guard.h"
#include "desktop/platform.h"
#include "desktop/window.h"
#include "fakes/fake_desktop_bus.h"
#include "fakes/fake_server.h"
#include "meeting/store.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/updates.h"
#include "support/build_paths.h"
#include "support/desktop_entry.h"
#include "support/files.h"
#include "support/gone_at_open.h"
#include "support/open_gate.h"
#include "support/open_watch.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/cut.h"
#include "update/handover.h"
#include "update/installer.h"

// Last: Xlib's macros (Status, Bool, None) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

extern char** environ;

namespace parlox::install {
namespace {

namespace fs = std::filesystem;

// How long the program may take to come up on a busy machine (WebKit's first page load most of all).
constexpr std::chrono::milliseconds kStartPatience{60'000};

const fs::path kReleases = test::build::kReleases;
const std::vector<int> kIconSizes = {16, 22, 24, 32, 48, 64, 128, 256, 512};
const char* const kAutostartGenerator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";

std::string AssetName() { return *update::PlatformAsset(update::CurrentOS(), update::CurrentArch()); }
fs::path Archive(const char* which) { return kReleases / which / AssetName(); }

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
};

// A program started with its output in a file (a program it starts in the
// background, such as the one gio launches, may keep its descriptors), or on
// the descriptor given; with `own_group`, in a process group of its own, as a
// terminal runs a command (a Ctrl-C then reaches the whole group). Signals
// have their default actions in it. One still running when the object goes is killed.
struct RunOptions {
  fs::path cwd;
  bool own_group = false;
  int output_fd = -1;
};

class Running {
 public:
  explicit Running(const std::vector<std::string>& args, const RunOptions& o = {}) : tmp_("install-run") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (o.output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, o.output_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, (tmp_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (o.own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    if (posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Running() {
    if (pid_ > 0 && !Ended()) {
      ::kill(pid_, SIGKILL);
      Finish();
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t Pid() const { return pid_; }
  // Whether it has ended (without waiting).
  bool Ended() {
    if (pid_ <= 0 || ended_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // Waits for its end: its exit status (128 and the signal's number when one ended it) and output.
  Outcome Finish() {
    if (pid_ > 0 && !ended_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    Outcome r;
    r.status = status_;
    std::error_code ec;
    if (fs::exists(tmp_ / "out", ec)) r.output = test::ReadFile(tmp_ / "out");
    return r;
  }

 private:
  test::TempDir tmp_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

// Runs a program to its end with its output in a file.
Outcome RunCommand(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  return Running(args, {.cwd = cwd}).Finish();
}

// Programs started at one instant, as a double click or a script run twice
// may start them: each is forked and waits (its output in a file of its own)
// on one pipe, which the test closes once all of them wait there; then each
// becomes its program at once. With `as_user`, each runs as an ordinary user
// (nobody; anyone but root as themself); with `binds`, each in a mount
// namespace of its own where each directory is bound over its target.
struct TogetherOptions {
  fs::path cwd;
  bool as_user = false;
  std::vector<std::pair<fs::path, fs::path>> binds;  // source, target
};

class Together {
 public:
  explicit Together(const std::vector<std::vector<std::string>>& commands, const TogetherOptions& o = {})
      : tmp_("install-together") {
    // Everything a child needs is made before the fork: it calls no allocator.
    std::vector<std::vector<char*>> argvs;
    std::vector<std::string> programs, outs;
    for (size_t i = 0; i < commands.size(); ++i) {
      std::string program = commands[i].front();
      if (program.find('/') == std::string::npos) {
        std::istringstream dirs(std::getenv("PATH"));
        for (std::string dir; std::getline(dirs, dir, ':');) {
          if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) {
            program = fs::path(dir) / program;
            break;
          }
        }
      }
      programs.push_back(program);
      outs.push_back((tmp_ / fmt::format("out-{}", i)).string());
      argvs.emplace_back();
      for (const auto& a : commands[i]) argvs.back().push_back(const_cast<char*>(a.c_str()));
      argvs.back().push_back(nullptr);
    }
    const bool drop = o.as_user && ::geteuid() == 0;
    int barrier[2], ready[2];
    if (::pipe2(barrier, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    for (size_t i = 0; i < commands.size(); ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!o.binds.empty()) {
          if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(97);
          for (const auto& [source, target] : o.binds)
            if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(97);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outs[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(96);
        if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(96);
        if (drop && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                     ::setresuid(65534, 65534, 65534) != 0))
          ::_exit(96);
        // Its own copy of the barrier's end would keep it waiting.
        ::close(barrier[1]);
        if (::write(ready[1], "x", 1) != 1) ::_exit(96);
        ::close(ready[1]);
        char c;
        while (::read(barrier[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::execve(programs[i].c_str(), argvs[i].data(), environ);
        ::_exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
    ::close(ready[1]);
    size_t waiting = 0;
    for (char c; waiting < pids_.size() && ::read(ready[0], &c, 1) == 1;) ++waiting;
    ::close(ready[0]);
    outs_ = outs;
    barrier_ = barrier[0];
    release_ = barrier[1];
    all_waiting_ = waiting == commands.size() && pids_.size() == commands.size();
  }
  ~Together() {
    Go();
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Together(const Together&) = delete;
  Together& operator=(const Together&) = delete;

  // Whether every program was started and waits at the barrier.
  bool AllWaiting() const { return all_waiting_; }
  // Lets all of them go at once.
  void Go() {
    if (release_ >= 0) ::close(std::exchange(release_, -1));
    if (barrier_ >= 0) ::close(std::exchange(barrier_, -1));
  }
  // Lets them go and waits for each: their outcomes, in the order of the commands.
  std::vector<Outcome> Finish() {
    Go();
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < pids_.size(); ++i) {
      int status = 0;
      ::waitpid(pids_[i], &status, 0);
      outcomes.push_back({WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), test::ReadFile(outs_[i])});
    }
    pids_.clear();
    return outcomes;
  }

 private:
  test::TempDir tmp_;
  std::vector<pid_t> pids_;
  std::vector<std::string> outs_;
  int barrier_ = -1;
  int release_ = -1;
  bool all_waiting_ = false;
};

// The processes running `program`.
std::vector<pid_t> ProcessesOf(const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && exe == program) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

// The application window on the X server: its class and whether it is shown.
struct WindowSeen {
  bool found = false;
  std::string instance;
  std::string klass;
  bool viewable = false;
};

// A window may go away between the listing and the reading of its properties
// (a program starting or ending): that window is skipped, where Xlib's default
// handler would end this process.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

WindowSeen FindWindow(const char* title) {
  WindowSeen seen;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return seen;
  const auto previous_handler = XSetErrorHandler(IgnoreXError);
  ::Window root_ret = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !seen.found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name != nullptr && std::string_view(name) == title) {
        XClassHint hint{};
        if (XGetClassHint(dpy, children[i], &hint)) {
          seen.found = true;
          seen.instance = hint.res_name ? hint.res_name : "";
          seen.klass = hint.res_class ? hint.res_class : "";
          XFree(hint.res_name);
          XFree(hint.res_class);
          XWindowAttributes attrs{};
          seen.viewable = XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable;
        }
      }
      if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
  }
  XSync(dpy, False);
  XSetErrorHandler(previous_handler);
  XCloseDisplay(dpy);
  return seen;
}

// PNG width and height from the image header.
std::pair<int, int> PngSize(const fs::path& png) {
  const std::string bytes = test::ReadFile(png);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    return int(uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3])));
  };
  return {be32(16), be32(20)};
}

// Everything under a directory, as it is: each directory, each file's SHA-256
// and each link's target, by path below it (a link's own path, not where it leads).
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[name] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "directory";
    } else {
      out[name] = "file " + update::FileSHA256(it->path().string()).value_or("unreadable");
    }
  }
  return out;
}

// What differs between two snapshots, one line each ("" when nothing does).
std::string SnapshotDiff(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, what] : before) {
    const auto now = after.find(name);
    if (now == after.end()) {
      out += "gone: " + name + " (" + what + ")\n";
    } else if (now->second != what) {
      out += "changed: " + name + " (" + what + " -> " + now->second + ")\n";
    }
  }
  for (const auto& [name, what] : after) {
    if (!before.contains(name)) out += "added: " + name + " (" + what + ")\n";
  }
  return out;
}

// Whether a session started through systemd (its XDG autostart generator)
// starts the log-in entries under `config_home` with Parlox.
bool SessionStartsParlox(const fs::path& config_home) {
  test::TempDir units("install-units");
  const Outcome r =
      RunCommand({"env", "XDG_CONFIG_HOME=" + config_home.string(), "XDG_CONFIG_DIRS=" + (units / "none").string(),
                  kAutostartGenerator, units.Path().string(), units.Path().string(), units.Path().string()});
  EXPECT_EQ(r.status, 0) << r.output;
  return fs::exists(units / "app-parlox@autostart.service");
}

// Where a link leads ("" when `path` is no link).
fs::path LinkTarget(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  return ec ? fs::path() : target;
}

// The last line of a command's output.
std::string LastLine(const std::string& output) {
  const std::string_view text = std::string_view(output).substr(0, output.find_last_not_of('\n') + 1);
  const auto at = text.rfind('\n');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

// A snapshot without the user's mimeapps.list, which xdg-mime rewrites in its
// own layout when the install adds the parlox:// association and the
// uninstall leaves it rewritten.
std::map<std::string, std::string> WithoutMimeapps(std::map<std::string, std::string> snapshot) {
  snapshot.erase(".config/mimeapps.list");
  return snapshot;
}

// A text as one word of a shell command line.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether `output` is one line (the one a failed install or uninstall gives).
bool OneLine(const std::string& output) {
  return !output.empty() && output.back() == '\n' && output.find('\n') == output.size() - 1;
}

// Commands the install script finds first on its PATH: each does the real
// move, removal or lock, then acts as the variables of the run ask. `mv` and
// `rm` send the signal TEST_SIGNAL to the script, once, when what matches a
// pattern is moved (TEST_SIGNAL_AFTER_MOVING) or removed
// (TEST_SIGNAL_AFTER_REMOVING), or when they have run TEST_SIGNAL_AT times
// between them (counted in the file TEST_COUNT, each one's path written in the
// file TEST_LOG), making the directory TEST_SIGNALLED; `mv` holds the script,
// once, when what matches TEST_HOLD_AFTER_MOVING is moved, making the
// directory TEST_HELD, until the test opens the pipe TEST_RELEASE for writing;
// `flock` writes a line to the file TEST_WAITING when it has to wait for the
// lock, and once it has the lock holds the script, once, making the directory
// TEST_HOLD_LOCKED, until the test opens the pipe TEST_RELEASE for writing;
// `mkdir` (only on the PATH of a command given `with_mkdir`, since every
// run makes many directories) holds the script, once, before it makes what matches
// TEST_HOLD_BEFORE_MAKING, making the directory TEST_HELD, until the test
// opens the pipe TEST_RELEASE for writing. `swap` (not on the PATH: an
// update's hand-over is given it as the program that swaps its trees) runs
// the program TEST_SWAP with its arguments and then holds the hand-over, once,
// making the directory TEST_HELD, until the test opens the pipe TEST_RELEASE
// for writing.
class Hooks {
 public:
  Hooks() : dir_("install-hooks") {
    const std::string common = R"(
signal() { mkdir "$TEST_SIGNALLED" 2>/dev/null && kill -s "$TEST_SIGNAL" "$TEST_SCRIPT"; }
count() {
  [ -n "$TEST_COUNT" ] || return 0
  [ -z "$TEST_LOG" ] || printf '%s\n' "$1" >>"$TEST_LOG"
  read -r n <"$TEST_COUNT"
  n=$((n + 1))
  echo "$n" >"$TEST_COUNT"
  [ "$n" != "$TEST_SIGNAL_AT" ] || signal
}
)";
    test::WriteFile(dir_ / "bin/mv", "#!/bin/sh" + common + R"(
for arg; do from=$to; to=$arg; done
/bin/mv "$@" || exit
count "$from"
if [ -n "$TEST_SIGNAL_AFTER_MOVING" ]; then
  case $from in $TEST_SIGNAL_AFTER_MOVING) signal ;; esac
fi
if [ -n "$TEST_HOLD_AFTER_MOVING" ]; then
  case $from in $TEST_HOLD_AFTER_MOVING) mkdir "$TEST_HELD" 2>/dev/null && : <"$TEST_RELEASE" ;; esac
fi
exit 0
)");
    test::WriteFile(dir_ / "bin/rm", "#!/bin/sh" + common + R"(
/bin/rm "$@"
status=$?
for arg; do :; done
count "$arg"
if [ -n "$TEST_SIGNAL_AFTER_REMOVING" ]; then
  for arg; do
    case $arg in $TEST_SIGNAL_AFTER_REMOVING) signal ;; esac
  done
fi
exit $status
)");
    test::WriteFile(dir_ / "bin/flock", R"(#!/bin/sh
for fd; do :; done
if [ -n "$TEST_WAITING" ] && ! /usr/bin/flock -n "$fd"; then printf '%s\n' "$*" >>"$TEST_WAITING"; fi
[ -n "$TEST_HOLD_LOCKED" ] || exec /usr/bin/flock "$@"
/usr/bin/flock "$@" || exit
if mkdir "$TEST_HOLD_LOCKED" 2>/dev/null; then : <"$TEST_RELEASE"; fi
exit 0
)");
    test::WriteFile(dir_ / "bin-mkdir/mkdir", R"(#!/bin/sh
for arg; do :; done
if [ -n "$TEST_HOLD_BEFORE_MAKING" ]; then
  case $arg in $TEST_HOLD_BEFORE_MAKING) /usr/bin/mkdir "$TEST_HELD" 2>/dev/null && : <"$TEST_RELEASE" ;; esac
fi
exec /usr/bin/mkdir "$@"
)");
    test::WriteFile(dir_ / "swap", R"(#!/bin/sh
"$TEST_SWAP" "$@" || exit
if mkdir "$TEST_HELD" 2>/dev/null; then : <"$TEST_RELEASE"; fi
exit 0
)");
    fs::permissions(dir_ / "swap", fs::perms(0755));
    for (const char* tool : {"mv", "rm", "flock"}) fs::permissions(dir_ / "bin" / tool, fs::perms(0755));
    fs::permissions(dir_ / "bin-mkdir/mkdir", fs::perms(0755));
  }

  // A path in the hooks' own directory (for the markers and the pipe).
  fs::path operator/(const fs::path& name) const { return dir_ / name; }

  // The command line that runs `args` with the hooks and the variables `vars`
  // ("NAME=value"); the script runs in the process of the sh that names it to them.
  std::vector<std::string> Command(const std::vector<std::string>& vars, const std::vector<std::string>& args,
                                   bool with_mkdir = false) const {
    const std::string mkdir = with_mkdir ? (dir_ / "bin-mkdir").string() + ":" : "";
    std::vector<std::string> argv = {"env", "PATH=" + mkdir + (dir_ / "bin").string() + ":" + std::getenv("PATH")};
    argv.insert(argv.end(), vars.begin(), vars.end());
    argv.insert(argv.end(), {"sh", "-c", R"(TEST_SCRIPT=$$ && export TEST_SCRIPT && exec "$@")", "sh"});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

 private:
  test::TempDir dir_;
};

// Names that desktop tools read as launcher entries, log-in starts, icons or
// association lists, other than Parlox's own, under `home` (one a line).
std::string NamesDesktopToolsRead(const fs::path& home) {
  std::string odd;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path path = it->path();
    if (path.filename() == "Downloads") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = path.filename();
    const std::string ext = path.extension();
    const bool read = (ext == ".desktop" && name != "parlox.desktop") ||
                      ((ext == ".png" || ext == ".svg") && path.stem() != "parlox") ||
                      (name.ends_with("mimeapps.list") && name != "mimeapps.list");
    if (read) odd += path.lexically_relative(home).string() + "\n";
  }
  return odd;
}

// Each case of runs started at one instant is started this many times unless
// it says otherwise: before the lock's own set-up looked again at what another
// run had just made or removed, runs at once failed in most rounds, two alone
// in about a third of them (cases of two quick runs are started more often).
constexpr int kAtOnceRounds = 3;

// A fresh user: HOME (with the default XDG directories under it) and the
// application directory in it; the archive downloaded into ~/Downloads.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      PARLOX_SKIP_OR_FAIL("no X display or session bus (run through xsession.sh)");
    }
    for (const char* name : {"HOME", "PARLOX_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "PARLOX_UPDATE_BASE_URL"}) {
      const char* value = std::getenv(name);
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("PARLOX_HOME", (home() / ".parlox").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // The installed program checks no release feed: the tests that update it point it at theirs.
    ::setenv("PARLOX_UPDATE_BASE_URL", std::string(shell::kNoUpdateFeed).c_str(), 1);
    fs::create_directories(home() / "Downloads");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_env_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  fs::path home() const { return user_ / "home"; }
  fs::path data() const { return home() / ".local/share"; }
  fs::path entry() const { return data() / "applications/parlox.desktop"; }
  fs::path bin() const { return home() / ".local/bin"; }

  // Runs `parlox` with `args` as a shell finds it on a PATH with ~/.local/bin
  // (bounded: a program that took the words for a start would not end).
  Outcome RunParlox(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"sh", "-c", "PATH=\"$0:$PATH\" exec timeout 120 parlox \"$@\"", bin().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, home());
  }

  // Runs a command as an ordinary user, for whom modes count: root runs it as
  // nobody, the owner of the whole HOME from then on; anyone else as themself.
  Outcome RunAsUser(std::vector<std::string> args, const fs::path& cwd = {}) {
    if (::geteuid() == 0) {
      GiveHomeToUser();
      args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    return RunCommand(args, cwd);
  }
  // Makes the whole HOME the ordinary user's (nobody's) when root runs the test.
  void GiveHomeToUser() {
    if (::geteuid() != 0) return;
    fs::permissions(user_.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const Outcome owned = RunCommand({"chown", "-R", "65534:65534", home().string()});
    EXPECT_EQ(owned.status, 0) << owned.output;
  }

  // Unpacks a release archive in ~/Downloads as a user does; gives the install script.
  fs::path Unpack(const char* which) {
    const fs::path dir = home() / "Downloads" / which;
    fs::create_directories(dir);
    Outcome r = RunCommand({"tar", "-xzf", Archive(which).string(), "-C", dir.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return dir / "parlox/install.sh";
  }

  // A finished meeting in the application directory, with an analysis the page reads when it opens it.
  std::string AddMeeting(meeting::Store& store, const std::string& title, bool ended = true) {
    auto m = store.Start(title, base::Time::NowUTC(), {});
    EXPECT_TRUE(m) << m.error().Message();
    if (ended) {
      EXPECT_TRUE(store.UpdateDoc(m->id, [](meeting::Meeting& doc) -> base::Status {
        doc.ended_at = base::Time::NowUTC();
        return base::Ok();
      }));
    }
    test::WriteFile(fs::path(store.Dir(m->id)) / std::string(meeting::kAnalysisFile), "{}");
    return m->id;
  }

  std::shared_ptr<meeting::Store> Store() {
    auto store = meeting::NewStore((home() / ".parlox/meetings").string());
    EXPECT_TRUE(store) << store.error().Message();
    return *store;
  }

  // The user before any install: a link association of another program, the
  // directories the XDG layout shares; nothing else (but ~/Downloads).
  void FreshUser() {
    for (const auto& e : fs::directory_iterator(home()))
      if (e.path().filename() != "Downloads") fs::remove_all(e.path());
    test::WriteFile(home() / ".config/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");
    fs::create_directories(bin());
    fs::create_directories(data());
    fs::create_directories(home() / ".config/autostart");
  }

  // Keeps HOME as it is now (all of it but ~/Downloads) under `name`.
  void KeepHome(const std::string& name) {
    const fs::path kept = kept_ / name;
    fs::remove_all(kept);
    fs::create_directories(kept);
    std::vector<std::string> args = {"cp", "-a", "--"};
    for (const auto& e : fs::directory_iterator(home()))
      if (e.path().filename() != "Downloads") args.push_back(e.path().string());
    if (args.size() == 3) return;
    args.push_back(kept.string());
    const Outcome copied = RunCommand(args);
    ASSERT_EQ(copied.status, 0) << copied.output;
  }
  // A fresh user with the current release installed by its install.sh; gives the install script.
  fs::path InstallCurrent() {
    const fs::path current = Unpack("current");
    FreshUser();
    const Outcome installed = RunCommand({current.string()}, home());
    EXPECT_EQ(installed.status, 0) << installed.output;
    return current;
  }

  // The update as the program stages it: the next release unpacked in
  // `staging` beside the installation, and the plan of its hand-over.
  update::HandoverPlan StageNext(const fs::path& staging, std::chrono::seconds wait) {
    const fs::path prefix = data() / "parlox";
    fs::create_directory(staging);
    EXPECT_TRUE(update::UnpackRelease(Archive("next").string(), staging.string()));
    fs::create_directories(home() / ".parlox");
    return {.lock_path = (home() / ".parlox/parlox.lock").string(),
            .install_dir = prefix.string(),
            .staged_dir = (staging / "parlox").string(),
            .swap_program = (staging / "parlox/parlox").string(),
            .work_dir = staging.string(),
            .installer_state_dir = update::InstallerStateDir(prefix.string()),
            .lock_wait = wait,
            .record_path = (home() / ".parlox" / std::string(shell::kNotInstalledRecord)).string()};
  }

  // Puts back HOME as KeepHome kept it under `name`.
  void PutBackHome(const std::string& name) {
    for (const auto& e : fs::directory_iterator(home()))
      if (e.path().filename() != "Downloads") fs::remove_all(e.path());
    const Outcome copied = RunCommand({"cp", "-a", "--", (kept_ / name / ".").string(), home().string()});
    ASSERT_EQ(copied.status, 0) << copied.output;
  }

  enum class Kind { kInstallNext, kUninstall };  // install the next release; uninstall this one
  struct KillCase {
    const char* name;
    bool installed_before;  // this release installed, with its log-in start; else nothing
    Kind killed;            // the run killed
    Kind then;              // the run after it
  };
  void KillAfterEachRenameAndRunAgain(const KillCase& c);

  // Runs started at one instant, again and again (each round from the state
  // `before` puts back): each run ends as it ends in some order of the runs one
  // after the other, and `state` then gives what that order leaves.
  struct AtOnceCase {
    const char* name;
    std::function<void()> before;
    std::vector<std::vector<std::string>> runs;
    int rounds = kAtOnceRounds;
  };
  void StartAtOnceAgainAndAgain(const AtOnceCase& c, const TogetherOptions& o,
                                const std::function<std::map<std::string, std::string>()>& state);
  void StartAtOnceIntoOneHome(size_t first, size_t last);

  test::TempDir user_{"install-user"};
  test::TempDir kept_{"install-kept"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(Install, TheArchiveHoldsTheTreeTheUpdaterInstallsWithItsChecksum) {
  const fs::path archive = Archive("current");
  const auto digest = update::FileSHA256(archive.string());
  ASSERT_TRUE(digest) << digest.error().Message();
  const std::string sums = test::ReadFile(archive.string() + ".sha256");
  EXPECT_EQ(sums, *digest + "  " + AssetName() + "\n");
  EXPECT_EQ(update::ParseChecksumFile(sums, AssetName()).value_or(""), *digest);

  // The updater's own unpacking accepts it, and the tree is one it installs.
  test::TempDir staging("install-staging");
  auto unpacked = update::UnpackRelease(archive.string(), staging.Path().string());
  ASSERT_TRUE(unpacked) << unpacked.error().Message();
  const fs::path tree = staging / "parlox";
  ASSERT_TRUE(update::CheckReleaseTree(tree.string()));
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), tree).string());
  }
  std::set<std::string> want = {"parlox", ".parlox-install", "install.sh", "icons/hicolor/scalable/apps/parlox.svg"};
  for (int size : kIconSizes) want.insert(fmt::format("icons/hicolor/{0}x{0}/apps/parlox.png", size));
  EXPECT_EQ(files, want);
  for (int size : kIconSizes) {
    EXPECT_EQ(PngSize(tree / fmt::format("icons/hicolor/{0}x{0}/apps/parlox.png", size)), std::make_pair(size, size))
        << size;
  }
  EXPECT_TRUE((fs::status(tree / "install.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);
}

// Every library the program links is found, and comes from a Debian package
// the README names (or one every Debian system has).
TEST_F(Install, TheProgramNeedsOnlyThePackagesTheReadmeNames) {
  const fs::path install = Unpack("current");
  const fs::path program = install.parent_path() / "parlox";
  const Outcome ldd = RunCommand({"ldd", program.string()});
  ASSERT_EQ(ldd.status, 0) << ldd.output;
  EXPECT_THAT(ldd.output, ::testing::Not(::testing::HasSubstr("not found")));
  std::map<std::string, std::string> resolved;  // soname -> path
  std::istringstream lines(ldd.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string soname, arrow, path;
    if (words >> soname >> arrow >> path && arrow == "=>") resolved[soname] = path;
  }

  const Outcome dyn = RunCommand({"objdump", "-p", program.string()});
  ASSERT_EQ(dyn.status, 0) << dyn.output;
  std::set<std::string> packages;
  std::istringstream dyn_lines(dyn.output);
  for (std::string line; std::getline(dyn_lines, line);) {
    std::istringstream words(line);
    std::string tag, soname;
    if (!(words >> tag >> soname) || tag != "NEEDED") continue;
    ASSERT_TRUE(resolved.contains(soname)) << soname;
    const fs::path path = resolved[soname];
    std::string owner;
    // Debian records a library under /usr/lib or /lib: ask for the path as found and as the link resolves.
    for (const fs::path& p : {path, fs::canonical(path), fs::path("/usr") / fs::relative(path, "/")}) {
      const Outcome who = RunCommand({"dpkg-query", "-S", p.string()});
      if (who.status == 0) {
        owner = who.output.substr(0, who.output.find(':'));
        break;
      }
    }
    ASSERT_FALSE(owner.empty()) << soname << " at " << path << " belongs to no package";
    const Outcome priority = RunCommand({"dpkg-query", "-W", "-f=${Priority}", owner});
    if (priority.output == "required") continue;
    packages.insert(owner);
  }
  const std::string readme = test::ReadFile(fs::path(test::build::kSourceDir) / "README.md");
  const auto at = readme.find("sudo apt install ");
  ASSERT_NE(at, std::string::npos) << "the README's package line";
  std::istringstream named_words(readme.substr(at, readme.find('\n', at) - at));
  std::set<std::string> named;
  for (std::string w; named_words >> w;) named.insert(w);
  for (const auto& p : packages) EXPECT_TRUE(named.contains(p)) << p << " is needed but the README does not name it";
}

TEST_F(Install, InstallingGivesTheLauncherEntryLinkSchemeAndIconsAgainAndAgainAndUninstallingKeepsTheMeetings) {
  auto store = Store();
  const std::string kept = AddMeeting(*store, "Kept");
  const fs::path install = Unpack("current");
  struct Case {
    const char* name;
    std::optional<fs::path> prefix;  // none: the default
  } cases[] = {
      {"default", std::nullopt},
      {"a prefix with blanks, quotes and a dollar", home() / "My Apps/it's \"$HOME\"/parlox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path prefix = c.prefix.value_or(data() / "parlox");
    std::vector<std::string> args = {install.string()};
    if (c.prefix) args.push_back(c.prefix->string());
    for (int round = 1; round <= 2; ++round) {
      const Outcome r = RunCommand(args, home());
      ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.output;
    }
    // The tree is one the program can replace when it updates itself.
    EXPECT_TRUE(update::SelfInstallable((prefix / "parlox").string()));
    EXPECT_FALSE(update::SelfInstallable(test::build::kParloxProgram)) << "a build directory is not replaced";
    EXPECT_TRUE(update::CheckReleaseTree(prefix.string()));

    const Outcome valid = RunCommand({"desktop-file-validate", entry().string()});
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(valid.output, "");
    EXPECT_EQ(test::DesktopEntryExecArgv(entry()), (std::vector<std::string>{(prefix / "parlox").string(), "%u"}));
    EXPECT_EQ(test::DesktopEntryString(entry(), "MimeType"), "x-scheme-handler/parlox;");
    EXPECT_EQ(test::DesktopEntryString(entry(), "Icon"), "parlox");
    const Outcome handler = RunCommand({"xdg-mime", "query", "default", "x-scheme-handler/parlox"});
    EXPECT_EQ(handler.output, "parlox.desktop\n");
    const std::string mimeapps = test::ReadFile(home() / ".config/mimeapps.list");
    size_t associations = 0;
    for (size_t at = mimeapps.find("x-scheme-handler/parlox="); at != std::string::npos;
         at = mimeapps.find("x-scheme-handler/parlox=", at + 1))
      ++associations;
    EXPECT_EQ(associations, 1u) << "one association, whatever the number of installs: " << mimeapps;
    for (int size : kIconSizes) {
      EXPECT_TRUE(fs::is_regular_file(data() / fmt::format("icons/hicolor/{0}x{0}/apps/parlox.png", size))) << size;
    }
    // The command `parlox` in ~/.local/bin, which Debian's ~/.profile puts on the PATH.
    EXPECT_EQ(LinkTarget(bin() / "parlox"), prefix / "parlox");
    const Outcome version = RunParlox({"--version"});
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_THAT(version.output, ::testing::StartsWith("parlox "));

    // The program's own log-in start, then the uninstall.
    autostart::XdgStore login((home() / ".config/autostart/parlox.desktop").string(),
                              [&]() -> base::Result<std::string> { return (prefix / "parlox").string(); });
    ASSERT_TRUE(login.SetEnabled(true));
    args.insert(args.begin() + 1, "--uninstall");
    const Outcome removed = RunCommand(args, home());
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_FALSE(fs::exists(prefix));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(login.IsEnabled().value_or(true)) << "the log-in start of the removed program";
    EXPECT_FALSE(fs::exists(data() / "icons/hicolor/48x48/apps/parlox.png"));
    EXPECT_EQ(RunCommand({"xdg-mime", "query", "default", "x-scheme-handler/parlox"}).output, "");
    EXPECT_FALSE(fs::is_symlink(bin() / "parlox")) << "the command of the removed program";
    // The directories the install made for the entry and the icons go with them.
    EXPECT_FALSE(fs::exists(data() / "applications"));
    EXPECT_FALSE(fs::exists(data() / "icons"));
    EXPECT_TRUE(store->Get(kept)) << "the meetings stay";
  }

  // A `parlox` in ~/.local/bin that is not Parlox's stays as it is, and the install says so.
  const std::string theirs = "#!/bin/sh\necho another parlox\n";
  test::WriteFile(bin() / "parlox", theirs);
  const Outcome beside = RunCommand({install.string()}, home());
  EXPECT_EQ(beside.status, 0) << beside.output;
  EXPECT_THAT(beside.output, ::testing::HasSubstr((bin() / "parlox").string() + " exists and is not Parlox's"));
  EXPECT_THAT(beside.output, ::testing::HasSubstr("run " + (data() / "parlox/parlox").string()));
  EXPECT_EQ(RunCommand({install.string(), "--uninstall"}, home()).status, 0);
  EXPECT_EQ(test::ReadFile(bin() / "parlox"), theirs);
  fs::remove(bin() / "parlox");

  // Neither the install nor the uninstall touches a directory that is not a Parlox tree.
  const fs::path foreign = home() / "Documents";
  test::WriteFile(foreign / "letter.txt", "Dear");
  for (const auto& args : std::vector<std::vector<std::string>>{{install.string(), foreign.string()},
                                                                {install.string(), "--uninstall", foreign.string()}}) {
    const Outcome r = RunCommand(args, home());
    EXPECT_NE(r.status, 0) << args.back();
    EXPECT_THAT(r.output, ::testing::HasSubstr("not a Parlox installation"));
    EXPECT_EQ(test::ReadFile(foreign / "letter.txt"), "Dear");
  }
}

// Uninstalling removes a Parlox installation alone, and of what installations
// share (the launcher entry, the icons, the link association, the `parlox`
// command) only what is this installation's, so the other one keeps working.
TEST_F(Install, UninstallingTouchesOnlyAParloxInstallationAndOfWhatInstallationsShareOnlyItsOwn) {
  const fs::path install = Unpack("current");
  // What the user has: another program's icon, an empty icon folder, another
  // link association, their documents, a copy of the program without the marker.
  test::WriteFile(data() / "icons/hicolor/48x48/apps/other.png", "png");
  fs::create_directories(data() / "icons/hicolor/256x256/apps");
  test::WriteFile(home() / ".config/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");
  test::WriteFile(home() / "Documents/letter.txt", "Dear");
  fs::create_directories(home() / "Unmarked");
  fs::copy(install.parent_path(), home() / "Unmarked/parlox", fs::copy_options::recursive);
  fs::remove(home() / "Unmarked/parlox/.parlox-install");
  fs::create_directories(bin());
  fs::create_directories(home() / "Other Apps");
  const fs::path first = data() / "parlox";
  const fs::path second = home() / "Other Apps/parlox";
  // A link of the user's into the second installation.
  fs::create_directories(home() / "Links");
  fs::create_directory_symlink(second / "icons", home() / "Links/icons");
  const auto mine = Snapshot(home());

  for (const fs::path& prefix : {first, second}) {
    const Outcome r = RunCommand({install.string(), prefix.string()}, home());
    ASSERT_EQ(r.status, 0) << prefix << ": " << r.output;
  }
  // The last install has the entry and the command.
  ASSERT_EQ(test::DesktopEntryExecArgv(entry()), (std::vector<std::string>{(second / "parlox").string(), "%u"}));
  EXPECT_EQ(LinkTarget(bin() / "parlox"), second / "parlox");
  const auto installed = Snapshot(home());

  const std::string no_marker =
      " is not a Parlox installation (no .parlox-install beside the program): nothing removed";
  struct Case {
    const char* name;
    std::string dir;
    std::string said;  // the one line of the refusal
  } refused[] = {
      {"a directory that does not exist", (home() / "typo-dir").string(),
       (home() / "typo-dir").string() + " is not a Parlox installation (it does not exist): nothing removed"},
      {"a program without the marker", (home() / "Unmarked/parlox").string(),
       (home() / "Unmarked/parlox").string() + no_marker},
      {"a directory of the user's", (home() / "Documents").string(), (home() / "Documents").string() + no_marker},
      // It reads as ~/Links but leads to the second installation: which one is meant, it cannot tell.
      {"a \"..\" after a link", (home() / "Links/icons/..").string(),
       (home() / "Links/icons/..").string() + " leads through a link to " + second.string() + ", not to " +
           (home() / "Links").string() + ": name the directory itself; nothing removed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const Outcome r = RunCommand({install.string(), "--uninstall", c.dir}, home());
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "parlox install: " + c.said + "\n");
    EXPECT_EQ(SnapshotDiff(installed, Snapshot(home())), "") << "nothing changed";
  }

  // The first installation goes; the second's entry, link association, icons and command stay and work.
  const Outcome first_removed = RunCommand({install.string(), "--uninstall", first.string()}, home());
  ASSERT_EQ(first_removed.status, 0) << first_removed.output;
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(test::DesktopEntryExecArgv(entry()), (std::vector<std::string>{(second / "parlox").string(), "%u"}));
  const Outcome valid = RunCommand({"desktop-file-validate", entry().string()});
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_EQ(RunCommand({"xdg-mime", "query", "default", "x-scheme-handler/parlox"}).output, "parlox.desktop\n");
  for (int size : kIconSizes) {
    EXPECT_TRUE(fs::is_regular_file(data() / fmt::format("icons/hicolor/{0}x{0}/apps/parlox.png", size))) << size;
  }
  const Outcome version = RunParlox({"--version"});
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_THAT(version.output, ::testing::StartsWith("parlox "));

  // The second goes with everything the installs added; all the user had stays.
  const Outcome second_removed = RunCommand({install.string(), "--uninstall", second.string()}, home());
  ASSERT_EQ(second_removed.status, 0) << second_removed.output;
  auto now = Snapshot(home());
  EXPECT_THAT(test::ReadFile(home() / ".config/mimeapps.list"), ::testing::HasSubstr("text/html=firefox.desktop\n"));
  EXPECT_EQ(RunCommand({"xdg-mime", "query", "default", "x-scheme-handler/parlox"}).output, "");
  now.erase(".config/mimeapps.list");  // rewritten by xdg-mime
  auto before = mine;
  before.erase(".config/mimeapps.list");
  EXPECT_EQ(SnapshotDiff(before, now), "");
}

// Each spelling of the program's directory names that one directory: installing
// by it replaces the installation there and adds nothing beside it, and
// uninstalling by it removes the installation whole, from inside it as well.
TEST_F(Install, EverySpellingOfTheDirectoryNamesTheSameInstallation) {
  const fs::path install = Unpack("current");
  const fs::path prefix = data() / "parlox";
  // The directories the XDG layout shares between programs are the user's already.
  test::WriteFile(home() / ".config/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");
  fs::create_directories(bin());
  fs::create_directories(data());
  const auto mine = Snapshot(home());
  const Outcome plain = RunCommand({install.string(), prefix.string()}, home());
  ASSERT_EQ(plain.status, 0) << plain.output;
  const auto installed = Snapshot(home());
  ASSERT_EQ(RunCommand({install.string(), "--uninstall", prefix.string()}, home()).status, 0);

  struct Case {
    const char* name;
    fs::path cwd;
    std::string dir;  // as typed
  } cases[] = {
      {"\".\" inside it", prefix, "."},
      {"dir/.", home(), prefix.string() + "/."},
      {"dir/./", home(), prefix.string() + "/./"},
      {"dir/sub/..", home(), prefix.string() + "/icons/.."},
      {"relative, with a doubled /", data(), "./parlox//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.cwd);  // an empty directory may be installed into
    const Outcome installing = RunCommand({install.string(), c.dir}, c.cwd);
    EXPECT_EQ(installing.status, 0) << installing.output;
    EXPECT_EQ(SnapshotDiff(installed, Snapshot(home())), "") << "the same installation, nothing beside it";

    // As a user does it: `cd ~/.local/share/parlox && ./install.sh --uninstall .`
    const std::string script = c.cwd == prefix ? "./install.sh" : install.string();
    const Outcome removed = RunCommand({script, "--uninstall", c.dir}, c.cwd);
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(LastLine(removed.output), "parlox install: removed " + prefix.string() +
                                            "; your meetings and settings stay in " + (home() / ".parlox").string());
    EXPECT_EQ(SnapshotDiff(WithoutMimeapps(mine), WithoutMimeapps(Snapshot(home()))), "") << "all of it removed";
    EXPECT_EQ(RunCommand({"xdg-mime", "query", "default", "x-scheme-handler/parlox"}).output, "");
  }
}

// An install or uninstall that fails at any step, as an ordinary user meets it
// (a directory they cannot write to, a file of the release they cannot read),
// takes back what it did, says in one line which step failed and the system's
// reason, and leaves the installation as it was: its program, entry, icons,
// link association, command and log-in start all there, or none of them.
TEST_F(Install, AnInstallOrUninstallThatFailsChangesNothingAndSaysWhy) {
  const fs::path install = Unpack("current");
  const fs::path prefix = data() / "parlox";
  const fs::path mimeapps = home() / ".config/mimeapps.list";
  test::WriteFile(mimeapps, "[Default Applications]\ntext/html=firefox.desktop\n");
  fs::create_directories(bin());
  fs::create_directories(data());
  fs::create_directories(home() / ".config/autostart");
  const auto mine = Snapshot(home());

  const fs::path icon = data() / "icons/hicolor/48x48/apps/parlox.png";
  const fs::path unreadable = install.parent_path() / "icons/hicolor/48x48/apps/parlox.png";
  constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  const std::string denied = "Permission denied";
  const std::string not_emptied = " cannot be emptied (no write permission there)";
  struct Case {
    const char* name;
    fs::path blocked;  // made read-only (a directory) or unreadable (a file)
    bool uninstall;
    std::string step;
    std::vector<std::string> reason;  // what the line says after the step
  };
  auto fails_and_changes_nothing = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot(home());
    const fs::perms was = fs::status(c.blocked).permissions();
    fs::permissions(c.blocked, fs::is_directory(c.blocked) ? kReadOnly : fs::perms::none);
    std::vector<std::string> args = {install.string()};
    if (c.uninstall) args.push_back("--uninstall");
    const Outcome r = RunAsUser(args, home());
    fs::permissions(c.blocked, was);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(OneLine(r.output)) << r.output;
    EXPECT_THAT(r.output, ::testing::StartsWith("parlox install: " + c.step + ": "));
    for (const auto& part : c.reason) EXPECT_THAT(r.output, ::testing::HasSubstr(part));
    EXPECT_THAT(r.output, ::testing::EndsWith(c.uninstall ? "; nothing removed\n" : "; nothing changed\n"));
    EXPECT_EQ(SnapshotDiff(before, Snapshot(home())), "") << "as it was";
  };

  // No installation yet: a failed install leaves nothing of itself.
  const Case fresh[] = {
      {"install: a file of the release it cannot read",
       unreadable,
       false,
       "cannot copy the release to " + prefix.string(),
       {unreadable.string(), denied}},
      {"install: the directory that is to hold the program's",
       data(),
       false,
       "cannot copy the release to " + prefix.string(),
       {denied}},
  };
  for (const auto& c : fresh) fails_and_changes_nothing(c);

  const Outcome installed = RunAsUser({install.string()}, home());
  ASSERT_EQ(installed.status, 0) << installed.output;
  autostart::XdgStore login((home() / ".config/autostart/parlox.desktop").string(),
                            [&]() -> base::Result<std::string> { return (prefix / "parlox").string(); });
  ASSERT_TRUE(login.SetEnabled(true));
  const Case over_installation[] = {
      {"install: a file of the release it cannot read",
       unreadable,
       false,
       "cannot copy the release to " + prefix.string(),
       {unreadable.string(), denied}},
      {"install: the command's directory",
       bin(),
       false,
       "cannot link the command " + (bin() / "parlox").string(),
       {denied}},
      {"uninstall: the command's directory",
       bin(),
       true,
       "cannot remove the command " + (bin() / "parlox").string(),
       {denied}},
      {"install: the launcher entry's directory",
       data() / "applications",
       false,
       "cannot write the launcher entry " + entry().string(),
       {denied}},
      {"uninstall: the launcher entry's directory",
       data() / "applications",
       true,
       "cannot remove the launcher entry " + entry().string(),
       {denied}},
      {"install: an icon's directory", icon.parent_path(), false, "cannot copy the icon " + icon.string(), {denied}},
      {"uninstall: an icon's directory", icon.parent_path(), true, "cannot remove the icon " + icon.string(), {denied}},
      {"install: the link association's directory",
       home() / ".config",
       false,
       "cannot make Parlox the handler of parlox:// links in " + mimeapps.string(),
       {denied}},
      {"uninstall: the link association's directory",
       home() / ".config",
       true,
       "cannot remove the parlox:// association from " + mimeapps.string(),
       {denied}},
      {"uninstall: the log-in start's directory",
       home() / ".config/autostart",
       true,
       "cannot remove the log-in start " + (home() / ".config/autostart/parlox.desktop").string(),
       {denied}},
      {"install: the directory that holds the program's",
       data(),
       false,
       "cannot copy the release to " + prefix.string(),
       {denied}},
      {"uninstall: the directory that holds the program's", data(), true, "cannot remove " + prefix.string(), {denied}},
      {"install: a directory inside the installation",
       prefix / "icons/hicolor/48x48/apps",
       false,
       "cannot replace " + prefix.string(),
       {(prefix / "icons/hicolor/48x48/apps").string() + not_emptied}},
      {"uninstall: a directory inside the installation",
       prefix / "icons/hicolor/48x48/apps",
       true,
       "cannot remove " + prefix.string(),
       {(prefix / "icons/hicolor/48x48/apps").string() + not_emptied}},
  };
  for (const auto& c : over_installation) {
    fails_and_changes_nothing(c);
    const Outcome version = RunParlox({"--version"});
    EXPECT_EQ(version.status, 0) << c.name << ": " << version.output;
  }

  // Nothing blocks it: it goes, with all it added.
  const Outcome removed = RunAsUser({install.string(), "--uninstall"}, home());
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(SnapshotDiff(WithoutMimeapps(mine), WithoutMimeapps(Snapshot(home()))), "");
}

// An install or uninstall stopped by a signal (Ctrl-C's SIGINT, a closed
// terminal's SIGHUP, a log-out's SIGTERM) right after one of its renames is
// taken back whole: the whole HOME is as it was, and the one line says so. One
// stopped once its last step is done ends instead, and says what it did. The
// script finds the hooks' `mv` and `rm` first on its PATH, which send the
// signal to the script while it waits for them.
TEST_F(Install, AnInstallOrUninstallStoppedByASignalLeavesTheInstallationAsItWasOrWhollyGone) {
  const fs::path current = Unpack("current");
  const fs::path next = Unpack("next");
  const fs::path prefix = data() / "parlox";
  const fs::path mimeapps = home() / ".config/mimeapps.list";
  const fs::path login = home() / ".config/autostart/parlox.desktop";
  const fs::path icon = data() / "icons/hicolor/48x48/apps/parlox.png";
  Hooks hooks;
  FreshUser();
  const auto mine = Snapshot(home());

  enum class Before { kNothing, kInstalled };  // kInstalled: this release, with its log-in start
  enum class Run { kInstallNext, kUninstall };
  struct Case {
    const char* name;
    Before before;
    Run run;
    const char* signal;
    std::string after_moving;    // a pattern: the signal comes once what matches it is moved
    std::string after_removing;  // or once what matches it is removed: past the last step
  } cases[] = {
      {"install: the staging copy moved into place", Before::kNothing, Run::kInstallNext, "HUP",
       "*/.parlox-install-*/parlox", ""},
      {"install: the new launcher entry moved into place", Before::kNothing, Run::kInstallNext, "INT",
       "*/.parlox-new-*-parlox.desktop~", ""},
      {"reinstall: the program moved aside", Before::kInstalled, Run::kInstallNext, "TERM", prefix.string(), ""},
      {"reinstall: the staging copy moved into place", Before::kInstalled, Run::kInstallNext, "HUP",
       "*/.parlox-install-*/parlox", ""},
      {"reinstall: the launcher entry set aside", Before::kInstalled, Run::kInstallNext, "INT", entry().string(), ""},
      {"reinstall: an icon set aside", Before::kInstalled, Run::kInstallNext, "HUP", icon.string(), ""},
      {"reinstall: the command set aside", Before::kInstalled, Run::kInstallNext, "TERM", (bin() / "parlox").string(),
       ""},
      {"reinstall: past the last step", Before::kInstalled, Run::kInstallNext, "HUP", "", "*/.parlox-install-*"},
      {"uninstall: the program moved aside", Before::kInstalled, Run::kUninstall, "HUP", prefix.string(), ""},
      {"uninstall: the log-in start set aside", Before::kInstalled, Run::kUninstall, "TERM", login.string(), ""},
      {"uninstall: the launcher entry set aside", Before::kInstalled, Run::kUninstall, "INT", entry().string(), ""},
      {"uninstall: an icon set aside", Before::kInstalled, Run::kUninstall, "HUP", icon.string(), ""},
      {"uninstall: mimeapps.list set aside", Before::kInstalled, Run::kUninstall, "TERM", mimeapps.string(), ""},
      {"uninstall: the command set aside", Before::kInstalled, Run::kUninstall, "INT", (bin() / "parlox").string(), ""},
      {"uninstall: past the last step", Before::kInstalled, Run::kUninstall, "HUP", "", "*/.parlox-uninstall-*"},
  };
  const std::string next_program = *update::FileSHA256((next.parent_path() / "parlox").string());
  // A case that leaves HOME as it found it, as each taken back should, leaves
  // it ready for the next one; any other gets a fresh HOME.
  std::optional<std::map<std::string, std::string>> installed;
  auto prepare = [&](Before state) {
    if (state == Before::kNothing) {
      if (Snapshot(home()) != mine) FreshUser();
      return;
    }
    if (installed && Snapshot(home()) == *installed) return;
    FreshUser();
    const Outcome r = RunCommand({current.string()}, home());
    ASSERT_EQ(r.status, 0) << r.output;
    autostart::XdgStore start(login.string(),
                              [&]() -> base::Result<std::string> { return (prefix / "parlox").string(); });
    ASSERT_TRUE(start.SetEnabled(true));
    installed = Snapshot(home());
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.before);
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = Snapshot(home());
    const fs::path signalled = hooks / fmt::format("signalled-{}", ++n);
    const Outcome r = RunCommand(
        hooks.Command({std::string("TEST_SIGNAL=") + c.signal, "TEST_SIGNAL_AFTER_MOVING=" + c.after_moving,
                       "TEST_SIGNAL_AFTER_REMOVING=" + c.after_removing, "TEST_SIGNALLED=" + signalled.string()},
                      c.run == Run::kInstallNext ? std::vector<std::string>{next.string()}
                                                 : std::vector<std::string>{current.string(), "--uninstall"}),
        home());
    if (!fs::exists(signalled)) {
      ADD_FAILURE() << "the run never got the signal: " << r.output;
      continue;
    }
    const auto after = Snapshot(home());
    if (c.after_removing.empty()) {
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_EQ(r.output, std::string("parlox install: stopped: interrupted; ") +
                              (c.run == Run::kUninstall ? "nothing removed" : "nothing changed") + "\n");
      EXPECT_EQ(SnapshotDiff(before, after), "") << "the whole HOME as it was";
    } else if (c.run == Run::kUninstall) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output, "parlox install: removed " + prefix.string() + "; your meetings and settings stay in " +
                              (home() / ".parlox").string() + "\n");
      EXPECT_EQ(SnapshotDiff(WithoutMimeapps(mine), WithoutMimeapps(after)), "") << "all of it removed";
    } else {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(LastLine(r.output), "parlox install: installed " + (prefix / "parlox").string() +
                                        "; start Parlox from your applications menu or run parlox");
      EXPECT_EQ(update::FileSHA256((prefix / "parlox").string()).value_or(""), next_program);
      for (const auto& [name, what] : after) {
        const std::string file = fs::path(name).filename();
        for (const char* leftover : {".parlox-aside-", ".parlox-new-", ".parlox-install-"})
          EXPECT_FALSE(file.starts_with(leftover)) << "left: " << name;
      }
    }
  }
}

// An install or uninstall killed outright (kill -9, as a power cut or the
// out-of-memory killer ends it) right after any one of its renames or
// removals leaves nothing under a name that desktop tools read as a launcher
// entry, a log-in start, an icon or an association list; the next run, of
// the same command or of the other, takes it back or finishes it before its
// own work, and the whole HOME is then as a clean run of that command leaves
// it. The hooks' `mv` and `rm` count the run's renames and removals and kill
// it after the n-th, for each n (of the icons' renames, which are all alike,
// the first two and the last two).
void Install::KillAfterEachRenameAndRunAgain(const KillCase& c) {
  SCOPED_TRACE(c.name);
  const fs::path current = Unpack("current");
  const fs::path next = Unpack("next");
  const fs::path prefix = data() / "parlox";
  Hooks hooks;
  FreshUser();
  if (c.installed_before) {
    const Outcome r = RunCommand({current.string()}, home());
    ASSERT_EQ(r.status, 0) << r.output;
    autostart::XdgStore start((home() / ".config/autostart/parlox.desktop").string(),
                              [&]() -> base::Result<std::string> { return (prefix / "parlox").string(); });
    ASSERT_TRUE(start.SetEnabled(true));
  }
  KeepHome("before");
  auto command = [&](Kind kind) {
    return kind == Kind::kInstallNext ? std::vector<std::string>{next.string()}
                                      : std::vector<std::string>{current.string(), "--uninstall"};
  };
  const std::string said = c.then == Kind::kInstallNext
                               ? "parlox install: installed " + (prefix / "parlox").string() +
                                     "; start Parlox from your applications menu or run parlox"
                               : "parlox install: removed " + prefix.string() +
                                     "; your meetings and settings stay in " + (home() / ".parlox").string();
  const Outcome clean = RunCommand(command(c.then), home());
  ASSERT_EQ(clean.status, 0) << clean.output;
  ASSERT_EQ(LastLine(clean.output), said);
  const auto want = Snapshot(home());

  // The renames and removals of the run, as a whole run makes them.
  const fs::path count = hooks / "count";
  const fs::path log = hooks / "log";
  PutBackHome("before");
  test::WriteFile(count, "0");
  const Outcome whole = RunCommand(
      hooks.Command({"TEST_COUNT=" + count.string(), "TEST_LOG=" + log.string()}, command(c.killed)), home());
  ASSERT_EQ(whole.status, 0) << whole.output;
  std::vector<std::string> moved;
  std::istringstream lines(test::ReadFile(log));
  for (std::string line; std::getline(lines, line);) moved.push_back(line);
  std::vector<size_t> icons;
  for (size_t i = 0; i < moved.size(); ++i)
    if (moved[i].find("/icons/hicolor/") != std::string::npos) icons.push_back(i);
  std::set<size_t> alike;
  for (size_t k = 2; k + 2 < icons.size(); ++k) alike.insert(icons[k]);

  int kills = 0;
  for (size_t i = 0; i < moved.size(); ++i) {
    if (alike.contains(i)) continue;
    const int at = int(i) + 1;
    PutBackHome("before");
    if (HasFatalFailure()) return;
    const fs::path killed_marker = hooks / fmt::format("killed-{}", at);
    test::WriteFile(count, "0");
    const Outcome killed =
        RunCommand(hooks.Command({"TEST_SIGNAL=KILL", "TEST_SIGNAL_AT=" + std::to_string(at),
                                  "TEST_COUNT=" + count.string(), "TEST_SIGNALLED=" + killed_marker.string()},
                                 command(c.killed)),
                   home());
    SCOPED_TRACE(fmt::format("killed after its rename or removal number {} ({})", at, moved[i]));
    ASSERT_TRUE(fs::exists(killed_marker)) << "never killed: " << killed.output;
    ++kills;
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.output;
    EXPECT_EQ(NamesDesktopToolsRead(home()), "") << "read by desktop tools as entries or icons";
    // An uninstall killed once it had removed all (its journal gone) leaves
    // nothing for the next to remove.
    const bool all_removed =
        c.killed == Kind::kUninstall && !fs::exists(prefix) && !fs::exists(home() / ".parlox-installer/journal");
    const Outcome again = RunCommand(command(c.then), home());
    if (all_removed && c.then == Kind::kUninstall) {
      EXPECT_EQ(again.status, 1) << again.output;
      EXPECT_EQ(again.output, "parlox install: " + prefix.string() +
                                  " is not a Parlox installation (it does not exist): nothing removed\n");
    } else {
      EXPECT_EQ(again.status, 0) << again.output;
      EXPECT_EQ(LastLine(again.output), said) << again.output;
    }
    EXPECT_EQ(SnapshotDiff(want, Snapshot(home())), "") << "the whole HOME as a clean run leaves it";
    if (HasFailure()) break;
  }
  EXPECT_GE(kills, 5) << "the run was killed after each of its renames and removals";
}

TEST_F(Install, AKilledInstallIsTakenBackOrFinishedByTheNextInstall) {
  KillAfterEachRenameAndRunAgain({"install", false, Kind::kInstallNext, Kind::kInstallNext});
}

TEST_F(Install, AKilledReinstallIsTakenBackOrFinishedByTheNextInstall) {
  KillAfterEachRenameAndRunAgain({"reinstall", true, Kind::kInstallNext, Kind::kInstallNext});
}

TEST_F(Install, AKilledUninstallIsTakenBackOrFinishedByTheNextUninstall) {
  KillAfterEachRenameAndRunAgain({"uninstall", true, Kind::kUninstall, Kind::kUninstall});
}

TEST_F(Install, AKilledReinstallIsTakenBackOrFinishedByAnUninstall) {
  KillAfterEachRenameAndRunAgain({"reinstall, then an uninstall", true, Kind::kInstallNext, Kind::kUninstall});
}

// Two runs into one HOME at once (a double click, a script run twice, an
// uninstall while an install runs): the first holds the HOME from before its
// first change to its end; the second waits for it and then runs, or, when
// the first takes longer than it waits, says so in one line and changes
// nothing. What each says is what it says alone, the HOME then holds what
// the two leave one after the other, and nothing is left aside. The hooks'
// `mv` holds the first right after one of its renames until the second has
// given up or is seen waiting for the lock (the hooks' `flock`).
TEST_F(Install, TwoRunsIntoOneHomeAtOnceTakeTurnsAndEachSaysWhatTheHomeThenHolds) {
  const fs::path current = Unpack("current");
  const fs::path next = Unpack("next");
  const fs::path prefix = data() / "parlox";
  Hooks hooks;
  FreshUser();
  KeepHome("nothing");
  const Outcome installed = RunCommand({current.string()}, home());
  ASSERT_EQ(installed.status, 0) << installed.output;
  KeepHome("installed");

  const std::vector<std::string> install_current = {current.string()};
  const std::vector<std::string> install_next = {next.string()};
  const std::vector<std::string> uninstall = {current.string(), "--uninstall"};
  const std::string tree_moved_in = "*/.parlox-install-*/parlox";
  struct Case {
    const char* name;
    const char* before;  // as kept
    std::vector<std::string> first;
    std::string hold;  // the first run is held once what matches it is moved
    std::vector<std::string> second;
    bool gives_up;  // the second run waits less than the first is held
  } cases[] = {
      {"an install, and an install of the next release that gives up", "nothing", install_current, tree_moved_in,
       install_next, true},
      {"an install, and an install of the next release after it", "nothing", install_current, tree_moved_in,
       install_next, false},
      {"a reinstall, and an uninstall that gives up", "installed", install_next, tree_moved_in, uninstall, true},
      {"a reinstall, and an uninstall after it", "installed", install_next, tree_moved_in, uninstall, false},
      {"an uninstall, and an install after it", "installed", uninstall, prefix.string(), install_next, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // The two one after the other.
    PutBackHome(c.before);
    const Outcome first_alone = RunCommand(c.first, home());
    ASSERT_EQ(first_alone.status, 0) << first_alone.output;
    Outcome second_alone;
    if (!c.gives_up) {
      second_alone = RunCommand(c.second, home());
      ASSERT_EQ(second_alone.status, 0) << second_alone.output;
    }
    const auto want = Snapshot(home());

    // The two at once.
    PutBackHome(c.before);
    const fs::path held = hooks / fmt::format("held-{}", n);
    const fs::path release = hooks / fmt::format("release-{}", n);
    const fs::path waiting = hooks / fmt::format("waiting-{}", n);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    Running first(hooks.Command({"TEST_HOLD_AFTER_MOVING=" + c.hold, "TEST_HELD=" + held.string(),
                                 "TEST_RELEASE=" + release.string()},
                                c.first),
                  {.cwd = home()});
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(held) || first.Ended(); }, kStartPatience));
    ASSERT_TRUE(fs::exists(held)) << "the first run was never held: " << first.Finish().output;
    // Lets the first run go on (the hook opens the pipe to read it).
    auto let_go = [&] { ::close(::open(release.c_str(), O_WRONLY | O_CLOEXEC)); };
    Outcome second;
    if (c.gives_up) {
      second = RunCommand(hooks.Command({"PARLOX_INSTALL_WAIT=1"}, c.second), home());
      let_go();
    } else {
      Running started(hooks.Command({"PARLOX_INSTALL_WAIT=600", "TEST_WAITING=" + waiting.string()}, c.second),
                      {.cwd = home()});
      EXPECT_TRUE(test::WaitUntil([&] { return fs::exists(waiting) || started.Ended(); }, kStartPatience));
      let_go();
      second = started.Finish();
    }
    const Outcome first_said = first.Finish();

    EXPECT_EQ(first_said.status, 0) << first_said.output;
    EXPECT_EQ(first_said.output, first_alone.output) << "the first says what it says alone";
    if (c.gives_up) {
      EXPECT_EQ(second.status, 1) << second.output;
      EXPECT_EQ(second.output, std::string("parlox install: another install or uninstall of Parlox is running: run "
                                           "this again once it has ended; ") +
                                   (c.second == uninstall ? "nothing removed" : "nothing changed") + "\n");
    } else {
      EXPECT_EQ(second.status, 0) << second.output;
      EXPECT_EQ(second.output, second_alone.output) << "the second says what it says after the first";
    }
    EXPECT_EQ(SnapshotDiff(want, Snapshot(home())), "") << "the HOME as the two leave it one after the other";
  }
}

// An update's hand-over and a run of install.sh into the same home at once:
// the hand-over (held by the hooks' `swap` right after its swap) holds
// install.sh's lock, and the run waits for it (seen waiting through the
// hooks' `flock`), then reinstalls over the update; what the run says is what
// it says alone, and nothing of either is left aside. The run starts while
// the hand-over holds the lock, or it has found no installer's directory and
// is about to make it (held there by the hooks' `mkdir`) when the hand-over
// makes it.
TEST_F(Install, AnUpdatesHandOverAndARunOfInstallShIntoTheSameHomeTakeTurns) {
  const fs::path current = InstallCurrent();
  const fs::path prefix = data() / "parlox";
  const fs::path program = prefix / "parlox";
  Hooks hooks;
  KeepHome("installed");
  const Outcome alone = RunCommand({current.string()}, home());
  ASSERT_EQ(alone.status, 0) << alone.output;
  const std::string current_program = *update::FileSHA256(program.string());
  const fs::path staging = data() / ".parlox-staging-test";
  const fs::path started = hooks / "started";

  for (const bool run_first : {false, true}) {
    SCOPED_TRACE(run_first ? "the run about to make the installer's directory" : "the hand-over first");
    PutBackHome("installed");
    fs::remove(started);
    // The update as the program stages it, its program one that notes that it was started.
    update::HandoverPlan plan = StageNext(staging, std::chrono::seconds(600));
    // The new tree's program swaps as it does (its copy outside the tree: the tree's own notes that it was started).
    const fs::path swapper = hooks / "swapper";
    fs::copy_file(staging / "parlox/parlox", swapper, fs::copy_options::overwrite_existing);
    test::WriteFile(staging / "parlox/parlox", "#!/bin/sh\n: >'" + started.string() + "'\n");
    plan.swap_program = (hooks / "swap").string();
    EXPECT_EQ(plan.installer_state_dir, (home() / ".parlox-installer").string());

    const std::string n = run_first ? "-2" : "-1";
    const fs::path held = hooks / ("held" + n), run_held = hooks / ("run-held" + n);
    const fs::path release = hooks / ("release" + n), run_release = hooks / ("run-release" + n);
    const fs::path waiting = hooks / ("waiting" + n);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(run_release.c_str(), 0600), 0);
    std::optional<Running> run;
    auto start_run = [&] {
      run.emplace(hooks.Command({"PARLOX_INSTALL_WAIT=600", "TEST_WAITING=" + waiting.string(),
                                 "TEST_HOLD_BEFORE_MAKING=" + (run_first ? plan.installer_state_dir : ""),
                                 "TEST_HELD=" + run_held.string(), "TEST_RELEASE=" + run_release.string()},
                                {current.string()}, run_first),
                  RunOptions{.cwd = home()});
    };
    if (run_first) {
      start_run();
      ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(run_held) || run->Ended(); }, kStartPatience));
      ASSERT_TRUE(fs::exists(run_held)) << "the run was never held: " << run->Finish().output;
      ASSERT_FALSE(fs::exists(plan.installer_state_dir));
    }
    std::vector<std::string> argv = {"env", "PATH=" + (hooks / "bin").string() + ":" + std::getenv("PATH"),
                                     "TEST_SWAP=" + swapper.string(), "TEST_HELD=" + held.string(),
                                     "TEST_RELEASE=" + release.string()};
    for (const auto& a : update::HandoverArgv(plan)) argv.push_back(a);
    Running handover(argv);
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(held) || handover.Ended(); }, kStartPatience));
    ASSERT_TRUE(fs::exists(held)) << "the hand-over was never held: " << handover.Finish().status;
    if (run_first) {
      ::close(::open(run_release.c_str(), O_WRONLY | O_CLOEXEC));
    } else {
      start_run();
    }
    EXPECT_TRUE(test::WaitUntil([&] { return fs::exists(waiting) || run->Ended(); }, kStartPatience));
    ::close(::open(release.c_str(), O_WRONLY | O_CLOEXEC));
    const Outcome swapped = handover.Finish();
    const Outcome said = run->Finish();
    EXPECT_EQ(swapped.status, 0) << "the hand-over swapped the trees";
    EXPECT_TRUE(test::WaitUntil([&] { return fs::exists(started); })) << "and started the update's program";
    EXPECT_EQ(said.status, 0) << said.output;
    EXPECT_EQ(said.output, alone.output) << "the run says what it says alone";
    EXPECT_EQ(update::FileSHA256(program.string()).value_or(""), current_program) << "the run came last";
    EXPECT_EQ(test::DesktopEntryExecArgv(entry()), (std::vector<std::string>{program.string(), "%u"}));
    EXPECT_TRUE(test::WaitUntil([&] { return !fs::exists(staging); })) << "the update's staging goes";
    EXPECT_FALSE(fs::exists(home() / ".parlox-installer"));
    EXPECT_EQ(NamesDesktopToolsRead(home()), "");
    for (const auto& e : fs::directory_iterator(data()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".parlox")) << "left: " << e.path();
  }
}

// An update's hand-over cut short at any of its steps (cut.h: each lock, the
// swap, the start of a program, each removal; before and after each), with
// all it started, as kill -9, a power cut or a log-out cuts it, in a home
// where this release was installed by its install.sh: the command `parlox`
// and the launcher entry then start a whole release, the one installed
// before or the next one. The next start of the program removes what the
// hand-over left: its staging directory beside the installation, and
// install.sh's lock and state directory.
TEST_F(Install, AnUpdatesHandOverCutAtAnyStepLeavesAProgramThatStarts) {
  InstallCurrent();
  const fs::path prefix = data() / "parlox";
  const fs::path program = prefix / "parlox";
  const fs::path staging = data() / ".parlox-staging-cut";
  const auto installed = Snapshot(prefix);
  KeepHome("installed");
  const size_t steps = update::HandOverCuts(StageNext(staging, std::chrono::seconds(600))).size();
  const auto next = Snapshot(staging / "parlox");
  for (size_t i = 0; i < steps; ++i) {
    PutBackHome("installed");
    const update::HandoverPlan plan = StageNext(staging, std::chrono::seconds(600));
    const update::Cut cut = update::HandOverCuts(plan)[i];
    SCOPED_TRACE(cut.name);
    const std::string why = update::CutShort(cut, update::HandoverArgv(plan), home());
    if (why.find("namespace") != std::string::npos) {
      PARLOX_SKIP_OR_FAIL(why);
    }
    ASSERT_EQ(why, "") << "not cut there";

    ASSERT_TRUE(fs::is_directory(prefix)) << "nothing is installed";
    EXPECT_EQ(SnapshotDiff(cut.swapped ? next : installed, Snapshot(prefix)), "") << "a whole release is installed";
    const std::string version = std::string("parlox ") + (cut.swapped ? "9.0.0" : PARLOX_VERSION_TEXT) + "\n";
    const Outcome command = RunParlox({"--version"});
    EXPECT_EQ(command.status, 0) << command.output;
    EXPECT_EQ(command.output, version) << "the command starts it";
    const std::vector<std::string> exec = test::DesktopEntryExecArgv(entry());
    ASSERT_FALSE(exec.empty());
    EXPECT_EQ(RunCommand({exec[0], "--version"}).output, version) << "the launcher entry starts it";

    // The next start removes what the hand-over left.
    Running app({program.string()}, {.cwd = home()});
    ASSERT_TRUE(test::WaitUntil([&] { return FindWindow("Parlox").viewable; }, kStartPatience)) << "it starts";
    EXPECT_TRUE(test::WaitUntil([&] { return !fs::exists(staging) && !fs::exists(home() / ".parlox-installer"); },
                                kStartPatience))
        << "left: " << (fs::exists(staging) ? "the staging directory " : "")
        << (fs::exists(home() / ".parlox-installer") ? "install.sh's state directory" : "");
    for (pid_t pid : ProcessesOf(program)) ::kill(pid, SIGTERM);
    EXPECT_TRUE(test::WaitUntil([&] { return ProcessesOf(program).empty(); }, kStartPatience));
    for (const auto& e : fs::directory_iterator(data()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".parlox")) << "left: " << e.path();
  }
}

void Install::StartAtOnceAgainAndAgain(const AtOnceCase& c, const TogetherOptions& o,
                                       const std::function<std::map<std::string, std::string>()>& state) {
  SCOPED_TRACE(c.name);
  // Every order of the runs one after the other: how each run ends, and what they leave.
  std::map<std::vector<std::string>, std::set<std::pair<int, std::string>>> ends;
  std::set<std::map<std::string, std::string>> leaves;
  std::set<std::vector<std::vector<std::string>>> orders;
  std::vector<size_t> order(c.runs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {
    std::vector<std::vector<std::string>> runs;
    for (size_t i : order) runs.push_back(c.runs[i]);
    if (!orders.insert(runs).second) continue;
    c.before();
    for (const auto& run : runs) {
      const Outcome alone = Together({run}, o).Finish()[0];
      ends[run].insert({alone.status, alone.output});
    }
    leaves.insert(state());
  } while (std::next_permutation(order.begin(), order.end()));

  for (int round = 1; round <= c.rounds; ++round) {
    c.before();
    if (HasFatalFailure()) return;
    Together together(c.runs, o);
    ASSERT_TRUE(together.AllWaiting());
    const std::vector<Outcome> outcomes = together.Finish();
    std::string odd;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (!ends[c.runs[i]].contains({outcomes[i].status, outcomes[i].output}))
        odd += fmt::format("run {} ended with status {}, saying:\n{}", i + 1, outcomes[i].status, outcomes[i].output);
    }
    const auto left = state();
    if (!leaves.contains(left)) odd += "what no order of the runs leaves:\n" + SnapshotDiff(*leaves.begin(), left);
    if (!odd.empty()) {
      ADD_FAILURE() << "round " << round << ": " << odd;
      return;
    }
  }
}

// Runs into one home started at the very same instant (released together
// from one pipe they all wait on), as an ordinary user: two and four
// uninstalls where nothing is installed (each takes the lock, then says so),
// two, three and four installs, a reinstall and an uninstall, and a reinstall
// and an update's hand-over. Making the installer's directory and its lock falls within that
// instant: each run waits its turn and then runs, and ends as it ends when
// the runs go one after the other; the home then holds what they leave one
// after the other, the installer's directory gone. (The cases from `first` up
// to `last` make each of three tests, which run side by side.)
void Install::StartAtOnceIntoOneHome(size_t first, size_t last) {
  const fs::path current = Unpack("current");
  const fs::path next = Unpack("next");
  FreshUser();
  fs::create_directories(home() / ".parlox");
  GiveHomeToUser();
  KeepHome("nothing");
  const Outcome installed = RunAsUser({current.string()}, home());
  ASSERT_EQ(installed.status, 0) << installed.output;
  KeepHome("installed");
  // The update as the program stages it: the next release unpacked beside the
  // installation, its program one that only starts, and swapped by a copy of
  // the release's program (outside the home, which each round puts back).
  const fs::path staging = data() / ".parlox-staging-test";
  update::HandoverPlan plan = StageNext(staging, std::chrono::seconds(600));
  plan.swap_program = (user_ / "swapper").string();
  fs::copy_file(staging / "parlox/parlox", plan.swap_program, fs::copy_options::overwrite_existing);
  fs::permissions(plan.swap_program, fs::perms(0755));
  test::WriteFile(staging / "parlox/parlox", "#!/bin/sh\nexit 0\n");
  GiveHomeToUser();
  KeepHome("installed, an update staged");

  // (The copy puts back HOME itself as root's: it is given back.)
  auto from = [&](const char* kept) {
    return [this, kept] {
      PutBackHome(kept);
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(home().c_str(), 65534, 65534), 0);
      }
    };
  };
  const std::vector<std::string> install = {"env", "PARLOX_INSTALL_WAIT=600", current.string()};
  const std::vector<std::string> install_next = {"env", "PARLOX_INSTALL_WAIT=600", next.string()};
  const std::vector<std::string> uninstall = {"env", "PARLOX_INSTALL_WAIT=600", current.string(), "--uninstall"};
  const AtOnceCase cases[] = {
      {"two uninstalls where nothing is installed", from("nothing"), {uninstall, uninstall}, 16},
      {"four uninstalls where nothing is installed", from("nothing"), {uninstall, uninstall, uninstall, uninstall}, 6},
      {"two installs", from("nothing"), {install, install}},
      // Three and four:
      {"three installs", from("nothing"), {install, install, install}, 2},
      {"four installs", from("nothing"), {install, install, install, install}, 2},
      // Of two kinds:
      {"a reinstall and an uninstall", from("installed"), {install_next, uninstall}},
      {"a reinstall and an update's hand-over",
       from("installed, an update staged"),
       {install, update::HandoverArgv(plan)},
       2},
  };
  for (size_t i = first; i < std::min(last, std::size(cases)); ++i) {
    StartAtOnceAgainAndAgain(cases[i], {.cwd = home(), .as_user = true}, [&] { return Snapshot(home()); });
    if (HasFailure()) return;
  }
}

TEST_F(Install, RunsStartedAtOneInstantIntoOneHomeEachWaitTheirTurnAndThenRun) { StartAtOnceIntoOneHome(0, 3); }

TEST_F(Install, RunsStartedAtOneInstantThreeAndFourIntoOneHomeEachWaitTheirTurnAndThenRun) {
  StartAtOnceIntoOneHome(3, 5);
}

TEST_F(Install, RunsStartedAtOneInstantOfTwoKindsIntoOneHomeEachWaitTheirTurnAndThenRun) {
  StartAtOnceIntoOneHome(5, SIZE_MAX);
}

// Installs for every user (root, a directory outside the home) started at the
// very same instant, each in a mount namespace where /usr/local/share and
// /usr/local/bin are directories of the test, and so is the installer's
// directory there: two uninstalls where nothing is installed, two installs,
// and a reinstall and an uninstall;
// each run waits its turn and then runs, and they leave what they leave one
// after the other.
TEST_F(Install, RunsStartedAtOneInstantForEveryUserEachWaitTheirTurnAndThenRun) {
  if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("a system-wide install needs root");
  test::TempDir usr_local("install-usr-local");
  test::TempDir opt("install-opt");
  test::TempDir kept("install-kept-system");
  const TogetherOptions o{.cwd = home(),
                          .binds = {{usr_local / "share", "/usr/local/share"}, {usr_local / "bin", "/usr/local/bin"}}};
  fs::create_directories(usr_local / "share");
  fs::create_directories(usr_local / "bin");
  const Outcome probe = Together({{"true"}}, o).Finish()[0];
  if (probe.status != 0) PARLOX_SKIP_OR_FAIL("no mount namespace of its own: " << probe.status);
  const fs::path prefix = opt / "parlox";
  auto state = [&] {
    auto all = Snapshot(usr_local.Path());
    for (const auto& [name, what] : Snapshot(opt.Path())) all["opt/" + name] = what;
    return all;
  };
  // The two directories as they are now, kept under `name`; and put back.
  auto keep = [&](const std::string& name) {
    for (const fs::path& dir : {usr_local.Path(), opt.Path()}) {
      const Outcome copied = RunCommand({"cp", "-a", "--", dir.string(), (kept / name / dir.filename()).string()});
      ASSERT_EQ(copied.status, 0) << copied.output;
    }
  };
  auto from = [&](const std::string& name) {
    return [&, name] {
      for (const fs::path& dir : {usr_local.Path(), opt.Path()}) {
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        const Outcome copied =
            RunCommand({"cp", "-a", "--", (kept / name / dir.filename() / ".").string(), dir.string()});
        ASSERT_EQ(copied.status, 0) << copied.output;
      }
    };
  };
  fs::create_directories(kept / "nothing");
  fs::create_directories(kept / "installed");
  keep("nothing");
  const fs::path script = Unpack("current");
  const Outcome installed = Together({{script.string(), prefix.string()}}, o).Finish()[0];
  ASSERT_EQ(installed.status, 0) << installed.output;
  keep("installed");

  const std::vector<std::string> install = {"env", "PARLOX_INSTALL_WAIT=600", script.string(), prefix.string()};
  const std::vector<std::string> uninstall = {"env", "PARLOX_INSTALL_WAIT=600", script.string(), "--uninstall",
                                              prefix.string()};
  const AtOnceCase cases[] = {
      {"two uninstalls where nothing is installed", from("nothing"), {uninstall, uninstall}, 16},
      {"two installs", from("nothing"), {install, install}},
      {"a reinstall and an uninstall", from("installed"), {install, uninstall}},
  };
  for (const auto& c : cases) {
    StartAtOnceAgainAndAgain(c, o, state);
    if (HasFailure()) return;
  }
}

// An update's hand-over that cannot swap, for each cause made to happen for
// real: a run of install.sh holds its lock longer than the hand-over waits
// (the run held by the hooks' `mv` with the tree in place), or a run cut short
// left its journal. The installation stays as it was, the staging goes, the
// installed program starts again with its window, and that start says in a
// toast that the update was not installed and why.
TEST_F(Install, AnUpdatesHandOverThatCannotSwapStartsTheInstalledProgramAgainWhichSaysWhy) {
  auto watcher = test::FakeStatusNotifierWatcher::Start();
  ASSERT_TRUE(watcher) << watcher.error().Message();
  auto notifications = test::FakeNotificationServer::Start();
  ASSERT_TRUE(notifications) << notifications.error().Message();
  const fs::path current = InstallCurrent();
  const fs::path program = data() / "parlox/parlox";
  Hooks hooks;
  const std::string current_program = *update::FileSHA256(program.string());
  struct Case {
    const char* name;
    bool run_holds_the_lock;  // else a journal is left
    const char* code;
  } cases[] = {
      {"a run of install.sh holds its lock", true, "installer_running"},
      {"a run of install.sh cut short left its journal", false, "installer_cut_short"},
  };
  size_t toasts = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const fs::path staging = data() / ".parlox-staging-test";
    const update::HandoverPlan plan = StageNext(staging, std::chrono::seconds(1));
    std::optional<Running> run;
    const fs::path release = hooks / fmt::format("release-{}", n);
    if (c.run_holds_the_lock) {
      const fs::path held = hooks / fmt::format("held-{}", n);
      ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
      run.emplace(hooks.Command({"TEST_HOLD_AFTER_MOVING=*/.parlox-install-*/parlox", "TEST_HELD=" + held.string(),
                                 "TEST_RELEASE=" + release.string()},
                                {current.string()}),
                  RunOptions{.cwd = home()});
      ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(held) || run->Ended(); }, kStartPatience));
      ASSERT_TRUE(fs::exists(held)) << "the run was never held: " << run->Finish().output;
    } else {
      // A journal that records a step of an install: its record to take it back.
      using namespace std::string_literals;
      fs::create_directories(plan.installer_state_dir);
      test::WriteFile(fs::path(plan.installer_state_dir) / "journal", "run\0install\0"s + (data() / "parlox").string() +
                                                                          "\0"
                                                                          "1\0\0undo\0remove\0"s +
                                                                          (data() / ".parlox-new-1-parlox~").string() +
                                                                          "\0\0"s);
    }
    const Outcome gave_up = RunCommand(update::HandoverArgv(plan));
    EXPECT_EQ(gave_up.status, 2) << gave_up.output;
    EXPECT_FALSE(fs::exists(staging)) << "the staging goes";
    EXPECT_EQ(update::FileSHA256(program.string()).value_or(""), current_program) << "the installation as it was";
    EXPECT_TRUE(test::WaitUntil([&] { return FindWindow("Parlox").viewable; }, kStartPatience))
        << "the installed program starts again";
    EXPECT_EQ(ProcessesOf(program).size(), 1u);
    ASSERT_TRUE((*notifications)->WaitForToasts(toasts + 1));
    EXPECT_EQ((*notifications)->Toasts()[toasts].body,
              "The update was not installed: " + update::NotInstalledReason(c.code) + ".");
    toasts = (*notifications)->Toasts().size();
    EXPECT_FALSE(fs::exists(plan.record_path)) << "said once";

    for (pid_t pid : ProcessesOf(program)) ::kill(pid, SIGTERM);
    EXPECT_TRUE(test::WaitUntil([&] { return ProcessesOf(program).empty(); }, kStartPatience));
    if (run) {
      ::close(::open(release.c_str(), O_WRONLY | O_CLOEXEC));
      const Outcome said = run->Finish();
      EXPECT_EQ(said.status, 0) << said.output;
    } else {
      fs::remove_all(plan.installer_state_dir);
    }
  }
}

// A run whose terminal is gone before its last line (closed, or the reader of
// its pipe ended) does all the same what it was asked, and its exit status
// says so.
TEST_F(Install, ARunWhoseTerminalIsGoneBeforeItsLastLineTellsByItsStatusWhatItDid) {
  const fs::path current = Unpack("current");
  const fs::path prefix = data() / "parlox";
  FreshUser();
  const auto mine = Snapshot(home());
  struct Case {
    const char* name;
    std::function<int()> open;  // the descriptor the run writes to, its other side gone
  } cases[] = {
      {"a terminal closed",
       [] {
         const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         EXPECT_GE(terminal, 0);
         EXPECT_EQ(::grantpt(terminal), 0);
         EXPECT_EQ(::unlockpt(terminal), 0);
         const int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
         ::close(terminal);
         return side;
       }},
      {"a pipe whose reader ended",
       [] {
         int ends[2] = {-1, -1};
         EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
         ::close(ends[0]);
         return ends[1];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool uninstall : {false, true}) {
      SCOPED_TRACE(uninstall ? "uninstall" : "install");
      const int gone = c.open();
      ASSERT_GE(gone, 0);
      Running run(uninstall ? std::vector<std::string>{current.string(), "--uninstall"}
                            : std::vector<std::string>{current.string()},
                  {.cwd = home(), .output_fd = gone});
      ::close(gone);
      const Outcome r = run.Finish();
      EXPECT_EQ(r.status, 0) << "it did what it was asked";
      if (uninstall) {
        EXPECT_EQ(SnapshotDiff(WithoutMimeapps(mine), WithoutMimeapps(Snapshot(home()))), "") << "all of it removed";
      } else {
        EXPECT_TRUE(update::CheckReleaseTree(prefix.string()));
        EXPECT_EQ(test::DesktopEntryExecArgv(entry()), (std::vector<std::string>{(prefix / "parlox").string(), "%u"}));
      }
    }
  }
}

// Ctrl-C or a closed terminal reaching a run while it takes the lock, held
// there by the hooks: while it waits for another run's lock, or once its
// flock has got the lock and before the run goes on. It ends with its one
// line and changes nothing; the lock of another run stays that run's (whose
// end says what it says alone), and no lock or installer's directory is left
// once no run goes on.
TEST_F(Install, ARunStoppedWhileItTakesTheLockLeavesNoLockBehind) {
  const fs::path current = Unpack("current");
  const fs::path next = Unpack("next");
  Hooks hooks;
  FreshUser();
  KeepHome("nothing");
  const Outcome alone = RunCommand({current.string()}, home());
  ASSERT_EQ(alone.status, 0) << alone.output;
  const auto installed = Snapshot(home());
  struct Case {
    const char* name;
    const char* signal;
    bool another_runs;  // else the run has just got the lock
  } cases[] = {
      {"Ctrl-C while another run holds the lock", "INT", true},
      {"a closed terminal while another run holds the lock", "HUP", true},
      {"Ctrl-C once its flock has the lock", "INT", false},
      {"a closed terminal once its flock has the lock", "HUP", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    PutBackHome("nothing");
    const auto before = Snapshot(home());
    const fs::path held = hooks / fmt::format("held-{}", n);
    const fs::path release = hooks / fmt::format("release-{}", n);
    const fs::path waiting = hooks / fmt::format("waiting-{}", n);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    auto let_go = [&] {
      const int fd = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    };
    std::optional<Running> other;
    if (c.another_runs) {
      other.emplace(hooks.Command({"TEST_HOLD_AFTER_MOVING=*/.parlox-install-*/parlox", "TEST_HELD=" + held.string(),
                                   "TEST_RELEASE=" + release.string()},
                                  {current.string()}),
                    RunOptions{.cwd = home()});
      ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(held) || other->Ended(); }, kStartPatience));
      ASSERT_TRUE(fs::exists(held)) << "the other run was never held: " << other->Finish().output;
    }
    std::vector<std::string> vars = {"PARLOX_INSTALL_WAIT=600", "TEST_RELEASE=" + release.string()};
    vars.push_back(c.another_runs ? "TEST_WAITING=" + waiting.string() : "TEST_HOLD_LOCKED=" + held.string());
    Running run(hooks.Command(vars, {next.string()}), {.cwd = home()});
    const fs::path seen = c.another_runs ? waiting : held;
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(seen) || run.Ended(); }, kStartPatience));
    ASSERT_TRUE(fs::exists(seen)) << "the run was never held taking the lock: " << run.Finish().output;
    ::kill(run.Pid(), c.signal == std::string_view("INT") ? SIGINT : SIGHUP);
    const Outcome stopped = run.Finish();
    EXPECT_EQ(stopped.status, 1) << stopped.output;
    EXPECT_EQ(stopped.output, "parlox install: stopped: interrupted; nothing changed\n");
    if (other) {
      let_go();
      const Outcome said = other->Finish();
      EXPECT_EQ(said.status, 0) << said.output;
      EXPECT_EQ(said.output, alone.output) << "the other run says what it says alone";
      EXPECT_EQ(SnapshotDiff(installed, Snapshot(home())), "") << "what the other run leaves alone";
    } else {
      EXPECT_EQ(SnapshotDiff(before, Snapshot(home())), "") << "nothing changed";
    }
    EXPECT_FALSE(fs::exists(home() / ".parlox-installer"));
    let_go();
  }
}

// A run stopped by Ctrl-C, a closed terminal or a log-out right after it
// made its journal, before its first change (held inside the journal's open
// while the signal comes), says that nothing changed and leaves nothing
// behind: no state directory, no lock, no journal. A run killed outright
// there leaves a journal that records no change, which is no run cut short:
// the next run says nothing of it, removes it and does what a run does alone.
TEST_F(Install, ARunStoppedBeforeItsFirstChangeLeavesNothingThatALaterRunTakesBack) {
  const fs::path current = Unpack("current");
  const fs::path next = Unpack("next");
  const fs::path state = home() / ".parlox-installer";
  FreshUser();
  const Outcome installed = RunCommand({current.string()}, home());
  ASSERT_EQ(installed.status, 0) << installed.output;
  KeepHome("installed");
  const auto before = Snapshot(home());
  // What a reinstall of the next release says and leaves, alone.
  const Outcome alone = RunCommand({next.string()}, home());
  ASSERT_EQ(alone.status, 0) << alone.output;
  const auto reinstalled = Snapshot(home());
  struct Case {
    const char* name;
    int signal;
  } cases[] = {
      {"Ctrl-C", SIGINT},
      {"a closed terminal", SIGHUP},
      {"a log-out", SIGTERM},
      {"killed outright", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutBackHome("installed");
    // The state directory is there already (as a run makes it) for the gate to watch.
    fs::create_directory(state);
    fs::permissions(state, fs::perms::owner_all);
    Outcome stopped;
    {
      test::OpenGate gate(state);
      if (!gate.Error().empty()) {
        fs::remove(state);
        PARLOX_SKIP_OR_FAIL("holding a run in an open needs root: " << gate.Error());
      }
      Running run({next.string()}, {.cwd = home()});
      const bool held = gate.WaitAndHold("journal", kStartPatience);
      if (held) ::kill(run.Pid(), c.signal);
      gate.Release();
      stopped = run.Finish();
      ASSERT_TRUE(held) << "the run was never held making its journal: " << stopped.output;
    }
    if (c.signal == SIGKILL) {
      EXPECT_EQ(stopped.status, 128 + SIGKILL) << stopped.output;
      EXPECT_EQ(test::ReadFile(state / "journal"), "") << "a journal that records no change";
    } else {
      EXPECT_EQ(stopped.status, 1) << stopped.output;
      EXPECT_EQ(stopped.output, "parlox install: stopped: interrupted; nothing changed\n");
      EXPECT_EQ(SnapshotDiff(before, Snapshot(home())), "") << "nothing left behind";
    }
    const Outcome again = RunCommand({next.string()}, home());
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output, alone.output) << "no run was cut short";
    EXPECT_EQ(SnapshotDiff(reinstalled, Snapshot(home())), "");
  }
}

// A lock in the installer's state directory that the run cannot use (one
// the user may not open, left with mode 0200; a FIFO; a folder; a device)
// stops the run at once, whatever the wait, with the system's reason or
// "is not a regular file", and changes nothing: no open waits on it, and no
// other run is blamed, as none holds it. As an ordinary user, for whom modes count.
TEST_F(Install, ALockThatCannotBeUsedStopsTheRunAtOnceWithItsReason) {
  const fs::path current = Unpack("current");
  const fs::path state = home() / ".parlox-installer";
  const fs::path lock = state / "lock";
  FreshUser();
  const Outcome installed = RunAsUser({current.string()}, home());
  ASSERT_EQ(installed.status, 0) << installed.output;
  const std::string odd = lock.string() + " is not a regular file: remove it; ";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string said;  // less what was not changed
    bool needs_root = false;
  } cases[] = {
      {"a lock the user may not open (mode 0200)",
       [&] {
         test::WriteFile(lock, "");
         fs::permissions(lock, fs::perms::owner_write);
       },
       "cannot open " + lock.string() + ": Permission denied; "},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, odd},
      {"a folder", [&] { fs::create_directory(lock); }, odd},
      {"a device", [&] { ASSERT_EQ(::mknod(lock.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }, odd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !test::RootForCase(c.name, "only root makes a device")) continue;
    for (const bool uninstall : {false, true}) {
      SCOPED_TRACE(uninstall ? "uninstall" : "install");
      fs::create_directory(state);
      fs::permissions(state, fs::perms::owner_all);
      c.make();
      GiveHomeToUser();
      const auto before = Snapshot(home());
      std::vector<std::string> args = {current.string()};
      if (uninstall) args.push_back("--uninstall");
      if (::geteuid() == 0) {
        args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
      }
      // A wait far longer than the test's patience: the run must not wait at all.
      args.insert(args.begin(), {"env", "PARLOX_INSTALL_WAIT=600"});
      Running run(args, {.cwd = home()});
      if (!test::WaitUntil([&] { return run.Ended(); })) {
        ADD_FAILURE() << "the run waits";
        ::kill(run.Pid(), SIGKILL);
      }
      const Outcome r = run.Finish();
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_EQ(r.output, "parlox install: " + c.said + (uninstall ? "nothing removed" : "nothing changed") + "\n");
      EXPECT_EQ(SnapshotDiff(before, Snapshot(home())), "") << "nothing changed";
      fs::remove_all(state);
    }
  }
}

// Runs started at one instant make and remove the state directory and its
// lock under each other's feet: a run whose open finds the lock, or the
// directory, gone (a run that ended removed it) while another run has made it
// again by the time it looks, looks for it again and runs, rather than
// stopping on "No such file or directory". The open is made to find nothing
// by strace, which fails the first two opens of the lock in each process of
// the run with ENOENT while the lock or directory is there.
TEST_F(Install, ALockThatWentAndCameBackWhileTheRunOpenedItIsLookedForAgain) {
  const fs::path current = Unpack("current");
  const fs::path state = home() / ".parlox-installer";
  const fs::path lock = state / "lock";
  FreshUser();
  struct Case {
    const char* name;
    bool lock_there;
  } cases[] = {
      {"the lock went as it was opened, and was made again", true},
      {"the directory went as the lock was made, and was made again", false},
  };
  for (const bool uninstall : {false, true}) {
    SCOPED_TRACE(uninstall ? "uninstall" : "install");
    std::vector<std::string> args = {current.string()};
    if (uninstall) args.push_back("--uninstall");
    const Outcome alone = RunCommand(args, home());
    const auto after = Snapshot(home());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (uninstall) {
        ASSERT_EQ(RunCommand({current.string()}, home()).status, 0);
      } else {
        ASSERT_EQ(RunCommand({current.string(), "--uninstall"}, home()).status, 0);
      }
      fs::create_directory(state);
      fs::permissions(state, fs::perms::owner_all);
      if (c.lock_there) test::WriteFile(lock, "");
      const Outcome r = RunCommand(test::GoneAtOpen(lock.string(), args), home());
      EXPECT_EQ(r.status, alone.status) << r.output;
      EXPECT_EQ(r.output, alone.output);
      EXPECT_EQ(SnapshotDiff(after, Snapshot(home())), "") << "the run did what it does alone";
      EXPECT_FALSE(fs::exists(state));
    }
  }
}

// A run that ends removes the lock it held, then the state directory, while
// another run looks at them to take the lock: at whatever instant of that
// look they go, the other run makes them again and runs, rather than calling
// the lock there a thing that is not a file. They are removed by bash's DEBUG
// trap (through BASH_ENV) just before the k-th command, while the run takes
// the lock, that names either: each k in turn, until the run has no k-th. The
// runs are uninstalls where nothing is installed, the quickest: installs take
// the lock the same way.
TEST_F(Install, ALockRemovedAtAnyInstantWhileTheRunTakesItIsMadeAgain) {
  const fs::path current = Unpack("current");
  const fs::path state = home() / ".parlox-installer";
  const fs::path lock = state / "lock";
  FreshUser();
  test::TempDir hook_dir("install-lock-hook");
  const fs::path hook = hook_dir / "hook.bash";
  const fs::path fired = hook_dir / "fired";
  test::WriteFile(hook, R"(set -T
test_lock_seen=0
trap 'if [[ ! -e $TEST_FIRED && " ${FUNCNAME[*]-} " == *" take_lock "* &&
          ( $BASH_COMMAND == *\"\$lock\"* || $BASH_COMMAND == *\"\$state_dir\"* ) ]] &&
        ((++test_lock_seen == TEST_AT)); then
        rm -f -- "$lock"
        [[ $TEST_GONE == lock ]] || rmdir -- "$state_dir" || true
        : >"$TEST_FIRED"
      fi' DEBUG
)");
  const Outcome alone = RunCommand({current.string(), "--uninstall"}, home());
  const auto after = Snapshot(home());
  for (const char* gone : {"lock", "both"}) {
    int at = 1;
    for (;; ++at) {
      SCOPED_TRACE(fmt::format("{} removed before command {}",
                               gone == std::string("lock") ? "the lock" : "the lock and its directory", at));
      fs::create_directory(state);
      fs::permissions(state, fs::perms::owner_all);
      test::WriteFile(lock, "");
      fs::remove(fired);
      const Outcome r =
          RunCommand({"env", "BASH_ENV=" + hook.string(), fmt::format("TEST_AT={}", at), "TEST_FIRED=" + fired.string(),
                      std::string("TEST_GONE=") + gone, current.string(), "--uninstall"},
                     home());
      if (!fs::exists(fired)) break;
      EXPECT_EQ(r.status, alone.status) << r.output;
      EXPECT_EQ(r.output, alone.output);
      EXPECT_EQ(SnapshotDiff(after, Snapshot(home())), "") << "the run did what it does alone";
      if (HasFailure()) return;
    }
    EXPECT_GT(at, 3) << "the run looked " << at - 1 << " times";
  }
}

// Ctrl-C, a closed terminal or a log-out reaching the whole process group (as
// a terminal sends them) while a reinstall runs the new program for its
// launcher entry, again and again: each run ends at once with its one line,
// and the installation before stays as it was. The program runs as the
// script's own child, with no shell between that waits for it while the
// signal comes (a subshell of bash once spun there at full CPU over the
// program it left a zombie). The next release's program is wrapped by a
// script that notes its parent and sends the signal to its process group.
TEST_F(Install, SignalsToTheGroupWhileTheNewProgramRunsEndTheReinstallAtOnceAndChangeNothing) {
  const fs::path current = Unpack("current");
  const fs::path next = Unpack("next");
  const fs::path tree = next.parent_path();
  fs::rename(tree / "parlox", tree / "parlox-real");
  test::WriteFile(tree / "parlox", R"(#!/bin/sh
if [ "$1" = desktop-entry ]; then
  read -r _ _ _ parent _ </proc/$$/stat
  echo "$parent" >>"$TEST_PARENTS"
  kill -s "$TEST_SIGNAL" 0
fi
exec "${0%/*}/parlox-real" "$@"
)");
  fs::permissions(tree / "parlox", fs::perms(0755));
  FreshUser();
  const Outcome installed = RunCommand({current.string()}, home());
  ASSERT_EQ(installed.status, 0) << installed.output;
  KeepHome("installed");
  const auto before = Snapshot(home());
  test::TempDir notes("install-group");
  const fs::path parents = notes / "parents";
  for (int round = 1; round <= 8; ++round) {
    for (const char* signal : {"INT", "HUP", "TERM"}) {
      SCOPED_TRACE(fmt::format("round {}, SIG{}", round, signal));
      PutBackHome("installed");
      fs::remove(parents);
      Running run({"env", std::string("TEST_SIGNAL=") + signal, "TEST_PARENTS=" + parents.string(), next.string()},
                  {.cwd = home(), .own_group = true});
      if (!test::WaitUntil([&] { return run.Ended(); }, kStartPatience)) {
        ::kill(-run.Pid(), SIGKILL);
        ADD_FAILURE() << "the run did not end: " << run.Finish().output;
        return;
      }
      const Outcome r = run.Finish();
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_EQ(r.output, "parlox install: stopped: interrupted; nothing changed\n");
      EXPECT_EQ(test::ReadFile(parents), fmt::format("{}\n", run.Pid())) << "the program is the script's own child";
      EXPECT_EQ(SnapshotDiff(before, Snapshot(home())), "") << "the installation as it was";
      if (HasFailure()) return;
    }
  }
}

// Ctrl-C, a closed terminal or a log-out reaching the whole process group
// while an uninstall looks at what it is to remove: it stops at once with its
// one line alone (bash says nothing of the commands the signal ended), and
// changes nothing. The `grep` it finds first on its PATH sends the signal to
// its process group, then does the real search.
TEST_F(Install, SignalsToTheGroupDuringTheUninstallsChecksStopItWithItsOneLineAlone) {
  const fs::path current = Unpack("current");
  FreshUser();
  const Outcome installed = RunCommand({current.string()}, home());
  ASSERT_EQ(installed.status, 0) << installed.output;
  const auto before = Snapshot(home());
  test::TempDir tools("install-grep");
  test::WriteFile(tools / "bin/grep", R"(#!/bin/sh
kill -s "$TEST_SIGNAL" 0
exec /usr/bin/grep "$@"
)");
  fs::permissions(tools / "bin/grep", fs::perms(0755));
  for (const char* signal : {"INT", "HUP", "TERM"}) {
    SCOPED_TRACE(signal);
    Running run({"env", "PATH=" + (tools / "bin").string() + ":" + std::getenv("PATH"),
                 std::string("TEST_SIGNAL=") + signal, current.string(), "--uninstall"},
                {.cwd = home(), .own_group = true});
    const Outcome r = run.Finish();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "parlox install: stopped: interrupted; nothing removed\n");
    EXPECT_EQ(SnapshotDiff(before, Snapshot(home())), "") << "nothing removed";
  }
}

// A reinstall or an uninstall of an installation on a read-only file system
// (a small disk mounted so in a namespace of the test's own) says that it is
// read-only, and changes nothing. So does a run in a home on such a disk that
// holds the journal of a run killed outright there before (its lock left
// beside it, or gone), and it says that that run was cut short.
TEST_F(Install, AnInstallationOnAReadOnlyFileSystemIsSaidToBeOnOne) {
  if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("mounting a disk needs root");
  const fs::path install = Unpack("current");
  const fs::path small = home() / "small";
  const fs::path prefix = small / "parlox";
  fs::create_directories(small);
  test::TempDir out("install-read-only");
  Hooks hooks;
  test::WriteFile(out / "count", "0");
  const Outcome run = RunCommand({"unshare", "--mount", "--propagation", "private", "sh", "-c", R"(
mount -t tmpfs parlox-small "$0" || exit 97
"$1" "$0/parlox" >"$2/install.out" 2>&1 || exit 98
# An install into the home on the disk, killed outright after its first rename.
mkdir "$0/home" &&
  HOME=$0/home PATH="$3:$PATH" TEST_SIGNAL=KILL TEST_SIGNAL_AT=1 TEST_COUNT="$2/count" TEST_SIGNALLED="$2/killed" \
    sh -c 'TEST_SCRIPT=$$ && export TEST_SCRIPT && exec "$@"' sh "$1" >"$2/killed.out" 2>&1
test -f "$0/home/.parlox-installer/journal" || exit 96
mount -o remount,ro "$0" || exit 97
"$1" "$0/parlox" >"$2/reinstall.out" 2>&1
echo $? >"$2/reinstall.status"
"$1" --uninstall "$0/parlox" >"$2/uninstall.out" 2>&1
echo $? >"$2/uninstall.status"
HOME=$0/home "$1" >"$2/cut-short.out" 2>&1
echo $? >"$2/cut-short.status"
mount -o remount,rw "$0" && rm "$0/home/.parlox-installer/lock" && mount -o remount,ro "$0" || exit 97
HOME=$0/home "$1" --uninstall >"$2/cut-short-without-lock.out" 2>&1
echo $? >"$2/cut-short-without-lock.status"
test -x "$0/parlox/parlox" || exit 99
test -f "$0/home/.parlox-installer/journal" || exit 99)",
                                  small.string(), install.string(), out.Path().string(), (hooks / "bin").string()},
                                 home());
  if (run.status == 97) PARLOX_SKIP_OR_FAIL("no mount namespace with a disk of its own: " << run.output);
  ASSERT_EQ(run.status, 0) << run.output << test::ReadFile(out / "install.out") << test::ReadFile(out / "killed.out");
  const std::string read_only = prefix.string() + " cannot be emptied (it is on a read-only file system); ";
  EXPECT_EQ(test::ReadFile(out / "reinstall.status"), "1\n");
  EXPECT_EQ(test::ReadFile(out / "reinstall.out"),
            "parlox install: cannot replace " + prefix.string() + ": " + read_only + "nothing changed\n");
  EXPECT_EQ(test::ReadFile(out / "uninstall.status"), "1\n");
  EXPECT_EQ(test::ReadFile(out / "uninstall.out"),
            "parlox install: cannot remove " + prefix.string() + ": " + read_only + "nothing removed\n");
  const std::string cut_short =
      "parlox install: an install into " + (small / "home/.local/share/parlox").string() +
      " was cut short before it ended, and cannot be taken back: " + (small / "home/.parlox-installer").string() +
      " is on a read-only file system; ";
  EXPECT_EQ(test::ReadFile(out / "cut-short.status"), "1\n");
  EXPECT_EQ(test::ReadFile(out / "cut-short.out"), cut_short + "nothing changed\n");
  EXPECT_EQ(test::ReadFile(out / "cut-short-without-lock.status"), "1\n");
  EXPECT_EQ(test::ReadFile(out / "cut-short-without-lock.out"), cut_short + "nothing removed\n");
}

// install.sh's own directory, ~/.parlox-installer, or a file in it found as a
// link (a dotfiles manager's, or one planted there). In place of the
// directory, its journal or its lock: an install and an uninstall each refuse
// in one line and change nothing. In place of the files where earlier
// releases kept what a step printed or complained ("out", "err"): the run
// goes on and never writes there. Either way the link stays, and what it
// leads to (a directory of the user's, holding files by the names the
// installer uses, or nothing at all) is neither read, written, made nor removed.
TEST_F(Install, ALinkInPlaceOfTheInstallersOwnDirectoryOrJournalIsRefusedAndNotFollowed) {
  const fs::path current = Unpack("current");
  const fs::path state = home() / ".parlox-installer";
  FreshUser();
  const Outcome installed = RunCommand({current.string()}, home());
  ASSERT_EQ(installed.status, 0) << installed.output;
  const fs::path elsewhere = home() / "elsewhere";
  for (const char* name : {"lock", "journal", "out", "err"})
    test::WriteFile(elsewhere / name, std::string("the user's ") + name + "\n");
  const auto theirs = Snapshot(elsewhere);
  const std::string not_a_file = " is not a file of this user's: remove it; ";
  struct Case {
    const char* name;
    fs::path link;
    fs::path leads_to;
    std::string said;  // less what was not changed; empty: the run goes on
  } cases[] = {
      {"the directory", state, elsewhere, state.string() + " is not a directory of this user's: remove it; "},
      {"the journal", state / "journal", elsewhere / "journal",
       (state / "journal").string() + " is not a record of this user's: remove it; "},
      {"the lock", state / "lock", elsewhere / "lock", (state / "lock").string() + not_a_file},
      {"the lock, leading nowhere", state / "lock", elsewhere / "made", (state / "lock").string() + not_a_file},
      {"what a step printed, where earlier releases kept it", state / "out", elsewhere / "out", ""},
      {"what a step complained, where earlier releases kept it", state / "err", elsewhere / "err", ""},
  };
  // The home but the installer's lock, which a run that took it leaves beside a journal it refuses.
  auto home_now = [&] {
    auto snapshot = Snapshot(home());
    snapshot.erase(".parlox-installer/lock");
    return snapshot;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool uninstall : {false, true}) {
      SCOPED_TRACE(uninstall ? "uninstall" : "install");
      if (c.link == state) {
        fs::create_directory_symlink(c.leads_to, c.link);
      } else {
        fs::create_directories(state);
        fs::create_symlink(c.leads_to, c.link);
      }
      const auto before = home_now();
      const Outcome r = RunCommand(uninstall ? std::vector<std::string>{current.string(), "--uninstall"}
                                             : std::vector<std::string>{current.string()},
                                   home());
      if (c.said.empty()) {
        EXPECT_EQ(r.status, 0) << r.output;
      } else {
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output, "parlox install: " + c.said + (uninstall ? "nothing removed" : "nothing changed") + "\n");
        EXPECT_EQ(SnapshotDiff(before, home_now()), "");
      }
      EXPECT_EQ(LinkTarget(c.link), c.leads_to) << "the link stays";
      EXPECT_EQ(SnapshotDiff(theirs, Snapshot(elsewhere)), "") << "what the link leads to";
      fs::remove_all(state);
    }
  }
}

// A disk that fills up during the install (a small tmpfs in a mount namespace
// of the test's own, holding the program's directory, the icons, or the whole
// home with the installer's own directory, where what a failing command
// complains cannot be written either): the install stops with the system's
// reason and leaves nothing of itself, and the installation there before
// stays whole and working.
TEST_F(Install, AFullDiskStopsTheInstallWithNothingLeftAndTheInstallationBeforeWhole) {
  if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("mounting a small disk needs root");
  const fs::path install = Unpack("current");
  uintmax_t tree_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(install.parent_path()))
    if (e.is_regular_file()) tree_bytes += e.file_size();
  const fs::path small = home() / "small";
  const std::string program = (small / "parlox/parlox").string();
  struct Step {
    std::vector<std::string> args;
    bool fails;
  };
  struct Case {
    const char* name;
    fs::path mount;
    std::string size;
    std::vector<Step> steps;
  } cases[] = {
      {"the program's directory on a 3 MB disk", small, "3m", {{{install, small / "parlox"}, true}}},
      {"the icons' directory full", data() / "icons", "16k", {{{install}, true}}},
      {"the whole home on a 3 MB disk", small, "3m", {{{"env", "HOME=" + small.string(), install}, true}}},
      {"the whole home full before the install",
       small,
       "1m",
       {{{"sh", "-c", "cat /dev/zero >\"$0/filler\"; exit 0", small}, false},
        {{"env", "HOME=" + small.string(), install}, true}}},
      {"a reinstall where one copy fits, not two",
       small,
       std::to_string(tree_bytes / 1024 + 1024) + "k",
       {{{install, small / "parlox"}, false},
        {{install, small / "parlox"}, true},
        {{program, "--version"}, false},
        {{install, "--uninstall", small / "parlox"}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.mount);
    test::TempDir out("install-small-disk");
    // The steps run in the namespace where the small disk is mounted; after
    // each, the whole HOME as it sees it is listed (names, link targets, digests).
    std::vector<std::string> argv = {"unshare",          "--mount", "--propagation",  "private",          "sh", "-c",
                                     R"(mount=$1 out=$2
shift 2
mount -t tmpfs -o size="$0" parlox-small "$mount" || exit 97
listing() {
  (cd "$HOME" && find . -path ./Downloads -prune -o -type l -printf '%p -> %l
' -o -printf '%p
' | LC_ALL=C sort &&
    find . -path ./Downloads -prune -o -type f -exec sha256sum {} + | LC_ALL=C sort) >"$out/$1.listing"
}
listing 0
n=0
for step in "$@"; do
  n=$((n + 1))
  eval "$step" >"$out/$n.out" 2>&1
  echo $? >"$out/$n.status"
  listing "$n"
done)", c.size,    c.mount.string(), out.Path().string()};
    for (const auto& step : c.steps) {
      std::string line;
      for (const auto& a : step.args) line += (line.empty() ? "" : " ") + ShellQuote(a);
      argv.push_back(line);
    }
    const Outcome run = RunCommand(argv, home());
    if (run.status == 97 || run.output.find("unshare") != std::string::npos)
      PARLOX_SKIP_OR_FAIL("no mount namespace with a disk of its own: " << run.output);
    ASSERT_EQ(run.status, 0) << run.output;
    for (size_t i = 1; i <= c.steps.size(); ++i) {
      SCOPED_TRACE(fmt::format("step {}", i));
      const std::string said = test::ReadFile(out / fmt::format("{}.out", i));
      const int status = std::stoi(test::ReadFile(out / fmt::format("{}.status", i)));
      if (!c.steps[i - 1].fails) {
        EXPECT_EQ(status, 0) << said;
        continue;
      }
      EXPECT_NE(status, 0) << said;
      EXPECT_TRUE(OneLine(said)) << said;
      EXPECT_THAT(said, ::testing::StartsWith("parlox install: cannot "));
      EXPECT_THAT(said, ::testing::HasSubstr("No space left on device"));
      EXPECT_THAT(said, ::testing::EndsWith("; nothing changed\n"));
      EXPECT_EQ(test::ReadFile(out / fmt::format("{}.listing", i)),
                test::ReadFile(out / fmt::format("{}.listing", i - 1)))
          << "nothing of the install left, the installation before as it was";
    }
  }
}

// A system-wide install (root, a directory outside the home) in a mount
// namespace of its own, where /usr/local/share and /usr/local/bin are
// directories of the test: the entry, icons and `parlox` serve every user, who
// can read them whatever root's umask, and the uninstall removes them and the
// directories it made, nothing else.
TEST_F(Install, ASystemWideInstallServesEveryUserAndItsUninstallRemovesWhatItMadeAlone) {
  if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("a system-wide install needs root");
  if (!fs::exists(kAutostartGenerator)) PARLOX_SKIP_OR_FAIL("no " << kAutostartGenerator << " (systemd)");
  test::TempDir usr_local("install-usr-local");
  const fs::path share = usr_local / "share";
  const fs::path bin_dir = usr_local / "bin";
  test::WriteFile(share / "fonts/local.ttf", "font");
  test::WriteFile(share / "icons/hicolor/48x48/apps/other.png", "png");
  fs::create_directories(bin_dir);
  auto system_wide = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        R"(mount --bind "$1" /usr/local/share && mount --bind "$2" /usr/local/bin && shift 2 && exec "$@")",
        "system-wide",
        share.string(),
        bin_dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, home());
  };
  const Outcome probe = system_wide({"true"});
  if (probe.status != 0) PARLOX_SKIP_OR_FAIL("no mount namespace of its own: " << probe.output);

  const fs::path install = Unpack("current");
  const fs::path prefix = user_ / "opt/parlox";  // outside HOME
  // A user's log-in start of the installed program, as the program writes it in their home.
  const fs::path user_config = user_ / "alice/.config";
  autostart::XdgStore login((user_config / "autostart/parlox.desktop").string(),
                            [&]() -> base::Result<std::string> { return (prefix / "parlox").string(); });
  const std::string theirs = "#!/bin/sh\necho another parlox\n";
  // A user who reads what the install wrote: the directories on the way there are theirs to pass.
  fs::permissions(user_.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  struct Case {
    const char* name;
    bool command_taken;  // /usr/local/bin/parlox is another program's
    const char* umask;   // root's, when not the test's own
  } cases[] = {
      {"/usr/local/bin free, under umask 077 (a hardened system's)", false, "077"},
      {"/usr/local/bin free", false, nullptr},
      {"/usr/local/bin/parlox taken", true, nullptr},
  };
  // The program's update takes install.sh's lock where install.sh takes it
  // for every user: a run gives up while the lock there is held.
  {
    const std::string state = update::InstallerStateDir(prefix.string());
    const Outcome held =
        system_wide({"sh", "-c", R"(mkdir -p "$0" && exec flock "$0/lock" env PARLOX_INSTALL_WAIT=0 "$@")", state,
                     install.string(), prefix.string()});
    EXPECT_EQ(held.status, 1) << held.output;
    EXPECT_EQ(held.output,
              "parlox install: another install or uninstall of Parlox is running: run this again once it has ended; "
              "nothing changed\n");
    EXPECT_FALSE(fs::exists(prefix));
    fs::remove_all(share / "parlox-installer");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.command_taken) test::WriteFile(bin_dir / "parlox", theirs);
    const auto before = Snapshot(usr_local.Path());

    std::vector<std::string> args = {install.string(), prefix.string()};
    if (c.umask != nullptr) args.insert(args.begin(), {"sh", "-c", R"(umask "$0" && exec "$@")", c.umask});
    const Outcome installed = system_wide(args);
    ASSERT_EQ(installed.status, 0) << installed.output;
    // Directories and programs 0755, every other file 0644: what the install
    // added below /usr/local and the program's directory with the one above it.
    std::string unreadable;
    auto check_mode = [&](const fs::path& path) {
      const auto st = fs::symlink_status(path);
      if (fs::is_symlink(st)) return;
      const bool program = fs::equivalent(path, prefix / "parlox") || fs::equivalent(path, prefix / "install.sh");
      const fs::perms want = fs::is_directory(st) || program ? fs::perms(0755) : fs::perms(0644);
      const fs::perms got = st.permissions() & fs::perms::mask;
      if (got != want) unreadable += fmt::format("{} {:o}\n", path.string(), int(got));
    };
    for (const auto& [name, what] : Snapshot(usr_local.Path()))
      if (!before.contains(name)) check_mode(usr_local / name);
    check_mode(prefix.parent_path());
    check_mode(prefix);
    for (const auto& e : fs::recursive_directory_iterator(prefix)) check_mode(e.path());
    EXPECT_EQ(unreadable, "");
    // Another user gets the entry, the icon and the program.
    const Outcome as_user = system_wide({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "sh",
                                         "-c", R"(cat "$0" "$1" >/dev/null && exec "$2" --version)",
                                         "/usr/local/share/applications/parlox.desktop",
                                         "/usr/local/share/icons/hicolor/48x48/apps/parlox.png",
                                         c.command_taken ? (prefix / "parlox").string() : "/usr/local/bin/parlox"});
    EXPECT_EQ(as_user.status, 0) << as_user.output;
    EXPECT_THAT(as_user.output, ::testing::StartsWith("parlox "));
    EXPECT_EQ(test::DesktopEntryExecArgv(share / "applications/parlox.desktop"),
              (std::vector<std::string>{(prefix / "parlox").string(), "%u"}));
    for (int size : kIconSizes) {
      EXPECT_TRUE(fs::is_regular_file(share / fmt::format("icons/hicolor/{0}x{0}/apps/parlox.png", size))) << size;
    }
    if (c.command_taken) {
      EXPECT_THAT(installed.output, ::testing::HasSubstr("/usr/local/bin/parlox exists and is not Parlox's"));
      EXPECT_EQ(test::ReadFile(bin_dir / "parlox"), theirs);
    } else {
      EXPECT_EQ(LinkTarget(bin_dir / "parlox"), prefix / "parlox");
    }
    EXPECT_FALSE(fs::exists(data())) << "nothing in root's own data directory";
    EXPECT_FALSE(fs::exists(bin()));
    ASSERT_TRUE(login.SetEnabled(true));
    EXPECT_EQ(test::DesktopEntryString(user_config / "autostart/parlox.desktop", "TryExec"),
              (prefix / "parlox").string());
    EXPECT_TRUE(SessionStartsParlox(user_config));

    const Outcome removed = system_wide({install.string(), "--uninstall", prefix.string()});
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_FALSE(fs::exists(prefix));
    EXPECT_EQ(SnapshotDiff(before, Snapshot(usr_local.Path())), "");
    EXPECT_EQ(LastLine(removed.output),
              "parlox install: removed " + prefix.string() +
                  "; each user keeps their meetings and settings in ~/.parlox and their log-in start entry, which no "
                  "longer starts anything, and directories that other programs share (~/.local/bin, "
                  "~/.local/share/applications, …) stay");
    EXPECT_FALSE(SessionStartsParlox(user_config)) << "a user's log-in start of the removed program";
  }
}

// The usage, the version and a mistyped option are answered by the program
// alone: without a display, and while Parlox runs, neither the application
// directory nor the running program hears of them. Reinstalling while it runs
// says that the running program is the old one, and uninstalling that it goes
// on until it is quit.
TEST_F(Install, TheCommandLineAnswersAloneAndAReinstallOrUninstallTellsWhatBecomesOfTheRunningProgram) {
  ASSERT_EQ(RunCommand({Unpack("current").string()}, home()).status, 0);
  const fs::path program = data() / "parlox/parlox";
  const std::string usage(shell::UsageText());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // standard output and error
  } cases[] = {
      {{"--help"}, 0, usage},
      {{"-h"}, 0, usage},
      {{"--version"}, 0, "parlox " PARLOX_VERSION_TEXT "\n"},
      {{"--autostart", "--version"}, 0, "parlox " PARLOX_VERSION_TEXT "\n"},
      {{"--bogus"}, 2, "parlox: unknown option \"--bogus\"\n" + usage},
      {{"parlox://meeting/ab12", "-x"}, 2, "parlox: unknown option \"-x\"\n" + usage},
  };
  const fs::path fresh = home() / "fresh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv = {
        "env",     "-u",  "DISPLAY",       "-u", "WAYLAND_DISPLAY", "PARLOX_HOME=" + fresh.string(),
        "timeout", "120", program.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome r = RunCommand(argv);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output, c.output);
    EXPECT_FALSE(fs::exists(fresh)) << "no application directory without a display";
  }

  // Running (in the tray a panel shows): the same answers, and the running program is not asked.
  auto watcher = test::FakeStatusNotifierWatcher::Start();
  ASSERT_TRUE(watcher) << watcher.error().Message();
  const fs::path app_dir = home() / ".parlox";
  test::TempDir logs("install-running");
  const std::string log = (logs / "log").string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--autostart"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t running = 0;
  ASSERT_EQ(posix_spawn(&running, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto end_running = [&] {
    if (running > 0) {
      ::kill(running, SIGTERM);
      ::waitpid(running, nullptr, 0);
      running = 0;
    }
  };
  base::ScopeGuard stop(end_running);
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(app_dir / "parlox.sock"); }, kStartPatience))
      << test::ReadFile(log);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  base::ScopeGuard close_watch([&] { ::close(watch); });
  ASSERT_GE(inotify_add_watch(watch, app_dir.c_str(), IN_OPEN | IN_CREATE), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {"timeout", "120", program.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = RunCommand(args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output, c.output);
    // A start that hands over opens the instance lock first; the events of the command are queued when it has ended.
    std::set<std::string> opened;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len > 0) opened.insert(e->name);
        off += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    EXPECT_FALSE(opened.contains("parlox.lock")) << "the running program was asked";
  }
  EXPECT_FALSE(FindWindow("Parlox").viewable) << "the window stays in the tray";

  // Reinstalling the next release over it: the running program is the one installed before.
  const Outcome reinstalled = RunCommand({Unpack("next").string()}, home());
  ASSERT_EQ(reinstalled.status, 0) << reinstalled.output;
  EXPECT_THAT(reinstalled.output,
              ::testing::HasSubstr("Parlox is running: it stays the program installed before until you quit it and "
                                   "start it again"));
  EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0) << "the running program goes on";

  // Uninstalling while it runs (the program installed before the reinstall).
  const Outcome removed = RunCommand({Unpack("current").string(), "--uninstall"}, home());
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_THAT(removed.output, ::testing::HasSubstr("Parlox is running: it goes on until you quit it"));
  EXPECT_FALSE(fs::exists(data() / "parlox"));
  EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0) << "the running program goes on";

  // Once it has ended, a reinstall says nothing of the kind.
  end_running();
  const Outcome again = RunCommand({Unpack("current").string()}, home());
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, ::testing::Not(::testing::HasSubstr("Parlox is running")));
}

// The archive's file times are those of the release's commit, its modes are
// set whatever the builder's umask, and the same program gives the same
// archive.
TEST_F(Install, TheArchiveCarriesTheReleaseCommitsTimeAndIsTheSameForTheSameProgram) {
  const fs::path make = fs::path(test::build::kSourceDir) / "packaging/linux/make-release.sh";
  const Outcome head = RunCommand({"git", "-C", test::build::kSourceDir, "log", "-1", "--format=%ct"});
  if (head.status != 0) PARLOX_SKIP_OR_FAIL("the source tree has no git history: " << head.output);
  struct Case {
    const char* name;
    std::vector<std::string> env;  // for env(1)
    int64_t want;
  } cases[] = {
      {"SOURCE_DATE_EPOCH", {"SOURCE_DATE_EPOCH=1767225600"}, 1767225600},
      {"the last commit", {"-u", "SOURCE_DATE_EPOCH"}, std::stoll(head.output)},
  };
  test::TempDir out("install-archives");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    for (const char* umask : {"022", "077"}) {
      std::vector<std::string> args = {"sh", "-c", R"(umask "$0" && exec env "$@")", umask};
      args.insert(args.end(), c.env.begin(), c.env.end());
      args.insert(args.end(), {make.string(), test::build::kParloxProgram, (out / c.name / umask).string()});
      const Outcome made = RunCommand(args);
      ASSERT_EQ(made.status, 0) << made.output;
      const std::string archive = test::ReadFile(out / c.name / umask / AssetName());
      if (bytes.empty()) {
        bytes = archive;
      } else {
        EXPECT_TRUE(archive == bytes) << "the same program, another archive under umask " << umask;
      }
    }
    const Outcome listing = RunCommand(
        {"tar", "--list", "--verbose", "--full-time", "--utc", "-zf", (out / c.name / "077" / AssetName()).string()});
    ASSERT_EQ(listing.status, 0) << listing.output;
    const time_t when = time_t(c.want);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char want[32];
    ASSERT_GT(std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &utc), 0u);
    size_t entries = 0;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line); ++entries) {
      EXPECT_THAT(line, ::testing::HasSubstr(std::string(" ") + want + " "));
      // Directories and programs 0755, every other file 0644.
      const std::string name = line.substr(line.rfind(' ') + 1);
      const bool program = name == "parlox/parlox" || name == "parlox/install.sh";
      EXPECT_THAT(line, ::testing::StartsWith(name.ends_with('/') ? "drwxr-xr-x"
                                              : program           ? "-rwxr-xr-x"
                                                                  : "-rw-r--r--"));
    }
    EXPECT_GT(entries, 10u);
  }
}

// The installed program through its launcher entry: links at its start and to
// the running program, its window, its tray and a toast's click.
TEST_F(Install, TheInstalledProgramOpensLinksFromTheDesktopAndFromItsToasts) {
  auto watcher = test::FakeStatusNotifierWatcher::Start();
  ASSERT_TRUE(watcher) << watcher.error().Message();
  auto notifications = test::FakeNotificationServer::Start();
  ASSERT_TRUE(notifications) << notifications.error().Message();
  auto store = Store();
  const std::string first = AddMeeting(*store, "First");
  const std::string second = AddMeeting(*store, "Second");
  const std::string running = AddMeeting(*store, "Running", /*ended=*/false);
  // A user who has been through the set-up (until then the page shows it instead of a meeting).
  test::WriteFile(home() / ".parlox/config.yaml", "setup: custom\n");
  const Outcome installed = RunCommand({Unpack("current").string()}, home());
  ASSERT_EQ(installed.status, 0) << installed.output;
  const fs::path program = data() / "parlox/parlox";
  test::OpenWatch first_opened(store->Dir(first));
  test::OpenWatch second_opened(store->Dir(second));

  // Not running: the link starts the program with that meeting open.
  const Outcome open_first = RunCommand({"gio", "open", "parlox://meeting/" + first});
  ASSERT_EQ(open_first.status, 0) << open_first.output;
  ASSERT_TRUE(test::WaitUntil([&] { return FindWindow("Parlox").viewable; }, kStartPatience));
  const WindowSeen window = FindWindow("Parlox");
  EXPECT_EQ(window.klass, test::DesktopEntryString(entry(), "StartupWMClass"))
      << "the desktop ties the window to its entry";
  EXPECT_EQ(ProcessesOf(program).size(), 1u);
  EXPECT_TRUE(first_opened.WaitForOpen(std::string(meeting::kAnalysisFile), kStartPatience))
      << "the first meeting opens in the window";

  // Running: the link goes to the running program, and the one it started ends.
  const Outcome open_second = RunCommand({"xdg-open", "parlox://meeting/" + second + "/"});
  ASSERT_EQ(open_second.status, 0) << open_second.output;
  EXPECT_TRUE(second_opened.WaitForOpen(std::string(meeting::kAnalysisFile), kStartPatience))
      << "the second meeting opens in the running window";
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessesOf(program).size() == 1; }));

  // Hidden in the tray: the meeting left open is captured by nothing, and the
  // tray leaves it be. A start from the tray records nothing here (there is no
  // sound server), and its toast, clicked, shows the meeting it made.
  ASSERT_TRUE((*watcher)->WaitForItem());
  auto tray = test::TrayItemClient::Connect((*watcher)->Items().back());
  ASSERT_TRUE(tray) << tray.error().Message();
  ASSERT_TRUE(test::WaitUntil([&] { return (*tray)->Title().value_or("") == "Parlox — Ready"; }, kStartPatience))
      << (*tray)->Title().value_or("?");
  ASSERT_EQ(RunCommand({"xdotool", "key", "ctrl+alt+c"}).status, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return !FindWindow("Parlox").viewable; })) << "the shortcut hides the window";
  ASSERT_TRUE((*tray)->Click("Start meeting"));
  ASSERT_TRUE((*notifications)->WaitForToasts(1));
  const auto toast = (*notifications)->Toasts()[0];
  EXPECT_EQ(toast.body.substr(0, 15), "Not recording: ") << toast.body;
  EXPECT_EQ(toast.actions, (std::vector<std::string>{"default", "Open"})) << "the toast is about the meeting it made";
  (*notifications)->InvokeAction(toast.id, "default");
  EXPECT_TRUE(test::WaitUntil([&] { return FindWindow("Parlox").viewable; })) << "and shows the window";
  auto left_open = store->Get(running);
  ASSERT_TRUE(left_open.has_value());
  EXPECT_FALSE(left_open->ended_at.has_value()) << "the meeting nothing records is left for its page to end";

  ASSERT_TRUE((*tray)->Click("Quit"));
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessesOf(program).empty(); }, kStartPatience));
}

base::JSON Eval(desktop::WebWindow& w, std::string_view script) {
  auto v = w.Evaluate(script);
  EXPECT_TRUE(v) << script << ": " << (v ? "" : v.error().Message());
  return v ? *v : base::JSON();
}

// From this release, installed with install.sh, to the next packaged one: the
// page finds, downloads and applies it (the shell runs in this process as the
// installed program), the tree is swapped and the new program starts.
TEST_F(Install, TheInstalledReleaseUpdatesItselfToTheNextPackagedOne) {
  const Outcome installed = RunCommand({Unpack("current").string()}, home());
  ASSERT_EQ(installed.status, 0) << installed.output;
  const fs::path prefix = data() / "parlox";
  const fs::path program = prefix / "parlox";
  const fs::path next_archive = Archive("next");
  const std::string next_sums = test::ReadFile(next_archive.string() + ".sha256");
  test::TempDir next_tree("install-next");
  ASSERT_TRUE(update::UnpackRelease(next_archive.string(), next_tree.Path().string()));
  const std::string next_program = *update::FileSHA256((next_tree / "parlox/parlox").string());
  ASSERT_NE(*update::FileSHA256(program.string()), next_program);
  // The new program tells its version through `parlox mcp`.
  test::WriteFile(home() / ".parlox/config.yaml", "setup: custom\nmcp:\n  enabled: true\n");

  fakes::FakeServer feed;  // plain HTTP: allowed on this machine only
  feed.Route(
      "GET", "/update/releases/latest",
      fakes::Reply::JSON(fmt::format(R"({{"tag_name":"v9.0.0","body":"Next","html_url":"https://example.com/v9",)"
                                     R"("published_at":"2026-12-10T08:00:00Z","assets":[)"
                                     R"({{"name":"{0}","browser_download_url":"{1}/dl/app"}},)"
                                     R"({{"name":"{0}.sha256","browser_download_url":"{1}/dl/sum"}}]}})",
                                     AssetName(), feed.BaseURL())));
  feed.Route("GET", "/dl/app", fakes::Reply::Text(test::ReadFile(next_archive)));
  feed.Route("GET", "/dl/sum", fakes::Reply::Text(next_sums));

  shell::Env* env = nullptr;
  std::jthread driver;
  desktop::GtkOptions gtk;
  // The page finds, downloads and applies the update; the program then quits.
  auto script = [](desktop::WebWindow& w) {
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          auto ready = w.Evaluate("return typeof window.go === 'object' && document.readyState === 'complete'");
          return ready && *ready == true;
        },
        kStartPatience));
    const base::JSON status = Eval(w, "return await window.go.main.DesktopBridge.CheckForUpdate()");
    ASSERT_TRUE(status.is_object()) << status.dump();
    EXPECT_EQ(status["updateAvailable"], true) << status.dump();
    EXPECT_EQ(status["selfInstall"], true) << "the installed tree can be replaced";
    const base::JSON download = Eval(w, "return await window.go.main.DesktopBridge.DownloadUpdate()");
    EXPECT_TRUE(download.contains("sha256")) << download.dump();
    // The program quits as the update takes over: the page may be gone before this call answers.
    (void)w.Evaluate("window.go.main.DesktopBridge.ApplyUpdate()");
  };
  gtk.on_window = [&](const std::shared_ptr<desktop::WebWindow>& w) {
    driver = std::jthread([w, &env, &script] {
      script(*w);
      if (!test::WaitUntil([&] { return env->state->Quitting(); })) shell::QuitApp(*env->state);
    });
  };
  shell::Platform platform = desktop::LinuxPlatform(gtk, [&](shell::UpdateOptions& u) {
    u.base_url = feed.BaseURL() + "/update";
    u.exe = program.string();
    u.self_install = update::SelfInstallable(u.exe);
    u.first_check = std::chrono::hours(1);
  });
  platform.parts.push_back([&env](shell::Env& e) -> base::Result<std::unique_ptr<shell::Part>> {
    env = &e;
    return nullptr;
  });
  auto st = shell::Run({.args = {}, .version = "1.0.0"}, std::move(platform));
  driver = {};
  ASSERT_TRUE(st) << st.error().Message();

  // The hand-over waited for this program, swapped the trees and started the new one.
  ASSERT_TRUE(test::WaitUntil([&] { return !ProcessesOf(program).empty(); }, kStartPatience));
  EXPECT_EQ(update::FileSHA256(program.string()).value_or(""), next_program);
  const Outcome mcp = RunCommand({"sh", "-c",
                                  "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":"
                                  "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{},\"clientInfo\":"
                                  "{\"name\":\"t\",\"version\":\"1\"}}}' | \"$0\" mcp",
                                  program.string()});
  EXPECT_THAT(mcp.output, ::testing::HasSubstr(R"("version":"9.0.0")")) << "the installed program is the next release";
  EXPECT_TRUE(test::WaitUntil([&] { return FindWindow("Parlox").viewable; }, kStartPatience))
      << "the new program opens its window";
  // The launcher entry still starts the installed program; nothing of the swap is left beside it.
  EXPECT_EQ(test::DesktopEntryExecArgv(entry()), (std::vector<std::string>{program.string(), "%u"}));
  EXPECT_TRUE(test::WaitUntil([&] {
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().starts_with(".parlox")) return false;
    return true;
  }));
  for (pid_t pid : ProcessesOf(program)) ::kill(pid, SIGTERM);
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessesOf(program).empty(); }, kStartPatience));
}

}  // namespace
}  // namespace parlox::install
