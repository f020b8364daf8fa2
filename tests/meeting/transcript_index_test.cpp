#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "meeting/store.h"
#include "store_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::meeting {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(StoreTest, ReadSinceKeepsOnlyRisingNumbers) {
  Meeting m = StartMeeting();
  auto none = store_->ReadSince(m.id, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->lines.empty());
  EXPECT_EQ(none->cursor, 3);
  EXPECT_TRUE(base::IsError(store_->ReadSince("feedfeedfeedfeed", 3).error(), kErrNotFound));

  std::string text;
  for (int64_t s : {1, 2, 3, 4, 4, 2, 5}) text += Line(s);
  text.insert(Line(1).size(), "\n   \r\n");  // blank lines are skipped
  WriteBytes(root_ / m.id / "utterances.jsonl", text);
  auto p = store_->ReadSince(m.id, 3);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(Seqs(*p), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(p->cursor, 5);
  EXPECT_EQ(Seqs(*store_->ReadSince(m.id, -1)), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(store_->ReadSince(m.id, 9)->cursor, 9);
  EXPECT_EQ(store_->Append(m.id, Utterance{.text = "next"})->seq, 6);
}

// The lines of a page in the form ReadSinceJSON writes them.
std::string Joined(const TranscriptPage& p) {
  std::string out;
  for (const auto& u : p.lines) {
    if (!out.empty()) out.push_back(',');
    AppendUtterance(out, u);
  }
  return out;
}

// The index that lets reads start near the cursor, and the encoded lines
// kept beside it, must give what a full scan gives, for any cursor, as the
// file grows and when it is replaced.
TEST_F(StoreTest, ReadSinceMatchesAFullScan) {
  Meeting m = StartMeeting();
  std::mt19937 rng(7);
  std::vector<int64_t> seqs;
  auto path = root_ / m.id / "utterances.jsonl";
  auto check = [&] {
    for (int64_t c = -2; c <= 60; ++c) {
      std::vector<int64_t> want;
      int64_t cur = c;
      for (int64_t s : seqs) {
        if (s > cur) {
          want.push_back(s);
          cur = s;
        }
      }
      auto p = store_->ReadSince(m.id, c);
      ASSERT_TRUE(p.has_value());
      ASSERT_EQ(Seqs(*p), want) << "cursor " << c;
      ASSERT_EQ(p->cursor, cur);
      std::string json = "prefix";
      auto e = store_->ReadSinceJSON(m.id, c, json);
      ASSERT_TRUE(e.has_value()) << e.error().Message();
      ASSERT_EQ(json, "prefix" + Joined(*p)) << "cursor " << c;
      ASSERT_EQ(e->lines, want.size());
      ASSERT_EQ(e->cursor, cur);
    }
  };
  for (int round = 0; round < 5; ++round) {
    std::string more;
    for (int i = 0; i < 20; ++i) {
      int64_t s = static_cast<int64_t>(rng() % 50) - 3;
      seqs.push_back(s);
      more += Line(s);
    }
    AppendBytes(path, more);
    check();
  }
  // Replaced by a file of the same size with other numbers.
  std::string all = ReadFile(path);
  std::string swapped;
  seqs.clear();
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    auto u = DecodeUtterance(std::string_view(all).substr(pos, nl - pos));
    int64_t s = u->seq >= 10 && u->seq <= 40 ? 50 - u->seq : u->seq;  // same digit count
    seqs.push_back(s);
    swapped += Line(s);
    pos = nl + 1;
  }
  ASSERT_EQ(swapped.size(), all.size());
  WriteBytes(path, swapped);
  check();
  fs::remove(path);
  WriteBytes(path, Line(3) + Line(1));
  seqs = {3, 1};
  check();
}

