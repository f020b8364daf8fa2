#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/fs.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "meeting/store.h"
#include "store_fixture.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/interrupted_writer.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::meeting {
namespace {

using ::testing::StartsWith;

TEST_F(StoreTest, DeleteRemovesEverything) {
  Meeting m = StartMeeting();
  ASSERT_TRUE(store_->Append(m.id, Utterance{.text = "hi"}).has_value());
  WriteBytes(root_ / m.id / "audio.wav", "RIFF");
  ASSERT_TRUE(store_->Delete(m.id).has_value());
  EXPECT_FALSE(fs::exists(root_ / m.id));
  EXPECT_TRUE(base::IsError(store_->Delete(m.id).error(), kErrNotFound));
  EXPECT_TRUE(base::IsError(store_->Get(m.id).error(), kErrNotFound));
  EXPECT_TRUE(base::IsError(store_->ReadSince(m.id, 0).error(), kErrNotFound));
}

// An ended meeting whose folder holds a little of everything: the transcript,
// the analysis, the recording and an attachment.
Meeting StartEndedMeeting(Store& store, const fs::path& root) {
  Meeting m = store.Start("Weekly sync", base::Time::NowUTC(), {}).value();
  const fs::path folder = root / m.id;
  EXPECT_TRUE(store.Append(m.id, Utterance{.text = "xin chào"}).has_value());
  EXPECT_TRUE(store.End(m.id, base::Time::NowUTC()).has_value());
  EXPECT_TRUE(store.WriteAnalysis(m.id, R"({"summary":"s"})").has_value());
  WriteBytes(folder / "audio.wav", "RIFF....WAVE");
  test::WriteFile(folder / "attachments" / "slides.pdf", "%PDF");
  return m;
}

// A delete, as the ordinary user the program runs as, is whole or not at
// all: a meetings folder that user cannot change, a meeting's folder it
// cannot empty, or one that holds another user's file in a shared (sticky)
// folder, the meeting's own or one inside, is refused with the reason
// before anything moves, named from the meetings folder, and marked as a
// refusal that trying again does not change. Every file stays byte for
// byte, the meeting stays listed and readable, nothing is left aside, and
// the delete goes through once the user allows it.
TEST_F(StoreTest, DeleteIsWholeOrNotAtAll) {
  constexpr auto kReadOnly = fs::perms::owner_read | fs::perms::owner_exec;
  const auto shared = fs::perms::all | fs::perms::sticky_bit;
  struct Case {
    std::string name;
    // What the user (or another one) did to the meeting's folder, once it is the user's.
    std::function<void(const fs::path& folder)> lock;
    std::function<std::string(const std::string& id)> reason;  // after "delete meeting <id>: "
    bool needs_another_user = false;
  };
  const Case cases[] = {
      {"the meetings folder read-only", [&](const fs::path&) { fs::permissions(root_, kReadOnly); },
       [&](const std::string& id) { return "rename " + id + " .deleted-"; }},
      {"a folder inside that cannot be emptied",
       [&](const fs::path& folder) {
         test::WriteFile(folder / "kept" / "deeper" / "notes.txt", "mine");
         test::GiveTo(folder / "kept", test::OrdinaryUser());
         fs::permissions(folder / "kept" / "deeper", kReadOnly);
       },
       [](const std::string& id) { return "cannot empty " + id + "/kept/deeper: Permission denied"; }},
      {"the meeting's folder read-only", [&](const fs::path& folder) { fs::permissions(folder, kReadOnly); },
       [](const std::string& id) { return "cannot empty " + id + ": Permission denied"; }},
      {"another user's file in a shared folder inside",
       [&](const fs::path& folder) {
         test::WriteFile(folder / "shared" / "theirs.txt", "theirs");
         test::GiveTo(folder / "shared", test::UserIDs{0, 0});
         fs::permissions(folder / "shared", shared);
       },
       [](const std::string& id) {
         return "cannot remove " + id +
                "/shared/theirs.txt, another user's file in a shared folder: Operation not permitted";
       },
       true},
      {"the meeting's folder shared, holding another user's file",
       [&](const fs::path& folder) {
         test::WriteFile(folder / "theirs.txt", "theirs");
         test::GiveTo(folder / "theirs.txt", test::UserIDs{0, 0});
         ::lchown(folder.c_str(), 0, 0);
         fs::permissions(folder, shared);
       },
       [](const std::string& id) {
         return "cannot remove " + id + "/theirs.txt, another user's file in a shared folder: Operation not permitted";
       },
       true},
  };
  const auto user = test::OrdinaryUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      if (c.needs_another_user && ::geteuid() != 0) {
        PARLOX_SKIP_OR_FAIL("a file of another user's needs the test to run as root");
        return;
      }
      const Meeting m = StartEndedMeeting(*store_, root_);
      const fs::path folder = root_ / m.id;
      test::GiveTo(tmp_.Path(), user);
      c.lock(folder);
      const auto before = FilesBelow(folder);
      bool moved = false;
      store_->OnDeleteStep([&](Store::DeleteStep, std::string_view) { moved = true; });

      base::Result<std::optional<Leftover>> deleted;
      std::vector<std::string> listed;
      base::Status got;
      const auto why = test::RunAs(user, [&] {
        deleted = store_->Delete(m.id);
        const auto all = store_->List().value();
        for (const auto& d : all) listed.push_back(d.id);
        if (auto doc = store_->Get(m.id); !doc) got = base::Fail(doc.error());
      });
      store_->OnDeleteStep(nullptr);
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      OpenUp(root_);

      ASSERT_FALSE(deleted.has_value());
      EXPECT_THAT(deleted.error().Message(), StartsWith("delete meeting " + m.id + ": " + c.reason(m.id)));
      EXPECT_TRUE(base::fs::IsPermission(deleted.error())) << deleted.error().Message();
      EXPECT_TRUE(IsNotRemovable(deleted.error())) << deleted.error().Message();
      EXPECT_FALSE(moved) << "refused before anything moved";
      EXPECT_EQ(FilesBelow(folder), before);
      EXPECT_THAT(listed, ::testing::Contains(m.id));
      EXPECT_TRUE(got.has_value());
      for (const auto& name : NamesIn(root_)) EXPECT_FALSE(name.starts_with(".")) << name;
      EXPECT_TRUE(store_->Leftovers().empty());
      auto allowed = store_->Delete(m.id);  // once the user allows it
      ASSERT_TRUE(allowed.has_value()) << allowed.error().Message();
      EXPECT_FALSE(allowed->has_value());
      EXPECT_FALSE(fs::exists(folder));
    }();
  }
}

