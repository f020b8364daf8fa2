#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "support/confined.h"
#include "support/files.h"
#include "support/interrupted_writer.h"
#include "support/strict.h"
#include "support/temp_dir.h"

namespace parlox::base::fs {
namespace {

namespace stdfs = std::filesystem;

std::string Slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in dir other than `keep`.
std::vector<std::string> Others(const stdfs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

// Runs fn with files limited to 4096 bytes (a write past it fails with
// EFBIG, its signal ignored), the limit and the signal restored after.
void UnderFileSizeLimit(const std::function<void()>& fn) {
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  fn();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
}

TEST(WriteFileAtomic, ReplacesTheWholeFileWithTheGivenModeWhateverTheUmask) {
  test::TempDir dir("fs");
  const std::string path = (dir / "state.json").string();
  struct {
    mode_t mode, umask;
  } cases[] = {{0600, 022}, {0644, 022}, {0644, 077}, {0600, 0}};
  for (const auto& c : cases) {
    const mode_t old_umask = ::umask(c.umask);
    const std::string data(c.mode * 3, 'x');
    auto key = WriteFileAtomic(path, data, c.mode);
    ::umask(old_umask);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(Slurp(path), data);
    EXPECT_EQ(Mode(path), unsigned(c.mode)) << std::oct << c.mode << " under umask " << c.umask;
    EXPECT_EQ(*key, Stat(path).value()) << "the key is what a later stat sees";
    EXPECT_TRUE(Others(dir.Path(), "state.json").empty()) << "no temporary file stays";
  }
}

TEST(WriteFileAtomic, FailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  test::TempDir dir("fs");
  const std::string path = (dir / "doc.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "old contents", 0600).has_value());

  // A file size limit makes the write of the new contents fail half-way.
  base::Result<FileKey> failed = base::Fail(base::Error::New("not run"));
  UnderFileSizeLimit([&] { failed = WriteFileAtomic(path, std::string(100000, 'n'), 0600); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ErrnoOf(failed.error()), EFBIG) << failed.error().Message();
  EXPECT_EQ(Slurp(path), "old contents");
  EXPECT_TRUE(Others(dir.Path(), "doc.json").empty());

  // A rename that fails (the target is a directory) removes the temporary file too.
  stdfs::create_directory(dir / "taken");
  auto r = WriteFileAtomic((dir / "taken").string(), "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrnoOf(r.error()), EISDIR) << r.error().Message();
  EXPECT_EQ(Others(dir.Path(), "doc.json"), std::vector<std::string>{"taken"});

  // A missing directory: an error that says so, and nothing created.
  auto missing = WriteFileAtomic((dir / "gone" / "doc.json").string(), "x", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_FALSE(stdfs::exists(dir / "gone"));
}

// Several files are replaced all or none: when one of them cannot be
// written (here past a file size limit, as on a full disk), none of them
// changes and no temporary file stays; otherwise each gets its contents and
// the mode.
TEST(WriteFilesAtomic, ReplacesAllOrNone) {
  test::TempDir dir("fs");
  const std::string a = (dir / "a.json").string(), b = (dir / "b.json").string();
  ASSERT_TRUE(WriteFileAtomic(a, "old a", 0600).has_value());
  ASSERT_TRUE(WriteFileAtomic(b, "old b", 0600).has_value());

  const std::string big(100000, 'n');
  base::Status failed = base::Ok();
  UnderFileSizeLimit([&] { failed = WriteFilesAtomic({{a, "new a"}, {b, big}}, 0600); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ErrnoOf(failed.error()), EFBIG) << failed.error().Message();
  EXPECT_EQ(Slurp(a), "old a");
  EXPECT_EQ(Slurp(b), "old b");
  EXPECT_EQ(Others(dir.Path(), "a.json"), std::vector<std::string>{"b.json"});

  ASSERT_TRUE(WriteFilesAtomic({{a, "new a"}, {b, big}, {(dir / "c.json").string(), ""}}, 0640).has_value());
  EXPECT_EQ(Slurp(a), "new a");
  EXPECT_EQ(Slurp(b), big);
  EXPECT_EQ(stdfs::status(dir / "b.json").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  auto rest = Others(dir.Path(), "a.json");
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"b.json", "c.json"}));
}

// A settings file kept as a link (into a dotfiles folder, say) is replaced
// where the link points: the link stays a link to the same place, the target
// gets the new contents and the mode, and no temporary file is left in either
// folder.
TEST(WriteFileAtomic, WritesThroughSymbolicLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // (link, what it holds), the first is written
    std::string target;                                      // the file that must get the data
    bool target_exists;
  } cases[] = {
      {"absolute link", {{"home/config.yaml", "@/dotfiles/config.yaml"}}, "dotfiles/config.yaml", true},
      {"relative link", {{"home/config.yaml", "../dotfiles/config.yaml"}}, "dotfiles/config.yaml", true},
      {"chain of links",
       {{"home/config.yaml", "../dotfiles/current.yaml"}, {"dotfiles/current.yaml", "versions/v2.yaml"}},
       "dotfiles/versions/v2.yaml",
       true},
      {"link to a missing file", {{"home/config.yaml", "../dotfiles/config.yaml"}}, "dotfiles/config.yaml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("fs");
    stdfs::create_directories(dir / "home");
    stdfs::create_directories((dir / c.target).parent_path());
    if (c.target_exists) test::WriteFile(dir / c.target, "old: 1\n");
    for (const auto& [link, to] : c.links) {
      std::string held = to.starts_with("@") ? (dir.Path().string() + to.substr(1)) : to;
      stdfs::create_symlink(held, dir / link);
    }
    const auto link = dir / c.links.front().first;
    auto key = WriteFileAtomic(link.string(), "new: 2\n", 0600);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    for (const auto& [l, to] : c.links) {
      ASSERT_TRUE(stdfs::is_symlink(dir / l)) << l << " is no longer a link";
      EXPECT_EQ(stdfs::read_symlink(dir / l).string(), to.starts_with("@") ? (dir.Path().string() + to.substr(1)) : to);
    }
    EXPECT_EQ(test::ReadFile(dir / c.target), "new: 2\n");
    EXPECT_EQ(Mode(dir / c.target), 0600u);
    EXPECT_EQ(*key, Stat(link.string()).value());
    for (const auto& e : stdfs::recursive_directory_iterator(dir.Path())) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
  }

  // A loop of links is refused and changes nothing.
  test::TempDir dir("fs");
  stdfs::create_symlink("b", dir / "a");
  stdfs::create_symlink("a", dir / "b");
  auto loop = WriteFileAtomic((dir / "a").string(), "x", 0600);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(ErrnoOf(loop.error()), ELOOP) << loop.error().Message();
  EXPECT_TRUE(stdfs::is_symlink(dir / "a"));
  EXPECT_EQ(Others(dir.Path(), "a"), std::vector<std::string>{"b"});
}

// A held file replaced from what was read of it: what another writer did
// between the read and the replacement (an editor's save, which writes a new
// file and renames it over the old one; a change in place; a removal; a file
// created where there was none) is kept whole and the replacement refused;
// otherwise the new contents take the file's place, with the mode the file
// had (a new file: the mode given), through a link too. No temporary or held
// file stays either way.
TEST(HeldFile, ReplacesOnlyWhatStillHoldsWhatWasRead) {
  struct Case {
    std::string name;
    std::optional<std::string> read;                         // what the file held at the read: none, no file
    std::function<void(const stdfs::path& file)> meanwhile;  // another writer, between the read and the write
    std::optional<std::string> kept;                         // what the file holds after a refusal; unset: replaced
  };
  const std::string old_text = "lang: en\n";
  const Case cases[] = {
      {"unchanged", old_text, [](const stdfs::path&) {}, std::nullopt},
      {"an editor's save", old_text,
       [](const stdfs::path& file) {
         test::WriteFile(file.parent_path() / ".config.yaml.swp", "lang: vi\ntheme: dark\n");
         stdfs::rename(file.parent_path() / ".config.yaml.swp", file);
       },
       "lang: vi\ntheme: dark\n"},
      {"a change in place, as long as before", old_text,
       [](const stdfs::path& file) { test::WriteFile(file, "lang: fr\n"); }, "lang: fr\n"},
      {"removed", old_text, [](const stdfs::path& file) { stdfs::remove(file); }, ""},
      {"none before, none now", std::nullopt, [](const stdfs::path&) {}, std::nullopt},
      {"none before, one made meanwhile", std::nullopt,
       [&](const stdfs::path& file) { test::WriteFile(file, old_text); }, old_text},
  };
  // Every file looks long untouched: the read does not wait.
  const HeldFile::Hooks hooks{.wait = [] { ADD_FAILURE() << "waited"; }, .now = [] { return INT64_MAX / 2; }};
  for (const bool through_link : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (through_link ? ", through a link" : ""));
      test::TempDir dir("fs");
      stdfs::create_directories(dir / "dotfiles");
      const stdfs::path file = dir / "dotfiles" / "config.yaml";
      const stdfs::path path = through_link ? dir / "config.yaml" : file;
      if (through_link) stdfs::create_symlink("dotfiles/config.yaml", path);
      if (c.read) {
        test::WriteFile(file, *c.read);
        ::chmod(file.c_str(), 0640);
      }
      auto held =
          HeldFile::Read(path.string(), hooks, {}, [](const std::string& aside) { ADD_FAILURE() << "kept " << aside; });
      ASSERT_TRUE(held.has_value()) << held.error().Message();
      EXPECT_EQ(held->Text(), c.read);
      c.meanwhile(file);
      const auto replaced = held->Replace("lang: de\n", 0640);
      if (!c.kept) {
        ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
        EXPECT_EQ(test::ReadFile(file), "lang: de\n");
        EXPECT_EQ(Mode(file), 0640u);
        EXPECT_EQ(*replaced, Stat(path.string()).value());
      } else {
        ASSERT_FALSE(replaced.has_value());
        EXPECT_TRUE(IsError(replaced.error(), kErrChanged)) << replaced.error().Message();
        if (c.kept->empty()) {
          EXPECT_FALSE(stdfs::exists(file));
        } else {
          EXPECT_EQ(test::ReadFile(file), *c.kept);
        }
      }
      EXPECT_EQ(stdfs::is_symlink(path), through_link);
      EXPECT_EQ(Others(dir / "dotfiles", "config.yaml"), std::vector<std::string>{}) << "no temporary file stays";
    }
  }
}

// What a save keeps under a hold name stays locked while the save runs: the
// file it pushed out, and the new file its undo brings back under that name.
// Another read of the file, which takes up what killed saves left there
// and tells a save at work only by that lock, leaves each alone, so the
// undone save ends as it would alone and names nothing.
TEST(HeldFile, WhatASaveHoldsUnderAHoldNameStaysLockedWhileItRuns) {
  test::TempDir dir("fs");
  const stdfs::path file = dir / "config.yaml";
  test::WriteFile(file, "lang: en\n");
  std::vector<std::string> looked, unlocked, kept;
  const HeldFile::Hooks quiet{.wait = [] {}, .now = [] { return INT64_MAX / 2; }};
  const auto held_names = [&] {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(dir.Path())) {
      if (e.path().filename().string().ends_with(".held")) out.push_back(e.path());
    }
    return out;
  };
  const auto look = [&](const std::string& step) {
    looked.push_back(step);
    for (const auto& held : held_names()) {
      const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) unlocked.push_back(step);
      if (fd >= 0) ::close(fd);
    }
    (void)HeldFile::Read(file.string(), quiet, {},
                         [&](const std::string& aside) { kept.push_back("by the other read: " + aside); });
  };
  HeldFile::Hooks hooks = quiet;
  hooks.after_swap = [&] {
    look("after the swap");
    // A program writes into the file pushed out: the save is undone.
    const auto held = held_names();
    ASSERT_EQ(held.size(), 1u);
    std::ofstream(held[0], std::ios::app) << "theme: dark\n";
  };
  hooks.before_put_back = [&] { look("before the put-back"); };
  hooks.after_put_back = [&] { look("after the put-back"); };
  auto held = HeldFile::Read(file.string(), hooks, {}, [&](const std::string& aside) { kept.push_back(aside); });
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  const auto replaced = held->Replace("lang: de\n");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(IsError(replaced.error(), kErrChanged)) << replaced.error().Message();
  EXPECT_EQ(looked, (std::vector<std::string>{"after the swap", "before the put-back", "after the put-back"}));
  EXPECT_EQ(unlocked, std::vector<std::string>{}) << "a held file another save could take";
  EXPECT_EQ(kept, std::vector<std::string>{});
  EXPECT_EQ(test::ReadFile(file), "lang: en\ntheme: dark\n");
  EXPECT_EQ(Others(dir.Path(), "config.yaml"), std::vector<std::string>{});
}

// Names of the temporary files of path's writes.
std::vector<std::string> Temporaries(const stdfs::path& path) {
  std::vector<std::string> out;
  const std::string prefix = path.filename().string() + ".";
  for (const auto& e : stdfs::directory_iterator(path.parent_path())) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix) && n.ends_with(".tmp")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A writer killed in the middle of its write leaves the old file whole; its
// temporary file stays behind until the next successful write of that file,
// which leaves only the file.
TEST(WriteFileAtomic, KilledWriterLeavesTheOldFileAndTheNextWriteSweepsItsTemporaryFile) {
  test::TempDir dir("fs");
  const auto path = dir / "doc.json";
  ASSERT_TRUE(WriteFileAtomic(path.string(), "old contents", 0600).has_value());

  test::InterruptedWriter writer(test::InterruptedWriter::Outcome::kKilled, 4096,
                                 [&] { (void)WriteFileAtomic(path.string(), std::string(100000, 'n'), 0600); });
  ASSERT_TRUE(writer.Ok()) << writer.Failure();
  EXPECT_EQ(test::ReadFile(path), "old contents");
  auto left = Temporaries(path);
  ASSERT_EQ(left.size(), 1u) << "the killed writer left no temporary file";
  EXPECT_EQ(stdfs::file_size(dir / left[0]), 4096u);
  // A crash of a writer of the single name "<name>.tmp", long ago.
  test::WriteFile(dir / "doc.json.tmp", "half");
  const auto long_ago = stdfs::file_time_type::clock::now() - std::chrono::minutes(5);
  stdfs::last_write_time(dir / "doc.json.tmp", long_ago);

  ASSERT_TRUE(WriteFileAtomic(path.string(), "new contents", 0600).has_value());
  EXPECT_EQ(test::ReadFile(path), "new contents");
  EXPECT_TRUE(Others(dir.Path(), "doc.json").empty());
}

// Every name a directory takes can be written, up to its 255 bytes: the
// temporary file beside it gets a shorter name of its own, and what a killed
// writer of such a name left is swept by the next write, while the temporary
// file of another long name that is still being written stays.
TEST(WriteFileAtomic, NamesUpToTheDirectorysLimitAreWrittenAndTheirTemporaryFilesSwept) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a writer stopped mid-write is not reproducible under ThreadSanitizer";
#endif
  std::string vietnamese;
  while (vietnamese.size() + std::string_view("ệ").size() <= 250) vietnamese += "ệ";
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"255 ASCII bytes", std::string(251, 'a') + ".txt"},
      {"220 ASCII bytes", std::string(216, 'b') + ".txt"},
      {"three-byte letters, 253 bytes", vietnamese + ".md"},
      {"four-byte characters, 254 bytes",
       [] {
         std::string s;
         for (int i = 0; i < 62; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600
         return s + ".docx";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("fs");
    const auto path = dir / c.file;
    ASSERT_LE(c.file.size(), 255u);
    auto first = WriteFileAtomic(path.string(), "first", 0644);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ(test::ReadFile(path), "first");
    EXPECT_EQ(Others(dir.Path(), c.file), std::vector<std::string>{});

    // A writer killed mid-write, and one stopped mid-write of another long
    // name that begins alike.
    test::InterruptedWriter killed(test::InterruptedWriter::Outcome::kKilled, 4096,
                                   [&] { (void)WriteFileAtomic(path.string(), std::string(100000, 'k'), 0644); });
    ASSERT_TRUE(killed.Ok()) << killed.Failure();
    const std::string other_name = c.file.substr(0, c.file.size() - 1) + "z";
    test::WriteFile(dir / other_name, "other");
    test::InterruptedWriter live(test::InterruptedWriter::Outcome::kStopped, 4096, [&] {
      (void)WriteFileAtomic((dir / other_name).string(), std::string(100000, 'l'), 0644);
    });
    ASSERT_TRUE(live.Ok()) << live.Failure();
    std::vector<std::string> left = Others(dir.Path(), c.file);
    std::erase(left, other_name);
    ASSERT_EQ(left.size(), 2u) << "each interrupted writer left its temporary file";
    for (const auto& n : left) {
      EXPECT_LE(n.size(), 255u) << n;
      EXPECT_TRUE(n.ends_with(".tmp")) << n;
    }

    auto second = WriteFileAtomic(path.string(), "second", 0644);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    EXPECT_EQ(test::ReadFile(path), "second");
    std::vector<std::string> after = Others(dir.Path(), c.file);
    std::erase(after, other_name);
    ASSERT_EQ(after.size(), 1u) << "the killed writer's temporary file is swept, the live one's kept";
    EXPECT_TRUE(after[0].find(fmt::format(".{}.", live.Pid())) != std::string::npos) << after[0];
    ASSERT_TRUE(live.Kill());
    EXPECT_EQ(test::ReadFile(dir / other_name), "other");
  }
}

// Temporary files that a sweep must leave: those of a writer still at work
// (stopped mid-write in another process), a "<name>.tmp" touched just now,
// other files' temporary files and names that only look alike.
TEST(WriteFileAtomic, SweepLeavesLiveWritersAndOtherFiles) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers the caught size-limit signal in the forked child, so
  // the writer is not stopped in the middle of its write there.
  GTEST_SKIP() << "a writer stopped mid-write is not reproducible under ThreadSanitizer";
#endif
  test::TempDir dir("fs");
  const auto path = dir / "doc.json";
  ASSERT_TRUE(WriteFileAtomic(path.string(), "old contents", 0600).has_value());
  const std::vector<std::string> kept = {
      "doc.json.tmp",                   // fresh: a writer of that name may be at work
      "other.json.1.2.0000abcd.tmp",    // another file's
      "doc.json.notes.tmp",             // not a temporary name of this file
      "doc.json.1.2.0000abcd.tmp.bak",  // nor this
      "doc.jsonx.1.2.0000abcd.tmp",     // nor this
  };
  for (const auto& n : kept) test::WriteFile(dir / n, "keep");

  test::InterruptedWriter live(test::InterruptedWriter::Outcome::kStopped, 4096,
                               [&] { (void)WriteFileAtomic(path.string(), std::string(100000, 'l'), 0600); });
  ASSERT_TRUE(live.Ok()) << live.Failure();
  std::vector<std::string> live_tmp;
  for (const auto& n : Temporaries(path)) {
    if (n.starts_with(fmt::format("doc.json.{}.", live.Pid()))) live_tmp.push_back(n);
  }
  ASSERT_EQ(live_tmp.size(), 1u);

  // Writes of this process, while the other writer is stopped mid-write.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WriteFileAtomic(path.string(), fmt::format("write {}", i), 0600).has_value());
  }
  EXPECT_EQ(test::ReadFile(path), "write 2");
  EXPECT_TRUE(stdfs::exists(dir / live_tmp[0])) << "a live writer's temporary file was removed";
  for (const auto& n : kept) EXPECT_EQ(test::ReadFile(dir / n), "keep") << n;

