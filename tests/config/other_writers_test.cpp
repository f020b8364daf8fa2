// Settings saves against the other programs that write config.yaml: programs
// that write it in place (a shell's "> config.yaml", an editor that empties
// the file and writes it again), editors that save by renaming a new file
// over it, another Parlox process, a save killed half-way, and the file
// systems and owners the file may have. Each other writer makes its move
// between two steps of the save, through the save's hooks.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "config/config.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/killed_save.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::config {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;

// The user's settings before anything happens.
constexpr std::string_view kUserSettings =
    "setup: cloud\n"
    "engine: deepgram\n"
    "deepgram:\n"
    "    api_key: dg-user-key\n"
    "profile:\n"
    "    name: Nguyễn Văn An\n";

// What a program writes into config.yaml: other settings and a key of its own.
constexpr std::string_view kProgramText =
    "setup: cloud\n"
    "engine: deepgram\n"
    "deepgram:\n"
    "    api_key: dg-script-key\n"
    "profile:\n"
    "    name: Trần Thị Bích\n"
    "theme: dark\n";

// The change the save makes.
base::Status SetVietnamese(Config& c) {
  c.ui_language = "vi";
  return base::Ok();
}

// A second change, to another setting: the language meetings are held in.
base::Status SetMeetingsInVietnamese(Config& c) {
  c.lang = "vi";
  return base::Ok();
}

// Every entry of dir but config.yaml.
std::vector<std::string> Others(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "config.yaml") out.push_back(e.path().filename().string());
  }
  return out;
}

void Chmod(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// A clock at which every file looks as if it had just changed: the save
// waits (through its wait hook) for the file to stay as it is.
int64_t EverythingJustChanged() { return 0; }
// A clock at which every file looks long untouched.
int64_t EverythingLongAgo() { return INT64_MAX / 2; }

// A program that writes config.yaml in place, as `cat new.yaml > config.yaml`
// does: it opens the file (emptying it, or not: a program that rewrites the
// file from its start and cuts what is left), and writes its text a moment
// later.
class InPlaceWriter {
 public:
  InPlaceWriter(fs::path path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}
  ~InPlaceWriter() { Write(); }

  // Opens the file (once).
  void Open(bool empty) {
    if (std::exchange(opened_, true)) return;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | (empty ? O_TRUNC : 0));
    ASSERT_GE(fd_, 0) << path_;
  }
  // Writes the first n bytes of the text and pauses, the file still open.
  void Begin(size_t n) {
    ASSERT_GE(fd_, 0) << path_;
    EXPECT_EQ(::pwrite(fd_, text_.data(), n, 0), static_cast<ssize_t>(n));
    begun_ = n;
  }
  // Writes the text (what Begin left of it) and closes the file (once).
  void Write() {
    if (fd_ < 0) return;
    const size_t rest = text_.size() - begun_;
    EXPECT_EQ(::pwrite(fd_, text_.data() + begun_, rest, static_cast<off_t>(begun_)), static_cast<ssize_t>(rest));
    // What is left of a longer text goes (FAT through FUSE also keeps what a
    // file held before O_TRUNC).
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > static_cast<off_t>(text_.size())) {
      EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(text_.size())), 0);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  std::string text_;
  bool opened_ = false;
  int fd_ = -1;
  size_t begun_ = 0;  // bytes written before a pause
};

// Checks that the settings file holds the program's text, whole, with the
// saved change on top; gives what it loads to.
std::optional<Config> TheProgramsTextWithTheChange(const fs::path& path) {
  auto file = LoadFile(path.string());
  EXPECT_TRUE(file.has_value()) << file.error().Message();
  if (!file) return std::nullopt;
  EXPECT_EQ(file->deepgram.api_key, "dg-script-key");
  EXPECT_EQ(file->profile.name, "Trần Thị Bích");
  EXPECT_EQ(file->ui_language, "vi");
  EXPECT_THAT(test::ReadFile(path), HasSubstr("\ntheme: dark\n"));
  return *file;
}

