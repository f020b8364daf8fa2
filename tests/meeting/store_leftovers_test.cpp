#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "meeting/store.h"
#include "store_fixture.h"
#include "support/files.h"

namespace parlox::meeting {
namespace {

using ::testing::StartsWith;

TEST_F(StoreTest, DamagedDocumentsAreReportedAndSkippedByList) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"no front matter", "parse meeting bad: missing frontmatter"},
      {"---\ntitle: x\n", "parse meeting bad: unterminated frontmatter"},
      {"---\ntitle: [x\n---\n", "parse meeting bad: yaml: line "},
      {"---\nstarted_at: soon\n---\n", "parse meeting bad: yaml: line 1: cannot read \"soon\" as a timestamp"},
      {"---\ntags: {a: 1}\n---\n", "parse meeting bad: yaml: line 1: cannot read a mapping as a list"},
  };
  std::vector<Leftover> reported;
  store_->OnLeftover([&](const Leftover& l) { reported.push_back(l); });
  const std::string good = StartMeeting("Good").id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Read whole first, so that an earlier reading of it is known.
    PutDoc("bad", "---\ntitle: Whole\nstarted_at: 2024-01-01T00:00:00Z\n---\n");
    ASSERT_EQ(store_->List()->size(), 2u);
    EXPECT_TRUE(store_->Leftovers().empty());
    PutDoc("bad", c.text);
    auto m = store_->Get("bad");
    ASSERT_FALSE(m.has_value());
    EXPECT_THAT(m.error().Message(), StartsWith(c.error));
    const std::string reason = m.error().Message().substr(std::string("parse meeting bad: ").size());
    // Left out of every listing, also once another meeting changed, and
    // named as a leftover with its file and reason, reported once.
    reported.clear();
    for (int i = 0; i < 3; ++i) {
      auto list = store_->List();
      ASSERT_TRUE(list.has_value());
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ(list->front().id, good);
      ASSERT_TRUE(store_
                      ->UpdateDoc(good,
                                  [&](Meeting& d) -> base::Status {
                                    d.title = "Good " + std::to_string(i);
                                    return {};
                                  })
                      .has_value());
    }
    const auto left = store_->Leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].kind, LeftoverKind::kUnreadable);
    EXPECT_EQ(left[0].id, "bad");
    EXPECT_EQ(left[0].path, (root_ / "bad" / "meeting.md").string());
    EXPECT_EQ(left[0].error, reason);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].path, left[0].path);
    EXPECT_EQ(reported[0].error, reason);
  }
  // Removed, it is no longer named.
  fs::remove_all(root_ / "bad");
  ASSERT_EQ(store_->List()->size(), 1u);
  EXPECT_TRUE(store_->Leftovers().empty());
}