// What a delete cut short left aside (a ".deleted-" folder, as when the
// program ended in the middle of a removal) that the user cannot remove
// either (a folder in it made read-only) is reported, never kept silently:
// found by the next start or by a listing, it is given by Leftovers with the
// reason and reported once; once the user allows it, it goes at the next
// look and is reported no more.
TEST_F(StoreTest, LeftoversThatCannotBeRemovedAreReported) {
  struct Case {
    std::string name;
    bool at_start;  // else found by a listing of a store opened before
  };
  const Case cases[] = {{"found at start", true}, {"found by a listing", false}};
  const auto user = test::OrdinaryUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      const fs::path root = tmp_ / (c.at_start ? "at-start" : "by-listing") / "meetings";
      fs::create_directories(root);
      std::shared_ptr<Store> store;
      if (!c.at_start) store = NewStore(root.string(), Freshness::kStat).value();
      const fs::path left = root / ".deleted-0011223344556677";
      test::WriteFile(left / "meeting.md", "---\nid: x\n---\n");
      test::WriteFile(left / "kept" / "notes.txt", "mine");
      test::GiveTo(tmp_.Path(), user);
      fs::permissions(left / "kept", fs::perms::owner_read | fs::perms::owner_exec);

      std::vector<Leftover> reported, given, given_again;
      const auto why = test::RunAs(user, [&] {
        if (c.at_start) store = NewStore(root.string()).value();
        store->OnLeftover([&](const Leftover& l) { reported.push_back(l); });
        ASSERT_TRUE(store->List().has_value());
        given = store->Leftovers();
        given_again = store->Leftovers();
      });
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      const std::string reason = "remove .deleted-0011223344556677/kept/notes.txt: Permission denied";
      for (const auto* list : {&reported, &given, &given_again}) {
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().path, left.string());
        EXPECT_EQ(list->front().error, reason);
      }
      EXPECT_EQ(test::ReadFile(left / "kept" / "notes.txt"), "mine");

      OpenUp(root);
      std::vector<Leftover> after;
      ASSERT_TRUE(test::RunAs(user, [&] { after = store->Leftovers(); }).empty());
      EXPECT_TRUE(after.empty());
      EXPECT_FALSE(fs::exists(left));
      EXPECT_EQ(reported.size(), 1u);
    }();
  }
}

// A meeting whose folder holds a little of everything, and a folder of many
// files ("big"), as a long meeting with its attachments has.
Meeting StartFullMeeting(Store& store, const fs::path& root) {
  Meeting m = StartEndedMeeting(store, root);
  for (int i = 0; i < 40; ++i) test::WriteFile(root / m.id / "big" / fmt::format("part-{:02}", i), "x");
  return m;
}