// A settings file in a folder of its own, owned as a row asks.
struct Setting {
  std::string name;
  // Whether the save runs as an ordinary user on a file it does not own
  // (mode 0666, root's), where the system does not tell it who holds the
  // file open: it goes by what it sees change.
  bool others_file = false;
};

const Setting kSettings[] = {{"the user's own file"}, {"another user's file, writable by all", true}};

// Runs body as the user the row asks for, on a folder that user owns.
void InFolder(const Setting& s, const std::function<void(const fs::path& dir)>& body) {
  test::TempDir tmp("config");
  const fs::path dir = tmp / "app";
  fs::create_directory(dir);
  if (!s.others_file) {
    test::WriteFile(dir / "config.yaml", kUserSettings);
    Chmod(dir / "config.yaml", 0600);
    return body(dir);
  }
  if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("another user's file needs root to make");
  test::WriteFile(dir / "config.yaml", kUserSettings);
  Chmod(dir / "config.yaml", 0666);
  const auto user = test::OrdinaryUser();
  ASSERT_EQ(::chown(dir.c_str(), user.uid, user.gid), 0);
  Chmod(tmp.Path(), 0755);
  if (auto why = test::RunAs(user, [&] { body(dir); }); !why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A program writing config.yaml in place, at any moment of a save: the
// save never writes the defaults over the user's settings, and the
// program's text, whole, ends up in config.yaml with the saved change made
// on top of it. Nothing but config.yaml stays in the folder.
TEST(SettingsSaveAgainstInPlaceWriters, TheProgramsTextAndTheChangeBothStay) {
  enum class Opens { kBeforeTheSave, kAfterTheRead };
  enum class Writes { kWhileTheSaveWaits, kRightAfterTheSwap };
  struct Case {
    std::string name;
    Opens opens;
    bool empties;
    Writes writes;
  };
  const Case cases[] = {
      {"emptied before the save, written while it waits", Opens::kBeforeTheSave, true, Writes::kWhileTheSaveWaits},
      {"emptied after the read, written right after the swap", Opens::kAfterTheRead, true, Writes::kRightAfterTheSwap},
      {"emptied after the read, written while the save waits", Opens::kAfterTheRead, true, Writes::kWhileTheSaveWaits},
      {"opened after the read without emptying, written while the save waits", Opens::kAfterTheRead, false,
       Writes::kWhileTheSaveWaits},
  };
  for (const auto& setting : kSettings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(setting.name + ": " + c.name);
      InFolder(setting, [&](const fs::path& dir) {
        const fs::path path = dir / "config.yaml";
        InPlaceWriter writer(path, std::string(kProgramText));
        if (c.opens == Opens::kBeforeTheSave) writer.Open(c.empties);
        UpdateOptions opts;
        opts.hooks.now = EverythingJustChanged;
        opts.hooks.before_write = [&] {
          if (c.opens == Opens::kAfterTheRead) writer.Open(c.empties);
        };
        opts.hooks.wait = [&] {
          if (c.writes == Writes::kWhileTheSaveWaits) writer.Write();
        };
        opts.hooks.after_swap = [&] {
          if (c.writes == Writes::kRightAfterTheSwap) writer.Write();
        };
        auto saved = UpdateFile(path.string(), SetVietnamese, opts);
        writer.Write();  // at the latest once the save is over
        ASSERT_TRUE(saved.has_value()) << saved.error().Message();

        const auto file = TheProgramsTextWithTheChange(path);
        if (file) {
          EXPECT_EQ(saved->doc, *file);
        }
        EXPECT_EQ(Others(dir), std::vector<std::string>{});
      });
    }
  }
}

// A config.yaml that is empty or held open for writing by another program
// is waited for. One that a program is still writing when the save has
// waited all it may refuses the save with a message naming config.yaml and
// changes nothing: what the program then writes is config.yaml, whole. An
// empty file that nothing writes is the user's: once it has stayed empty for
// a while the save reads it as loading does (set up by hand, every other
// setting at its default) and makes its change.
TEST(SettingsSaveAgainstInPlaceWriters, AnEmptyOrHeldFileIsWaitedForThenRefused) {
  struct Case {
    std::string name;
    std::function<void(InPlaceWriter&)> before_the_save, after_the_read;
    int64_t (*now)();
    bool refused;
    bool needs_owner;  // only the file's owner is told who holds the file open
  };
  const auto empty = [](InPlaceWriter& w) { w.Open(true); };
  const Case cases[] = {
      {"emptied and not written yet", empty, nullptr, EverythingJustChanged, true, true},
      {"emptied after the read and held open", nullptr, empty, EverythingJustChanged, true, true},
      {"held open for writing after the read", nullptr, [](InPlaceWriter& w) { w.Open(false); }, EverythingJustChanged,
       true, true},
      {"empty, nobody writes it, emptied long ago", nullptr, nullptr, EverythingLongAgo, false, false},
      {"empty, nobody writes it, emptied just now", nullptr, nullptr, EverythingJustChanged, false, false},
  };
  for (const auto& setting : kSettings) {
    for (const auto& c : cases) {
      if (c.needs_owner && setting.others_file) continue;
      SCOPED_TRACE(setting.name + ": " + c.name);
      InFolder(setting, [&](const fs::path& dir) {
        const fs::path path = dir / "config.yaml";
        InPlaceWriter writer(path, std::string(kProgramText));
        if (c.before_the_save) c.before_the_save(writer);
        if (!c.refused) {
          ASSERT_EQ(::truncate(path.c_str(), 0), 0);
        }
        UpdateOptions opts;
        opts.hooks.now = c.now;
        opts.hooks.wait = [] {};
        opts.hooks.before_write = [&] {
          if (c.after_the_read) c.after_the_read(writer);
        };
        auto saved = UpdateFile(path.string(), SetVietnamese, opts);
        if (!c.refused) {
          ASSERT_TRUE(saved.has_value()) << saved.error().Message();
          auto file = LoadFile(path.string());
          ASSERT_TRUE(file.has_value()) << file.error().Message();
          Config want = Defaults();
          want.setup = "custom";
          want.ui_language = "vi";
          EXPECT_EQ(*file, want);
          EXPECT_EQ(Others(dir), std::vector<std::string>{});
          return;
        }
        ASSERT_FALSE(saved.has_value()) << test::ReadFile(path);
        EXPECT_EQ(saved.error().Message(), path.string() +
                                               " is being written by another program: change the setting again once "
                                               "it is done");
        writer.Write();
        EXPECT_EQ(test::ReadFile(path), kProgramText);
        EXPECT_EQ(Others(dir), std::vector<std::string>{});
      });
    }
  }
}

// A program that pauses in the middle of its in-place write, on a drive
// where the system does not tell the save who holds config.yaml open:
// another user's file, and a FAT drive through FUSE, which has no leases
// (there, what the program writes after a file was renamed over lands in
// the new file). The save waits until the file has stayed as it is for as
// long as an empty one must, so what it reads is the program's whole text,
// kept with the change on top; a start that does not parse and that changed
// a moment ago is a write in progress, and when it goes on for longer than
// the save waits the save refuses as for a file being written, never
// telling the user to remove it, and changes nothing. A start that does not
// parse, changed a few seconds before the save (a program that paused
// longer than a save waits), is named as perhaps still being written, not
// only as a file to correct or remove.
TEST(SettingsSaveAgainstInPlaceWriters, APausedWriteIsWaitedForWhereTheSystemCannotTellWhoWrites) {
  using Body = std::function<void(const fs::path& dir)>;
  struct Drive {
    std::string name;
    // Runs start (the other program's first steps), then save as the user
    // who saves, on a folder holding the user's settings.
    std::function<void(const Body& start, const Body& save)> run;
  };
  const Drive drives[] = {
      {"another user's file",
       [](const Body& start, const Body& save) {
         InFolder(kSettings[1], [&](const fs::path& dir) {
           start(dir);
           save(dir);
         });
       }},
      {"a FAT drive open to all users",
       [](const Body& start, const Body& save) {
         if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("a FAT disk needs root to make");
         test::TempDir tmp("config");
         Chmod(tmp.Path(), 0755);
         const fs::path dir = tmp / "fat";
         fs::create_directory(dir);
         const auto why = test::OnFatDisk(
             dir, 4 << 20,
             [&] {
               test::WriteFile(dir / "config.yaml", kUserSettings);
               // The other program is root's: the drive takes a
               // truncation from the owner it shows alone.
               start(dir);
               if (auto as = test::RunAs(test::OrdinaryUser(), [&] { save(dir); }); !as.empty()) {
                 PARLOX_SKIP_OR_FAIL(as);
               }
             },
             true);
         if (!why.empty()) PARLOX_SKIP_OR_FAIL("no FAT disk: " << why);
       }},
  };
  const std::string text(kProgramText);
  // Up to the end of the second line: a document of its own.
  const size_t parses = text.find("deepgram:\n");
  // Into the middle of a letter's bytes: not UTF-8, so not YAML (also
  // followed by the rest of the user's settings, as on a FAT drive through
  // FUSE, which empties no file opened with O_TRUNC).
  const size_t breaks = text.find("Thị") + 3;
  struct Case {
    std::string name;
    size_t written;  // bytes written before the pause
    int resumes;     // at which of the save's waits the program goes on; 0: once the save is over
    // How long before the save looks the start was written (by the save's
    // clock); none: just now.
    std::optional<std::chrono::milliseconds> paused;
  };
  const Case cases[] = {
      {"a start that parses, the rest a moment later", parses, 5},
      {"a start that does not parse, the rest a moment later", breaks, 5},
      {"a start that does not parse, the rest after the save gave up", breaks, 0},
      {"a start that does not parse, written seconds before the save, the rest after it", breaks, 0,
       std::chrono::milliseconds(4500)},
  };
  for (const auto& drive : drives) {
    for (const auto& c : cases) {
      SCOPED_TRACE(drive.name + ": " + c.name);
      std::optional<InPlaceWriter> writer;
      const auto start = [&](const fs::path& dir) {
        writer.emplace(dir / "config.yaml", text);
        writer->Open(true);
        writer->Begin(c.written);
      };
      drive.run(start, [&](const fs::path& dir) {
        const fs::path path = dir / "config.yaml";
        int waits = 0;
        UpdateOptions opts;
        opts.hooks.now = EverythingJustChanged;
        if (c.paused) {
          struct stat st {};
          ASSERT_EQ(::stat(path.c_str(), &st), 0);
          const int64_t changed = st.st_ctim.tv_sec * int64_t{1'000'000'000} + st.st_ctim.tv_nsec;
          opts.hooks.now = [at = changed + std::chrono::nanoseconds(*c.paused).count()] { return at; };
        }
        opts.hooks.wait = [&] {
          if (++waits == c.resumes) writer->Write();
        };
        auto saved = UpdateFile(path.string(), SetVietnamese, opts);
        writer->Write();  // at the latest once the save is over
        if (c.paused) {
          ASSERT_FALSE(saved.has_value()) << test::ReadFile(path);
          EXPECT_THAT(saved.error().Message(),
                      ::testing::StartsWith(path.string() +
                                            " was changed outside Parlox a few seconds ago and cannot be read ("));
          EXPECT_THAT(saved.error().Message(),
                      ::testing::EndsWith("): another program may still be writing it; change the setting again once "
                                          "it is done, or else correct or remove it"));
          EXPECT_EQ(test::ReadFile(path), text);
          EXPECT_EQ(Others(dir), std::vector<std::string>{});
          return;
        }
        if (c.resumes == 0) {
          ASSERT_FALSE(saved.has_value()) << test::ReadFile(path);
          EXPECT_EQ(saved.error().Message(),
                    path.string() + " is being written by another program: change the setting again once it is done");
          EXPECT_EQ(test::ReadFile(path), text);
          EXPECT_EQ(Others(dir), std::vector<std::string>{});
          return;
        }
        ASSERT_TRUE(saved.has_value()) << saved.error().Message();
        TheProgramsTextWithTheChange(path);
        EXPECT_EQ(Others(dir), std::vector<std::string>{});
      });
    }
  }
}

// Saves the way editors do: a new file beside config.yaml, renamed over it.
void EditorSave(const fs::path& path, std::string_view text) {
  const fs::path swap = path.parent_path() / ".config.yaml.swp";
  test::WriteFile(swap, text);
  fs::rename(swap, path);
}

// The user's settings as an editor saved them, with a key of its own.
std::string Edited(std::string_view note) { return std::string(kUserSettings) + "note: " + std::string(note) + "\n"; }

// Other programs that replace, write or remove files around config.yaml
// while a save is between its swap and its check of the file it pushed out,
// or about to put that file back: the newest save of another program stays
// in place with the change made on it, and no file a program wrote is
// deleted; the save names each one it left aside.
TEST(SettingsSaveAgainstEditors, TheNewestSaveStaysAndNothingOfTheirsIsDeleted) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&path)> before_write, after_swap;
    std::string kept_in_place;                // a line the final file holds
    std::vector<std::string> kept_elsewhere;  // what the kept files hold
    std::function<void(const fs::path& path)> before_put_back = nullptr;
  };
  // A program writing into the file the save read (and then pushed out).
  auto program = std::make_shared<std::optional<InPlaceWriter>>();
  const auto program_opens = [program](const fs::path& p) {
    program->emplace(p, std::string(kProgramText));
    (*program)->Open(false);
  };
  const Case cases[] = {
      {"a program writes into the pushed-out file, another into the new file in place right after the swap",
       program_opens,
       [program](const fs::path& p) {
         (*program)->Write();
         InPlaceWriter(p, Edited("in place")).Open(true);
       },
       "note: in place",
       {std::string(kProgramText)}},
      {"a program writes into the pushed-out file, an editor saves right before it goes back",
       program_opens,
       [program](const fs::path&) { (*program)->Write(); },
       "note: editor",
       {std::string(kProgramText)},
       [](const fs::path& p) { EditorSave(p, Edited("editor")); }},
      {"an editor saves before the swap and again right after it",
       [](const fs::path& p) { EditorSave(p, Edited("first save")); },
       [](const fs::path& p) { EditorSave(p, Edited("second save")); },
       "note: second save",
       {Edited("first save")}},
      {"the file the swap pushed out is removed",
       nullptr,
       [](const fs::path& p) {
         for (const auto& name : Others(p.parent_path())) fs::remove(p.parent_path() / name);
       },
       "dg-user-key",
       {}},
      {"an editor saves before the swap, the file the swap pushed out is removed",
       [](const fs::path& p) { EditorSave(p, Edited("first save")); },
       [](const fs::path& p) {
         for (const auto& name : Others(p.parent_path())) fs::remove(p.parent_path() / name);
       },
       "dg-user-key",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InFolder(kSettings[0], [&](const fs::path& dir) {
      const fs::path path = dir / "config.yaml";
      UpdateOptions opts;
      opts.hooks.now = EverythingLongAgo;
      opts.hooks.wait = [] {};
      bool once = false;
      opts.hooks.before_write = [&] {
        if (c.before_write && !std::exchange(once, true)) c.before_write(path);
      };
      bool swapped = false;
      opts.hooks.after_swap = [&] {
        if (!std::exchange(swapped, true)) c.after_swap(path);
      };
      bool put_back = false;
      opts.hooks.before_put_back = [&] {
        if (c.before_put_back && !std::exchange(put_back, true)) c.before_put_back(path);
      };
      std::vector<std::string> named;
      opts.kept = [&](const std::string& file) { named.push_back(file); };
      auto saved = UpdateFile(path.string(), SetVietnamese, opts);
      ASSERT_TRUE(saved.has_value()) << saved.error().Message();
      const std::string text = test::ReadFile(path);
      EXPECT_THAT(text, HasSubstr(c.kept_in_place));
      auto file = LoadFile(path.string());
      ASSERT_TRUE(file.has_value()) << file.error().Message();
      EXPECT_EQ(file->ui_language, "vi");
      EXPECT_EQ(file->deepgram.api_key, "dg-user-key");
      std::vector<std::string> kept;
      for (const auto& name : Others(dir)) kept.push_back(test::ReadFile(dir / name));
      EXPECT_EQ(kept, c.kept_elsewhere);
      EXPECT_EQ(named.size(), c.kept_elsewhere.size());
    });
  }
}

