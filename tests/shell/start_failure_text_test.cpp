// What a start that fails on its application directory tells the user, for
// each way the directory can be unusable, met as the program meets it: the
// real start-up run as an ordinary user (root ignores file modes) over a real
// file, folder or disk.
#include "shell/start_failure_text.h"

#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "shell/app.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/temp_dir.h"

namespace parlox::shell {
namespace {

namespace fs = std::filesystem;

// The advice for the cases where a file sits where a folder is needed.
constexpr std::string_view kElsewhere = "Move or rename that file, or set PARLOX_HOME to another folder.";
// Shared by the cases where the disk is out of inodes and where it is full.
constexpr std::string_view kFreeSpace =
    "Free some space on that disk by deleting or moving files you no longer need, or set PARLOX_HOME to a folder on "
    "another disk.";

// Puts a message together as the user sees it: one sentence naming the folder and what is wrong, a
// blank line, then what to do. For example, Says("/h", "the disk it is on is full.", kFreeSpace)
// gives "Parlox keeps your meetings and settings in the folder /h, but the disk it is on is full."
// followed by two newlines and kFreeSpace.
std::string Says(const std::string& home, std::string_view what, std::string_view todo) {
  return "Parlox keeps your meetings and settings in the folder " + home + ", but " + std::string(what) + "\n\n" +
         std::string(todo);
}

// The start's failure, as the user runs it with the application directory at home.
base::Error StartFailure(const std::string& home) {
  ::setenv("PARLOX_HOME", home.c_str(), 1);
  // Run finds the application directory through PARLOX_HOME, which is set just before this call
  // and cleared just after it.
  auto st = Run({.version = "1.2.3"}, Platform{});
  ::unsetenv("PARLOX_HOME");
  EXPECT_FALSE(st) << "started over " << home;
  // If the start succeeds, the test is already failed above, and an error is still returned so
  // that the case has something to describe.
  return st ? base::Errorf("started") : st.error();
}

TEST(StartFailureText, NamesTheFolderWhatIsWrongWithItAndWhatToDo) {
  // Without root the test cannot hand files to root, run as another user, or mount disks, so it
  // cannot run.
  if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("the folders of another user and the disks need root");
  const auto user = test::OrdinaryUser();
  const passwd* pw = ::getpwuid(user.uid);
  // When the uid has no password entry, its number is used, and that is what the chown hint in the
  // expected message then names.
  const std::string me = pw ? pw->pw_name : std::to_string(user.uid);
  struct Case {
    const char* name;
    // Makes what the case needs in dir; gives the application directory.
    std::function<fs::path(const fs::path& dir)> prepare;
    // What of it stays root's, the rest being the user's.
    std::vector<std::string> roots;
    // A disk mounted at the directory, by mount(2)'s options; none when empty.
    const char* disk;
    // What the user is told, from the directory.
    std::function<std::string(const std::string& home)> message;
    // The underlying error of the start, kept apart from the message so the user sees plain words
    // first.
    std::function<std::string(const std::string& home)> detail;
  } cases[] = {
      {"a file in place of the folder",
       [](const fs::path& d) {
         test::WriteFile(d / "parlox", "");
         return d / "parlox";
       },
       {},
       "",
       [](const std::string& h) { return Says(h, h + " is a file where a folder is needed.", kElsewhere); },
       [](const std::string& h) { return "create meetings dir: mkdir " + h + ": Not a directory"; }},
      {"a file on the way to the folder",
       [](const fs::path& d) {
         test::WriteFile(d / "data", "");
         // The application directory lies under a file, so the expected message names that file
         // (the parent of home), not home itself.
         return d / "data" / "parlox";
       },
       {},
       "",
       [](const std::string& h) {
         return Says(h, fs::path(h).parent_path().string() + " is a file where a folder is needed.", kElsewhere);
       },
       [](const std::string& h) {
         return "create meetings dir: mkdir " + fs::path(h).parent_path().string() + ": Not a directory";
       }},
      {"a file where the meetings folder goes",
       [](const fs::path& d) {
         fs::create_directory(d / "parlox");
         test::WriteFile(d / "parlox" / "meetings", "");
         return d / "parlox";
       },
       {},
       "",
       [](const std::string& h) { return Says(h, h + "/meetings is a file where a folder is needed.", kElsewhere); },
       [](const std::string& h) { return "create meetings dir: mkdir " + h + "/meetings: Not a directory"; }},
      {"the user's folder made read-only",
       [](const fs::path& d) {
         fs::create_directory(d / "parlox");
         // With owner read and execute only, the owner can list the folder but cannot create
         // meetings inside it, giving EACCES.
         fs::permissions(d / "parlox", fs::perms::owner_read | fs::perms::owner_exec);
         return d / "parlox";
       },
       {},
       "",
       [](const std::string& h) {
         return Says(h, "you have no permission to write in " + h + ".",
                     "Fix the permission (for example: chmod u+rwx " + h + "), or set PARLOX_HOME to another folder.");
       },
       [](const std::string& h) { return "create meetings dir: mkdir " + h + "/meetings: " + std::strerror(EACCES); }},
      {"a folder to be made in another user's folder",
       [](const fs::path& d) {
         fs::create_directory(d / "shared");
         // "shared" is handed back to root below, while "parlox" does not exist yet, so the start
         // fails while making the folder itself.
         return d / "shared" / "parlox";
       },
       {"shared"},
       "",
       [](const std::string& h) {
         return Says(h,
                     fs::path(h).parent_path().string() +
                         " belongs to another user (root), and you may not make or change files in it.",
                     "Set PARLOX_HOME to a folder of your own, for example one in your home folder.");
       },
       [](const std::string& h) { return "create meetings dir: mkdir " + h + ": " + std::strerror(EACCES); }},
      {"the folder itself another user's",
       [](const fs::path& d) {
         fs::create_directory(d / "parlox");
         return d / "parlox";
       },
       {"parlox"},
       "",
       [&me](const std::string& h) {
         return Says(h, h + " belongs to another user (root), and you may not make or change files in it.",
                     "Make the folder yours again (for example: sudo chown -R " + me + " " + h +
                         "), or set PARLOX_HOME to a folder of your own.");
       },
       [](const std::string& h) { return "create meetings dir: mkdir " + h + "/meetings: " + std::strerror(EACCES); }},
      {"its lock left by a start as another user",
       [](const fs::path& d) {
         // Here meetings already exists, so the start gets past creating it, and the lock file,
         // owned by root with mode 0600, is the first thing that fails, as the "open" detail
         // shows.
         fs::create_directories(d / "parlox" / "meetings");
         test::WriteFile(d / "parlox" / "parlox.lock", "");
         fs::permissions(d / "parlox" / "parlox.lock", fs::perms::owner_read | fs::perms::owner_write);
         return d / "parlox";
       },
       {"parlox/parlox.lock"},
       "",
       [&me](const std::string& h) {
         return Says(h, h + "/parlox.lock belongs to another user (root), and you may not change it.",
                     "Make the folder yours again (for example: sudo chown -R " + me + " " + h +
                         "), or set PARLOX_HOME to a folder of your own.");
       },
       [](const std::string& h) { return "open " + h + "/parlox.lock: " + std::strerror(EACCES); }},
      {"a disk out of inodes",
       [](const fs::path& d) {
         fs::create_directory(d / "parlox");
         return d / "parlox";
       },
       {},
       "size=64k,nr_inodes=1,mode=0777",
       [](const std::string& h) {
         return Says(h, "the disk it is on has no room for new files: every file entry (inode) on it is used.",
                     kFreeSpace);
       },
       [](const std::string& h) { return "create meetings dir: mkdir " + h + "/meetings: " + std::strerror(ENOSPC); }},
      {"a read-only disk",
       [](const fs::path& d) {
         fs::create_directory(d / "parlox");
         return d / "parlox";
       },
       {},
       "size=64k,mode=0777",
       [](const std::string& h) {
         return Says(h, "the disk it is on can only be read (it is mounted read-only).",
                     "Make that disk writable again, or set PARLOX_HOME to a folder on another disk.");
       },
       [](const std::string& h) { return "create meetings dir: mkdir " + h + "/meetings: " + std::strerror(EROFS); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("start-failure");
    const std::string home = c.prepare(dir.Path()).string();
    // The whole tree goes to the user first, and only then are the listed paths returned to root;
    // in the other order GiveTo would take them back from root.
    test::GiveTo(dir.Path(), user);
    for (const auto& r : c.roots) ASSERT_EQ(::chown((dir / r).c_str(), 0, 0), 0) << r;
    StartFailureText text;
    const auto start = [&] {
      // The start and its description both run as the ordinary user, because root would pass the
      // permission checks these cases depend on; a non-empty result from RunAs says why it could
      // not run.
      const auto why = test::RunAs(user, [&] { text = DescribeStartFailure(StartFailure(home)); });
      if (!why.empty()) ADD_FAILURE() << why;
    };
    // An empty disk string means that the case needs no mount.
    if (*c.disk == '\0') {
      start();
    } else {
      const auto why = test::WithMountsOfItsOwn([&] {
        // The tmpfs is mounted over home, hiding the folder prepared there, so the mount's root
        // becomes the application directory.
        ASSERT_EQ(::mount("tmpfs", home.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, c.disk), 0) << std::strerror(errno);
        if (std::string_view(c.name) == "a read-only disk") {
          // Only this case remounts. It repeats MS_NOSUID and MS_NODEV so that the remount keeps
          // them alongside read-only.
          ASSERT_EQ(::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
              << std::strerror(errno);
        }
        start();
      });
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
    }
    EXPECT_EQ(text.message, c.message(home));
    EXPECT_EQ(text.detail, c.detail(home));
  }
}

// A full disk: what the start would meet writing there.
TEST(StartFailureText, AFullDiskIsSaidFull) {
  test::TempDir dir("start-failure");
  const fs::path home = dir / "parlox";
  fs::create_directory(home);
  StartFailureText text;
  std::string detail;
  // The disk is 64 KiB (64 << 10 = 65536 bytes). Once the filler uses it up, an 8192-byte write
  // cannot fit, so the error is met without running the whole start.
  const auto why = test::OnSmallDisk(home, 64 << 10, [&] {
    test::FillDisk(home / "filler");
    auto wrote = base::fs::WriteFileAtomic((home / "config.yaml").string(), std::string(8192, 'x'), 0600);
    ASSERT_FALSE(wrote);
    detail = wrote.error().Message();
    // AtHome ties the write error to the application directory, the way a start reports it, which
    // is what DescribeStartFailure needs to recognise a full disk.
    text = DescribeStartFailure(AtHome(home.string(), wrote.error()));
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
  EXPECT_EQ(text.message, Says(home.string(), "the disk it is on is full.", kFreeSpace));
  // For a recognised failure the detail is the original error's message unchanged.
  EXPECT_EQ(text.detail, detail);
  EXPECT_THAT(detail, ::testing::HasSubstr(std::strerror(ENOSPC)));
}

// A failure that is not about the folder, or that it does not explain, is
// said in its own words, with no detail beside them.
TEST(StartFailureText, OtherFailuresKeepTheirOwnWords) {
  test::TempDir dir("start-failure");
  const std::string home = dir.Path().string();
  // These cover an error with no folder attached, one attached to the folder but not about a disk
  // or permission (the lock holder), an I/O error attached to the folder, and ENOTDIR without
  // AtHome, so even a folder problem is not explained unless it comes through AtHome.
  for (const auto& err : {
           base::Errorf("another Parlox holds {}/parlox.lock but does not answer on /run/x", home),
           AtHome(home, base::Errorf("another Parlox holds {}/parlox.lock but does not answer on /run/x", home)),
           AtHome(home, base::fs::Errno("open", home + "/config.yaml", EIO)),
           base::fs::Errno("mkdir", home + "/meetings", ENOTDIR),
       }) {
    SCOPED_TRACE(err.Message());
    // In each case the message is the error's own text and the detail is empty.
    const auto text = DescribeStartFailure(err);
    EXPECT_EQ(text.message, err.Message());
    EXPECT_EQ(text.detail, "");
  }
}

}  // namespace
}  // namespace parlox::shell
