#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/open_watch.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/archive.h"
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

// Runs the hand-over script in the foreground and gives its exit code.
int RunScript(const HandoverPlan& plan, const fs::path& cwd) {
  const auto args = HandoverArgv(plan);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An install directory and a staged tree whose program records how it was started.
struct Install {
  explicit Install(const fs::path& root, const std::string& dir_name) : root_(root) {
    plan.install_dir = (root / dir_name).string();
    plan.staged_dir = (root / (dir_name + ".staged")).string();
    plan.old_dir = (root / (dir_name + ".old")).string();
    plan.lock_path = (root / "instance.lock").string();
    plan.lock_wait = 5s;
    record = root / "started";
    fs::create_directories(plan.install_dir);
    test::WriteFile(fs::path(plan.install_dir) / "version", "old");
    test::WriteFile(fs::path(plan.install_dir) / ".parlox-install", "");
    fs::create_directories(plan.staged_dir);
    test::WriteFile(fs::path(plan.staged_dir) / "version", "new");
    test::WriteFile(fs::path(plan.staged_dir) / ".parlox-install", "");
    const fs::path exe = fs::path(plan.staged_dir) / "parlox";
    test::WriteFile(
        exe,
        "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$#\"; printf '%s\\n' \"$PARLOX_HOME\"; } >> \"$PARLOX_TEST_RECORD\"\n");
    fs::permissions(exe, fs::perms::owner_all);
    ::setenv("PARLOX_TEST_RECORD", record.c_str(), 1);
    ::setenv("PARLOX_HOME", "/home/someone/.parlox", 1);
  }
  ~Install() {
    ::unsetenv("PARLOX_TEST_RECORD");
    ::unsetenv("PARLOX_HOME");
  }
  std::string Version() const { return test::ReadFile(fs::path(plan.install_dir) / "version"); }

  fs::path root_;
  HandoverPlan plan;
  fs::path record;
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
    const std::string want = inst.plan.install_dir + "/parlox\n0\n/home/someone/.parlox\n";
    auto record = [&] { return fs::exists(inst.record) ? test::ReadFile(inst.record) : std::string(); };
    EXPECT_TRUE(test::WaitUntil([&] { return record() == want; }, 5s)) << name << ": " << record();
    EXPECT_TRUE(test::WaitUntil([&] { return !fs::exists(inst.plan.old_dir); }, 5s)) << name;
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

TEST(Handover, FailuresKeepTheOldTreeAndStartNothing) {
  {  // the lock is never released
    test::TempDir root("handover");
    Install inst(root.Path(), "app");
    inst.plan.lock_wait = 1s;
    const int fd = ::open(inst.plan.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(RunScript(inst.plan, root.Path()), 2);
    ::close(fd);
    EXPECT_EQ(inst.Version(), "old");
    EXPECT_TRUE(fs::exists(inst.plan.staged_dir));
    EXPECT_FALSE(fs::exists(inst.record));
  }
  {  // the second rename fails: the first is undone
    test::TempDir root("handover");
    Install inst(root.Path(), "app");
    fs::remove_all(inst.plan.staged_dir);
    EXPECT_EQ(RunScript(inst.plan, root.Path()), 2);
    EXPECT_EQ(inst.Version(), "old");
    EXPECT_FALSE(fs::exists(inst.plan.old_dir));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(inst.record));
  }
}

// A run of install.sh into the same home holds the lock in its state
// directory: while it is held the hand-over swaps nothing (and gives up once
// it has waited its time); released, the trees are swapped and the state
// directory goes, as it goes after a run of install.sh. A journal there (a
// run cut short, which the next run of install.sh takes back or finishes)
// leaves the tree as it is; so does a state directory that install.sh
// refuses (a link, or another user's), and what a link leads to is left
// untouched.
TEST(Handover, TakesTurnsWithInstallShAndLeavesARunCutShortToIt) {
  enum class State { kOurs, kLink, kTheirs };  // the state directory, when there
  struct Case {
    const char* name;
    bool held;     // a run holds the lock
    bool release;  // and ends while the hand-over waits
    bool journal;  // a run cut short left its journal
    int code;
    const char* version;  // the installed tree's, after
    bool state_left;      // the state directory stays
    State state = State::kOurs;
  } cases[] = {
      {"no run", false, false, false, 0, "new", false},
      {"a run that goes on", true, false, false, 2, "old", true},
      {"a run that ends", true, true, false, 0, "new", false},
      {"a run cut short", false, false, true, 2, "old", true},
      {"a state directory that is a link", false, false, false, 2, "old", true, State::kLink},
      {"another user's state directory", false, false, false, 2, "old", true, State::kTheirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state == State::kTheirs && ::geteuid() != 0) continue;  // only root can make one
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
    if (c.held || c.journal) {
      fs::create_directories(state);
      fd = ::open((state / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
    }
    if (c.journal) test::WriteFile(state / "journal", "");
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
    if (c.journal) {
      EXPECT_TRUE(fs::exists(state / "journal")) << "left to the next run of install.sh";
    }
    if (c.code == 0) {
      EXPECT_TRUE(test::WaitUntil([&] { return fs::exists(inst.record); }, 5s)) << "the new program started";
    }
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
