#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/gone_at_open.h"
#include "support/open_watch.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/archive.h"
#include "update/cut.h"
#include "update/handover.h"

extern char** environ;

namespace parlox::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Unpack, AGoodReleaseUnpacksAndPassesTheCheck) {
  test::TempDir dir("unpack");
  WriteArchive(dir / "r.tar.gz", GoodTree());
  fs::create_directory(dir / "staging");
  auto st = UnpackRelease((dir / "r.tar.gz").string(), (dir / "staging").string());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const fs::path tree = dir / "staging" / "parlox";
  EXPECT_TRUE(CheckReleaseTree(tree.string()));
  EXPECT_EQ(test::ReadFile(tree / "share/icons/parlox.png"), "png");
  EXPECT_EQ(fs::status(tree / "parlox").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(tree / "parlox.desktop").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(Unpack, HostileArchivesAreRefused) {
  struct Case {
    std::string name;
    std::vector<Entry> extra;
    std::string error;  // part of the error
    UnpackLimits limits{};
  } cases[] = {
      {"absolute name", {{"/tmp/parlox/evil", AE_IFREG, "x"}}, "absolute"},
      {"dot-dot", {{"parlox/../../evil", AE_IFREG, "x"}}, "\"..\" in the name"},
      {"outside the top directory", {{"other/evil", AE_IFREG, "x"}}, "outside the top directory"},
      {"symbolic link", {{"parlox/link", AE_IFLNK, "", 0777, "/etc/passwd"}}, "a link"},
      {"hard link", {{"parlox/hard", AE_IFREG, "", 0644, "parlox/parlox", true}}, "a link"},
      {"device", {{"parlox/dev", AE_IFCHR}}, "not a regular file or directory"},
      {"fifo", {{"parlox/fifo", AE_IFIFO}}, "not a regular file or directory"},
      {"file over the cap",
       {{"parlox/big", AE_IFREG, std::string(5000, 'b')}},
       "larger than allowed",
       UnpackLimits{.max_file_bytes = 4096}},
      {"total over the cap",
       {{"parlox/a", AE_IFREG, std::string(3000, 'a')}, {"parlox/b", AE_IFREG, std::string(3000, 'b')}},
       "larger than allowed",
       UnpackLimits{.max_total_bytes = 5000}},
      {"same name twice", {{"parlox/parlox", AE_IFREG, "again", 0755}}, "File exists"},
  };
  for (const auto& c : cases) {
    test::TempDir dir("unpack");
    auto entries = GoodTree();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    WriteArchive(dir / "r.tar.gz", entries);
    fs::create_directory(dir / "staging");
    auto st = UnpackRelease((dir / "r.tar.gz").string(), (dir / "staging").string(), c.limits);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << c.name << ": " << st.error().Message();
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/parlox/evil")) << c.name;
  }
}

TEST(Unpack, TreesWithoutMarkerOrProgramFailTheCheck) {
  test::TempDir dir("tree");
  fs::create_directories(dir / "t");
  EXPECT_FALSE(CheckReleaseTree((dir / "t").string()));
  test::WriteFile(dir / "t/.parlox-install", "");
  EXPECT_FALSE(CheckReleaseTree((dir / "t").string()));
  test::WriteFile(dir / "t/parlox", "#!/bin/sh\n");
  EXPECT_FALSE(CheckReleaseTree((dir / "t").string()));  // not executable
  fs::permissions(dir / "t/parlox", fs::perms::owner_all);
  EXPECT_TRUE(CheckReleaseTree((dir / "t").string()));
}

TEST(SelfInstall, OnlyAMarkedTreeInAWritableDirectory) {
  test::TempDir dir("self");
  fs::create_directories(dir / "app");
  test::WriteFile(dir / "app/parlox", "");
  EXPECT_FALSE(SelfInstallable((dir / "app/parlox").string()));
  test::WriteFile(dir / "app/.parlox-install", "");
  EXPECT_TRUE(SelfInstallable((dir / "app/parlox").string()));
  EXPECT_FALSE(SelfInstallable("/usr/bin/parlox"));
}

// Gives everything below `root` (root too) to the ordinary user the tests
// run the hand-over as when root runs them (nobody), for whom modes count.
void GiveToUser(const fs::path& root) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(root.c_str(), 65534, 65534), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }
}

struct ScriptOptions {
  // As an ordinary user (nobody when root runs the test; GiveToUser first).
  bool as_user = false;
  // Under strace with these options (a fault it injects, -P, ...).
  std::vector<std::string> strace;
  // A hand-over still running after this (by default the lock's wait and
  // the tests' patience) is killed, and counts as never ending (-1).
  std::optional<std::chrono::milliseconds> limit;
  // When set, this file looks gone as the hand-over opens it (test::GoneAtOpen),
  // as if a run of install.sh that ended had just removed it.
  std::string gone_at_open;
};