  // Once that writer is gone, the next write removes what it left.
  ASSERT_TRUE(live.Kill());
  EXPECT_EQ(test::ReadFile(path), "write 2");
  ASSERT_TRUE(WriteFileAtomic(path.string(), "after", 0600).has_value());
  EXPECT_FALSE(stdfs::exists(dir / live_tmp[0]));
  for (const auto& n : kept) EXPECT_TRUE(stdfs::exists(dir / n)) << n;
}

// Reads and appends never wait on a FIFO (opening one blocks until a writer
// comes) and refuse whatever is not a regular file.
TEST(File, RefusesWhatIsNotARegularFile) {
  test::TempDir dir("fs");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  stdfs::create_directory(dir / "folder");
  stdfs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  for (const char* name : {"fifo", "folder", "link-to-fifo"}) {
    SCOPED_TRACE(name);
    const std::string p = (dir / name).string();
    auto text = ReadFile(p);
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(IsError(text.error(), kErrNotRegular)) << text.error().Message();
    EXPECT_EQ(text.error().Message(), "open " + p + ": not a regular file");
    auto read = File::OpenRead(p);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(IsError(read.error(), kErrNotRegular));
  }
  auto append = File::OpenAppend((dir / "fifo").string());
  ASSERT_FALSE(append.has_value());
  EXPECT_TRUE(IsError(append.error(), kErrNotRegular)) << append.error().Message();
  auto device = ReadFile("/dev/null");
  ASSERT_FALSE(device.has_value());
  EXPECT_TRUE(IsError(device.error(), kErrNotRegular));

  // A regular file still reads and appends as before.
  auto file = File::OpenAppend((dir / "log").string());
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  ASSERT_TRUE(file->Write("one\n").has_value());
  EXPECT_EQ(ReadFile((dir / "log").string()).value(), "one\n");
}