// A listing's sweep of what deletes left aside, and another process's as it
// starts on the same library, never take the folder a delete is emptying
// right now: met by the delete's hook once the folder is aside and again in
// the middle of emptying it, each leaves the folder as the delete has it,
// and the delete finishes whole. A file that went meanwhile (the user, or
// another program) counts as removed.
TEST_F(StoreTest, ASweepNeverTakesTheFolderADeleteIsEmptying) {
  struct Sweeper {
    std::string name;
    std::function<void(Store& deleting)> sweep;
  };
  const Sweeper sweepers[] = {
      {"a listing of the deleting store", [](Store& s) { ASSERT_TRUE(s.List().has_value()); }},
      {"another store starting on the library, as parlox mcp does",
       [&](Store&) { ASSERT_TRUE(NewStore(root_.string(), Freshness::kStat).has_value()); }},
      {"a listing of another store",
       [&](Store&) {
         auto other = NewStore(root_.string(), Freshness::kStat).value();
         ASSERT_TRUE(other->List().has_value());
         ASSERT_TRUE(other->Leftovers().empty());
       }},
  };
  for (const auto& sweeper : sweepers) {
    SCOPED_TRACE(sweeper.name);
    auto store = NewStore(root_.string(), Freshness::kStat).value();
    const Meeting kept = StartFullMeeting(*store, root_);
    const Meeting m = StartFullMeeting(*store, root_);
    ASSERT_TRUE(store->List().has_value());
    std::string aside;
    int swept = 0;
    store->OnDeleteStep([&](Store::DeleteStep step, std::string_view path) {
      if (step == Store::DeleteStep::kMovedAside) aside = std::string(path);
      const bool inside = step == Store::DeleteStep::kRemoving && path == aside + "/big/part-07";
      if (step != Store::DeleteStep::kMovedAside && !inside) return;
      const auto before = FilesBelow(root_ / aside);
      sweeper.sweep(*store);
      ++swept;
      ASSERT_TRUE(fs::exists(root_ / aside)) << "swept away while the delete empties it";
      EXPECT_EQ(FilesBelow(root_ / aside), before);
      if (inside) {
        // The user removes a few files themselves meanwhile, one of them the
        // very one the delete is about to remove.
        fs::remove(root_ / aside / "big" / "part-07");
        fs::remove(root_ / aside / "big" / "part-08");
        fs::remove_all(root_ / aside / "attachments");
      }
    });
    auto deleted = store->Delete(m.id);
    store->OnDeleteStep(nullptr);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
    EXPECT_FALSE(deleted->has_value()) << (*deleted)->error;
    EXPECT_EQ(swept, 2);
    EXPECT_EQ(NamesIn(root_), (std::set<std::string>{kept.id}));
    EXPECT_TRUE(store->Leftovers().empty());
    auto listed = store->List().value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, kept.id);
    ASSERT_TRUE(store->Delete(kept.id).has_value());
  }
}

// The folder a delete moved aside, removed by another program before the
// delete empties it (the user, a program that keeps no lock), is a delete
// done: no leftover, no word of files that could not be removed.
TEST_F(StoreTest, ADeleteWhoseFolderWentMeanwhileIsDone) {
  const Meeting m = StartFullMeeting(*store_, root_);
  std::vector<Leftover> reported;
  store_->OnLeftover([&](const Leftover& l) { reported.push_back(l); });
  store_->OnDeleteStep([&](Store::DeleteStep step, std::string_view path) {
    if (step == Store::DeleteStep::kMovedAside) fs::remove_all(root_ / path);
  });
  auto deleted = store_->Delete(m.id);
  store_->OnDeleteStep(nullptr);
  store_->OnLeftover(nullptr);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_FALSE(deleted->has_value()) << (*deleted)->error;
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(store_->Leftovers().empty());
  EXPECT_TRUE(NamesIn(root_).empty());
  EXPECT_TRUE(base::IsError(store_->Get(m.id).error(), kErrNotFound));
}

// A delete cut short by the end of its process (killed in the middle of
// emptying the folder it moved aside) holds that folder only while it runs:
// until then no listing and no other process's start takes it, and once the
// process is gone the next listing of the same store removes it.
TEST_F(StoreTest, TheFolderOfADeleteThatWasKilledIsSweptOnceItsProcessIsGone) {
  auto store = NewStore(root_.string(), Freshness::kStat).value();
  const Meeting m = StartFullMeeting(*store, root_);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto s = NewStore(root_.string(), Freshness::kStat);
    if (!s) _exit(2);
    (*s)->OnDeleteStep([&](Store::DeleteStep step, std::string_view path) {
      if (step != Store::DeleteStep::kRemoving || !path.ends_with("/big")) return;
      const std::string aside(path.substr(0, path.find('/')));
      if (::write(ready[1], aside.data(), aside.size()) != static_cast<ssize_t>(aside.size())) _exit(4);
      ::pause();  // killed here
    });
    (void)(*s)->Delete(m.id);
    _exit(3);
  }
  ::close(ready[1]);
  char buf[64] = {};
  const ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  base::ScopeGuard reap([&] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  });
  ASSERT_GT(n, 0) << "the delete did not reach its folder";
  const std::string aside(buf, static_cast<size_t>(n));
  ASSERT_TRUE(aside.starts_with(".deleted-")) << aside;
  const auto before = FilesBelow(root_ / aside);

  ASSERT_TRUE(store->List().has_value());
  ASSERT_TRUE(NewStore(root_.string(), Freshness::kStat).has_value());
  EXPECT_EQ(FilesBelow(root_ / aside), before) << "taken while its delete runs";

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reap.Dismiss();
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(store->List().has_value());
  EXPECT_FALSE(fs::exists(root_ / aside));
  EXPECT_TRUE(NamesIn(root_).empty());
  EXPECT_TRUE(store->Leftovers().empty());
}