// Another Parlox process saves while a save is between its swap and its
// check, after an editor's save made that check fail: both changes and the
// editor's edit end up in config.yaml, and neither save fails.
TEST(SettingsSaveAgainstEditors, AnotherProcessSavingMeanwhileLosesNothing) {
  InFolder(kSettings[0], [&](const fs::path& dir) {
    const fs::path path = dir / "config.yaml";
    test::Notification other_waits, first_done;
    std::optional<base::Result<Saved>> other;
    std::thread other_process;
    UpdateOptions first;
    first.hooks.now = EverythingLongAgo;
    first.hooks.wait = [] {};
    bool edited = false;
    first.hooks.before_write = [&] {
      if (!std::exchange(edited, true)) EditorSave(path, Edited("editor"));
    };
    first.hooks.after_swap = [&] {
      if (other_process.joinable()) return;
      other_process = std::thread([&] {
        UpdateOptions opts;
        opts.hooks.now = EverythingLongAgo;
        // While the first save holds the file, this one waits for it.
        opts.hooks.wait = [&] {
          other_waits.Notify();
          first_done.WaitFor();
        };
        other = UpdateFile(path.string(), SetMeetingsInVietnamese, opts);
        other_waits.Notify();
      });
      // The other save has either finished or is waiting for this one.
      other_waits.WaitFor();
    };
    auto saved = UpdateFile(path.string(), SetVietnamese, first);
    first_done.Notify();
    if (other_process.joinable()) other_process.join();
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->has_value()) << (*other).error().Message();
    auto file = LoadFile(path.string());
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    EXPECT_EQ(file->ui_language, "vi");
    EXPECT_EQ(file->lang, "vi");
    EXPECT_EQ(file->deepgram.api_key, "dg-user-key");
    EXPECT_THAT(test::ReadFile(path), HasSubstr("note: editor"));
    EXPECT_EQ(Others(dir), std::vector<std::string>{});
  });
}