TEST(HideLocalPaths, ShortensPathsOfThisMachineToTheirFileName) {
  test::TempDir dir("fs");
  const std::string root = dir.Path().string();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"open " + root + "/meetings/abc/meeting.md: not a regular file", "open meeting.md: not a regular file"},
      {"parse meeting abc: open " + root + "/m d/meeting.md: No such file or directory",
       "parse meeting abc: open meeting.md: No such file or directory"},
      {"mkdir " + root + "/a/: File exists", "mkdir a: File exists"},
      {"copy \"" + root + "/x.wav\" to '" + root + "/y.wav' (" + root + "/z)", "copy \"x.wav\" to 'y.wav' (z)"},
      {"create meetings dir: mkdir " + root + "/" + std::string(300, 'a') + ": File name too long",
       "create meetings dir: mkdir " + std::string(300, 'a') + ": File name too long"},
      {"stat " + root, "stat " + stdfs::path(root).filename().string()},
      // Not paths of this machine, or not paths at all.
      {"no route for /api/meetings/x", "no route for /api/meetings/x"},
      {"GET http://127.0.0.1:8080/inference failed", "GET http://127.0.0.1:8080/inference failed"},
      {"mic/system levels, 1/2 done, a / b", "mic/system levels, 1/2 done, a / b"},
      {"meeting not found", "meeting not found"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HideLocalPaths(c.in), c.out) << c.in;
}

