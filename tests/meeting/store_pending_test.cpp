// A refined transcript and the document that names it: written one after the
// other, with a mark between that the next start (or the next change of the
// meeting) settles, so that a write stopped at any point leaves a meeting
// whose document names the transcript it has.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "store_fixture.h"
#include "support/files.h"

namespace parlox::meeting {
namespace {

constexpr std::string_view kMark = "meeting.md.pending";

Utterance Said(std::string text) {
  Utterance u;
  u.at = base::Time::NowUTC();
  u.text = std::move(text);
  return u;
}

std::vector<std::string> Texts(const base::Result<std::vector<Utterance>>& lines) {
  std::vector<std::string> out;
  if (lines) {
    for (const auto& u : *lines) out.push_back(u.text);
  }
  return out;
}

// The change a refine makes with its transcript: the engine it names.
std::function<base::Status(Meeting&)> NamedWith(std::string engine) {
  return [engine](Meeting& d) -> base::Status {
    d.refined_with = engine;
    return {};
  };
}

// What is left in the folder besides the meeting's own files: marks and
// temporary files.
std::vector<std::string> Litter(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : NamesIn(dir)) {
    if (name.ends_with(".tmp") || name.ends_with(".pending")) out.push_back(name);
  }
  return out;
}

class PendingDocTest : public StoreTest {
 protected:
  // An ended meeting refined once by "soniox" ("old line"); then (after
  // `before`, when given) a refine by "whisper" ("new line") stopped, as a
  // crash would stop it, once its transcript is in place and before its
  // document is written.
  std::string Stopped(const std::function<void(const std::string& id)>& before = nullptr) {
    const std::string id = StartMeeting().id;
    EXPECT_TRUE(store_->End(id, base::Time::NowUTC()).has_value());
    EXPECT_TRUE(store_->WriteBatchTranscript(id, {Said("old line")}, NamedWith("soniox")).has_value());
    if (before) before(id);
    store_->OnBatchTranscriptPlaced([](std::string_view) { return base::Fail(base::Error::New("stopped")); });
    auto st = store_->WriteBatchTranscript(id, {Said("new line")}, NamedWith("whisper"));
    store_->OnBatchTranscriptPlaced(nullptr);
    EXPECT_FALSE(st.has_value());
    // The moment of the stop: the transcript landed, the document lags, and
    // the mark says what it owes.
    EXPECT_EQ(Texts(store_->ReadBatchTranscript(id)), std::vector<std::string>{"new line"});
    EXPECT_EQ(store_->Get(id)->refined_with, "soniox");
    EXPECT_TRUE(fs::exists(root_ / id / kMark));
    return id;
  }
};

// Whatever comes next (the next start, or the next change of the meeting in
// this or another process), the document gets the change it owes, over what
// it says by then: a change made by hand meanwhile stays.
TEST_F(PendingDocTest, AWriteStoppedAfterItsTranscriptIsFinishedNext) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> before;     // before the write (its files as the user has them)
    std::function<void(const std::string& id)> meanwhile;  // after the stop, before what comes next
    std::function<void(const std::string& id)> next;
    std::function<void(const std::string& id)> check;
  };
  const fs::path elsewhere = tmp_ / "elsewhere.jsonl";
  auto restart = [&](const std::string&) { store_ = NewStore(root_.string()).value(); };
  // Retitles the meeting through `store`: a change of the meeting.
  auto retitle = [](Store& store, const std::string& id) {
    ASSERT_TRUE(store
                    .UpdateDoc(id,
                               [](Meeting& d) -> base::Status {
                                 d.title = "Renamed";
                                 return {};
                               })
                    .has_value());
  };
  auto retitled = [&](const std::string& id) { EXPECT_EQ(store_->Get(id)->title, "Renamed"); };
  const Case cases[] = {
      {"the next start", nullptr, nullptr, restart, nullptr},
      {"the next change", nullptr, nullptr, [&](const std::string& id) { retitle(*store_, id); }, retitled},
      {"the next change, made by another process", nullptr, nullptr,
       [&](const std::string& id) {
         // Settled as that store starts; its change then goes over it.
         retitle(*NewStore(root_.string(), Freshness::kStat).value(), id);
       },
       retitled},
      {"meeting.md edited by hand before the next start", nullptr,
       [&](const std::string& id) {
         Meeting edited = store_->Get(id).value();
         edited.summary = "Written by hand.";
         WriteBytes(root_ / id / "meeting.md", EncodeDoc(edited).value());
       },
       restart, [&](const std::string& id) { EXPECT_EQ(store_->Get(id)->summary, "Written by hand."); }},
      {"the refined transcript a link to a file elsewhere",
       [&](const std::string& id) {
         fs::rename(root_ / id / "utterances.v2.jsonl", elsewhere);
         fs::create_symlink(elsewhere, root_ / id / "utterances.v2.jsonl");
       },
       nullptr, restart,
       [&](const std::string& id) {
         EXPECT_TRUE(fs::is_symlink(root_ / id / "utterances.v2.jsonl"));
         EXPECT_NE(ReadFile(elsewhere).find("new line"), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = NewStore(root_.string()).value();
    const std::string id = Stopped(c.before);
    if (c.meanwhile) c.meanwhile(id);
    c.next(id);
    auto doc = store_->Get(id);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(doc->refined_with, "whisper");
    EXPECT_EQ(Texts(store_->ReadBatchTranscript(id)), std::vector<std::string>{"new line"});
    EXPECT_EQ(Litter(root_ / id), std::vector<std::string>{});
    if (c.check) c.check(id);
    fs::remove(elsewhere);
  }
}

// A write stopped before its transcript landed (killed before the rename, or
// its mark cut short as it was written) is taken back whole at the next
// start: the document stays as it was, and the mark and the new files the
// write left go. A mark that is no mark of ours (damaged, empty) goes too.
TEST_F(PendingDocTest, AWriteStoppedBeforeItsTranscriptIsTakenBack) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> leave;  // what the stop left, from the state after a stopped write
  };
  // The earlier transcript back in place, and the new one in a temporary
  // file of a writer that died, as a kill before the rename leaves them.
  auto before_rename = [&](const fs::path& dir) {
    const std::string written = ReadFile(dir / "utterances.v2.jsonl");
    WriteBytes(dir / "utterances.v2.jsonl",
               ReadFile(dir / "utterances.v2.jsonl").replace(written.find("new line"), 8, "old line"));
    WriteBytes(dir / "utterances.v2.jsonl.4242.0.0badcafe.tmp", written);
    WriteBytes(dir / "meeting.md.4242.1.0badcafe.tmp", "---\nrefined_with: whisper\n---\n");
  };
  const Case cases[] = {
      {"killed before the transcript's rename", before_rename},
      {"the mark cut short as it was written",
       [&](const fs::path& dir) {
         before_rename(dir);
         const std::string mark = ReadFile(dir / kMark);
         WriteBytes(dir / kMark, mark.substr(0, mark.size() / 2));
       }},
      {"an empty mark",
       [&](const fs::path& dir) {
         before_rename(dir);
         WriteBytes(dir / kMark, "");
       }},
      {"the transcript replaced by another program since",
       [&](const fs::path& dir) {
         WriteBytes(dir / "utterances.v2.jsonl", ReadFile(dir / "utterances.v2.jsonl") + "\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = NewStore(root_.string()).value();
    const std::string id = Stopped();
    const fs::path dir = root_ / id;
    c.leave(dir);
    const std::string transcript = ReadFile(dir / "utterances.v2.jsonl");
    const std::string doc = ReadFile(dir / "meeting.md");
    store_ = NewStore(root_.string()).value();
    EXPECT_EQ(ReadFile(dir / "meeting.md"), doc);
    EXPECT_EQ(ReadFile(dir / "utterances.v2.jsonl"), transcript);
    EXPECT_EQ(store_->Get(id)->refined_with, "soniox");
    EXPECT_EQ(Litter(dir), std::vector<std::string>{});
  }
}

// Another store that starts while a write holds the meeting, its transcript
// in place and its document not yet written, leaves the write's mark and
// files alone; the write ends whole.
TEST_F(PendingDocTest, AStartDuringAWriteLeavesItAlone) {
  const std::string id = StartMeeting().id;
  ASSERT_TRUE(store_->End(id, base::Time::NowUTC()).has_value());
  std::vector<std::string> seen;
  store_->OnBatchTranscriptPlaced([&](std::string_view) -> base::Status {
    auto other = NewStore(root_.string(), Freshness::kStat);
    EXPECT_TRUE(other.has_value());
    seen = Litter(root_ / id);
    EXPECT_EQ((*other)->Get(id)->refined_with, "");
    return {};
  });
  ASSERT_TRUE(store_->WriteBatchTranscript(id, {Said("new line")}, NamedWith("whisper")).has_value());
  store_->OnBatchTranscriptPlaced(nullptr);
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::string(kMark)), seen.end());
  EXPECT_EQ(store_->Get(id)->refined_with, "whisper");
  EXPECT_EQ(Texts(store_->ReadBatchTranscript(id)), std::vector<std::string>{"new line"});
  EXPECT_EQ(Litter(root_ / id), std::vector<std::string>{});
}

// A document that cannot follow the transcript (its rename fails) takes the
// transcript back: the write fails and says why, and nothing of it stays
// for a later start to make the meeting's.
TEST_F(PendingDocTest, ADocumentThatCannotFollowTakesTheTranscriptBack) {
  for (const bool had_one : {true, false}) {
    SCOPED_TRACE(had_one ? "over an earlier refined transcript" : "the first refined transcript");
    const std::string id = StartMeeting().id;
    const fs::path dir = root_ / id;
    ASSERT_TRUE(store_->End(id, base::Time::NowUTC()).has_value());
    if (had_one) {
      ASSERT_TRUE(store_->WriteBatchTranscript(id, {Said("old line")}, NamedWith("soniox")).has_value());
    }
    const std::string doc = ReadFile(dir / "meeting.md");
    // meeting.md made a folder that holds a file: nothing can be renamed over it.
    store_->OnBatchTranscriptPlaced([&](std::string_view) -> base::Status {
      fs::rename(dir / "meeting.md", tmp_ / "kept.md");
      test::WriteFile(dir / "meeting.md" / "in-the-way", "x");
      return {};
    });
    auto st = store_->WriteBatchTranscript(id, {Said("new line")}, NamedWith("whisper"));
    store_->OnBatchTranscriptPlaced(nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find("meeting.md"), std::string::npos) << st.error().Message();
    fs::remove_all(dir / "meeting.md");
    fs::rename(tmp_ / "kept.md", dir / "meeting.md");
    EXPECT_EQ(fs::exists(dir / "utterances.v2.jsonl"), had_one);
    if (had_one) {
      EXPECT_EQ(Texts(store_->ReadBatchTranscript(id)), std::vector<std::string>{"old line"});
    }
    EXPECT_EQ(Litter(dir), std::vector<std::string>{});
    store_ = NewStore(root_.string()).value();
    EXPECT_EQ(ReadFile(dir / "meeting.md"), doc);
    EXPECT_EQ(store_->Get(id)->refined_with, had_one ? "soniox" : "");
  }
}

}  // namespace
}  // namespace parlox::meeting