// A save killed between its swap and its check leaves the file it pushed
// out where no clean-up takes it; the next save puts a program's text that
// landed in that file back in place (the killed save never answered), and
// removes it only when it holds nothing new. An editor's save that lands
// before that put-back (after the kill, or right before it) stays in place,
// and the save names the file it leaves aside. So it is also when the
// killed save's process id has gone to another program meanwhile (the
// killed save and the next run in a PID namespace of their own, where a
// `sleep` is given that id): the next save goes by what the killed one
// held, never by whether some process has its id.
TEST(SettingsSaveAgainstEditors, ASaveKilledAfterTheSwapIsTakenUpByTheNext) {
  struct Case {
    std::string name;
    bool program_writes;  // a program writes into the file the killed save pushed out
    bool editor_after;    // an editor saves config.yaml after the kill
    std::string in_place;
    std::vector<std::string> kept;
    bool editor_at_put_back = false;  // an editor saves config.yaml right before the next save puts the file back
    size_t named = 0;                 // files the next save names as left aside
  };
  const Case cases[] = {
      {"nothing wrote into the pushed-out file", false, false, "", {}},
      {"a program wrote into it", true, false, "theme: dark", {}},
      {"a program wrote into it, then an editor saved",
       true,
       true,
       "note: editor",
       {std::string(kProgramText)},
       false,
       1},
      {"a program wrote into it, and an editor saves right before it goes back",
       true,
       false,
       "note: editor",
       {std::string(kProgramText)},
       true,
       1},
  };
  for (const bool id_taken : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (id_taken ? ", the killed save's process id then taken by another program" : ""));
      InFolder(kSettings[0], [&](const fs::path& dir) {
        const fs::path path = dir / "config.yaml";
        std::vector<std::string> named;  // by the next save
        // The killed save, then the next; gives what went wrong.
        const auto killed_then_next = [&]() -> std::string {
          InPlaceWriter writer(path, std::string(kProgramText));  // opened in the saving child only
          pid_t killed = -1;
          if (!test::KillSaveAfterSwap(
                  path.string(),
                  [&] {
                    if (c.program_writes) writer.Open(false);
                  },
                  [&] { writer.Write(); }, &killed)) {
            return "the saving child ended on its own";
          }
          if (c.editor_after) EditorSave(path, Edited("editor"));
          pid_t other = -1;  // the program given the killed save's id
          if (id_taken) {
            if (auto why = test::GiveNextProcessID(killed); !why.empty()) return why;
            other = ::fork();
            if (other == 0) {
              ::execlp("sleep", "sleep", "600", nullptr);
              ::_exit(127);
            }
            if (other != killed) {
              if (other > 0) ::kill(other, SIGKILL);
              return "the id " + std::to_string(killed) + " went to " + std::to_string(other);
            }
          }
          UpdateOptions opts;
          opts.hooks.now = EverythingLongAgo;
          opts.hooks.wait = [] {};
          opts.hooks.before_put_back = [&] {
            if (c.editor_at_put_back) EditorSave(path, Edited("editor"));
          };
          opts.kept = [&](const std::string& file) { named.push_back(file); };
          auto next = UpdateFile(path.string(), SetVietnamese, opts);
          if (other > 0) {
            ::kill(other, SIGKILL);
            ::waitpid(other, nullptr, 0);
          }
          return next ? "" : "the next save failed: " + next.error().Message();
        };
        if (!id_taken) {
          ASSERT_EQ(killed_then_next(), "");
        } else {
          // What went wrong on the first line, then each file named.
          std::string got;
          const auto why = test::InProcessIDsOfItsOwn(
              [&] {
                std::string text = killed_then_next();
                for (const auto& file : named) text += "\n" + file;
                return text;
              },
              got);
          if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
          std::istringstream lines(got);
          std::string problem;
          std::getline(lines, problem);
          ASSERT_EQ(problem, "");
          for (std::string file; std::getline(lines, file);) named.push_back(file);
        }
        auto file = LoadFile(path.string());
        ASSERT_TRUE(file.has_value()) << file.error().Message();
        EXPECT_EQ(file->ui_language, "vi");
        EXPECT_THAT(test::ReadFile(path), HasSubstr(c.in_place));
        if (!c.program_writes) {
          EXPECT_EQ(file->lang, "de") << "the killed save's change was in place";
        }
        const bool editor = c.editor_after || c.editor_at_put_back;
        if (c.program_writes && !editor) {
          EXPECT_EQ(file->deepgram.api_key, "dg-script-key");
        }
        if (editor) {
          EXPECT_EQ(file->deepgram.api_key, "dg-user-key");
        }
        std::vector<std::string> kept;
        for (const auto& name : Others(dir)) kept.push_back(test::ReadFile(dir / name));
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(named.size(), c.named);
      });
    }
  }
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