TEST(Errno, NamesTheOperationThePathAndTheReason) {
  EXPECT_EQ(Errno("open", "/x/y", ENOENT).Message(), "open /x/y: No such file or directory");
  EXPECT_EQ(Errno("poll", "", EINTR).Message(), "poll: Interrupted system call");
  EXPECT_EQ(ErrnoOf(Errno("read", "f", EIO)), EIO);
  EXPECT_EQ(ErrnoOf(Errorf("plain")), 0);
  EXPECT_TRUE(IsNotExist(Errno("stat", "f", ENOTDIR)));
  EXPECT_FALSE(IsNotExist(Errno("stat", "f", EACCES)));

  // Renamed: the caller's words and the OS reason, the OS error kept.
  const Error renamed = Errno("update: create temp file", Wrap(Errno("open", "/x/y", EACCES), "context"));
  EXPECT_EQ(renamed.Message(), "update: create temp file: Permission denied");
  EXPECT_TRUE(IsPermission(renamed));
  const Error wrapped = Errno("update: open f", Wrapf(kErrNotRegular, "open f: {}", kErrNotRegular.Message()));
  EXPECT_EQ(wrapped.Message(), "update: open f: open f: not a regular file");
  EXPECT_TRUE(IsError(wrapped, kErrNotRegular));
}

TEST(PathText, SplitsAndCleansPathsByTheirTextAlone) {
  struct Case {
    std::string_view path, base, dir, ext, clean;
  } cases[] = {
      {"a/b.wav", "b.wav", "a", ".wav", "a/b.wav"},
      {"/home/u/.parlox/meetings/x/audio.WAV", "audio.WAV", "/home/u/.parlox/meetings/x", ".WAV",
       "/home/u/.parlox/meetings/x/audio.WAV"},
      {"b.tar.gz", "b.tar.gz", "", ".gz", "b.tar.gz"},
      {"/b", "b", "/", "", "/b"},
      {"a/.env", ".env", "a", "", "a/.env"},
      {"a/./b/../c", "c", "a/./b/..", "", "a/c"},
      {"a//b", "b", "a", "", "a/b"},
      {"a/", "", "a", "", "a/"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BaseName(c.path), c.base);
    EXPECT_EQ(DirName(c.path), c.dir);
    EXPECT_EQ(Extension(c.path), c.ext);
    EXPECT_EQ(CleanPath(c.path), c.clean);
  }
  // A bare name's file sits beside nothing: joined with its (empty) directory it stays bare.
  EXPECT_EQ(JoinPath(DirName("audio.wav"), "levels.jsonl"), "levels.jsonl");
  EXPECT_EQ(JoinPath(DirName("/audio.wav"), "levels.jsonl"), "/levels.jsonl");

  auto abs = AbsolutePath("x/../y");
  ASSERT_TRUE(abs.has_value()) << abs.error().Message();
  EXPECT_EQ(*abs, (stdfs::current_path() / "y").string());
}