// Whether the next read, through a store that has read the transcript
// encoded before (keeping its lines), gives what a store without any index
// gives, for a whole read and reads by cursor.
void ExpectReadsAsFresh(Store& store, const fs::path& root, const std::string& id) {
  for (int64_t cursor : {-1, 1, 2}) {
    std::string json;
    auto e = store.ReadSinceJSON(id, cursor, json);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    auto want = NewStore(root.string()).value()->ReadSince(id, cursor);
    ASSERT_TRUE(want.has_value()) << want.error().Message();
    EXPECT_EQ(json, Joined(*want)) << "cursor " << cursor;
    EXPECT_EQ(e->cursor, want->cursor) << "cursor " << cursor;
  }
}

// How long the store takes a file's change time to stay that of its last
// change, and a little more: a transcript older than this is read settled.
constexpr auto kSettled = std::chrono::milliseconds(2300);

// A change another writer makes to a meeting's transcript file.
struct OutsideChange {
  std::string name;
  std::function<void(const std::string& id, const fs::path& path)> change;
};

// Makes each change to the transcript `file` of a meeting of its own, once
// read just after it was written and once read after it settled: the file
// (with a line long enough to be checked in more than one piece) is read
// through the store by read_kept, changed, and then checked by
// expect_fresh.
void ReadThroughOutsideChanges(Store& store, const fs::path& root, std::string_view file,
                               std::span<const OutsideChange> cases,
                               const std::function<void(const std::string& id)>& read_kept,
                               const std::function<void(const std::string& id)>& expect_fresh) {
  auto write = [](const fs::path& path) {
    WriteBytes(path, Line(1, "alpha") + Line(2, "beta") + Line(3, std::string(300 * 1024, 'g') + " gamma") +
                         Line(4, "delta " + std::string(200, 'd')));
  };
  for (const bool settled : {false, true}) {
    std::vector<std::pair<std::string, fs::path>> meetings;
    for (size_t i = 0; i < cases.size(); ++i) {
      auto m = store.Start("Weekly sync", base::Time::NowUTC(), {});
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      meetings.emplace_back(m->id, root / m->id / std::string(file));
    }
    // Settled transcripts are written first, so one wait lets them all settle.
    if (settled) {
      for (const auto& m : meetings) write(m.second);
      std::this_thread::sleep_for(kSettled);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const auto& [id, path] = meetings[i];
      SCOPED_TRACE(c.name + (settled ? ", read settled" : ", read just written"));
      if (!settled) write(path);
      read_kept(id);
      c.change(id, path);
      expect_fresh(id);
    }
  }
}

// The encoded lines kept between reads serve only while the file's bytes
// are the same: whatever another writer does shows on the next read, as a
// store without any index reads it. Transcripts read just after they were
// written (their bytes are kept to compare) and read once settled (their
// key alone is kept) are changed alike.
TEST_F(StoreTest, EncodedReadsShowEveryOutsideChange) {
  auto edit_in_place = EditKeepingTime;
  const OutsideChange cases[] = {
      {"appended by a second store",
       [&](const std::string& id, const fs::path&) {
         auto other = NewStore(root_.string()).value();
         ASSERT_TRUE(other->Append(id, Utterance{.text = "từ tiến trình khác"}).has_value());
       }},
      {"a word of the first line changed, same size and time",
       [&](const std::string&, const fs::path& p) { edit_in_place(p, "alpha", "omega"); }},
      {"a number of a middle line changed, same size and time",
       [&](const std::string&, const fs::path& p) { edit_in_place(p, "\"seq\":2,", "\"seq\":9,"); }},
      {"a word of a line past the first 256 KiB changed, same size and time",
       [&](const std::string&, const fs::path& p) { edit_in_place(p, "delta", "DELTA"); }},
      {"replaced by a shorter file", [&](const std::string&, const fs::path& p) { WriteBytes(p, Line(5, "new")); }},
      {"replaced by a new file of the same size",
       [&](const std::string&, const fs::path& p) {
         std::string text = ReadFile(p);
         text.replace(text.find("beta"), 4, "BETA");
         fs::remove(p);
         WriteBytes(p, text);
       }},
      {"a torn line appended", [&](const std::string&, const fs::path& p) { AppendBytes(p, "{\"seq\":9,\"at"); }},
      {"an unterminated whole line appended",
       [&](const std::string&, const fs::path& p) {
         std::string line = Line(8, "no line feed");
         line.pop_back();
         AppendBytes(p, line);
       }},
      {"removed", [&](const std::string&, const fs::path& p) { fs::remove(p); }},
  };
  ReadThroughOutsideChanges(
      *store_, root_, kLiveTranscriptFile, cases,
      [&](const std::string& id) {
        for (int64_t cursor : {-1, 1, -1}) {  // kept between reads
          std::string json;
          ASSERT_TRUE(store_->ReadSinceJSON(id, cursor, json).has_value());
        }
      },
      [&](const std::string& id) {
        auto plain = NewStore(root_.string()).value()->ReadSince(id, -1);
        ASSERT_TRUE(plain.has_value()) << plain.error().Message();
        ExpectReadsAsFresh(*store_, root_, id);
      });
}