// A meeting folder whose meeting.md is gone while its transcript, recording
// or analysis stay is left out of the list and named as a leftover, with its
// files, until the document is back; a folder that holds none of a
// meeting's files (a start's, before its document; another program's; the
// import's staging) is not a meeting that lost anything.
TEST_F(StoreTest, AFolderThatLostItsDocumentIsNamed) {
  struct Case {
    std::string name;
    std::string folder;
    std::vector<std::string> files;  // besides meeting.md, which is gone
    std::string error;               // empty: not named
  } cases[] = {
      {"transcript and recording",
       "",
       {"utterances.jsonl", "audio.wav", "levels.jsonl"},
       "meeting.md is missing; the folder still holds audio.wav, levels.jsonl, utterances.jsonl"},
      {"refined transcript and analysis",
       "",
       {"utterances.v2.jsonl", "analysis.json"},
       "meeting.md is missing; the folder still holds analysis.json, utterances.v2.jsonl"},
      {"an imported recording alone", "", {"audio.m4a"}, "meeting.md is missing; the folder still holds audio.m4a"},
      {"an empty folder", "", {}, ""},
      {"another program's files", "", {"notes.txt", "meeting.md.tmp"}, ""},
      {"the import's staging", ".import-tmp", {"import-1a2b3c"}, ""},
  };
  for (const Freshness freshness : {Freshness::kWatch, Freshness::kStat}) {
    store_ = NewStore(root_.string(), freshness).value();
    std::vector<Leftover> reported;
    store_->OnLeftover([&](const Leftover& l) { reported.push_back(l); });
    const std::string good = StartMeeting("Good").id;
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", freshness == Freshness::kWatch ? "watch" : "stat", c.name));
      const std::string id = c.folder.empty() ? StartMeeting("Lost").id : c.folder;
      fs::create_directories(root_ / id);
      for (const auto& f : c.files) WriteBytes(root_ / id / f, "{}\n");
      ASSERT_EQ(store_->List()->size(), c.folder.empty() ? 2u : 1u);
      const fs::path doc = root_ / id / "meeting.md";
      std::string kept;
      if (fs::exists(doc)) {
        kept = ReadFile(doc);
        fs::remove(doc);
      }
      reported.clear();
      for (int i = 0; i < 2; ++i) {
        auto list = store_->List();
        ASSERT_TRUE(list.has_value());
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().id, good);
      }
      const auto left = store_->Leftovers();
      if (c.error.empty()) {
        EXPECT_TRUE(left.empty()) << left.front().path << ": " << left.front().error;
        EXPECT_TRUE(reported.empty());
      } else {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].kind, LeftoverKind::kNoDocument);
        EXPECT_EQ(left[0].id, id);
        EXPECT_EQ(left[0].path, doc.string());
        EXPECT_EQ(left[0].error, c.error);
        ASSERT_EQ(reported.size(), 1u) << "reported once";
        EXPECT_EQ(reported[0].kind, LeftoverKind::kNoDocument);
        EXPECT_EQ(reported[0].error, c.error);
      }
      // Its document put back, the meeting is listed again and named no more.
      if (!kept.empty()) {
        WriteBytes(doc, kept);
        EXPECT_EQ(store_->List()->size(), 2u);
        EXPECT_TRUE(store_->Leftovers().empty());
      }
      fs::remove_all(root_ / id);
      ASSERT_EQ(store_->List()->size(), 1u);
      EXPECT_TRUE(store_->Leftovers().empty());
    }
    store_->OnLeftover(nullptr);
    fs::remove_all(root_ / good);
  }
}

// A folder without meeting.md that a writer is working on right now is not
// named: a start held between making its folder and writing its document,
// and a writer that holds the meeting's lock while its meeting.md is away
// (a sync writing the meeting's files one by one). A listing that met the
// lock held looks again the next time, whatever the system reports.
TEST_F(StoreTest, AFolderBeingWrittenIsNotNamed) {
  for (const Freshness freshness : {Freshness::kWatch, Freshness::kStat}) {
    SCOPED_TRACE(freshness == Freshness::kWatch ? "watch" : "stat");
    store_ = NewStore(root_.string(), freshness).value();
    ASSERT_TRUE(store_->List()->empty());

    // A start held between its folder and its document.
    std::string held_id;
    size_t listed_meanwhile = 99;
    std::vector<Leftover> left_meanwhile;
    store_->OnStart([&](std::string_view id) {
      held_id = std::string(id);
      ASSERT_TRUE(fs::is_directory(root_ / held_id));
      listed_meanwhile = store_->List()->size();
      left_meanwhile = store_->Leftovers();
    });
    const std::string started = StartMeeting("Starting").id;
    store_->OnStart(nullptr);
    EXPECT_EQ(held_id, started);
    EXPECT_EQ(listed_meanwhile, 0u);
    EXPECT_TRUE(left_meanwhile.empty());
    EXPECT_EQ(store_->List()->size(), 1u);

    // A writer holding the meeting's lock while meeting.md is away and the
    // transcript is there.
    WriteBytes(root_ / started / "utterances.jsonl", Line(1));
    const fs::path doc = root_ / started / "meeting.md";
    const fs::path away = root_ / started / "meeting.md.away";
    auto locked = store_->WithLock(started, [&]() -> base::Status {
      fs::rename(doc, away);
      EXPECT_TRUE(store_->List()->empty());
      EXPECT_TRUE(store_->Leftovers().empty()) << "named while a writer holds the meeting";
      return {};
    });
    ASSERT_TRUE(locked.has_value()) << locked.error().Message();
    // The writer let go without putting it back: the next listing names it,
    // though nothing in the folder changed since the last one.
    EXPECT_TRUE(store_->List()->empty());
    const auto left = store_->Leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].kind, LeftoverKind::kNoDocument);
    EXPECT_EQ(left[0].error, "meeting.md is missing; the folder still holds utterances.jsonl");
    fs::remove_all(root_ / started);
    ASSERT_TRUE(store_->List()->empty());
  }
}

}  // namespace
}  // namespace parlox::meeting