// Runs the hand-over script in the foreground and gives its exit code.
int RunScript(const HandoverPlan& plan, const fs::path& cwd, const ScriptOptions& o = {}) {
  auto args = HandoverArgv(plan);
  if (o.as_user && ::geteuid() == 0) {
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  if (!o.gone_at_open.empty()) args = test::GoneAtOpen(o.gone_at_open, std::move(args));
  if (!o.strace.empty()) {
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", "/dev/null"};
    traced.insert(traced.end(), o.strace.begin(), o.strace.end());
    traced.push_back("--");
    traced.insert(traced.end(), args.begin(), args.end());
    args = std::move(traced);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const bool ended = test::WaitUntil(
      [&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
      o.limit.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(plan.lock_wait) + test::kPatience));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kJournalOfAStep = JournalOfAStep();

// The entries of a tree by their paths below it: a file with its contents, a
// folder with a trailing "/", a link with where it leads, anything else by
// its kind (never opened: a FIFO would wait).
std::map<std::string, std::string> TreeAt(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      files[rel] = "a link to " + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_directory(st)) {
      files[rel + "/"] = "";
    } else if (fs::is_regular_file(st)) {
      files[rel] = test::ReadFile(it->path());
    } else {
      files[rel] = "neither a file nor a folder";
    }
  }
  return files;
}

// An install directory and a staged tree in a staging directory beside it,
// laid out as the update lays them out, swapped by the program the update
// runs; the program of each tree records how it was started and which tree
// it is.
struct Install {
  explicit Install(const fs::path& root, const std::string& dir_name) : root_(root) {
    const fs::path work = root / ".parlox-staging-test";
    plan.install_dir = (root / dir_name).string();
    plan.work_dir = work.string();
    plan.staged_dir = (work / "parlox").string();
    plan.swap_program = test::build::kExchangeTrees;
    plan.lock_path = (root / "instance.lock").string();
    plan.record_path = (root / "update-not-installed").string();
    plan.lock_wait = 5s;
    record = root / "started";
    MakeTree(plan.install_dir, "old");
    MakeTree(plan.staged_dir, "new");
    old_tree = TreeAt(plan.install_dir);
    new_tree = TreeAt(plan.staged_dir);
    ::setenv("PARLOX_TEST_RECORD", record.c_str(), 1);
    ::setenv("PARLOX_HOME", "/home/someone/.parlox", 1);
  }
  ~Install() {
    ::unsetenv("PARLOX_TEST_RECORD");
    ::unsetenv("PARLOX_HOME");
  }
  static void MakeTree(const fs::path& dir, const std::string& version) {
    fs::create_directories(dir);
    test::WriteFile(dir / "version", version);
    test::WriteFile(dir / ".parlox-install", "");
    test::WriteFile(dir / "share/icons/parlox.png", "the icon of " + version);
    test::WriteFile(
        dir / "parlox",
        "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$#\"; printf '%s\\n' \"$PARLOX_HOME\" \"$(cat \"${0%/*}/version\")\"; "
        "} >> \"$PARLOX_TEST_RECORD\"\n");
    std::error_code no_modes;  // (a FAT disk has none)
    fs::permissions(dir / "parlox", fs::perms::owner_all, no_modes);
  }
  std::string Version() const { return test::ReadFile(fs::path(plan.install_dir) / "version"); }
  // What the started programs recorded, "" until one did.
  std::string Started() const { return fs::exists(record) ? test::ReadFile(record) : std::string(); }
  // The record of one start of the installed program, of that version, with no argument.
  std::string StartOf(const std::string& version) const {
    return plan.install_dir + "/parlox\n0\n/home/someone/.parlox\n" + version + "\n";
  }

  fs::path root_;
  HandoverPlan plan;
  fs::path record;
  std::map<std::string, std::string> old_tree, new_tree;
};

TEST(Handover, SwapsAndStartsTheNewProgramWhateverTheDirectoryIsCalled) {
  const std::string names[] = {
      "parlox",         "with blank",        "quote'd",    "double\"quote", "$(touch canary)",
      "`touch canary`", "semi;touch canary", "line\nfeed", "-leading-dash", "Phiên dịch",
  };
  for (const auto& name : names) {
    test::TempDir root("handover");
    Install inst(root.Path(), name);
    ASSERT_EQ(RunScript(inst.plan, root.Path()), 0) << name;
    EXPECT_EQ(inst.Version(), "new") << name;
    EXPECT_FALSE(fs::exists(inst.plan.staged_dir)) << name;
    // The program writes its record line by line; wait for all of it.
    EXPECT_TRUE(test::WaitUntil([&] { return inst.Started() == inst.StartOf("new"); }, 5s))
        << name << ": " << inst.Started();
    EXPECT_TRUE(test::WaitUntil([&] { return !fs::exists(inst.plan.work_dir); }, 5s)) << name;
    EXPECT_FALSE(fs::exists(inst.plan.record_path)) << name;
    for (const auto& e : fs::recursive_directory_iterator(root.Path()))
      EXPECT_NE(e.path().filename(), "canary") << name;
  }
}

TEST(Handover, WaitsForTheInstanceLock) {
  test::TempDir root("handover");
  Install inst(root.Path(), "app");
  const int fd = ::open(inst.plan.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  int code = -1;
  std::jthread script([&] { code = RunScript(inst.plan, root.Path()); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inst.Version(), "old");  // still held: nothing swapped yet
  ::close(fd);                       // the old program ends
  script.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(inst.Version(), "new");
}

// Each way the hand-over gives up, made to happen for real: the tree stays
// as it was, the staging directory goes, the program that was installed
// starts again as the swap would have started the new one, and the record
// tells the next start why, within the wait it was given. An undo that
// fails leaves everything where it is. A lock of install.sh that cannot be
// used (one the user may not open, a FIFO, a folder, a device) is never
// waited on, as an ordinary user sees it.
TEST(Handover, GivingUpKeepsTheTreeRemovesTheStagingAndStartsTheOldProgramAgain) {
  // Something at the name of install.sh's lock, made by `make` (with its path).
  auto lock_of_kind = [](std::function<void(const fs::path&)> make) {
    return [make](Install& inst, std::vector<base::fs::Fd>&) {
      inst.plan.lock_wait = 600s;  // gives up without waiting
      fs::create_directories(inst.plan.installer_state_dir);
      make(fs::path(inst.plan.installer_state_dir) / "lock");
    };
  };
  struct Case {
    const char* name;
    const char* code;  // the reason recorded; nullptr: no record, nothing started
    std::function<void(Install&, std::vector<base::fs::Fd>& held)> make;
    // install.sh's lock cannot be used: as an ordinary user, and at once.
    bool unusable_lock = false;
    bool needs_root = false;
    // The file system refuses to exchange two names (strace makes the swap's
    // exchange fail as FAT through FUSE or NFS fails it).
    bool no_exchange = false;
  } cases[] = {
      {"the instance lock is held past the wait", "instance_lock",
       [](Install& inst, std::vector<base::fs::Fd>& held) {
         inst.plan.lock_wait = 1s;
         held.emplace_back(::open(inst.plan.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::flock(held.back().Get(), LOCK_EX), 0);
       }},
      {"the instance lock cannot be opened (its folder is gone)", "instance_lock",
       [](Install& inst, std::vector<base::fs::Fd>&) {
         inst.plan.lock_path = (inst.root_ / "gone" / "lock").string();
       }},
      {"another process holds install.sh's lock past the wait", "installer_running",
       [](Install& inst, std::vector<base::fs::Fd>& held) {
         inst.plan.lock_wait = 1s;
         fs::create_directories(inst.plan.installer_state_dir);
         held.emplace_back(
             ::open((inst.plan.installer_state_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::flock(held.back().Get(), LOCK_EX), 0);
       }},
      {"a journal is left in install.sh's state directory", "installer_cut_short",
       [](Install& inst, std::vector<base::fs::Fd>&) {
         fs::create_directories(inst.plan.installer_state_dir);
         test::WriteFile(fs::path(inst.plan.installer_state_dir) / "journal", kJournalOfAStep);
       }},
      {"install.sh's lock may not be opened (mode 0200)", "installer_lock", lock_of_kind([](const fs::path& lock) {
         test::WriteFile(lock, "");
         fs::permissions(lock, fs::perms::owner_write);
       }),
       true},
      {"a FIFO at install.sh's lock", "installer_lock",
       lock_of_kind([](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }), true},
      {"a folder at install.sh's lock", "installer_lock",
       lock_of_kind([](const fs::path& lock) { fs::create_directory(lock); }), true},
      {"a device at install.sh's lock", "installer_lock",
       lock_of_kind([](const fs::path& lock) { ASSERT_EQ(::mknod(lock.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }),
       true, true},
      {"install.sh's state directory is refused (a link)", "installer_state",
       [](Install& inst, std::vector<base::fs::Fd>&) {
         fs::create_directories(inst.root_ / "elsewhere");
         fs::create_directory_symlink(inst.root_ / "elsewhere", inst.plan.installer_state_dir);
       }},
      {"the installed folder is no Parlox installation any more", "swap_failed",
       [](Install& inst, std::vector<base::fs::Fd>&) {
         fs::remove(fs::path(inst.plan.install_dir) / std::string(kInstallMarker));
       }},
      {"the staged tree is gone", "swap_failed",
       [](Install& inst, std::vector<base::fs::Fd>&) { fs::remove_all(inst.plan.staged_dir); }},
      {"the file system cannot swap two folders in one step", "swap_unsupported",
       [](Install&, std::vector<base::fs::Fd>&) {}, false, false, true},
      {"the new tree's program does not run here", "new_program",
       [](Install& inst, std::vector<base::fs::Fd>&) {
         inst.plan.swap_program = (inst.root_ / "cannot-run").string();
         test::WriteFile(inst.plan.swap_program, "#!/nonexistent/ld-linux.so\n");
         fs::permissions(inst.plan.swap_program, fs::perms::owner_all);
       }},
      {"the new tree's program says it swapped and did not", "new_program",
       [](Install& inst, std::vector<base::fs::Fd>&) {
         inst.plan.swap_program = (inst.root_ / "says-so").string();
         test::WriteFile(inst.plan.swap_program, "#!/bin/sh\nexit 0\n");
         fs::permissions(inst.plan.swap_program, fs::perms::owner_all);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("handover");
    Install inst(root.Path(), "app");
    inst.plan.installer_state_dir = (root / "installer").string();
    if (c.needs_root && !test::RootForCase(c.name, "only root makes a device")) continue;
    std::vector<base::fs::Fd> held;
    c.make(inst, held);
    ScriptOptions o;
    if (c.unusable_lock) {
      GiveToUser(root.Path());
      o = {.as_user = true, .limit = test::kPatience};
    }
    if (c.no_exchange)
      o.strace = {"-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL", "-P", inst.plan.install_dir};
    EXPECT_EQ(RunScript(inst.plan, root.Path(), o), 2);
    EXPECT_EQ(inst.Version(), "old");
    if (std::string_view(c.code).starts_with("swap") || std::string_view(c.code) == "new_program") {
      auto tree = inst.old_tree;
      if (std::string_view(c.name).find("no Parlox installation") != std::string_view::npos)
        tree.erase(std::string(kInstallMarker));
      EXPECT_EQ(TreeAt(inst.plan.install_dir), tree) << "the installed tree as it was";
    }
    if (c.unusable_lock) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(inst.plan.installer_state_dir) / "lock"))) << "left as it is";
    }
    EXPECT_FALSE(fs::exists(inst.plan.work_dir)) << "the staging goes";
    EXPECT_TRUE(test::WaitUntil([&] { return inst.Started() == inst.StartOf("old"); }, 5s))
        << "the old program starts again: " << inst.Started();
    EXPECT_EQ(test::ReadFile(inst.plan.record_path), std::string(c.code) + "\n");
    auto said = TakeNotInstalled(inst.plan.record_path);
    ASSERT_TRUE(said.has_value()) << said.error().Message();
    EXPECT_EQ(*said, NotInstalledReason(c.code));
    EXPECT_NE(*said, NotInstalledReason("")) << "a reason of its own";
    EXPECT_FALSE(fs::exists(inst.plan.record_path)) << "read once";
  }
}

// Runs a program to its end; gives its exit code (-1 when a signal ended it).
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A command run under strace, which stops it (SIGSTOP) right after its first
// call of one of `calls` on `path`, so that the test acts there and then lets
// it go on.
class StoppedAfter {
 public:
  StoppedAfter(const std::vector<std::string>& command, const std::string& calls, const std::string& path,
               const fs::path& cwd)
      : dir_("stopped") {
    std::vector<std::string> args = {"strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     (dir_ / "log").string(),
                                     "-e",
                                     "trace=" + calls,
                                     "-P",
                                     path,
                                     "-e",
                                     "inject=" + calls + ":signal=STOP:when=1",
                                     "--"};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    EXPECT_EQ(posix_spawnp(&tracer_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~StoppedAfter() {
    if (tracer_ > 0 && !ended_) {
      if (stopped_ > 0) ::kill(stopped_, SIGCONT);
      ::kill(tracer_, SIGKILL);
      ::waitpid(tracer_, nullptr, 0);
    }
  }
  // Waits until it is stopped there: false when it ended first, or never got there.
  bool Wait() {
    return test::WaitUntil(
               [&] {
                 const std::string log = fs::exists(dir_ / "log") ? test::ReadFile(dir_ / "log") : "";
                 const size_t at = log.find(" --- stopped by SIGSTOP ---");
                 if (at != std::string::npos) {
                   stopped_ = pid_t(std::stol(log.substr(log.rfind('\n', at) + 1)));
                   return true;
                 }
                 return Ended();
               },
               60s) &&
           stopped_ > 0;
  }
  void Continue() { ::kill(stopped_, SIGCONT); }
  // Waits for its end: its exit code (-1 when a signal ended it).
  int Finish() {
    if (!ended_) {
      ::waitpid(tracer_, &status_, 0);
      ended_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  bool Ended() {
    if (!ended_ && ::waitpid(tracer_, &status_, WNOHANG) == tracer_) ended_ = true;
    return ended_;
  }

  test::TempDir dir_;
  pid_t tracer_ = -1;
  pid_t stopped_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// The swap looks at what comes out of the installed folder's name: the very
// folder it looked at goes on to be removed with the staging. Another
// program's folder, put in its place a moment before, goes back into its
// place, with the new tree back where it was staged; when even that has
// changed again by the time it would go back, nothing more moves, and it is
// said. A folder that is no Parlox installation, or none at all, is never
// swapped.
TEST(Exchange, WhatComesOutOfTheInstalledFolderIsLookedAtAndAnotherProgramsGoesBack) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, ExchangeHooks&)> make;
    std::optional<base::Error> error;  // none: swapped
    // What each name then holds: "old", "new", or the text of the one file of another program's folder.
    std::map<std::string, std::string> after;
  } cases[] = {
      {"nothing else happens",
       [](const fs::path&, ExchangeHooks&) {},
       std::nullopt,
       {{"app", "new"}, {".parlox-staging-test/parlox", "old"}}},
      {"another program's folder takes the installed one's name just before the exchange",
       [](const fs::path& root, ExchangeHooks& hooks) {
         hooks.before_exchange = [root] {
           fs::rename(root / "app", root / "aside");
           test::WriteFile(root / "app/notes", "the user's");
         };
       },
       kErrPutBack,
       {{"app", "the user's"}, {".parlox-staging-test/parlox", "new"}, {"aside", "old"}}},
      {"and yet another takes it again before that goes back",
       [](const fs::path& root, ExchangeHooks& hooks) {
         hooks.before_exchange = [root] {
           fs::rename(root / "app", root / "aside");
           test::WriteFile(root / "app/notes", "the user's");
         };
         hooks.before_put_back = [root] {
           fs::rename(root / "app", root / "again");
           test::WriteFile(root / "app/notes", "a third program's");
         };
       },
       kErrLeftAsIs,
       {{"app", "a third program's"},
        {".parlox-staging-test/parlox", "the user's"},
        {"again", "new"},
        {"aside", "old"}}},
      {"the installed folder is no Parlox installation",
       [](const fs::path& root, ExchangeHooks&) { fs::remove(root / "app" / std::string(kInstallMarker)); },
       base::Error::New("no .parlox-install"),
       {{"app", "old"}, {".parlox-staging-test/parlox", "new"}}},
      {"the installed folder is gone",
       [](const fs::path& root, ExchangeHooks&) { fs::remove_all(root / "app"); },
       base::Error::New("No such file"),
       {{".parlox-staging-test/parlox", "new"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("exchange");
    Install inst(root.Path(), "app");
    ExchangeHooks hooks;
    c.make(root.Path(), hooks);
    const base::Status st = ExchangeTrees(inst.plan.install_dir, inst.plan.staged_dir, hooks);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      if (c.error->Is(kErrPutBack) || c.error->Is(kErrLeftAsIs)) {
        EXPECT_TRUE(st.error().Is(*c.error)) << st.error().Message();
      } else {
        EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(c.error->Message()));
      }
    }
    std::map<std::string, std::string> after;
    for (const char* name : {"app", ".parlox-staging-test/parlox", "aside", "again"}) {
      const fs::path at = root / name;
      if (!fs::exists(at)) continue;
      after[name] = fs::exists(at / "notes") ? test::ReadFile(at / "notes") : test::ReadFile(at / "version");
      if (!fs::exists(at / "notes")) {
        auto whole = after[name] == "old" ? inst.old_tree : inst.new_tree;
        if (!fs::exists(at / std::string(kInstallMarker))) whole.erase(std::string(kInstallMarker));
        EXPECT_EQ(TreeAt(at), whole) << name << " holds a whole tree";
      }
    }
    EXPECT_EQ(after, c.after);
  }
}

// The same meeting in the hand-over itself: the program that swaps is
// stopped once it has looked at the installed folder, and another program
// puts its own folder in that place meanwhile. That folder goes back and
// stays as it is, the new tree goes with the staging, and the next start is
// told why.
TEST(Handover, AFolderAnotherProgramPutInPlaceAsTheTreesWereSwappedGoesBack) {
  test::TempDir root("handover");
  Install inst(root.Path(), "app");
  StoppedAfter run(HandoverArgv(inst.plan), "newfstatat,statx,stat",
                   inst.plan.install_dir + "/" + std::string(kInstallMarker), root.Path());
  ASSERT_TRUE(run.Wait()) << "the swap never looked at the installed folder";
  fs::rename(inst.plan.install_dir, root / "aside");
  test::WriteFile(fs::path(inst.plan.install_dir) / "notes", "the user's");
  run.Continue();
  EXPECT_EQ(run.Finish(), 2);
  EXPECT_EQ(TreeAt(inst.plan.install_dir), (std::map<std::string, std::string>{{"notes", "the user's"}}));
  EXPECT_EQ(TreeAt(root / "aside"), inst.old_tree) << "untouched where the other program put it";
  EXPECT_FALSE(fs::exists(inst.plan.work_dir)) << "the new tree goes with the staging";
  EXPECT_EQ(test::ReadFile(inst.plan.record_path), "swap_changed\n");
}

// A swap that left everything where it was (what came out was another
// program's and could not go back) removes nothing and starts nothing: the
// staging directory is marked, and the sweeps of later starts keep it.
TEST(Handover, ASwapThatLeftEverythingWhereItWasRemovesAndStartsNothing) {
  test::TempDir root("handover");
  Install inst(root.Path(), "app");
  inst.plan.installer_state_dir = (root / "installer").string();
  inst.plan.swap_program = (root / "left-as-is").string();
  test::WriteFile(inst.plan.swap_program, fmt::format("#!/bin/sh\nexit {}\n", kExchangeLeftAsIs));
  fs::permissions(inst.plan.swap_program, fs::perms::owner_all);
  EXPECT_EQ(RunScript(inst.plan, root.Path()), 2);
  EXPECT_EQ(TreeAt(inst.plan.install_dir), inst.old_tree);
  EXPECT_EQ(TreeAt(inst.plan.staged_dir), inst.new_tree);
  EXPECT_TRUE(fs::exists(fs::path(inst.plan.work_dir) / std::string(kKeptMark)));
  EXPECT_EQ(test::ReadFile(inst.plan.record_path), "swap_left\n");
  EXPECT_FALSE(fs::exists(inst.plan.installer_state_dir)) << "install.sh's turn ended";
  EXPECT_EQ(inst.Started(), "");
  ASSERT_TRUE(RemoveStaleStaging(root.Path().string()));
  EXPECT_EQ(TreeAt(inst.plan.staged_dir), inst.new_tree) << "kept by the sweep";
}

// On a file system that cannot exchange two names in one step (FAT through
// FUSE), nothing moves: the swap says so, and an update checks it before it
// unpacks anything, leaving nothing of its try behind.
TEST(Exchange, OnAFileSystemThatCannotSwapInOneStepNothingMoves) {
  test::TempDir root("exchange");
  const fs::path fat = root / "fat";
  fs::create_directory(fat);
  const std::string why = test::OnFatDisk(fat, 8 << 20, [&] {
    Install inst(fat, "app");
    const base::Status st = ExchangeTrees(inst.plan.install_dir, inst.plan.staged_dir);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrCannotExchange)) << st.error().Message();
    EXPECT_EQ(TreeAt(inst.plan.install_dir), inst.old_tree);
    EXPECT_EQ(TreeAt(inst.plan.staged_dir), inst.new_tree);
    const base::Status checked = CheckExchangeable(inst.plan.work_dir, inst.plan.install_dir);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().Is(kErrCannotExchange)) << checked.error().Message();
    EXPECT_THAT(checked.error().Message(), ::testing::HasSubstr("install.sh"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(inst.plan.work_dir)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"parlox"}) << "nothing of the try is left";
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL("no FAT disk: " << why);
}

// An install folder where a file system, or a folder from elsewhere on the
// same one, is mounted cannot be swapped (the exchange would fail with EXDEV
// once the program has quit): the update says so before it unpacks anything.
TEST(Exchange, AnInstallFolderMountedThereIsRefusedBeforeTheUpdate) {
  for (const auto& kind : test::MountKinds()) {
    SCOPED_TRACE(kind.name);
    test::TempDir root("exchange");
    Install inst(root.Path(), "app");
    const fs::path outside = root / "outside";
    fs::create_directory(outside);
    base::Status checked;
    const auto why = test::WithMountsOfItsOwn([&] {
      const auto mounted = kind.mount(inst.plan.install_dir, outside);
      ASSERT_TRUE(mounted.empty()) << mounted;
      checked = CheckExchangeable(inst.plan.work_dir, inst.plan.install_dir);
    });
    if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
    ASSERT_FALSE(checked) << "the mounted folder passed the check";
    EXPECT_THAT(checked.error().Message(), ::testing::HasSubstr("mounted there: the update cannot swap it"));
  }
}

// The record of why a hand-over gave up replaces whatever another program
// left at its name: a link there is replaced, never written through (nor,
// when it leads to a folder, is the record put into that folder).
TEST(Handover, TheReasonRecordReplacesALinkAtItsName) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& record, const fs::path& elsewhere)> make;
  } cases[] = {
      {"a link to a folder",
       [](const fs::path& record, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, record); }},
      {"a link to a file",
       [](const fs::path& record, const fs::path& elsewhere) {
         test::WriteFile(elsewhere / "notes", "the user's");
         fs::create_symlink(elsewhere / "notes", record);
       }},
      {"a dangling link",
       [](const fs::path& record, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "none", record); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("handover");
    Install inst(root.Path(), "app");
    inst.plan.installer_state_dir = (root / "installer").string();
    fs::create_directories(inst.plan.installer_state_dir);
    test::WriteFile(fs::path(inst.plan.installer_state_dir) / "journal", kJournalOfAStep);  // gives up: a run cut short
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    c.make(inst.plan.record_path, elsewhere);
    const std::string notes = fs::exists(elsewhere / "notes") ? test::ReadFile(elsewhere / "notes") : "";

    EXPECT_EQ(RunScript(inst.plan, root.Path()), 2);
    EXPECT_TRUE(test::WaitUntil([&] { return inst.Started() == inst.StartOf("old"); }, 5s)) << inst.Started();
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(inst.plan.record_path))) << "the link is replaced";
    EXPECT_EQ(test::ReadFile(inst.plan.record_path), "installer_cut_short\n");
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(elsewhere)) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, notes.empty() ? std::vector<std::string>{} : std::vector<std::string>{"notes"});
    if (!notes.empty()) {
      EXPECT_EQ(test::ReadFile(elsewhere / "notes"), notes);
    }
  }
}

// Staging directories beside the install directory that no hand-over holds
// (one cut short left them, holding the new tree, the old one or, left by an
// earlier release's hand-over cut between its two renames, both) go at the
// next sweep; one that a hand-over or an update holds, one a hand-over marked
// to be kept, and anything that is not a staging directory of this user on
// this file system, stays as it is.
TEST(Handover, ASweepRemovesOnlyStagingThatNoHandOverHolds) {
  test::TempDir root("sweep");
  const fs::path parent = root / "share";
  fs::create_directories(parent / "parlox");
  auto staging = [&](const std::string& name) {
    fs::create_directories(parent / name / "parlox");
    test::WriteFile(parent / name / "parlox/parlox", "x");
    return parent / name;
  };
  const fs::path left = staging(".parlox-staging-left");
  const fs::path swapped = staging(".parlox-staging-swapped");  // the swap was done: only the old tree
  fs::rename(swapped / "parlox", swapped / "old");
  const fs::path cut = staging(".parlox-staging-cut");  // an earlier release's, between its two renames
  fs::create_directories(cut / "old");
  const fs::path kept = staging(".parlox-staging-kept");
  test::WriteFile(kept / std::string(kKeptMark), "");
  const fs::path other = staging("parlox-staging-other");
  fs::create_directories(root / "elsewhere");
  test::WriteFile(root / "elsewhere/keep", "the user's");
  fs::create_directory_symlink(root / "elsewhere", parent / ".parlox-staging-link");
  test::WriteFile(parent / ".parlox-staging-file", "a file");
  fs::path theirs;
  if (test::RootForCase("another user's staging folder", "only root makes another user's folder")) {
    theirs = staging(".parlox-staging-theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  auto made = MakeStaging(parent.string());  // an update unpacking into it
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(fs::path(made->path).filename().string().starts_with(".parlox-staging-"));

  ASSERT_TRUE(RemoveStaleStaging(parent.string()));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(swapped));
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_TRUE(fs::exists(kept / "parlox/parlox")) << "marked to be kept";
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_symlink(parent / ".parlox-staging-link"));
  EXPECT_EQ(test::ReadFile(root / "elsewhere/keep"), "the user's");
  EXPECT_TRUE(fs::is_regular_file(parent / ".parlox-staging-file"));
  if (!theirs.empty()) {
    EXPECT_TRUE(fs::exists(theirs / "parlox/parlox")) << "another user's";
  }
  EXPECT_TRUE(fs::is_directory(made->path)) << "held by the update making it";
  EXPECT_TRUE(fs::exists(parent / "parlox"));

  // Let go, it is left: the next sweep takes it.
  made->lock.Reset();
  ASSERT_TRUE(RemoveStaleStaging(parent.string()));
  EXPECT_FALSE(fs::exists(made->path));

  // A staging directory that is another file system mounted there is not entered.
  const fs::path mounted = parent / ".parlox-staging-mounted";
  fs::create_directory(mounted);
  const std::string why = test::OnSmallDisk(mounted, 64 << 10, [&] {
    test::WriteFile(mounted / "kept", "on another disk");
    ASSERT_TRUE(RemoveStaleStaging(parent.string()));
    EXPECT_EQ(test::ReadFile(mounted / "kept"), "on another disk");
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A hand-over holds its staging directory for as long as it runs, after the
// program that started it has quit; killed outright, it leaves the directory
// to the next sweep.
TEST(Handover, AStagingLeftByAHandOverKilledOutrightGoesAtTheNextSweep) {
  test::TempDir root("handover");
  Install inst(root.Path(), "app");
  // The program has not quit yet: the hand-over waits for its lock.
  base::fs::Fd instance(::open(inst.plan.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(instance.Get(), LOCK_EX), 0);
  inst.plan.lock_wait = 600s;
  pid_t hand_over = -1;
  {
    base::fs::Fd lock(::open(inst.plan.work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.Get(), LOCK_EX | LOCK_NB), 0);
    inst.plan.work_lock = lock.Get();
    test::OpenWatch opened(root.Path());
    auto pid = SpawnHandover(inst.plan);
    ASSERT_TRUE(pid.has_value()) << pid.error().Message();
    hand_over = *pid;
    EXPECT_TRUE(opened.WaitForOpen("instance.lock", 60s));
  }  // the program quits: only the hand-over holds the staging now
  ASSERT_TRUE(RemoveStaleStaging(root.Path().string()));
  EXPECT_TRUE(fs::exists(inst.plan.staged_dir)) << "in use";
  // Killed outright with what it runs (its `flock` waiting for the lock).
  ASSERT_EQ(::kill(-hand_over, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(hand_over, &status, 0), hand_over);
  ASSERT_TRUE(test::WaitUntil([&] { return ::kill(-hand_over, 0) != 0; })) << "all of it ended";
  ASSERT_TRUE(RemoveStaleStaging(root.Path().string()));
  EXPECT_FALSE(fs::exists(inst.plan.work_dir)) << "left, then taken up";
  EXPECT_EQ(inst.Version(), "old");
}

// The processes but this one that have `path` open, by their ids.
std::vector<pid_t> HoldersOf(const fs::path& path) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = pid_t(std::stoi(name));
    if (pid == ::getpid()) continue;
    std::error_code fd_ec;
    for (auto fd = fs::directory_iterator(it->path() / "fd", fd_ec); !fd_ec && fd != fs::directory_iterator();
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd->path(), link_ec) == path) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The name of the program the process runs ("" once it has ended).
std::string CommandOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

// Whether the lock on the file or folder at `path` can be taken now (as a
// start of the program takes the instance lock, or a sweep a staging folder's).
bool CanLock(const fs::path& path) {
  const base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0;
}

// A hand-over killed outright (kill -9, as the out-of-memory killer ends it)
// while it waits for a lock, its own process alone: what it started to wait
// holds none of its locks, so the program's next start and the next sweep
// take them at once, and ends with it.
TEST(Handover, AHandOverKilledOutrightLeavesNoHelperHoldingItsLocks) {
  struct Case {
    const char* name;
    bool program_runs;  // else a run of install.sh holds its lock
  } cases[] = {
      {"while it waits for the program to quit", true},
      {"while it waits for a run of install.sh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("handover");
    Install inst(root.Path(), "app");
    const fs::path state = root / "installer";
    inst.plan.installer_state_dir = state.string();
    inst.plan.lock_wait = 600s;
    fs::create_directories(state);
    const fs::path waited = c.program_runs ? fs::path(inst.plan.lock_path) : state / "lock";
    base::fs::Fd holder(::open(waited.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
    pid_t hand_over = -1;
    {
      base::fs::Fd staging(::open(inst.plan.work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(staging.Get(), LOCK_EX | LOCK_NB), 0);
      inst.plan.work_lock = staging.Get();
      auto pid = SpawnHandover(inst.plan);
      ASSERT_TRUE(pid.has_value()) << pid.error().Message();
      hand_over = *pid;
    }  // the program quits: only the hand-over holds the staging now
    // Its wait has begun: its `flock` has the lock waited for open.
    ASSERT_TRUE(test::WaitUntil([&] {
      for (pid_t p : HoldersOf(waited)) {
        if (p != hand_over && CommandOf(p) == "flock") return true;
      }
      return false;
    })) << "the hand-over never waited";
    ASSERT_EQ(::kill(hand_over, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(hand_over, &status, 0), hand_over);

    EXPECT_TRUE(CanLock(inst.plan.work_dir)) << "the staging is left to the next sweep at once";
    if (!c.program_runs) {
      EXPECT_TRUE(CanLock(inst.plan.lock_path)) << "the program starts again at once";
    }
    EXPECT_TRUE(test::WaitUntil([&] {
      return HoldersOf(waited).empty() && HoldersOf(inst.plan.lock_path).empty() &&
             HoldersOf(inst.plan.work_dir).empty();
    })) << "a helper outlives the hand-over";
    holder.Reset();
    EXPECT_TRUE(CanLock(waited));
    EXPECT_EQ(inst.Version(), "old");
  }
}

// A hand-over cut short at any of its steps (cut.h: each lock, the swap,
// the start of a program, each removal; before and after each), with all it
// started: the install directory then holds the whole old tree or the whole
// new one, and its program starts. What the hand-over left, its staging
// directory (with one tree) and install.sh's lock and state directory, goes
// at the program's next start, with the sweeps that start runs.
TEST(Handover, ACutAtAnyStepLeavesAWholeTreeWhoseProgramStarts) {
  const auto prepare = [](const fs::path& root) {
    auto inst = std::make_unique<Install>(root, "app");
    inst->plan.installer_state_dir = (root / "installer").string();
    inst->plan.lock_wait = 600s;
    return inst;
  };
  size_t steps = 0;
  {
    test::TempDir root("handover");
    steps = HandOverCuts(prepare(root.Path())->plan).size();
  }
  for (size_t i = 0; i < steps; ++i) {
    test::TempDir root("handover");
    const auto inst = prepare(root.Path());
    const Cut cut = HandOverCuts(inst->plan)[i];
    SCOPED_TRACE(cut.name);
    const std::string why = CutShort(cut, HandoverArgv(inst->plan), root.Path());
    if (why.find("namespace") != std::string::npos) {
      PARLOX_SKIP_OR_FAIL(why);
    }
    ASSERT_EQ(why, "") << "not cut there";

    ASSERT_TRUE(fs::is_directory(inst->plan.install_dir)) << "nothing is installed";
    const auto tree = TreeAt(inst->plan.install_dir);
    EXPECT_EQ(tree, cut.swapped ? inst->new_tree : inst->old_tree) << "the install directory holds a whole tree";
    std::error_code ec;
    fs::remove(inst->record, ec);
    EXPECT_EQ(RunProgram({inst->plan.install_dir + "/parlox"}), 0);
    EXPECT_EQ(inst->Started(), inst->StartOf(cut.swapped ? "new" : "old")) << "and its program starts";

    // The next start.
    ASSERT_TRUE(RemoveStaleStaging(root.Path().string()));
    ASSERT_TRUE(RemoveIdleInstallerState(inst->plan.installer_state_dir));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root.Path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"app", "instance.lock", "started"})) << "nothing else is left";
    EXPECT_EQ(TreeAt(inst->plan.install_dir), tree);
  }
}

// What a hand-over cut short leaves of install.sh's state directory (its
// lock file, the directory itself) goes at the program's next start, as a
// run of install.sh that ended removes them. A run going on (the lock held)
// or cut short (its journal, even one that records no change, which the
// next run of install.sh takes), and whatever install.sh would refuse (a
// link, a FIFO or a folder in place of the lock, a link in place of the
// directory, another user's directory), stay as they are, and nothing waits
// on them.
TEST(Handover, TheNextStartRemovesTheLockACutHandOverLeftAndNothingOfInstallSh) {
  enum class Lock { kNone, kFile, kHeld, kLink, kFifo, kFolder };
  enum class Dir { kOurs, kLink, kTheirs };
  struct Case {
    const char* name;
    Lock lock;
    std::optional<std::string> journal;
    bool goes;
    Dir dir = Dir::kOurs;
  } cases[] = {
      {"the lock a hand-over left", Lock::kFile, std::nullopt, true},
      {"the directory, empty", Lock::kNone, std::nullopt, true},
      {"a run going on", Lock::kHeld, std::nullopt, false},
      {"a run cut short", Lock::kFile, JournalOfAStep(), false},
      {"a run stopped before its first change", Lock::kFile, "", false},
      {"a link in place of the lock", Lock::kLink, std::nullopt, false},
      {"a FIFO in place of the lock", Lock::kFifo, std::nullopt, false},
      {"a folder in place of the lock", Lock::kFolder, std::nullopt, false},
      {"a link in place of the directory", Lock::kFile, std::nullopt, false, Dir::kLink},
      {"another user's directory", Lock::kFile, std::nullopt, false, Dir::kTheirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dir == Dir::kTheirs && !test::RootForCase(c.name, "only root makes another user's directory")) continue;
    test::TempDir root("installer");
    const fs::path state = root / ".parlox-installer";
    const fs::path real = c.dir == Dir::kLink ? root / "elsewhere" : state;
    fs::create_directory(real);
    if (c.dir == Dir::kLink) fs::create_directory_symlink(real, state);
    const fs::path lock = real / "lock";
    base::fs::Fd held;
    switch (c.lock) {
      case Lock::kNone: break;
      case Lock::kFile: test::WriteFile(lock, ""); break;
      case Lock::kHeld:
        held.Reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
        break;
      case Lock::kLink:
        test::WriteFile(root / "the user's", "kept");
        fs::create_symlink(root / "the user's", lock);
        break;
      case Lock::kFifo: ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); break;
      case Lock::kFolder: fs::create_directory(lock); break;
    }
    if (c.journal) test::WriteFile(real / "journal", *c.journal);
    if (c.dir == Dir::kTheirs) {
      ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
    }
    const auto before = TreeAt(root.Path());

    base::Status st = base::Ok();
    test::Notification swept;
    std::jthread sweep([&] {
      st = RemoveIdleInstallerState(state.string());
      swept.Notify();
    });
    ASSERT_TRUE(swept.WaitFor()) << "it waits";
    sweep.join();
    ASSERT_TRUE(st) << st.error().Message();
    if (c.goes) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(state)));
    } else {
      EXPECT_EQ(TreeAt(root.Path()), before) << "left as it is";
    }
  }
}

// A run that opened install.sh's lock as the next start removed it (the
// hand-over's own taking of that lock, as install.sh takes it, stopped right
// after its open) takes the lock anew once it has it, and installs.
TEST(Handover, ARunThatOpenedTheLockTheNextStartRemovedLooksForItAgain) {
  test::TempDir root("handover");
  Install inst(root.Path(), "app");
  const fs::path state = root / "installer";
  inst.plan.installer_state_dir = state.string();
  fs::create_directory(state);
  test::WriteFile(state / "lock", "");
  StoppedAfter run(HandoverArgv(inst.plan), "openat", (state / "lock").string(), root.Path());
  ASSERT_TRUE(run.Wait()) << "the hand-over never opened the lock";
  ASSERT_TRUE(RemoveIdleInstallerState(state.string()));
  ASSERT_FALSE(fs::exists(state)) << "removed under the hand-over's open";
  run.Continue();
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(inst.Version(), "new");
  EXPECT_FALSE(fs::exists(state)) << "the hand-over's turn ended as a run's does";
}

// A run of install.sh into the same home holds the lock in its state
// directory: while it is held the hand-over swaps nothing (and gives up once
// it has waited its time); released, the trees are swapped and the state
// directory goes, as it goes after a run of install.sh. A journal there (a
// run cut short, which the next run of install.sh takes back or finishes)
// leaves the tree as it is; so does a state directory that install.sh
// refuses (a link, or another user's), and what a link leads to is left
// untouched. A journal that records no change (a run stopped before its
// first one) is no run cut short: it goes with the state directory.
TEST(Handover, TakesTurnsWithInstallShAndLeavesARunCutShortToIt) {
  enum class State { kOurs, kLink, kTheirs };  // the state directory, when there
  // kEmpty, kCutOff: records no change (empty, or its first record cut off before its end)
  enum class Journal { kNone, kAStep, kEmpty, kCutOff };
  struct Case {
    const char* name;
    bool held;        // a run holds the lock
    bool release;     // and ends while the hand-over waits
    Journal journal;  // a run left its journal
    int code;
    const char* version;  // the installed tree's, after
    bool state_left;      // the state directory stays
    State state = State::kOurs;
  } cases[] = {
      {"no run", false, false, Journal::kNone, 0, "new", false},
      {"a run that goes on", true, false, Journal::kNone, 2, "old", true},
      {"a run that ends", true, true, Journal::kNone, 0, "new", false},
      {"a run cut short", false, false, Journal::kAStep, 2, "old", true},
      {"a run stopped before its first change", false, false, Journal::kEmpty, 0, "new", false},
      {"a run killed as it wrote its first record", false, false, Journal::kCutOff, 0, "new", false},
      {"a state directory that is a link", false, false, Journal::kNone, 2, "old", true, State::kLink},
      {"another user's state directory", false, false, Journal::kNone, 2, "old", true, State::kTheirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state == State::kTheirs && !test::RootForCase(c.name, "only root makes another user's directory")) continue;
    test::TempDir root("handover");
    Install inst(root.Path(), "app");
    const fs::path state = root / "installer";
    inst.plan.installer_state_dir = state.string();
    inst.plan.lock_wait = c.held && !c.release ? 1s : 60s;
    const fs::path elsewhere = root / "elsewhere";
    if (c.state == State::kLink) {
      test::WriteFile(elsewhere / "lock", "the user's");
      fs::create_directory_symlink(elsewhere, state);
    }
    if (c.state == State::kTheirs) {
      fs::create_directory(state);
      fs::permissions(state, fs::perms::all);
      ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    }
    int fd = -1;
    if (c.held || c.journal != Journal::kNone) {
      fs::create_directories(state);
      fd = ::open((state / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
    }
    if (c.journal == Journal::kAStep) test::WriteFile(state / "journal", kJournalOfAStep);
    if (c.journal == Journal::kEmpty) test::WriteFile(state / "journal", "");
    if (c.journal == Journal::kCutOff)
      test::WriteFile(state / "journal", std::string("run\0install\0/nowhere/par", 25));
    if (c.held) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }
    int code = -1;
    if (c.release) {
      // The lock is let go once the hand-over has opened it.
      test::OpenWatch opened(state);
      std::jthread script([&] { code = RunScript(inst.plan, root.Path()); });
      EXPECT_TRUE(opened.WaitForOpen("lock", 60s));
      ::close(fd);
      fd = -1;
    } else {
      code = RunScript(inst.plan, root.Path());
    }
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(inst.Version(), c.version);
    EXPECT_EQ(fs::exists(fs::symlink_status(state)), c.state_left);
    if (c.state == State::kLink) {
      EXPECT_EQ(test::ReadFile(elsewhere / "lock"), "the user's") << "what the link leads to is untouched";
    }
    if (c.state == State::kTheirs) {
      EXPECT_FALSE(fs::exists(state / "lock")) << "nothing made in another user's directory";
    }
    if (c.journal == Journal::kAStep) {
      EXPECT_TRUE(fs::exists(state / "journal")) << "left to the next run of install.sh";
    }
    const std::string started = inst.StartOf(c.code == 0 ? "new" : "old");
    EXPECT_TRUE(test::WaitUntil([&] { return inst.Started() == started; }, 5s))
        << (c.code == 0 ? "the new program started" : "the old program started again") << ": " << inst.Started();
  }
}

// Runs of install.sh make and remove its state directory and lock: a lock,
// or a directory, that went as the hand-over opened or made the lock, and is
// there again by the time it looks, is looked for again, and the update is
// installed.
TEST(Handover, ALockThatWentAndCameBackWhileItWasOpenedIsLookedForAgain) {
  struct Case {
    const char* name;
    bool lock_there;
  } cases[] = {
      {"the lock went as it was opened, and was made again", true},
      {"the directory went as the lock was made, and was made again", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("handover");
    Install inst(root.Path(), "app");
    const fs::path state = root / "installer";
    inst.plan.installer_state_dir = state.string();
    fs::create_directory(state);
    fs::permissions(state, fs::perms::owner_all);
    if (c.lock_there) test::WriteFile(state / "lock", "");
    EXPECT_EQ(RunScript(inst.plan, root.Path(), {.gone_at_open = (state / "lock").string()}), 0);
    EXPECT_EQ(inst.Version(), "new");
    EXPECT_FALSE(fs::exists(state)) << "the hand-over's turn ended as a run's does";
    EXPECT_TRUE(test::WaitUntil([&] { return inst.Started() == inst.StartOf("new"); }, 5s)) << inst.Started();
  }
}

// install.sh's state directory as install.sh finds it: in the home, unless
// root installs outside the home (for every user).
TEST(Handover, FindsTheStateDirectoryOfInstallSh) {
  const char* saved = std::getenv("HOME");
  const std::string was = saved ? saved : "";
  struct Case {
    const char* home;
    const char* dir;
    std::string want;
  } cases[] = {
      {"/home/ann", "/home/ann/.local/share/parlox", "/home/ann/.parlox-installer"},
      {"/home/ann/./", "/home/ann/apps/../parlox", "/home/ann/.parlox-installer"},
      {"relative", "/home/ann/parlox", ""},
      {"/home/ann", "/opt/parlox",
       ::geteuid() == 0 ? "/usr/local/share/parlox-installer" : "/home/ann/.parlox-installer"},
      {"/home/ann", "/home/annex/parlox",
       ::geteuid() == 0 ? "/usr/local/share/parlox-installer" : "/home/ann/.parlox-installer"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(InstallerStateDir(c.dir), c.want) << c.home << " " << c.dir;
  }
  if (saved)
    ::setenv("HOME", was.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace parlox::update