// A settled transcript changed again is back inside the window where a
// change may keep its times: from the change on its bytes are compared
// again, and a change that a read by cursor at the end did not look at
// still shows on the next whole read, also once the file settled again.
TEST_F(StoreTest, EncodedReadsFollowChangesOfASettledTranscript) {
  Meeting m = StartMeeting();
  auto path = root_ / m.id / "utterances.jsonl";
  WriteBytes(path, Line(1, "alpha") + Line(2, "beta") + Line(3, "gamma"));
  auto same_size_edit = [&](std::string_view from, std::string_view to) { EditKeepingTime(path, from, to); };
  auto read_at_end = [&] {
    auto end = NewStore(root_.string()).value()->ReadSince(m.id, -1);
    ASSERT_TRUE(end.has_value());
    std::string json;
    ASSERT_TRUE(store_->ReadSinceJSON(m.id, end->cursor, json).has_value());
    EXPECT_EQ(json, "");
  };
  struct Step {
    std::string name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"read whole once settled", [&] { std::this_thread::sleep_for(kSettled); }},
      {"appended by a second store, read at the end",
       [&] {
         auto other = NewStore(root_.string()).value();
         ASSERT_TRUE(other->Append(m.id, Utterance{.text = "delta"}).has_value());
         read_at_end();
       }},
      {"the first line changed at once, same size and time", [&] { same_size_edit("alpha", "ALPHA"); }},
      {"the appended line changed at once, same size and time", [&] { same_size_edit("delta", "DELTA"); }},
      {"settled again, then appended by this store",
       [&] {
         std::this_thread::sleep_for(kSettled);
         ExpectReadsAsFresh(*store_, root_, m.id);
         ASSERT_TRUE(store_->Append(m.id, Utterance{.text = "epsilon"}).has_value());
       }},
      {"settled again, the second line changed, settled, read at the end first",
       [&] {
         std::this_thread::sleep_for(kSettled);
         ExpectReadsAsFresh(*store_, root_, m.id);
         same_size_edit("beta", "BETA");
         std::this_thread::sleep_for(kSettled);
         read_at_end();
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    ExpectReadsAsFresh(*store_, root_, m.id);
  }
}

// Lines written as they encode are compared through the kept lines, the
// first line written otherwise (spaced, blank, left out) on through a copy of
// the file's bytes: a same-size change on either side of that line, read
// right after it was made, shows on the next read.
TEST_F(StoreTest, EncodedReadsShowChangesOnEitherSideOfAHandWrittenLine) {
  Meeting m = StartMeeting();
  auto path = root_ / m.id / "utterances.jsonl";
  auto same_size_edit = [&](std::string_view from, std::string_view to) { EditKeepingTime(path, from, to); };
  struct Step {
    std::string name;
    std::function<void()> act;
  };
  const Step steps[] = {
      // The last line longer than the fingerprint of the checked end.
      {"written as they encode",
       [&] { WriteBytes(path, Line(1, "alpha") + Line(2, "beta") + Line(3, "gamma " + std::string(100, 'g'))); }},
      {"a word of the second line changed", [&] { same_size_edit("beta", "BETA"); }},
      {"hand-written lines appended",
       [&] {
         std::string spaced = Line(4, "delta");
         spaced.insert(spaced.size() - 1, "\r");
         AppendBytes(path, "  " + spaced + "\n" + Line(2, "left out") + Line(6, "zeta") + Line(7, "eta"));
       }},
      {"a word before the hand-written line changed", [&] { same_size_edit("alpha", "ALPHA"); }},
      {"a word of the hand-written line changed", [&] { same_size_edit("delta", "DELTA"); }},
      {"a word after the hand-written line changed", [&] { same_size_edit("zeta", "ZETA"); }},
      {"appended by this store", [&] { ASSERT_TRUE(store_->Append(m.id, Utterance{.text = "theta"}).has_value()); }},
      {"a word of the line appended by this store changed", [&] { same_size_edit("theta", "THETA"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    ExpectReadsAsFresh(*store_, root_, m.id);
    for (int64_t cursor : {3, 6, 7}) {
      std::string json;
      ASSERT_TRUE(store_->ReadSinceJSON(m.id, cursor, json).has_value());
      EXPECT_EQ(json, Joined(*NewStore(root_.string()).value()->ReadSince(m.id, cursor))) << "cursor " << cursor;
    }
  }
}

// A page shares the lines the store keeps encoded: what it holds stays as it
// was while the transcript grows past the kept buffer, is changed and read
// again from a line in its middle, or is replaced.
TEST_F(StoreTest, SharedPagesStayAsTheyWere) {
  Meeting m = StartMeeting();
  auto path = root_ / m.id / "utterances.jsonl";
  WriteBytes(path, Line(1, "alpha") + Line(2, "beta") + Line(3, "gamma"));
  auto text_of = [](const SharedPage& p) { return std::string(p.json) + p.more; };
  std::vector<std::pair<SharedPage, std::string>> held;
  auto hold = [&](int64_t cursor) {
    auto p = store_->ReadSinceShared(m.id, cursor);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(text_of(*p), Joined(*NewStore(root_.string()).value()->ReadSince(m.id, cursor)));
    held.emplace_back(*p, text_of(*p));
  };
  hold(-1);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(store_->Append(m.id, Utterance{.text = fmt::format("dòng {}", i)}).has_value());
    if (i % 50 == 0) hold(-1);
  }
  // Settled, then the second line changed: the lines from there are read again.
  std::this_thread::sleep_for(kSettled);
  hold(-1);
  std::string text = ReadFile(path);
  text.replace(text.find("beta"), 4, "BETA");
  WriteBytes(path, text);
  hold(1);
  hold(-1);
  WriteBytes(path, Line(1, "new"));  // shorter: replaced
  hold(-1);
  for (const auto& [page, was] : held) EXPECT_EQ(text_of(page), was);
}

// Only the last few transcripts read encoded keep their lines; the others
// are encoded again when read, with the same bytes.
TEST_F(StoreTest, EncodedReadsOfManyMeetingsStayTheSame) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    Meeting m = StartMeeting();
    WriteBytes(root_ / m.id / "utterances.jsonl", Line(1, fmt::format("cuộc họp {}", i)) + Line(2, "hai"));
    ids.push_back(m.id);
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& id : ids) {
      std::string json;
      ASSERT_TRUE(store_->ReadSinceJSON(id, -1, json).has_value());
      EXPECT_EQ(json, Joined(*store_->ReadSince(id, -1))) << id;
    }
  }
}