gid_t GroupOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_gid;
}

// A group other than the ordinary user's own ("users" where there is one).
gid_t OtherGroup() {
  if (const struct group* g = ::getgrnam("users")) return g->gr_gid;
  return 100;
}

// A save keeps the group the user gave config.yaml along with its mode,
// where the saving user is a member of it; where it is not, the new file
// cannot have that group, and it gives its own group no access rather than
// the access the user meant for theirs.
TEST(SettingsSaveKeepsTheFile, GroupAndMode) {
  if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("giving a file another group needs root");
  struct Case {
    std::string name;
    bool member;
    bool as_root;
    mode_t mode_after;
    bool group_kept;
  };
  const Case cases[] = {
      {"saved by root", false, true, 0640, true},
      {"saved by a member of the group", true, false, 0640, true},
      {"saved by a user outside the group", false, false, 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp("config");
    const fs::path dir = tmp / "app";
    fs::create_directory(dir);
    Chmod(tmp.Path(), 0755);
    const fs::path path = dir / "config.yaml";
    test::WriteFile(path, kUserSettings);
    auto user = test::OrdinaryUser();
    test::GiveTo(dir, user);
    ASSERT_EQ(::chown(path.c_str(), user.uid, OtherGroup()), 0);
    Chmod(path, 0640);
    if (c.member) user.groups = {OtherGroup()};
    const auto save = [&] {
      UpdateOptions opts;
      opts.hooks.now = EverythingLongAgo;
      auto saved = UpdateFile(path.string(), SetVietnamese, opts);
      ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    };
    if (c.as_root) {
      save();
    } else if (auto why = test::RunAs(user, save); !why.empty()) {
      PARLOX_SKIP_OR_FAIL(why);
    }
    EXPECT_EQ(Mode(path), c.mode_after);
    if (c.group_kept) {
      EXPECT_EQ(GroupOf(path), OtherGroup());
    } else {
      EXPECT_EQ(GroupOf(path), user.gid);
    }
    auto file = LoadFile(path.string());
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    EXPECT_EQ(file->ui_language, "vi");
    EXPECT_EQ(file->deepgram.api_key, "dg-user-key");
  }
}

// Settings on a FAT drive, which holds no Unix modes, owners or links: saves
// go through (a new file, a change, a program writing the file in place
// meanwhile) and give what they saved back.
TEST(SettingsSaveKeepsTheFile, OnAFileSystemWithoutModes) {
  test::TempDir tmp("config");
  const fs::path dir = tmp / "fat";
  fs::create_directory(dir);
  const auto why = test::OnFatDisk(dir, 4 << 20, [&] {
    const fs::path path = dir / "config.yaml";
    UpdateOptions opts;
    opts.hooks.now = EverythingJustChanged;
    opts.hooks.wait = [] {};
    Config first = Defaults();
    first.engine = "gladia";
    first.gladia.api_key = "gl-key";
    auto created = SaveFile(path.string(), first, opts.hooks);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    auto saved = UpdateFile(path.string(), SetVietnamese, opts);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    auto file = LoadFile(path.string());
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    EXPECT_EQ(file->gladia.api_key, "gl-key");
    EXPECT_EQ(file->ui_language, "vi");

    // A program writing in place while the save waits.
    InPlaceWriter writer(path, std::string(kProgramText));
    writer.Open(true);
    opts.hooks.wait = [&] { writer.Write(); };
    saved = UpdateFile(path.string(), SetMeetingsInVietnamese, opts);
    writer.Write();
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    file = LoadFile(path.string());
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    EXPECT_EQ(file->deepgram.api_key, "dg-script-key");
    EXPECT_EQ(file->lang, "vi");
    EXPECT_EQ(Others(dir), std::vector<std::string>{});
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL("no FAT disk: " << why);
}

// A save that fails (the disk is full) leaves the old file whole and says so
// naming config.yaml, not the temporary file it was writing.
TEST(SettingsSaveKeepsTheFile, AFailedSaveNamesTheSettingsFile) {
  test::TempDir tmp("config");
  const fs::path dir = tmp / "small";
  fs::create_directory(dir);
  const auto why = test::OnSmallDisk(dir, 64 << 10, [&] {
    const fs::path path = dir / "config.yaml";
    SaveHooks hooks;
    hooks.now = EverythingLongAgo;
    ASSERT_TRUE(SaveFile(path.string(), Defaults(), hooks).has_value());
    const std::string before = test::ReadFile(path);
    test::FillDisk(dir / "filler");
    Config big = Defaults();
    big.cloud.kdf_params = std::string(64 << 10, 'k');
    auto full = SaveFile(path.string(), big, hooks);
    ASSERT_FALSE(full.has_value());
    EXPECT_THAT(full.error().Message(), ::testing::StartsWith("write " + path.string() + ": "));
    EXPECT_EQ(test::ReadFile(path), before);
    EXPECT_EQ(Others(dir), std::vector<std::string>{"filler"});
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL("no small disk: " << why);
}

}  // namespace
}  // namespace parlox::config