TEST(Walk, ListsEveryEntryBelowTheDirectoryWithoutEnteringLinks) {
  test::TempDir dir("fs");
  stdfs::create_directories(dir / "assets/img");
  test::WriteFile(dir / "index.html", "<html>");
  test::WriteFile(dir / "assets/app.js", "js");
  test::WriteFile(dir / "assets/img/logo.svg", "svg");
  stdfs::create_directory(dir / "empty");
  stdfs::create_directory_symlink(dir / "assets", dir / "linked-dir");
  stdfs::create_symlink(dir / "index.html", dir / "linked-file");
  stdfs::create_symlink(dir / "gone", dir / "broken");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto walked = Walk(dir.Path().string());
  ASSERT_TRUE(walked.has_value()) << walked.error().Message();
  std::map<std::string, FileType> got;
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < walked->size(); ++i) {
    const auto& e = (*walked)[i];
    EXPECT_TRUE(got.emplace(e.rel, e.type).second) << "listed twice: " << e.rel;
    at[e.rel] = i;
  }
  const std::map<std::string, FileType> want = {
      {"index.html", FileType::kRegular},
      {"assets", FileType::kDirectory},
      {"assets/app.js", FileType::kRegular},
      {"assets/img", FileType::kDirectory},
      {"assets/img/logo.svg", FileType::kRegular},
      {"empty", FileType::kDirectory},
      {"linked-dir", FileType::kDirectory},
      {"linked-file", FileType::kRegular},
      {"broken", FileType::kOther},
      {"fifo", FileType::kOther},
  };
  EXPECT_EQ(got, want);
  EXPECT_LT(at["assets"], at["assets/img"]);
  EXPECT_LT(at["assets/img"], at["assets/img/logo.svg"]);

  auto missing = Walk((dir / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
}

// A lock is held by one holder at a time, also within one process, and goes
// with its holder.
TEST(FileLock, OneHolderAtATime) {
  test::TempDir dir("fs");
  const std::string path = (dir / "app.lock").string();
  auto first = FileLock::TryAcquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(Mode(path), 0600u);
  auto second = FileLock::TryAcquire(path);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(second->has_value()) << "taken while held";

  FileLock moved = std::move(**first);
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(FileLock::TryAcquire(path).value().has_value()) << "a moved lock is still held";
  moved = FileLock();
  auto third = FileLock::TryAcquire(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value()) << "free once its holder is gone";

  auto refused = FileLock::TryAcquire((dir / "no-dir/app.lock").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsNotExist(refused.error())) << refused.error().Message();
}

// Creating a file or directory that must be new refuses a taken name, a
// symbolic link included, and leaves what is there alone.
TEST(CreateExclusive, RefusesATakenNameAndLeavesItAlone) {
  test::TempDir dir("fs");
  test::WriteFile(dir / "taken", "old");
  stdfs::create_symlink(dir / "target", dir / "link");
  stdfs::create_directory(dir / "folder");
  for (const char* name : {"taken", "link", "folder"}) {
    SCOPED_TRACE(name);
    auto f = File::CreateExclusive((dir / name).string(), 0644);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(IsExist(f.error())) << f.error().Message();
    auto d = MkdirExclusive((dir / name).string());
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(IsExist(d.error())) << d.error().Message();
  }
  EXPECT_EQ(test::ReadFile(dir / "taken"), "old");
  EXPECT_FALSE(stdfs::exists(dir / "target")) << "the link was not followed";

  const mode_t old_umask = ::umask(022);
  auto f = File::CreateExclusive((dir / "new").string(), 0644);
  ::umask(old_umask);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE(f->Write("header..data").has_value());
  ASSERT_TRUE(f->WriteAt(0, "HEADER").has_value());
  ASSERT_TRUE(f->Write("!").has_value()) << "WriteAt leaves the offset";
  ASSERT_TRUE(f->Sync().has_value());
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_FALSE(f->IsOpen());
  EXPECT_EQ(test::ReadFile(dir / "new"), "HEADER..data!");
  EXPECT_EQ(Mode(dir / "new"), 0644u);
  ASSERT_TRUE(MkdirExclusive((dir / "new-dir").string(), 0755).has_value());
  EXPECT_TRUE(IsDir((dir / "new-dir").string()));
}

TEST(RenameNoReplace, MovesOnlyToAFreeName) {
  test::TempDir dir("fs");
  test::WriteFile(dir / "taken", "old");
  stdfs::create_directories(dir / "full" / "inside");
  stdfs::create_directory(dir / "empty");
  for (const char* name : {"taken", "full", "empty"}) {
    SCOPED_TRACE(name);
    stdfs::create_directories(dir / "staged");
    test::WriteFile(dir / "staged" / "meeting.md", "new");
    auto moved = RenameNoReplace((dir / "staged").string(), (dir / name).string());
    ASSERT_FALSE(moved.has_value());
    EXPECT_TRUE(ErrnoOf(moved.error()) == EEXIST || ErrnoOf(moved.error()) == ENOTEMPTY) << moved.error().Message();
    EXPECT_TRUE(stdfs::exists(dir / "staged" / "meeting.md")) << "nothing moved";
  }
  EXPECT_EQ(test::ReadFile(dir / "taken"), "old");
  ASSERT_TRUE(RenameNoReplace((dir / "staged").string(), (dir / "free").string()).has_value());
  EXPECT_EQ(test::ReadFile(dir / "free" / "meeting.md"), "new");
  EXPECT_FALSE(stdfs::exists(dir / "staged"));
}

// On a FAT drive, whose system refuses renameat2's flags, a look before the
// rename stands in for them: a taken name is refused and nothing moves, a
// free one is taken.
TEST(RenameNoReplace, OnAFileSystemWithoutTheFlag) {
  test::TempDir dir("fs");
  const stdfs::path fat = dir / "fat";
  stdfs::create_directory(fat);
  const auto why = test::OnFatDisk(fat, 4 << 20, [&] {
    test::WriteFile(fat / "taken.md", "old");
    test::WriteFile(fat / "staged.md", "new");
    auto refused = RenameNoReplace((fat / "staged.md").string(), (fat / "taken.md").string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(IsExist(refused.error())) << refused.error().Message();
    EXPECT_EQ(test::ReadFile(fat / "taken.md"), "old");
    EXPECT_EQ(test::ReadFile(fat / "staged.md"), "new");
    auto moved = RenameNoReplace((fat / "staged.md").string(), (fat / "free.md").string());
    ASSERT_TRUE(moved.has_value()) << moved.error().Message();
    EXPECT_EQ(test::ReadFile(fat / "free.md"), "new");
    EXPECT_FALSE(stdfs::exists(fat / "staged.md"));
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL("no FAT disk: " << why);
}

// Two names trade what they hold in one step, whatever each holds; a name
// that holds nothing is refused and nothing moves. On a FAT drive, whose
// system cannot trade names, the refusal says so and nothing moves.
TEST(ExchangeNames, TradesTwoNamesInOneStepOrNothingMoves) {
  test::TempDir dir("fs");
  stdfs::create_directories(dir / "installed");
  test::WriteFile(dir / "installed" / "version", "old");
  stdfs::create_directories(dir / "staged");
  test::WriteFile(dir / "staged" / "version", "new");
  test::WriteFile(dir / "file", "a file");
  ASSERT_TRUE(ExchangeNames((dir / "staged").string(), (dir / "installed").string()).has_value());
  EXPECT_EQ(test::ReadFile(dir / "installed" / "version"), "new");
  EXPECT_EQ(test::ReadFile(dir / "staged" / "version"), "old");
  ASSERT_TRUE(ExchangeNames((dir / "file").string(), (dir / "staged").string()).has_value());
  EXPECT_EQ(test::ReadFile(dir / "staged"), "a file");
  EXPECT_EQ(test::ReadFile(dir / "file" / "version"), "old");
  auto missing = ExchangeNames((dir / "none").string(), (dir / "installed").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_FALSE(IsNoExchange(missing.error()));
  EXPECT_EQ(test::ReadFile(dir / "installed" / "version"), "new") << "nothing moved";

  const stdfs::path fat = dir / "fat";
  stdfs::create_directory(fat);
  const auto why = test::OnFatDisk(fat, 4 << 20, [&] {
    test::WriteFile(fat / "a" / "version", "old");
    test::WriteFile(fat / "b" / "version", "new");
    auto refused = ExchangeNames((fat / "b").string(), (fat / "a").string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(IsNoExchange(refused.error())) << refused.error().Message();
    EXPECT_EQ(test::ReadFile(fat / "a" / "version"), "old");
    EXPECT_EQ(test::ReadFile(fat / "b" / "version"), "new");
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL("no FAT disk: " << why);
}

// A folder goes only when it holds nothing; one already gone is no failure,
// and a link in its place stays, not followed.
TEST(RemoveEmptyDir, TakesOnlyAnEmptyFolder) {
  test::TempDir dir("fs");
  stdfs::create_directories(dir / "empty");
  test::WriteFile(dir / "full" / "kept", "kept");
  stdfs::create_directories(dir / "elsewhere");
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "link");
  ASSERT_TRUE(RemoveEmptyDir((dir / "empty").string()).has_value());
  EXPECT_FALSE(stdfs::exists(dir / "empty"));
  EXPECT_TRUE(RemoveEmptyDir((dir / "empty").string()).has_value()) << "gone already";
  auto full = RemoveEmptyDir((dir / "full").string());
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(ErrnoOf(full.error()) == ENOTEMPTY || ErrnoOf(full.error()) == EEXIST) << full.error().Message();
  EXPECT_EQ(test::ReadFile(dir / "full" / "kept"), "kept");
  EXPECT_FALSE(RemoveEmptyDir((dir / "link").string()).has_value());
  EXPECT_TRUE(stdfs::is_symlink(dir / "link"));
  EXPECT_TRUE(stdfs::is_directory(dir / "elsewhere"));
}

// A lock file in a folder is locked as it is: never made, not through a link,
// and only a regular file (a FIFO is not waited on); one holder at a time,
// and the holder knows whether the name still names its file.
TEST(DirHandle, TryLockAtLocksOnlyTheRegularFileThere) {
  test::TempDir dir("fs");
  test::WriteFile(dir / "lock", "");
  test::WriteFile(dir / "target", "");
  stdfs::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  stdfs::create_directory(dir / "folder");
  auto folder = DirHandle::OpenNoFollow(dir.Path().string()).value();
  auto first = folder.TryLockAt("lock").value();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->NamedAt(folder, "lock"));
  EXPECT_FALSE(folder.TryLockAt("lock").value().has_value()) << "taken while held";
  stdfs::rename(dir / "lock", dir / "moved");
  test::WriteFile(dir / "lock", "");
  EXPECT_FALSE(first->NamedAt(folder, "lock")) << "another file took the name";
  auto none = folder.TryLockAt("none");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(IsNotExist(none.error()));
  EXPECT_FALSE(stdfs::exists(dir / "none")) << "never made";
  auto link = folder.TryLockAt("link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(ErrnoOf(link.error()), ELOOP) << link.error().Message();
  for (const char* odd : {"fifo", "folder"}) {
    auto refused = folder.TryLockAt(odd);
    ASSERT_FALSE(refused.has_value()) << odd;
    EXPECT_TRUE(refused.error().Is(kErrNotRegular)) << odd << ": " << refused.error().Message();
  }
}

TEST(TempNames, EachCallGetsANewPrivateName) {
  test::TempDir dir("fs");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto d = MakeTempDir(dir.Path().string(), ".staging-");
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_TRUE(BaseName(*d).starts_with(".staging-")) << *d;
    EXPECT_EQ(BaseName(*d).size(), std::string_view(".staging-").size() + 6) << *d;
    EXPECT_TRUE(IsDir(*d));
    EXPECT_EQ(Mode(*d), 0700u);
    auto f = File::CreateTemp(dir.Path().string(), "setup-", ".tar.gz");
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_TRUE(BaseName(f->Path()).starts_with("setup-")) << f->Path();
    EXPECT_TRUE(f->Path().ends_with(".tar.gz")) << f->Path();
    EXPECT_EQ(DirName(f->Path()), dir.Path().string());
    EXPECT_EQ(Mode(f->Path()), 0600u);
    EXPECT_TRUE(seen.insert(*d).second);
    EXPECT_TRUE(seen.insert(f->Path()).second);
  }
  auto refused = MakeTempDir((dir / "none").string(), "x-");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsNotExist(refused.error())) << refused.error().Message();
}

TEST(Remove, TakesFilesAndLinksAndToleratesMissingOnes) {
  test::TempDir dir("fs");
  test::WriteFile(dir / "file", "x");
  test::WriteFile(dir / "kept", "x");
  stdfs::create_symlink(dir / "kept", dir / "link");
  stdfs::create_directory(dir / "folder");
  for (const char* name : {"file", "link", "missing"}) {
    SCOPED_TRACE(name);
    auto st = Remove((dir / name).string());
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / name)));
  }
  EXPECT_EQ(test::ReadFile(dir / "kept"), "x") << "a link goes, not its target";
  auto folder = Remove((dir / "folder").string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(ErrnoOf(folder.error()), EISDIR) << folder.error().Message();
  EXPECT_TRUE(stdfs::is_directory(dir / "folder"));

  ASSERT_TRUE(Rename((dir / "kept").string(), (dir / "moved").string()).has_value());
  EXPECT_EQ(test::ReadFile(dir / "moved"), "x");
  auto gone = Rename((dir / "kept").string(), (dir / "again").string());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotExist(gone.error()));
  EXPECT_EQ(gone.error().Message(),
            "rename " + (dir / "kept").string() + " " + (dir / "again").string() + ": No such file or directory");
}

// Every file below dir with its bytes, by path below dir.
std::map<std::string, std::string> FilesBelow(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[stdfs::relative(e.path(), dir).string()] = Slurp(e.path());
  }
  return out;
}

// RemoveAll follows no link and takes all it can: a link, in the tree or the
// path itself, goes and what it points to stays; a path already gone is
// removed; a folder the user made read-only keeps what is in it and nothing
// else, and the failure names the entry that would not go. Run as an
// ordinary user, whom modes bind.
TEST(RemoveAll, TakesAllItCanAndFollowsNoLink) {
  struct Case {
    std::string name;
    // Makes the tree at path (elsewhere: a folder outside it); gives the
    // files that stay below path.
    std::function<std::map<std::string, std::string>(const stdfs::path& path, const stdfs::path& elsewhere)> make;
    std::string error;  // after "remove <path>/"; empty: it succeeds
  };
  const Case cases[] = {
      {"a tree holding links to a folder and a file elsewhere",
       [](const stdfs::path& path, const stdfs::path& elsewhere) {
         test::WriteFile(path / "a" / "one.txt", "1");
         stdfs::create_directory_symlink(elsewhere, path / "a" / "linked");
         stdfs::create_symlink(elsewhere / "theirs.txt", path / "file-link");
         return std::map<std::string, std::string>{};
       },
       ""},
      {"the path itself a link to a folder elsewhere",
       [](const stdfs::path& path, const stdfs::path& elsewhere) {
         stdfs::create_directory_symlink(elsewhere, path);
         return std::map<std::string, std::string>{};
       },
       ""},
      {"a path already gone",
       [](const stdfs::path&, const stdfs::path&) { return std::map<std::string, std::string>{}; }, ""},
      {"a folder inside made read-only",
       [](const stdfs::path& path, const stdfs::path&) {
         test::WriteFile(path / "a" / "one.txt", "1");
         test::WriteFile(path / "b" / "kept.txt", "2");
         test::WriteFile(path / "c" / "three.txt", "3");
         test::WriteFile(path / "top.txt", "4");
         stdfs::permissions(path / "b", stdfs::perms::owner_read | stdfs::perms::owner_exec);
         return std::map<std::string, std::string>{{"b/kept.txt", "2"}};
       },
       "b/kept.txt: Permission denied"},
  };
  const auto user = test::OrdinaryUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("fs");
    const stdfs::path path = dir / "tree";
    const stdfs::path elsewhere = dir / "elsewhere";
    test::WriteFile(elsewhere / "theirs.txt", "theirs");
    const auto stays = c.make(path, elsewhere);
    test::GiveTo(dir.Path(), user);
    Status removed;
    const auto why = test::RunAs(user, [&] { removed = RemoveAll(path.string()); });
    if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
    EXPECT_EQ(FilesBelow(elsewhere), (std::map<std::string, std::string>{{"theirs.txt", "theirs"}}));
    if (c.error.empty()) {
      EXPECT_TRUE(removed.has_value()) << removed.error().Message();
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path)));
      continue;
    }
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().Message(), "remove " + (path / c.error).string());
    EXPECT_EQ(ErrnoOf(removed.error()), EACCES);
    EXPECT_EQ(FilesBelow(path), stays);
    std::set<std::string> left;
    for (const auto& e : stdfs::recursive_directory_iterator(path)) left.insert(stdfs::relative(e.path(), path));
    EXPECT_EQ(left, (std::set<std::string>{"b", "b/kept.txt"}));
    stdfs::permissions(path / "b", stdfs::perms::owner_all);
  }
}