// A damaged line (torn in the middle by a crash, or edited by hand into
// something that is not a transcript line) is skipped by every read, like a
// blank one: the lines around it are answered, and appends go on after the
// highest number. Only a line too long to read fails the read.
TEST_F(StoreTest, BadLinesAreSkippedByReadsAndAppends) {
  Meeting m = StartMeeting();
  auto path = root_ / m.id / "utterances.jsonl";
  for (std::string bad :
       {"not json", R"({"seq":2,"at":"2024-01-01T00:0)",
        "{\"seq\":\"2\",\"at\":\"2024-01-01T00:00:00Z\",\"text\":\"x\"}", "{\"seq\":2.5,\"text\":\"x\"}",
        "{\"seq\":2,\"at\":\"yesterday\",\"text\":\"x\"}", "{\"seq\":2,\"text\":\"x\"} trailing", "[1,2]"}) {
    SCOPED_TRACE(bad);
    // The store that read the file before, and one that reads it first.
    const auto fresh = NewStore(root_.string()).value();
    for (Store* store : {store_.get(), fresh.get()}) {
      WriteBytes(path, Line(1) + bad + "\n" + Line(3));
      auto r = store->ReadSince(m.id, 0);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(Seqs(*r), (std::vector<int64_t>{1, 3}));
      std::string json;
      auto e = store->ReadSinceJSON(m.id, -1, json);
      ASSERT_TRUE(e.has_value()) << e.error().Message();
      EXPECT_EQ(json, EncodeUtterance(r->lines[0]) + "," + EncodeUtterance(r->lines[1]));
      auto a = store->Append(m.id, Utterance{.text = "y"});
      ASSERT_TRUE(a.has_value()) << a.error().Message();
      EXPECT_EQ(a->seq, 4);
      EXPECT_EQ(ReadFile(path), Line(1) + bad + "\n" + Line(3) + EncodeUtterance(*a) + "\n");
      EXPECT_EQ(Seqs(*store->ReadSince(m.id, 1)), (std::vector<int64_t>{3, 4}));
    }
  }

  WriteBytes(path,
             Line(1) + "{\"seq\":2,\"at\":\"2024-01-01T00:00:00Z\",\"text\":\"" + std::string(4 << 20, 'x') + "\"}\n");
  auto r = store_->ReadSince(m.id, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("too long"));
}

