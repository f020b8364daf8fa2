// Meetings made outside the library (imports): assembled in a staging folder
// that no listing looks into, and put in the library whole in one rename;
// what a crash left staged goes at the next start, or is named.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/strict.h"

namespace parlox::meeting {
namespace {

Meeting Imported(std::string title) {
  Meeting m;
  m.schema_version = 1;
  m.title = std::move(title);
  m.started_at = base::Time::NowUTC();
  m.ended_at = m.started_at;
  m.imported = true;
  return m;
}

// A staged meeting with its recording, document and refined transcript.
StagedMeeting StageWhole(Store& store, const std::string& title) {
  auto staged = store.StageMeeting();
  EXPECT_TRUE(staged.has_value()) << staged.error().Message();
  test::WriteFile(fs::path(staged->Dir()) / "audio.wav", "RIFF-recording");
  EXPECT_TRUE(staged->WriteDoc(Imported(title)).has_value());
  Utterance u;
  u.at = base::Time::NowUTC();
  u.text = "Hello whisper.";
  EXPECT_TRUE(staged->WriteBatchTranscript({u}).has_value());
  return std::move(*staged);
}

std::vector<std::string> Listed(Store& store) {
  std::vector<std::string> ids;
  const auto list = store.List();
  EXPECT_TRUE(list.has_value());
  if (list) {
    for (const auto& m : *list) ids.push_back(m.id);
  }
  return ids;
}

// Until it is placed a staged meeting is no meeting: not listed, not read,
// no leftover; placed, it is there with all its files at once. One dropped
// unplaced leaves nothing.
TEST_F(StoreTest, AStagedMeetingIsListedWholeOrNotAtAll) {
  for (const Freshness freshness : {Freshness::kWatch, Freshness::kStat}) {
    SCOPED_TRACE(freshness == Freshness::kWatch ? "watch" : "stat");
    fs::remove_all(root_);
    store_ = NewStore(root_.string(), freshness).value();
    ASSERT_TRUE(store_->List().has_value());
    std::string id, dropped;
    {
      StagedMeeting staged = StageWhole(*store_, "Call");
      id = staged.ID();
      EXPECT_TRUE(Listed(*store_).empty());
      EXPECT_TRUE(base::IsError(store_->Get(id).error(), kErrNotFound));
      EXPECT_TRUE(store_->Leftovers().empty());
      StagedMeeting other = StageWhole(*store_, "Dropped");
      dropped = other.ID();
      ASSERT_TRUE(staged.Place().has_value());
      EXPECT_FALSE(staged.Place().has_value());
    }
    EXPECT_EQ(Listed(*store_), std::vector<std::string>{id});
    auto doc = store_->Get(id);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(doc->title, "Call");
    EXPECT_TRUE(doc->imported);
    EXPECT_EQ(store_->ReadBatchTranscript(id)->size(), 1u);
    EXPECT_EQ(store_->AudioPath(id).value(), (root_ / id / "audio.wav").string());
    EXPECT_EQ(fs::status(root_ / id).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(root_ / dropped));
    EXPECT_TRUE(fs::is_empty(root_ / ".import-tmp"));
    EXPECT_TRUE(store_->Leftovers().empty());
  }
}

// What imports a crash stopped left staged goes at the next start; an import
// that still runs (another process's) keeps its folder and is placed whole
// after. The sweep follows no link: neither the staging folder's own nor a
// staged name's, and another program's files there stay.
TEST_F(StoreTest, ImportsACrashLeftStagedGoAtTheNextStart) {
  const fs::path staging = root_ / ".import-tmp";
  const fs::path outside = tmp_ / "outside";
  test::WriteFile(outside / "meeting-00112233aabbccdd" / "audio.wav", "theirs");
  struct Case {
    std::string name;
    std::function<void()> leave;
    std::vector<std::string> stays;  // in the staging folder after the start
  };
  const Case cases[] = {
      {"a staged meeting with its files",
       [&] {
         test::WriteFile(staging / "meeting-0011223344556677" / "audio.wav", "RIFF");
         test::WriteFile(staging / "meeting-0011223344556677" / "meeting.md", "---\ntitle: x\n---\n");
         test::WriteFile(staging / "meeting-0011223344556677" / "meeting.md.1.2.0badcafe.tmp", "half");
       },
       {}},
      {"an empty staged folder", [&] { fs::create_directories(staging / "meeting-8899aabbccddeeff"); }, {}},
      {"another program's files", [&] { test::WriteFile(staging / "notes" / "todo.txt", "mine"); }, {"notes"}},
      {"a staged name that is a link",
       [&] {
         fs::create_directories(staging);
         fs::create_directory_symlink(outside / "meeting-00112233aabbccdd", staging / "meeting-00112233aabbccdd");
       },
       {"meeting-00112233aabbccdd"}},
      {"the staging folder a link",
       [&] {
         fs::remove_all(staging);
         fs::create_directory_symlink(outside, staging);
       },
       {"meeting-00112233aabbccdd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging);
    c.leave();
    store_ = NewStore(root_.string()).value();
    std::vector<std::string> left;
    for (const auto& name : NamesIn(staging)) left.push_back(name);
    EXPECT_EQ(left, c.stays);
    EXPECT_TRUE(store_->Leftovers().empty());
    EXPECT_EQ(test::ReadFile(outside / "meeting-00112233aabbccdd" / "audio.wav"), "theirs");
  }
  fs::remove(staging);

  // An import that runs while another store starts (another process's).
  StagedMeeting running = StageWhole(*store_, "Running");
  auto other = NewStore(root_.string()).value();
  ASSERT_TRUE(fs::exists(running.Dir()));
  ASSERT_TRUE(running.Place().has_value());
  EXPECT_EQ(Listed(*other), std::vector<std::string>{running.ID()});
  EXPECT_EQ(other->ReadBatchTranscript(running.ID())->size(), 1u);
}

// A store that starts at the very instant an import makes its folder,
// before the import has locked it, may take the folder: the import then
// makes another, and is placed whole.
TEST_F(StoreTest, AStartAtTheInstantAnImportStagesTakesNothingOfIt) {
  std::optional<std::string> first;
  store_->OnStart([&](std::string_view id) {
    if (first) return;
    first = std::string(id);
    auto other = NewStore(root_.string());
    ASSERT_TRUE(other.has_value());
  });
  StagedMeeting staged = StageWhole(*store_, "Call");
  store_->OnStart(nullptr);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(staged.ID(), *first);
  EXPECT_FALSE(fs::exists(root_ / ".import-tmp" / ("meeting-" + *first)));
  ASSERT_TRUE(staged.Place().has_value());
  EXPECT_EQ(Listed(*store_), std::vector<std::string>{staged.ID()});
}

// A staged meeting that cannot be removed (as an ordinary user, a folder in
// it made read-only) is named as a leftover, by its path and why, both when
// a start finds it (a crash left it) and when its import drops it; it goes
// once it can.
TEST_F(StoreTest, AStagedMeetingThatCannotBeRemovedIsNamed) {
  const auto user = test::OrdinaryUser();
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "found at the start" : "dropped by its import");
    [&] {
      const fs::path root = tmp_ / (at_start ? "at-start" : "dropped") / "meetings";
      fs::path left = root / ".import-tmp" / "meeting-0011223344556677";
      if (at_start) {
        test::WriteFile(left / "audio.wav", "RIFF");
        test::WriteFile(left / "kept" / "notes.txt", "mine");
      }
      fs::create_directories(root);
      test::GiveTo(tmp_.Path(), user);
      if (at_start) fs::permissions(left / "kept", fs::perms::owner_read | fs::perms::owner_exec);
      std::shared_ptr<Store> store;
      std::vector<Leftover> given;
      const auto why = test::RunAs(user, [&] {
        store = NewStore(root.string()).value();
        if (!at_start) {
          std::optional<StagedMeeting> staged = StageWhole(*store, "Call");
          left = staged->Dir();
          test::WriteFile(left / "kept" / "notes.txt", "mine");
          fs::permissions(left / "kept", fs::perms::owner_read | fs::perms::owner_exec);
          staged.reset();
        }
        given = store->Leftovers();
      });
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      ASSERT_EQ(given.size(), 1u);
      EXPECT_EQ(given[0].path, left.string());
      EXPECT_EQ(given[0].error,
                "remove .import-tmp/" + left.filename().string() + "/kept/notes.txt: Permission denied");
      EXPECT_EQ(test::ReadFile(left / "kept" / "notes.txt"), "mine");
      EXPECT_TRUE(Listed(*store).empty());
      OpenUp(root);
      std::vector<Leftover> after;
      ASSERT_TRUE(test::RunAs(user, [&] { after = store->Leftovers(); }).empty());
      EXPECT_TRUE(after.empty());
      EXPECT_FALSE(fs::exists(left));
    }();
  }
}

}  // namespace
}  // namespace parlox::meeting