// A removal goes on where an entry went meanwhile (the user, another
// program): it counts as done, among those found gone and not among those
// the removal took, and the hook each removal calls first sees every
// entry, by its path below the folder.
TEST(DirHandle, RemoveAtCountsWhatWentMeanwhileAsRemoved) {
  test::TempDir dir("fs");
  for (const char* name : {"a/one.txt", "a/two.txt", "a/deeper/three.txt", "b.txt"}) {
    test::WriteFile(dir / "tree" / name, "x");
  }
  auto handle = DirHandle::Open(dir.Path().string()).value();
  std::set<std::string> seen;
  const Removal r = handle.RemoveAt("tree", [&](std::string_view rel) {
    seen.insert(std::string(rel));
    if (rel == "tree/a/one.txt") stdfs::remove(dir / "tree" / "a" / "one.txt");
    if (rel == "tree/a/deeper") stdfs::remove_all(dir / "tree" / "a" / "deeper");
  });
  EXPECT_TRUE(r.Done()) << r.ErrorAt(dir.Path().string()).Message();
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
  EXPECT_EQ(seen, (std::set<std::string>{"tree", "tree/a", "tree/a/one.txt", "tree/a/two.txt", "tree/a/deeper",
                                         "tree/b.txt"}));
  EXPECT_EQ(r.removed, 4u) << "tree, a, two.txt and b.txt; the rest went meanwhile";
  EXPECT_EQ(r.gone, 2u) << "one.txt and deeper went meanwhile";
}

// A tree with files around the folder a/sub, where a test mounts; and a
// folder elsewhere holding files of its own.
void MakeTreeAroundAMount(const stdfs::path& tree, const stdfs::path& outside) {
  for (const char* name : {"top.txt", "a/one.txt", "a/sub/beneath.txt", "b/two.txt"}) test::WriteFile(tree / name, "x");
  test::WriteFile(outside / "theirs.txt", "theirs");
  test::WriteFile(outside / "deeper" / "kept.txt", "kept");
}