TEST_F(StoreTest, TornLastLineIsSkippedAndRepairedByTheNextAppend) {
  Meeting m = StartMeeting();
  auto path = root_ / m.id / "utterances.jsonl";
  ASSERT_TRUE(store_->Append(m.id, Utterance{.text = "one"}).has_value());
  ASSERT_TRUE(store_->Append(m.id, Utterance{.text = "two"}).has_value());
  std::string good = ReadFile(path);
  AppendBytes(path, "{\"seq\":3,\"at\":\"2024-01-0");  // power cut mid-write
  auto p = store_->ReadSince(m.id, 0);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(Seqs(*p), (std::vector<int64_t>{1, 2}));
  auto third = store_->Append(m.id, Utterance{.text = "three"});
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_EQ(third->seq, 3);
  EXPECT_EQ(ReadFile(path), good + EncodeUtterance(*third) + "\n");
  EXPECT_EQ(Seqs(*store_->ReadSince(m.id, -1)), (std::vector<int64_t>{1, 2, 3}));

  // A whole line that only lost its line feed counts and is ended.
  AppendBytes(path, Line(7, "no newline").substr(0, Line(7).size() + 9));
  EXPECT_EQ(Seqs(*store_->ReadSince(m.id, 2)), (std::vector<int64_t>{3, 7}));
  auto next = store_->Append(m.id, Utterance{.text = "after"});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->seq, 8);
  EXPECT_EQ(Seqs(*store_->ReadSince(m.id, 0)), (std::vector<int64_t>{1, 2, 3, 7, 8}));
  // A second store (no index yet) reads the same.
  auto fresh = NewStore(root_.string()).value();
  EXPECT_EQ(Seqs(*fresh->ReadSince(m.id, 0)), (std::vector<int64_t>{1, 2, 3, 7, 8}));
}

// ---------------------------------------------------------------------------
// Refined transcript kept encoded

// A refined page as the stored lines decode: each line above the cursor, in
// file order, encoded again (what the transcript answer was built from).
struct DecodedPage {
  std::string json;
  size_t lines = 0;
  int64_t cursor = 0;
  size_t all_lines = 0;
};