// A removal that fails part way, for a reason no look ahead shows (here a
// folder the user makes read-only as the delete reaches it), never leaves a
// meeting listed with files missing. Failing at the first thing it tries,
// the delete puts the folder back whole and says why; failing after it
// removed something, it removes everything else it can, keeps the rest
// aside as a leftover (given by Leftovers, reported once) and says what
// stays where: the meeting is not listed and cannot be read. The leftover
// goes once the user allows it.
TEST_F(StoreTest, ADeleteThatFailsPartWayListsNoMeetingWithFilesMissing) {
  struct Case {
    std::string name;
    int fail_at;  // which of the two folders the user locks as the delete reaches it (1 or 2)
  };
  const Case cases[] = {{"at the first thing removed", 1}, {"after something was removed", 2}};
  const auto user = test::OrdinaryUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      const Meeting m = StartEndedMeeting(*store_, root_);
      const fs::path folder = root_ / m.id;
      test::WriteFile(folder / "photos" / "board.jpg", "JPEG");
      test::GiveTo(tmp_.Path(), user);
      const auto before = FilesBelow(folder);
      std::string aside, locked;
      int folders_reached = 0;
      store_->OnDeleteStep([&](Store::DeleteStep step, std::string_view path) {
        if (step == Store::DeleteStep::kMovedAside) aside = std::string(path);
        if (step != Store::DeleteStep::kRemoving) return;
        if (path != aside + "/attachments" && path != aside + "/photos") return;
        if (++folders_reached != c.fail_at) return;
        locked = std::string(path.substr(aside.size() + 1));
        fs::permissions(root_ / path, fs::perms::owner_read | fs::perms::owner_exec);
      });
      std::vector<Leftover> reported;
      store_->OnLeftover([&](const Leftover& l) { reported.push_back(l); });

      base::Result<std::optional<Leftover>> deleted;
      std::vector<std::string> listed;
      base::Status got;
      std::vector<Leftover> given;
      const auto why = test::RunAs(user, [&] {
        deleted = store_->Delete(m.id);
        const auto all = store_->List().value();
        for (const auto& d : all) listed.push_back(d.id);
        if (auto doc = store_->Get(m.id); !doc) got = base::Fail(doc.error());
        given = store_->Leftovers();
      });
      store_->OnDeleteStep(nullptr);
      store_->OnLeftover(nullptr);
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      ASSERT_FALSE(locked.empty()) << "the delete never reached the folders";
      const std::string file = locked == "attachments" ? "slides.pdf" : "board.jpg";
      if (c.fail_at == 1) {
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error().Message(),
                  "delete meeting " + m.id + ": remove " + m.id + "/" + locked + "/" + file + ": Permission denied");
        OpenUp(root_);
        EXPECT_EQ(FilesBelow(folder), before);
        EXPECT_THAT(listed, ::testing::Contains(m.id));
        EXPECT_TRUE(got.has_value());
        EXPECT_TRUE(given.empty());
        EXPECT_TRUE(reported.empty());
        for (const auto& name : NamesIn(root_)) EXPECT_FALSE(name.starts_with(".")) << name;
        ASSERT_TRUE(store_->Delete(m.id).has_value());  // once the user allows it
        return;
      }
      ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
      ASSERT_TRUE(deleted->has_value()) << "a removal that failed part way finished without a word";
      const Leftover& left = **deleted;
      const std::string reason = "remove " + aside + "/" + locked + "/" + file + ": Permission denied";
      EXPECT_EQ(left.path, (root_ / aside).string());
      EXPECT_EQ(left.error, reason);
      EXPECT_THAT(listed, ::testing::Not(::testing::Contains(m.id)));
      EXPECT_TRUE(base::IsError(got.error(), kErrNotFound));
      ASSERT_EQ(given.size(), 1u);
      EXPECT_EQ(given[0].path, left.path);
      EXPECT_EQ(given[0].error, reason);
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].path, left.path);
      // Everything else went; the locked folder stays with its file.
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_EQ(NamesIn(root_), (std::set<std::string>{aside}));
      EXPECT_EQ(FilesBelow(root_ / aside),
                (std::map<std::string, std::string>{{locked + "/" + file, before.at(locked + "/" + file)}}));
      OpenUp(root_);
      std::vector<Leftover> after;
      ASSERT_TRUE(test::RunAs(user, [&] { after = store_->Leftovers(); }).empty());
      EXPECT_TRUE(after.empty());
      EXPECT_TRUE(NamesIn(root_).empty());
    }();
  }
}