// The look before a removal finds every mount in the tree, the tree itself
// too, whether a file system or a folder of the same one is mounted there,
// and refuses with EBUSY, naming it below `shown`.
TEST(CheckRemovable, RefusesATreeWithSomethingMountedInIt) {
  for (const auto& kind : test::MountKinds()) {
    for (const std::string at : {"a/sub", ""}) {
      SCOPED_TRACE(kind.name + " at " + (at.empty() ? "the tree itself" : at));
      test::TempDir dir("fs");
      const stdfs::path tree = dir / "tree";
      const stdfs::path outside = dir / "outside";
      MakeTreeAroundAMount(tree, outside);
      Status checked;
      const auto why = test::WithMountsOfItsOwn([&] {
        const auto mounted = kind.mount(at.empty() ? tree : tree / at, outside);
        ASSERT_TRUE(mounted.empty()) << mounted;
        checked = CheckRemovable(tree.string(), "top");
      });
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      ASSERT_FALSE(checked.has_value()) << "the tree passed the look";
      const std::string shown = at.empty() ? "top" : "top/" + at;
      EXPECT_EQ(
          checked.error().Message(),
          "cannot remove " + shown + ", a folder with another disk or folder mounted on it: " + std::strerror(EBUSY));
      EXPECT_EQ(ErrnoOf(checked.error()), EBUSY);
    }
  }
}

// A removal never crosses into a mount inside what it removes, as `rm
// --one-file-system`: a folder where a file system, or a folder from
// elsewhere, is mounted stays with everything the mount shows, and the
// removal fails there with EBUSY, having removed all else. So it is for a
// mount made before the removal began, one made as the walk reaches that
// folder, and one made once the walk is inside it (then the files beneath
// the mount, in the tree's own folder, go).
TEST(DirHandle, RemoveAtNeverCrossesIntoAMount) {
  struct When {
    std::string name;
    std::string hook_at;  // the entry whose hook mounts (below the folder the removal is in); empty: before it began
  };
  const When whens[] = {
      {"mounted before the removal", ""},
      {"mounted as the walk reaches the folder", "tree/a/sub"},
      {"mounted once the walk is inside the folder", "tree/a/sub/beneath.txt"},
  };
  for (const auto& kind : test::MountKinds()) {
    for (const auto& when : whens) {
      SCOPED_TRACE(kind.name + ", " + when.name);
      test::TempDir dir("fs");
      const stdfs::path tree = dir / "tree";
      const stdfs::path outside = dir / "outside";
      MakeTreeAroundAMount(tree, outside);
      const auto elsewhere = FilesBelow(outside);
      const stdfs::path at = tree / "a" / "sub";
      std::map<std::string, std::string> mounted, after;
      Removal r;
      bool exists_after = true;
      const auto why = test::WithMountsOfItsOwn([&] {
        if (when.hook_at.empty()) {
          const auto made = kind.mount(at, outside);
          ASSERT_TRUE(made.empty()) << made;
          mounted = FilesBelow(at);
        }
        auto handle = DirHandle::Open(dir.Path().string()).value();
        r = handle.RemoveAt("tree", [&](std::string_view rel) {
          if (rel != when.hook_at) return;
          const auto made = kind.mount(at, outside);
          ASSERT_TRUE(made.empty()) << made;
          mounted = FilesBelow(at);
        });
        exists_after = stdfs::exists(at);
        if (exists_after) after = FilesBelow(at);
      });
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      ASSERT_FALSE(mounted.empty());
      EXPECT_FALSE(r.Done());
      EXPECT_EQ(r.failed, "tree/a/sub");
      EXPECT_EQ(r.err, EBUSY);
      ASSERT_TRUE(exists_after);
      EXPECT_EQ(after, mounted) << "removed inside the mount";
      EXPECT_EQ(FilesBelow(outside), elsewhere) << "removed from the folder bound in the tree";
      EXPECT_FALSE(stdfs::exists(tree / "top.txt"));
      EXPECT_FALSE(stdfs::exists(tree / "a" / "one.txt"));
      EXPECT_FALSE(stdfs::exists(tree / "b"));
    }
  }
}

// Whether an open folder is the top of a mount is asked of the folder as
// opened: one opened where a file system, or a folder from elsewhere, is
// mounted is, and one opened before something was mounted on its name is
// not, since what it lists is the folder beneath; a plain folder is not.
TEST(DirHandle, IsMountRootAsksTheFolderAsOpened) {
  for (const auto& kind : test::MountKinds()) {
    SCOPED_TRACE(kind.name);
    test::TempDir dir("fs");
    const stdfs::path tree = dir / "tree";
    const stdfs::path outside = dir / "outside";
    MakeTreeAroundAMount(tree, outside);
    std::optional<bool> plain, opened_before, opened_after;
    std::set<std::string> listed_before;
    const auto why = test::WithMountsOfItsOwn([&] {
      const auto parent = DirHandle::Open(tree.string()).value();
      const auto before = parent.OpenAt("a").value();
      plain = parent.OpenAt("b").value().IsMountRoot().value();
      const auto made = kind.mount(tree / "a", outside);
      ASSERT_TRUE(made.empty()) << made;
      opened_before = before.IsMountRoot().value();
      const auto entries = before.Entries().value();
      for (const auto& e : entries) listed_before.insert(e.name);
      opened_after = parent.OpenAt("a").value().IsMountRoot().value();
    });
    if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
    EXPECT_EQ(plain, false);
    EXPECT_EQ(opened_before, false) << "the folder beneath the mount";
    EXPECT_EQ(listed_before, (std::set<std::string>{"one.txt", "sub"}));
    EXPECT_EQ(opened_after, true);
  }
}