base::Result<DecodedPage> DecodeRefined(Store& store, const std::string& id, int64_t cursor) {
  auto all = PARLOX_TRY(store.ReadBatchTranscript(id));
  DecodedPage want;
  want.cursor = cursor;
  want.all_lines = all.size();
  for (const auto& u : all) {
    if (u.seq <= cursor) continue;
    if (want.lines++) want.json.push_back(',');
    AppendUtterance(want.json, u);
    want.cursor = u.seq;
  }
  return want;
}

// Whether reads of the refined transcript through `store` (which may keep
// its lines from earlier reads) give, for each cursor, what decoding the
// file as it is gives, failures included.
void ExpectRefinedAsDecoded(Store& store, const fs::path& root, const std::string& id,
                            std::initializer_list<int64_t> cursors = {-1, 0, 1, 2, 3, 5, 9, 1000}) {
  for (int64_t cursor : cursors) {
    SCOPED_TRACE(fmt::format("cursor {}", cursor));
    auto got = store.ReadBatchShared(id, cursor);
    auto want = DecodeRefined(*NewStore(root.string()).value(), id, cursor);
    ASSERT_EQ(got.has_value(), want.has_value())
        << (got ? "" : got.error().Message()) << (want ? "" : want.error().Message());
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      continue;
    }
    EXPECT_EQ(std::string(got->json) + got->more, want->json);
    EXPECT_EQ(got->lines, want->lines);
    EXPECT_EQ(got->cursor, want->cursor);
    EXPECT_EQ(got->all_lines, want->all_lines);
  }
}

// The refined lines kept encoded are, byte for byte, the lines decoded and
// encoded again, whatever the file holds: lines as this store writes them,
// written by hand (spaced, with carriage returns, keys in another order,
// escapes written otherwise), numbered out of order, an unterminated last
// line, or lines that fail the read, and again when read a second time.
TEST_F(StoreTest, RefinedPagesAreTheDecodedLines) {
  std::vector<Utterance> written = {
      {.at = T(2024, 5, 1, 9, 0, 0, 250000000, 7 * 3600),
       .speaker = "1",
       .text = "Chào mọi người, hôm nay chúng ta bàn kế hoạch quý ba.",
       .translated = "Hello everyone, today we discuss the Q3 plan.",
       .lang = "vi",
       .end = T(2024, 5, 1, 9, 0, 3, 0, 7 * 3600),
       .source = "mic"},
      {.at = T(2024, 5, 1, 2, 0, 4), .speaker = "2", .text = "a <b> & \"c\" \\ d\t✓ 😀", .source = "system"},
      {.at = T(2024, 5, 1, 2, 0, 5), .text = "Đồng ý.", .extra = R"({"conf":0.93,"w":[1,2]})"},
  };
  Meeting m = StartMeeting();
  ASSERT_TRUE(store_->WriteBatchTranscript(m.id, written).has_value());
  const std::string stored = ReadFile(root_ / m.id / "utterances.v2.jsonl");
  std::string spaced = Line(4, "cách  nhau");
  spaced.insert(spaced.size() - 1, " \r");
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"written by the store", stored},
      {"empty", ""},
      {"blank lines only", "\n  \r\n\n"},
      {"hand-written lines after the stored ones",
       stored + "\n" + "  " + spaced +
           R"({"text":"khóa theo thứ tự khác","seq":5,"at":"2024-01-01T07:00:00+07:00"})"
           "\n" +
           R"({"seq":6,"at":"2024-01-01T00:00:00.000Z","text":"\u0110\u1ed3ng \u00fd \/ \u003c"})"
           "\n"},
      {"numbered out of order", Line(5, "năm") + Line(3, "ba") + Line(9, "chín") + Line(3, "lại ba") + Line(-2)},
      {"numbered from a negative number", Line(-3, "âm") + Line(0) + Line(2)},
      {"an unterminated last line", stored + R"({"seq":4,"at":"2024-01-01T00:00:00Z","text":"không xuống dòng"})"},
      {"an unterminated last line numbered below the others",
       stored + R"({"seq":2,"at":"2024-01-01T00:00:00Z","text":"x"})"},
      {"a torn last line", stored + R"({"seq":4,"at":"2024-01-0)"},
      {"a bad line in the middle", Line(1) + "{oops}\n" + Line(3)},
      {"a bad number", Line(1) + R"({"seq":2.5,"at":"2024-01-01T00:00:00Z","text":"x"})"
                                 "\n"},
      {"a line over 4 MiB", Line(1) + Line(2, std::string(4 << 20, 'x'))},
      {"an unterminated line over 4 MiB", Line(1) + Line(2, std::string(4 << 20, 'x')).substr(0, (4 << 20) + 60)},
  };
  const auto path = root_ / m.id / "utterances.v2.jsonl";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, c.text);
    ExpectRefinedAsDecoded(*store_, root_, m.id);
    ExpectRefinedAsDecoded(*store_, root_, m.id);  // from the kept lines
  }
  // Without a refined transcript: no lines for a meeting, "meeting not found" without one.
  fs::remove(path);
  ExpectRefinedAsDecoded(*store_, root_, m.id, {-1, 4});
  EXPECT_TRUE(base::IsError(store_->ReadBatchShared("feedfeedfeedfeed", -1).error(), kErrNotFound));
  EXPECT_TRUE(base::IsError(store_->ReadBatchShared("..", -1).error(), kErrNotFound));
}