// Sets (or clears) an inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL) of path,
// keeping its others; gives 0 or the errno.
int MarkFile(const fs::path& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int err = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    err = errno;
  } else {
    flags = on ? flags | flag : flags & ~flag;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

// A file or folder marked immutable or append-only (chattr +i, +a), which no
// one may remove, not even root, is refused before anything moves, with the
// reason named from the meetings folder; every file stays, the meeting stays
// listed, and the delete goes once the mark is taken off. Run on the test's
// own folder where its file system keeps such marks, else on a tmpfs that
// does.
TEST_F(StoreTest, DeleteRefusesWhatIsMarkedImmutableOrAppendOnly) {
  if (::geteuid() != 0) {
    PARLOX_SKIP_OR_FAIL("marking a file immutable needs the test to run as root");
    return;
  }
  struct Case {
    std::string name;
    std::string entry;  // below the meeting's folder
    int flag;
    std::string what;  // in the reason
  };
  const Case cases[] = {
      {"an immutable recording", "audio.wav", FS_IMMUTABLE_FL, "a file marked immutable"},
      {"an append-only transcript", "utterances.jsonl", FS_APPEND_FL, "a file marked append-only"},
      {"an immutable file in a folder inside", "attachments/slides.pdf", FS_IMMUTABLE_FL, "a file marked immutable"},
      {"an append-only folder inside", "attachments", FS_APPEND_FL, "a folder marked append-only"},
  };
  const auto run = [&](const fs::path& root) {
    auto store = NewStore(root.string()).value();
    const auto user = test::OrdinaryUser();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Meeting m = StartFullMeeting(*store, root);
      const fs::path folder = root / m.id;
      test::GiveTo(tmp_.Path(), user);
      ASSERT_EQ(MarkFile(folder / c.entry, c.flag, true), 0) << c.entry;
      base::ScopeGuard unmark([&] { MarkFile(folder / c.entry, c.flag, false); });
      const auto before = FilesBelow(folder);
      bool moved = false;
      store->OnDeleteStep([&](Store::DeleteStep, std::string_view) { moved = true; });
      base::Result<std::optional<Leftover>> deleted;
      std::vector<std::string> listed;
      const auto why = test::RunAs(user, [&] {
        deleted = store->Delete(m.id);
        const auto all = store->List().value();
        for (const auto& d : all) listed.push_back(d.id);
      });
      store->OnDeleteStep(nullptr);
      ASSERT_TRUE(why.empty()) << why;
      ASSERT_FALSE(deleted.has_value());
      EXPECT_EQ(deleted.error().Message(), "delete meeting " + m.id + ": cannot remove " + m.id + "/" + c.entry + ", " +
                                               c.what + ": Operation not permitted");
      EXPECT_TRUE(IsNotRemovable(deleted.error()));
      EXPECT_FALSE(moved) << "refused before anything moved";
      EXPECT_EQ(FilesBelow(folder), before);
      EXPECT_THAT(listed, ::testing::Contains(m.id));
      EXPECT_EQ(NamesIn(root), (std::set<std::string>{m.id}));

      ASSERT_EQ(MarkFile(folder / c.entry, c.flag, false), 0);
      unmark.Dismiss();
      auto allowed = store->Delete(m.id);
      ASSERT_TRUE(allowed.has_value()) << allowed.error().Message();
      EXPECT_FALSE(allowed->has_value());
      EXPECT_TRUE(NamesIn(root).empty());
    }
  };
  // Whether the test's folder keeps the marks.
  const fs::path probe = tmp_ / "probe";
  test::WriteFile(probe, "x");
  const int err = MarkFile(probe, FS_IMMUTABLE_FL, true);
  MarkFile(probe, FS_IMMUTABLE_FL, false);
  if (err == 0) {
    run(tmp_ / "marked" / "meetings");
    return;
  }
  const fs::path disk = tmp_ / "disk";
  fs::create_directories(disk);
  std::string no_marks;
  const auto why = test::OnSmallDisk(disk, 4 << 20, [&] {
    test::WriteFile(disk / "probe", "x");
    if (const int e = MarkFile(disk / "probe", FS_IMMUTABLE_FL, true); e != 0) {
      no_marks = std::string("neither the test's file system nor a tmpfs keeps immutable marks: ") + std::strerror(e);
      return;
    }
    MarkFile(disk / "probe", FS_IMMUTABLE_FL, false);
    run(disk / "meetings");
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
  if (!no_marks.empty()) PARLOX_SKIP_OR_FAIL(no_marks);
}

// A delete on a disk mounted read-only is refused before anything moves,
// with that reason, as one that trying again does not change; the meeting
// stays listed with every file.
TEST_F(StoreTest, ADeleteOnAReadOnlyDiskIsRefused) {
  const fs::path disk = tmp_ / "disk";
  fs::create_directories(disk);
  const auto why = test::OnSmallDisk(disk, 1 << 20, [&] {
    const fs::path root = disk / "meetings";
    auto store = NewStore(root.string()).value();
    const Meeting m = StartEndedMeeting(*store, root);
    const auto before = FilesBelow(root);
    ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    auto deleted = store->Delete(m.id);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().Message(),
              "delete meeting " + m.id + ": cannot empty " + m.id + ": Read-only file system");
    EXPECT_TRUE(IsNotRemovable(deleted.error()));
    EXPECT_EQ(FilesBelow(root), before);
    auto listed = store->List().value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, m.id);
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A delete never reaches into what is mounted inside a meeting's folder (a
// folder from elsewhere bound there, a disk): the look before anything
// moves finds the mount and refuses with the reason, as one that trying
// again does not change, and every file stays, the mounted ones and the
// meeting's, which stays listed. A mount made after that look, as the
// removal reaches the folder, is never entered either: met at the first
// thing the delete removes, the folder goes back whole and the delete
// refuses; met after something went, all else goes and the folder aside,
// holding the mount point with what is beneath it, is the leftover the
// delete gives. What the mount shows stays, always.
TEST_F(StoreTest, ADeleteNeverReachesIntoAMount) {
  struct When {
    std::string name;
    int at;  // which of the two folders is mounted on as the delete reaches it; 0: photos, before the delete
  };
  const When whens[] = {
      {"mounted before the delete", 0},
      {"mounted as the delete reaches its first folder", 1},
      {"mounted as the delete reaches a folder after others went", 2},
  };
  for (const auto& kind : test::MountKinds()) {
    for (const auto& when : whens) {
      SCOPED_TRACE(kind.name + ", " + when.name);
      const Meeting m = StartEndedMeeting(*store_, root_);
      const fs::path folder = root_ / m.id;
      test::WriteFile(folder / "photos" / "board.jpg", "JPEG");
      const fs::path outside = tmp_ / "outside";
      test::WriteFile(outside / "theirs.txt", "theirs");
      test::WriteFile(outside / "deeper" / "kept.txt", "kept");
      const auto elsewhere = FilesBelow(outside);
      const auto before = FilesBelow(folder);
      std::string aside, mounted_at;
      std::map<std::string, std::string> mounted, after;  // what the mount shows, before and after the delete
      int folders_reached = 0;
      bool moved = false;
      store_->OnDeleteStep([&](Store::DeleteStep step, std::string_view path) {
        moved = true;
        if (step == Store::DeleteStep::kMovedAside) aside = std::string(path);
        if (step != Store::DeleteStep::kRemoving) return;
        if (path != aside + "/attachments" && path != aside + "/photos") return;
        if (++folders_reached != when.at) return;
        mounted_at = std::string(path.substr(aside.size() + 1));
        const auto made = kind.mount(root_ / path, outside);
        ASSERT_TRUE(made.empty()) << made;
        mounted = FilesBelow(root_ / path);
      });
      base::Result<std::optional<Leftover>> deleted;
      std::vector<std::string> listed;
      const auto why = test::WithMountsOfItsOwn([&] {
        if (when.at == 0) {
          mounted_at = "photos";
          const auto made = kind.mount(folder / mounted_at, outside);
          ASSERT_TRUE(made.empty()) << made;
          mounted = FilesBelow(folder / mounted_at);
        }
        deleted = store_->Delete(m.id);
        const auto all = store_->List().value();
        for (const auto& d : all) listed.push_back(d.id);
        after = FilesBelow((deleted.has_value() && deleted->has_value() ? root_ / aside : folder) / mounted_at);
      });
      store_->OnDeleteStep(nullptr);
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      ASSERT_FALSE(mounted.empty()) << "nothing was mounted";
      EXPECT_EQ(after, mounted) << "removed inside the mount";
      EXPECT_EQ(FilesBelow(outside), elsewhere) << "removed from the folder bound in the meeting";
      if (when.at < 2) {
        ASSERT_FALSE(deleted.has_value());
        const std::string reason =
            when.at == 0 ? "cannot remove " + m.id + "/photos, a folder with another disk or folder mounted on it"
                         : "remove " + m.id + "/" + mounted_at;
        EXPECT_EQ(deleted.error().Message(), "delete meeting " + m.id + ": " + reason + ": " + std::strerror(EBUSY));
        EXPECT_TRUE(IsNotRemovable(deleted.error())) << deleted.error().Message();
        EXPECT_EQ(moved, when.at != 0) << "moved before the look refused";
        EXPECT_THAT(listed, ::testing::Contains(m.id));
        EXPECT_EQ(NamesIn(root_), (std::set<std::string>{m.id}));
        EXPECT_EQ(FilesBelow(folder), before);
        ASSERT_TRUE(store_->Delete(m.id).has_value());  // once the mount is gone
      } else {
        ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
        ASSERT_TRUE(deleted->has_value()) << "a delete that met a mount finished without a word";
        EXPECT_EQ((*deleted)->path, (root_ / aside).string());
        EXPECT_EQ((*deleted)->error, "remove " + aside + "/" + mounted_at + ": " + std::strerror(EBUSY));
        EXPECT_FALSE((*deleted)->nothing_removed);
        EXPECT_THAT(listed, ::testing::Not(::testing::Contains(m.id)));
        EXPECT_EQ(NamesIn(root_), (std::set<std::string>{aside}));
        // What the walk never entered stays beneath the mount point.
        std::map<std::string, std::string> beneath;
        for (const auto& [path, bytes] : before) {
          if (path.starts_with(mounted_at + "/")) beneath[path] = bytes;
        }
        EXPECT_EQ(FilesBelow(root_ / aside), beneath);
        EXPECT_TRUE(store_->Leftovers().empty()) << "the leftover goes once the mount is gone";
      }
      EXPECT_TRUE(NamesIn(root_).empty());
      fs::remove_all(outside);
    }
  }
}

// The sweep of what deletes left aside never reaches into a mount inside
// such a folder either, found at start or by a listing: what the mount
// shows stays, all else in the folder goes, and the folder is a leftover
// that says why; once the mount is gone it goes at the next look.
TEST_F(StoreTest, ASweepNeverReachesIntoAMount) {
  for (const auto& kind : test::MountKinds()) {
    for (const bool at_start : {true, false}) {
      SCOPED_TRACE(kind.name + (at_start ? ", found at start" : ", found by a listing"));
      auto store = NewStore(root_.string(), Freshness::kStat).value();
      const fs::path left = root_ / ".deleted-0011223344556677";
      test::WriteFile(left / "meeting.md", "---\nid: x\n---\n");
      test::WriteFile(left / "usb" / "beneath.txt", "mine");
      const fs::path outside = tmp_ / "outside";
      test::WriteFile(outside / "theirs.txt", "theirs");
      test::WriteFile(outside / "deeper" / "kept.txt", "kept");
      const auto elsewhere = FilesBelow(outside);
      std::map<std::string, std::string> mounted, after;
      std::vector<Leftover> given;
      const auto why = test::WithMountsOfItsOwn([&] {
        const auto made = kind.mount(left / "usb", outside);
        ASSERT_TRUE(made.empty()) << made;
        mounted = FilesBelow(left / "usb");
        if (at_start) store = NewStore(root_.string(), Freshness::kStat).value();
        ASSERT_TRUE(store->List().has_value());
        given = store->Leftovers();
        after = FilesBelow(left / "usb");
      });
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      ASSERT_FALSE(mounted.empty()) << "nothing was mounted";
      EXPECT_EQ(after, mounted) << "removed inside the mount";
      EXPECT_EQ(FilesBelow(outside), elsewhere) << "removed from the folder bound in the leftover";
      ASSERT_EQ(given.size(), 1u);
      EXPECT_EQ(given[0].path, left.string());
      EXPECT_EQ(given[0].error, std::string("remove .deleted-0011223344556677/usb: ") + std::strerror(EBUSY));
      EXPECT_EQ(FilesBelow(left), (std::map<std::string, std::string>{{"usb/beneath.txt", "mine"}}));
      EXPECT_TRUE(store->Leftovers().empty()) << "the leftover goes once the mount is gone";
      EXPECT_TRUE(NamesIn(root_).empty());
      fs::remove_all(outside);
    }
  }
}

// A disk or a folder from elsewhere mounted on the very folder a delete
// moved aside, between the move and the emptying, is never entered: all it
// shows stays, and the folder, holding the meeting's files beneath the
// mount, is the leftover the delete gives (none of the files could go). The
// same holds for a mount on a folder a delete left aside that the start or
// a listing sweeps. Once the mount is gone the folder goes at the next look.
TEST_F(StoreTest, WhatIsMountedOnTheFolderMovedAsideStays) {
  enum class By { kDelete, kStart, kListing };
  struct When {
    std::string name;
    By by;
  };
  const When whens[] = {
      {"mounted between the delete's move and its emptying", By::kDelete},
      {"mounted on a folder left aside, swept at start", By::kStart},
      {"mounted on a folder left aside, swept by a listing", By::kListing},
  };
  for (const auto& kind : test::MountKinds()) {
    for (const auto& when : whens) {
      SCOPED_TRACE(kind.name + ", " + when.name);
      const fs::path outside = tmp_ / "outside";
      test::WriteFile(outside / "theirs.txt", "theirs");
      test::WriteFile(outside / "deeper" / "kept.txt", "kept");
      const auto elsewhere = FilesBelow(outside);
      std::shared_ptr<Store> store = store_;
      std::string id, aside = ".deleted-0011223344556677";
      std::map<std::string, std::string> before;
      if (when.by == By::kDelete) {
        id = StartEndedMeeting(*store, root_).id;
        before = FilesBelow(root_ / id);
      } else {
        if (when.by == By::kListing) store = NewStore(root_.string(), Freshness::kStat).value();
        test::WriteFile(root_ / aside / "meeting.md", "---\nid: x\n---\n");
        test::WriteFile(root_ / aside / "attachments" / "slides.pdf", "%PDF");
        before = FilesBelow(root_ / aside);
      }
      std::map<std::string, std::string> mounted, after;  // what the mount shows, before and after
      base::Result<std::optional<Leftover>> deleted = std::nullopt;
      std::vector<std::string> listed;
      std::vector<Leftover> given;
      store->OnDeleteStep([&](Store::DeleteStep step, std::string_view path) {
        if (step != Store::DeleteStep::kMovedAside) return;
        aside = std::string(path);
        const auto made = kind.mount(root_ / aside, outside);
        ASSERT_TRUE(made.empty()) << made;
        mounted = FilesBelow(root_ / aside);
      });
      const auto why = test::WithMountsOfItsOwn([&] {
        if (when.by == By::kDelete) {
          deleted = store->Delete(id);
        } else {
          const auto made = kind.mount(root_ / aside, outside);
          ASSERT_TRUE(made.empty()) << made;
          mounted = FilesBelow(root_ / aside);
          if (when.by == By::kStart) store = NewStore(root_.string(), Freshness::kStat).value();
        }
        const auto all = store->List().value();
        for (const auto& d : all) listed.push_back(d.id);
        given = store->Leftovers();
        after = FilesBelow(root_ / aside);
      });
      store->OnDeleteStep(nullptr);
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      ASSERT_FALSE(mounted.empty()) << "nothing was mounted";
      EXPECT_EQ(after, mounted) << "removed inside the mount";
      EXPECT_EQ(FilesBelow(outside), elsewhere) << "removed from the folder bound there";
      const std::string reason = "remove " + aside + ": " + std::strerror(EBUSY);
      if (when.by == By::kDelete) {
        ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
        ASSERT_TRUE(deleted->has_value()) << "a delete that met a mount finished without a word";
        EXPECT_EQ((*deleted)->path, (root_ / aside).string());
        EXPECT_EQ((*deleted)->error, reason);
        EXPECT_TRUE((*deleted)->nothing_removed);
        EXPECT_THAT(listed, ::testing::Not(::testing::Contains(id)));
      }
      ASSERT_EQ(given.size(), 1u);
      EXPECT_EQ(given[0].path, (root_ / aside).string());
      EXPECT_EQ(given[0].error, reason);
      // Beneath the mount, the folder still holds every file it held.
      EXPECT_EQ(FilesBelow(root_ / aside), before);
      EXPECT_TRUE(store->Leftovers().empty()) << "the leftover goes once the mount is gone";
      EXPECT_TRUE(NamesIn(root_).empty());
      fs::remove_all(outside);
    }
  }
}

// Deleting and sweeping never follow a symbolic link: a meeting's folder
// that is a link to a folder elsewhere (meetings moved to another drive and
// linked back) loses the link alone, also where the user may not change
// what it points to; a link inside a meeting's folder, or inside what a
// delete left aside, goes and what it points to stays, whole.
TEST_F(StoreTest, DeletesAndSweepsNeverFollowALink) {
  const fs::path elsewhere = tmp_ / "other-drive";
  struct Case {
    std::string name;
    // Makes the link from what is in the library; gives the path that is
    // gone after the delete or the sweep.
    std::function<fs::path(const Meeting& m)> link;
    bool sweep = false;  // a leftover swept at start, not a delete
  };
  const Case cases[] = {
      {"the meeting's folder is a link to a folder elsewhere",
       [&](const Meeting& m) {
         fs::rename(root_ / m.id, elsewhere / m.id);
         fs::create_directory_symlink(elsewhere / m.id, root_ / m.id);
         return root_ / m.id;
       }},
      {"the meeting's folder is a link to a folder the user cannot change",
       [&](const Meeting& m) {
         fs::rename(root_ / m.id, elsewhere / m.id);
         fs::create_directory_symlink(elsewhere / m.id, root_ / m.id);
         fs::permissions(elsewhere / m.id, fs::perms::owner_read | fs::perms::owner_exec);
         return root_ / m.id;
       }},
      {"a folder inside the meeting's is a link to a folder elsewhere",
       [&](const Meeting& m) {
         fs::rename(root_ / m.id / "attachments", elsewhere / "attachments");
         fs::create_directory_symlink(elsewhere / "attachments", root_ / m.id / "attachments");
         return root_ / m.id;
       }},
      {"what a delete left aside holds a link to a folder elsewhere",
       [&](const Meeting& m) {
         fs::rename(root_ / m.id / "attachments", elsewhere / "attachments");
         fs::create_directory_symlink(elsewhere / "attachments", root_ / m.id / "attachments");
         fs::rename(root_ / m.id, root_ / ".deleted-00112233aabbccdd");
         return root_ / ".deleted-00112233aabbccdd";
       },
       true},
  };
  const auto user = test::OrdinaryUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      fs::create_directories(elsewhere);
      const Meeting m = StartFullMeeting(*store_, root_);
      const fs::path gone = c.link(m);
      const auto outside = FilesBelow(elsewhere);
      ASSERT_FALSE(outside.empty());
      test::GiveTo(tmp_.Path(), user);
      base::Result<std::optional<Leftover>> deleted;
      std::vector<Leftover> left;
      const auto why = test::RunAs(user, [&] {
        if (c.sweep) {
          auto started = NewStore(root_.string()).value();
          left = started->Leftovers();
        } else {
          deleted = store_->Delete(m.id);
        }
      });
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      if (!c.sweep) {
        ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
        EXPECT_FALSE(deleted->has_value()) << (*deleted)->error;
        EXPECT_TRUE(base::IsError(store_->Get(m.id).error(), kErrNotFound));
      }
      EXPECT_TRUE(left.empty());
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
      EXPECT_TRUE(NamesIn(root_).empty());
      EXPECT_EQ(FilesBelow(elsewhere), outside) << "removed through a link";
      OpenUp(elsewhere);
      fs::remove_all(elsewhere);
    }();
  }
}

}  // namespace
}  // namespace parlox::meeting