// A removal takes what another program changes under it, as the hook each
// removal calls first makes it happen: a folder swapped for a link loses the
// link alone (what it points to stays, whole), a file added to a folder being
// emptied goes with it, and a file swapped for a folder, or a folder for a
// file, goes as what it is now.
TEST(DirHandle, RemoveAtTakesWhatChangesUnderIt) {
  struct Case {
    std::string name;
    std::string at;  // the entry whose hook makes the change
    std::function<void(const stdfs::path& tree, const stdfs::path& elsewhere)> change;
  };
  const Case cases[] = {
      {"a folder swapped for a link to a folder elsewhere", "tree/a",
       [](const stdfs::path& tree, const stdfs::path& elsewhere) {
         stdfs::remove_all(tree / "a");
         stdfs::create_directory_symlink(elsewhere, tree / "a");
       }},
      {"a file added to a folder as it is emptied", "tree/a/one.txt",
       [](const stdfs::path& tree, const stdfs::path&) { test::WriteFile(tree / "a" / "new.txt", "new"); }},
      {"a file swapped for a folder", "tree/b.txt",
       [](const stdfs::path& tree, const stdfs::path&) {
         stdfs::remove(tree / "b.txt");
         test::WriteFile(tree / "b.txt" / "inside.txt", "x");
       }},
      {"a folder swapped for a file", "tree/a",
       [](const stdfs::path& tree, const stdfs::path&) {
         stdfs::remove_all(tree / "a");
         test::WriteFile(tree / "a", "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("fs");
    const stdfs::path tree = dir / "tree";
    const stdfs::path elsewhere = dir / "elsewhere";
    test::WriteFile(elsewhere / "theirs.txt", "theirs");
    test::WriteFile(elsewhere / "deeper" / "kept.txt", "kept");
    for (const char* name : {"a/one.txt", "a/two.txt", "b.txt"}) test::WriteFile(tree / name, "x");
    const auto outside = FilesBelow(elsewhere);
    auto handle = DirHandle::Open(dir.Path().string()).value();
    bool changed = false;
    const Removal r = handle.RemoveAt("tree", [&](std::string_view rel) {
      if (rel != c.at || std::exchange(changed, true)) return;
      c.change(tree, elsewhere);
    });
    EXPECT_TRUE(changed);
    EXPECT_TRUE(r.Done()) << r.ErrorAt(dir.Path().string()).Message();
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
    EXPECT_EQ(FilesBelow(elsewhere), outside) << "removed through a link";
  }
}

// A folder's lock is held by the handle that took it: another open of the
// folder, in the same process too, finds it taken until that handle goes.
// OpenAt opens a folder and never a link to one.
TEST(DirHandle, OneLockHolderAndNoLinkOpened) {
  test::TempDir dir("fs");
  stdfs::create_directories(dir / "folder");
  stdfs::create_directory_symlink(dir / "folder", dir / "link");
  auto root = DirHandle::Open(dir.Path().string()).value();
  std::optional<DirHandle> first = root.OpenAt("folder").value();
  EXPECT_TRUE(first->TryLock().value());
  auto second = root.OpenAt("folder").value();
  EXPECT_FALSE(second.TryLock().value()) << "taken while held";
  first.reset();
  EXPECT_TRUE(second.TryLock().value()) << "free once its holder is gone";
  auto link = root.OpenAt("link");
  ASSERT_FALSE(link.has_value());
  const int err = ErrnoOf(link.error());
  EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << link.error().Message();
}

// A folder opened by its path without following a link knows itself: what
// it is and whose, whether its path still names it (not once it was moved
// away, nor when another folder took the name), and what it holds, a link
// counting as an entry; its descriptor, given away, keeps the lock taken.
TEST(DirHandle, AFolderOpenedByItsPathKnowsWhetherThePathStillNamesIt) {
  test::TempDir dir("fs");
  stdfs::create_directories(dir / "folder");
  stdfs::create_directory_symlink(dir / "folder", dir / "link");
  test::WriteFile(dir / "file", "x");
  for (const char* name : {"link", "file"}) {
    auto refused = DirHandle::OpenNoFollow((dir / name).string());
    ASSERT_FALSE(refused.has_value()) << name;
    const int err = ErrnoOf(refused.error());
    EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << name << ": " << refused.error().Message();
  }
  const std::string path = (dir / "folder").string();
  auto folder = DirHandle::OpenNoFollow(path).value();
  const FileInfo info = folder.Info().value();
  EXPECT_EQ(info.type, FileType::kDirectory);
  EXPECT_EQ(info.owner, ::geteuid());
  EXPECT_EQ(info.key, Stat(path).value());
  EXPECT_TRUE(folder.NamedBy(path));
  EXPECT_FALSE(folder.NamedBy((dir / "link").string())) << "a link to it is not its name";

  stdfs::create_directory(dir / "folder/sub");
  stdfs::create_symlink(dir / "nowhere", dir / "folder/dangling");
  EXPECT_TRUE(folder.HasAt("sub"));
  EXPECT_TRUE(folder.HasAt("dangling")) << "a link counts, not followed";
  EXPECT_FALSE(folder.HasAt("none"));

  ASSERT_TRUE(folder.TryLock().value());
  const Fd held = folder.TakeDescriptor();
  auto again = DirHandle::OpenNoFollow(path).value();
  EXPECT_FALSE(again.TryLock().value()) << "still held through the descriptor";

  stdfs::rename(dir / "folder", dir / "moved");
  EXPECT_FALSE(again.NamedBy(path)) << "moved away";
  EXPECT_TRUE(again.NamedBy((dir / "moved").string()));
  stdfs::create_directory(dir / "folder");
  EXPECT_FALSE(again.NamedBy(path)) << "another folder took the name";
}

// The look before a removal follows no link: a folder elsewhere that the user
// cannot change is no reason to refuse when a link to it is what would go,
// whether the link is inside or is the path itself; a folder inside that
// cannot be emptied is, named below `shown`.
TEST(CheckRemovable, FollowsNoLink) {
  test::TempDir dir("fs");
  test::WriteFile(dir / "locked" / "kept.txt", "x");
  test::WriteFile(dir / "tree" / "a.txt", "x");
  stdfs::create_directory_symlink(dir / "locked", dir / "tree" / "linked");
  stdfs::create_directory_symlink(dir / "locked", dir / "link");
  const auto user = test::OrdinaryUser();
  test::GiveTo(dir.Path(), user);
  stdfs::permissions(dir / "locked", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  Status tree, link, locked;
  const auto why = test::RunAs(user, [&] {
    tree = CheckRemovable((dir / "tree").string(), "tree");
    link = CheckRemovable((dir / "link").string(), "link");
    locked = CheckRemovable(dir.Path().string(), "top");
  });
  stdfs::permissions(dir / "locked", stdfs::perms::owner_all);
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
  EXPECT_TRUE(tree.has_value()) << tree.error().Message();
  EXPECT_TRUE(link.has_value()) << link.error().Message();
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().Message(), "cannot empty top/locked: Permission denied");
  EXPECT_TRUE(IsPermission(locked.error()));
}

TEST(Lstat, DescribesTheEntryOrWhatItLinksTo) {
  test::TempDir dir("fs");
  test::WriteFile(dir / "tool", "#!/bin/sh\n");
  ASSERT_TRUE(Chmod((dir / "tool").string(), 0750).has_value());
  stdfs::create_symlink(dir / "tool", dir / "link");
  auto own = Lstat((dir / "link").string());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->type, FileType::kSymlink);
  auto target = StatInfo((dir / "link").string());
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->type, FileType::kRegular);
  EXPECT_EQ(target->perm, 0750u);
  EXPECT_EQ(target->key, Stat((dir / "tool").string()).value());
  EXPECT_TRUE(IsRegularFile((dir / "link").string()));
  EXPECT_FALSE(IsRegularFile(dir.Path().string()));
  EXPECT_FALSE(IsDir((dir / "missing").string()));
  EXPECT_EQ(ReadLink((dir / "link").string()).value(), (dir / "tool").string());
  const std::string long_target(3000, 'x');
  stdfs::create_symlink(long_target, dir / "long");
  EXPECT_EQ(ReadLink((dir / "long").string()).value(), long_target);
  auto not_link = ReadLink((dir / "tool").string());
  ASSERT_FALSE(not_link.has_value());
  EXPECT_EQ(ErrnoOf(not_link.error()), EINVAL);
  EXPECT_TRUE(FreeSpace(dir.Path().string()).has_value());
  EXPECT_TRUE(IsNotExist(FreeSpace((dir / "missing").string()).error()));
}

TEST(RunningProgramPath, NamesThisTestProgram) {
  auto path = RunningProgramPath();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(stdfs::path(*path).filename(), "base_test");
  EXPECT_TRUE(stdfs::equivalent(*path, "/proc/self/exe"));
}

// Every failure of the layer carries its OS error, so callers tell "missing"
// and "taken" apart however the error was wrapped.
TEST(Errno, EveryFailureOfTheLayerCarriesItsOSError) {
  test::TempDir dir("fs");
  test::WriteFile(dir / "file", "x");
  const std::string missing = (dir / "missing/x").string();
  const std::string under_file = (dir / "file/x").string();
  auto failure = [](const auto& result) { return result ? Errorf("succeeded") : result.error(); };
  struct Case {
    const char* name;
    Error err;
    bool (*want)(const Error&);
  } cases[] = {
      {"read missing", failure(ReadFile(missing)), IsNotExist},
      {"read below a file", failure(ReadFile(under_file)), IsNotExist},
      {"lstat missing", failure(Lstat(missing)), IsNotExist},
      {"mkdir taken", failure(MkdirExclusive((dir / "file").string())), IsExist},
      {"chmod missing", failure(Chmod(missing, 0600)), IsNotExist},
      {"append below missing", failure(File::OpenAppend(missing)), IsNotExist},
      {"readlink missing", failure(ReadLink(missing)), IsNotExist},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.want(Wrap(c.err, "context"))) << c.name << ": " << c.err.Message();
  EXPECT_TRUE(IsPermission(Errno("open", "f", EACCES)));
  EXPECT_FALSE(IsExist(Errno("open", "f", ENOENT)));
}

}  // namespace
}  // namespace parlox::base::fs