// Whatever another writer does to a refined transcript shows on the next
// read of its kept lines, as decoding the file shows it: for transcripts
// read just after they were written (their bytes are kept to compare) and
// once settled (their key alone is kept).
TEST_F(StoreTest, EncodedRefinedReadsShowEveryOutsideChange) {
  auto edit_in_place = EditKeepingTime;
  const OutsideChange cases[] = {
      {"written again by a second store",
       [&](const std::string& id, const fs::path&) {
         auto other = NewStore(root_.string()).value();
         ASSERT_TRUE(other->WriteBatchTranscript(id, {Utterance{.text = "bản mới"}, Utterance{.text = "hai"}}));
       }},
      {"written again by this store with the same lines",
       [&](const std::string& id, const fs::path&) {
         auto lines = store_->ReadBatchTranscript(id).value();
         ASSERT_TRUE(store_->WriteBatchTranscript(id, lines));
       }},
      {"a word of the first line changed, same size and time",
       [&](const std::string&, const fs::path& p) { edit_in_place(p, "alpha", "omega"); }},
      {"a number of a middle line changed, same size and time",
       [&](const std::string&, const fs::path& p) { edit_in_place(p, "\"seq\":2,", "\"seq\":9,"); }},
      {"a word of a line past the first 256 KiB changed, same size and time",
       [&](const std::string&, const fs::path& p) { edit_in_place(p, "delta", "DELTA"); }},
      {"rewound to its first line", [&](const std::string&, const fs::path& p) { WriteBytes(p, Line(1, "alpha")); }},
      {"replaced by a new file of the same size",
       [&](const std::string&, const fs::path& p) {
         std::string text = ReadFile(p);
         text.replace(text.find("beta"), 4, "BETA");
         fs::remove(p);
         WriteBytes(p, text);
       }},
      {"grown by a line", [&](const std::string&, const fs::path& p) { AppendBytes(p, Line(5, "năm")); }},
      {"grown by a line numbered below the others",
       [&](const std::string&, const fs::path& p) { AppendBytes(p, Line(2, "lại hai")); }},
      {"a torn line appended", [&](const std::string&, const fs::path& p) { AppendBytes(p, "{\"seq\":9,\"at"); }},
      {"an unterminated whole line appended",
       [&](const std::string&, const fs::path& p) {
         std::string line = Line(8, "no line feed");
         line.pop_back();
         AppendBytes(p, line);
       }},
      {"removed", [&](const std::string&, const fs::path& p) { fs::remove(p); }},
  };
  ReadThroughOutsideChanges(
      *store_, root_, kBatchTranscriptFile, cases,
      [&](const std::string& id) {
        for (int64_t cursor : {-1, 2, -1}) {  // kept between reads
          ASSERT_TRUE(store_->ReadBatchShared(id, cursor).has_value());
        }
      },
      [&](const std::string& id) {
        ExpectRefinedAsDecoded(*store_, root_, id, {-1, 1, 2, 4});
      });
}

// A settled refined transcript changed again is compared byte for byte
// until it settles again; a same-size change on either side of a line
// written by hand, and a change of a line a read by cursor at the end did
// not answer, show on the next read.
TEST_F(StoreTest, EncodedRefinedReadsFollowChangesAcrossSettling) {
  Meeting m = StartMeeting();
  auto path = root_ / m.id / "utterances.v2.jsonl";
  auto same_size_edit = [&](std::string_view from, std::string_view to) { EditKeepingTime(path, from, to); };
  struct Step {
    std::string name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"written by the store",
       [&] {
         ASSERT_TRUE(store_->WriteBatchTranscript(
             m.id, {Utterance{.text = "alpha"}, Utterance{.text = "beta"}, Utterance{.text = "gamma"}}));
       }},
      {"read whole once settled", [&] { std::this_thread::sleep_for(kSettled); }},
      {"the first line changed at once, read at the end first",
       [&] {
         same_size_edit("alpha", "ALPHA");
         ExpectRefinedAsDecoded(*store_, root_, m.id, {3});
       }},
      {"a hand-written line appended",
       [&] {
         std::string spaced = Line(4, "delta");
         spaced.insert(spaced.size() - 1, "\r");
         AppendBytes(path, "  " + spaced + "\n" + Line(5, "epsilon"));
       }},
      {"a word before the hand-written line changed", [&] { same_size_edit("beta", "BETA"); }},
      {"a word of the hand-written line changed", [&] { same_size_edit("delta", "DELTA"); }},
      {"a word after the hand-written line changed", [&] { same_size_edit("epsilon", "EPSILON"); }},
      {"settled again, then a number changed and read at the end first",
       [&] {
         std::this_thread::sleep_for(kSettled);
         ExpectRefinedAsDecoded(*store_, root_, m.id);
         same_size_edit("\"seq\":2,", "\"seq\":7,");
         ExpectRefinedAsDecoded(*store_, root_, m.id, {5});
       }},
      {"settled again, then written again by the store",
       [&] {
         std::this_thread::sleep_for(kSettled);
         ExpectRefinedAsDecoded(*store_, root_, m.id);
         ASSERT_TRUE(store_->WriteBatchTranscript(m.id, {Utterance{.text = "mới"}}));
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    ExpectRefinedAsDecoded(*store_, root_, m.id);
  }
}

// A refined page shares the lines the store keeps: what it holds stays as
// it was while the transcript is written again, grows or is rewound.
TEST_F(StoreTest, SharedRefinedPagesStayAsTheyWere) {
  Meeting m = StartMeeting();
  auto path = root_ / m.id / "utterances.v2.jsonl";
  std::vector<std::pair<BatchPage, std::string>> held;
  auto hold = [&](int64_t cursor) {
    auto p = store_->ReadBatchShared(m.id, cursor);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    held.emplace_back(*p, std::string(p->json) + p->more);
  };
  std::vector<Utterance> lines;
  for (int i = 0; i < 200; ++i) {
    lines.push_back(Utterance{.text = fmt::format("dòng {}", i)});
    if (i % 40 == 0) {
      ASSERT_TRUE(store_->WriteBatchTranscript(m.id, lines).has_value());
      hold(-1);
      hold(static_cast<int64_t>(i) / 2);
    }
  }
  for (int i = 0; i < 50; ++i) AppendBytes(path, Line(300 + i, "thêm"));
  hold(-1);
  WriteBytes(path, Line(1, "new"));  // rewound in place
  hold(-1);
  for (const auto& [page, was] : held) EXPECT_EQ(std::string(page.json) + page.more, was);
}

}  // namespace
}  // namespace parlox::meeting
