#include "meeting/store.h"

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
#include "store_fixture.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/interrupted_writer.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::meeting {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A document that uses every field and every way of writing a text.
Meeting FullMeeting() {
  Meeting m;
  m.schema_version = 1;
  m.id = "0123456789abcdef";
  m.title = "Kế hoạch: Q3";
  m.started_at = T(2024, 5, 1, 9, 30, 0, 123456789, 7 * 3600);
  m.ended_at = T(2024, 5, 1, 10, 0, 0);
  m.participants = {"Ann", "Bình"};
  m.langs = {"en", "vi"};
  m.engine = "soniox";
  m.audio_source = "both";
  m.lang = "en";
  m.translate_to = "vi";
  m.two_way = true;
  m.tags = {"project:Alpha", "123", "#urgent"};
  m.decisions = {{"Ship v2", "team"}, {"no", ""}};
  m.action_items = {{"Send notes", "Ann", "2024-05-03", "done"}, {"Book room", "", "", ""}};
  m.terms = {{"10", "ten"}, {"2", "two"}, {"API", "interface"}};
  m.summary = "Line one.\nLine two.";
  m.notes = {"first note", "multi\nline note", " leading space"};
  m.refined = true;
  m.refined_with = "whisper";
  m.imported = true;
  m.speakers = {{"1", "Ann"}, {"10", "Bob"}, {"2", "Chi"}, {"me", "Me myself"}};
  m.guests = {{"Ann", "ann@example.com"}, {"", "x@y.org"}};
  m.me = "1";
  m.live_gaps = {{T(2024, 5, 1, 2, 31, 0), T(2024, 5, 1, 2, 32, 30, 500000000), "behind", ""},
                 {T(2024, 5, 1, 2, 40, 0), T(2024, 5, 1, 2, 40, 8), "failed", "whisper server: status 500"}};
  return m;
}

constexpr std::string_view kFullDoc =
    "---\n"
    "schema_version: 1\n"
    "id: 0123456789abcdef\n"
    "title: 'Kế hoạch: Q3'\n"
    "started_at: 2024-05-01T09:30:00.123456789+07:00\n"
    "ended_at: 2024-05-01T10:00:00Z\n"
    "participants:\n"
    "    - Ann\n"
    "    - Bình\n"
    "langs:\n"
    "    - en\n"
    "    - vi\n"
    "engine: soniox\n"
    "audio_source: both\n"
    "lang: en\n"
    "translate_to: vi\n"
    "two_way: true\n"
    "tags:\n"
    "    - project:Alpha\n"
    "    - \"123\"\n"
    "    - '#urgent'\n"
    "decisions:\n"
    "    - text: Ship v2\n"
    "      scope: team\n"
    "    - text: \"no\"\n"
    "action_items:\n"
    "    - text: Send notes\n"
    "      owner: Ann\n"
    "      due: \"2024-05-03\"\n"
    "      status: done\n"
    "    - text: Book room\n"
    "terms:\n"
    "    \"2\": two\n"
    "    \"10\": ten\n"
    "    API: interface\n"
    "summary: |-\n"
    "    Line one.\n"
    "    Line two.\n"
    "notes:\n"
    "    - first note\n"
    "    - |-\n"
    "        multi\n"
    "        line note\n"
    "    - ' leading space'\n"
    "refined: true\n"
    "refined_with: whisper\n"
    "imported: true\n"
    "speakers:\n"
    "    \"1\": Ann\n"
    "    \"2\": Chi\n"
    "    \"10\": Bob\n"
    "    me: Me myself\n"
    "guests:\n"
    "    - name: Ann\n"
    "      email: ann@example.com\n"
    "    - email: x@y.org\n"
    "me: \"1\"\n"
    "live_gaps:\n"
    "    - from: 2024-05-01T02:31:00Z\n"
    "      to: 2024-05-01T02:32:30.5Z\n"
    "      cause: behind\n"
    "    - from: 2024-05-01T02:40:00Z\n"
    "      to: 2024-05-01T02:40:08Z\n"
    "      cause: failed\n"
    "      error: 'whisper server: status 500'\n"
    "---\n"
    "\n"
    "<!-- parlox meeting document; frontmatter is the query surface -->\n"
    "\n"
    "# Kế hoạch: Q3\n"
    "\n"
    "Line one.\n"
    "Line two.\n";

// ---------------------------------------------------------------------------
// meeting.md

TEST_F(StoreTest, FullDocumentHasTheGoldenBytesAndReadsBackEqual) {
  Meeting m = FullMeeting();
  fs::create_directories(root_ / m.id);
  ASSERT_TRUE(store_->WriteDoc(m).has_value());
  EXPECT_EQ(ReadFile(root_ / m.id / "meeting.md"), kFullDoc);
  auto back = store_->Get(m.id);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->started_at.FormatRFC3339Nano(), "2024-05-01T09:30:00.123456789+07:00");
  struct stat st;
  ASSERT_EQ(stat((root_ / m.id / "meeting.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(root_ / m.id)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST_F(StoreTest, DocumentWithoutSummaryEndsAfterTheHeading) {
  Meeting m;
  m.schema_version = 1;
  m.id = "abc";
  m.title = "";
  auto text = EncodeDoc(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "---\nschema_version: 1\nid: abc\ntitle: \"\"\nstarted_at: 0001-01-01T00:00:00Z\n---\n\n"
            "<!-- parlox meeting document; frontmatter is the query surface -->\n\n# \n");
  auto back = ParseDoc(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

// How a hexadecimal id is written in the front matter: plain, unless a YAML
// reader would take it for a number (all digits, digits around one "e", or
// "0b" and binary digits), then double-quoted.
std::string IdScalar(const std::string& id) {
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const size_t e = id.find('e');
  const bool number = digits(id) || (e != std::string::npos && digits(id.substr(0, e)) && digits(id.substr(e + 1))) ||
                      (id.starts_with("0b") && id.find_first_not_of("01", 2) == std::string::npos);
  return number ? "\"" + id + "\"" : id;
}

TEST_F(StoreTest, NewMeetingDocumentLayout) {
  StartOptions opts;
  opts.engine = "whisper";
  opts.tags = {"project:X"};
  Meeting m = StartMeeting("Plan", opts);
  EXPECT_EQ(m.id.size(), 16u);
  EXPECT_EQ(m.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string text = ReadFile(root_ / m.id / "meeting.md");
  EXPECT_THAT(text, StartsWith("---\nschema_version: 1\nid: " + IdScalar(m.id) + "\ntitle: Plan\nstarted_at: "));
  auto after = text.substr(text.find("started_at: "));
  after = after.substr(after.find('\n') + 1);
  EXPECT_THAT(after, StartsWith("engine: whisper\ntags:\n    - project:X\n---\n"));
  EXPECT_EQ(text.find("ended_at"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((root_ / m.id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  base::Time end = T(2030, 1, 2, 3, 4, 5, 600000000);
  ASSERT_TRUE(store_->End(m.id, end).has_value());
  EXPECT_THAT(ReadFile(root_ / m.id / "meeting.md"), HasSubstr("\nended_at: 2030-01-02T03:04:05.6Z\n"));
  // Ending again keeps the first end time.
  ASSERT_TRUE(store_->End(m.id, T(2031, 1, 1, 0, 0, 0)).has_value());
  EXPECT_EQ(store_->Get(m.id)->ended_at, end);
  EXPECT_FALSE(*store_->Active(m.id));

  // A wall clock set back since the start never makes a meeting end before it began.
  Meeting stepped = StartMeeting("Stepped", {});
  ASSERT_TRUE(store_->End(stepped.id, stepped.started_at.Add(-std::chrono::minutes(10))).has_value());
  EXPECT_EQ(store_->Get(stepped.id)->ended_at, stepped.started_at);
}

// Ids made of hexadecimal digits are quoted only when plain text would read
// back as a number, and read back as the same text either way.
TEST_F(StoreTest, HexIdsAreQuotedOnlyWhenTheyReadAsNumbers) {
  struct Case {
    std::string id, line;
  } cases[] = {
      {"5e77097736e269e2", "id: 5e77097736e269e2\n"},     {"0123456789abcdef", "id: 0123456789abcdef\n"},
      {"5e77097736269123", "id: \"5e77097736269123\"\n"}, {"1234567890123456", "id: \"1234567890123456\"\n"},
      {"0b01010101010101", "id: \"0b01010101010101\"\n"}, {"0b0101010101010a", "id: 0b0101010101010a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IdScalar(c.id), c.line.substr(4, c.line.size() - 5));
    fs::create_directories(root_ / c.id);
    Meeting m;
    m.schema_version = 1;
    m.id = c.id;
    m.title = "t";
    ASSERT_TRUE(store_->WriteDoc(m).has_value());
    EXPECT_THAT(ReadFile(root_ / c.id / "meeting.md"), HasSubstr("\n" + c.line));
    auto back = NewStore(root_.string()).value()->Get(c.id);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->id, c.id);
  }
}

TEST_F(StoreTest, DocumentsWrittenByOtherWritersReadTheSame) {
  // Two-space indentation, flow lists, quoted timestamps, unknown keys, an offset.
  PutDoc("aa01",
         "---\n"
         "schema_version: 1\n"
         "id: aa01\n"
         "title: \"Sync\"\n"
         "started_at: \"2024-05-01 09:30:00.5 +07:00\"\n"
         "ended_at: '2024-05-01T10:00:00+07:00'\n"
         "tags: [a, 'b c', 3]\n"
         "future_key: {nested: [1, 2]}\n"
         "two_way: yes\n"
         "speakers:\n"
         "  1: Ann\n"
         "  2: Bob\n"
         "action_items:\n"
         "- text: Do it\n"
         "  owner: Ann\n"
         "  extra_field: x\n"
         "- {text: Other, status: done}\n"
         "notes:\n"
         "  - >-\n"
         "    folded\n"
         "    text\n"
         "summary: ignored, the body wins\n"
         "---\n"
         "\n"
         "<!-- parlox meeting document; frontmatter is the query surface -->\n"
         "\n"
         "# Sync\n"
         "\n"
         "The edited body.\n\n");
  auto m = store_->Get("aa01");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->title, "Sync");
  EXPECT_EQ(m->started_at.FormatRFC3339Nano(), "2024-05-01T09:30:00.5+07:00");
  EXPECT_EQ(m->ended_at->FormatRFC3339Nano(), "2024-05-01T10:00:00+07:00");
  EXPECT_EQ(m->tags, (std::vector<std::string>{"a", "b c", "3"}));
  EXPECT_TRUE(m->two_way);
  EXPECT_EQ(m->speakers, (std::map<std::string, std::string>{{"1", "Ann"}, {"2", "Bob"}}));
  ASSERT_EQ(m->action_items.size(), 2u);
  EXPECT_EQ(m->action_items[0], (ActionItem{"Do it", "Ann", "", ""}));
  EXPECT_EQ(m->action_items[1], (ActionItem{"Other", "", "", "done"}));
  EXPECT_EQ(m->notes, (std::vector<std::string>{"folded text"}));
  EXPECT_EQ(m->summary, "The edited body.");

  // A rewrite drops the unknown key and keeps the offset.
  ASSERT_TRUE(store_
                  ->UpdateDoc("aa01",
                              [](Meeting& d) -> base::Status {
                                d.notes.push_back("added");
                                return {};
                              })
                  .has_value());
  std::string text = ReadFile(root_ / "aa01" / "meeting.md");
  EXPECT_EQ(text.find("future_key"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("\nstarted_at: 2024-05-01T09:30:00.5+07:00\n"));
  EXPECT_THAT(text, HasSubstr("\n\nThe edited body.\n"));
  auto again = store_->Get("aa01");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->notes, (std::vector<std::string>{"folded text", "added"}));
  EXPECT_EQ(again->summary, "The edited body.");
}

// An editor that saves with a byte-order mark puts it after the opening
// "---" line; every key still reads, and the next update writes them all back.
TEST_F(StoreTest, ByteOrderMarkAfterTheOpeningLineKeepsEveryKey) {
  Meeting m = FullMeeting();
  const std::string golden(kFullDoc);
  ASSERT_TRUE(golden.starts_with("---\n"));
  PutDoc(m.id, "---\n\xEF\xBB\xBF" + golden.substr(4));
  auto read = store_->Get(m.id);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, m);
  ASSERT_TRUE(store_->UpdateDoc(m.id, [](Meeting&) -> base::Status { return {}; }).has_value());
  EXPECT_EQ(ReadFile(root_ / m.id / "meeting.md"), kFullDoc);
}

// Bytes that are not UTF-8 (a Latin-1 "é") make the document unreadable with
// the reader's decoding error; no update rewrites it with replacement characters.
TEST_F(StoreTest, InvalidUTF8DocumentIsRefusedAndNeverRewritten) {
  const std::string text = "---\nschema_version: 1\nid: lat1\ntitle: Caf\xE9\ntags:\n    - x\n---\n\n# Caf\xE9\n";
  PutDoc("lat1", text);
  auto m = store_->Get("lat1");
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().Message(), StartsWith("parse meeting lat1: yaml: invalid trailing UTF-8 octet at byte "));
  auto s = store_->UpdateDoc("lat1", [](Meeting& d) -> base::Status {
    d.notes.push_back("a note");
    return {};
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("invalid trailing UTF-8 octet"));
  EXPECT_EQ(ReadFile(root_ / "lat1" / "meeting.md"), text);
}

// Speakers and terms are written in code-point order of their keys, runs of
// digits compared by value; a file in another order reads as it is.
TEST_F(StoreTest, SpeakersAndTermsAreWrittenInKeyOrder) {
  Meeting m = StartMeeting("Order");
  const std::vector<std::string> keys = {"@team", "_x", "~x", "😀", "1", "2", "10", "Zed", "a", "me", "xB", "x_y", "é"};
  std::string want_speakers = "speakers:\n", want_terms = "terms:\n";
  for (const char* k : {"1", "2", "10", "@team", "Zed", "_x", "a", "me", "xB", "x_y", "~x", "é", "😀"}) {
    // Numbers are quoted to stay texts, "@" may not start a plain text.
    const std::string key(k);
    const std::string quoted = key == "@team" ? "'@team'" : key[0] >= '0' && key[0] <= '9' ? "\"" + key + "\"" : key;
    want_speakers += "    " + quoted + ": s" + k + "\n";
    want_terms += "    " + quoted + ": t" + k + "\n";
  }
  ASSERT_TRUE(store_
                  ->UpdateDoc(m.id,
                              [&](Meeting& d) -> base::Status {
                                for (const auto& k : keys) {
                                  d.speakers[k] = "s" + k;
                                  d.terms[k] = "t" + k;
                                }
                                return {};
                              })
                  .has_value());
  const std::string text = ReadFile(root_ / m.id / "meeting.md");
  EXPECT_THAT(text, HasSubstr("\n" + want_speakers)) << text;
  EXPECT_THAT(text, HasSubstr("\n" + want_terms)) << text;
  auto back = store_->Get(m.id);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->speakers.size(), keys.size());
  EXPECT_EQ(back->terms.at("@team"), "t@team");
}

TEST_F(StoreTest, BodyRulesForTheSummary) {
  struct Case {
    std::string body;
    std::string summary;
  } cases[] = {
      {"\n<!-- parlox meeting document; frontmatter is the query surface -->\n\n# T\n", ""},
      {"\n<!-- parlox meeting document; frontmatter is the query surface -->\n\n# T\n\n  New text \n\n", "New text"},
      {"\n# Other heading\n\nText\n", "# Other heading\n\nText"},
      {"\n\n\n# T\nright after\n", "right after"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    PutDoc("b1", "---\nid: b1\ntitle: T\nsummary: yaml summary\n---" + c.body);
    auto m = store_->Get("b1");
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->summary, c.summary);
  }
}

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

// The folder's name is the meeting's id: a copied folder is a meeting of its
// own (its changes go to its own folder) and a document without id, or with
// another one, reads under its folder's name.
TEST_F(StoreTest, TheFolderNameIsTheId) {
  Meeting m = StartMeeting("Original");
  fs::copy(root_ / m.id, root_ / "copy-of-it", fs::copy_options::recursive);
  PutDoc("no-id", "---\ntitle: Without id\nstarted_at: 2024-01-01T00:00:00Z\n---\n");
  PutDoc("other-id", "---\nid: " + m.id + "\ntitle: Claims another id\nstarted_at: 2024-01-02T00:00:00Z\n---\n");

  auto list = store_->List();
  ASSERT_TRUE(list.has_value());
  std::map<std::string, std::string> titles;
  for (const auto& d : *list) titles[d.id] = d.title;
  EXPECT_EQ(
      titles,
      (std::map<std::string, std::string>{
          {m.id, "Original"}, {"copy-of-it", "Original"}, {"no-id", "Without id"}, {"other-id", "Claims another id"}}));
  for (const std::string id : {"copy-of-it", "no-id", "other-id"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(store_->Get(id)->id, id);
    ASSERT_TRUE(store_
                    ->UpdateDoc(id,
                                [&](Meeting& d) -> base::Status {
                                  EXPECT_EQ(d.id, id);
                                  d.title = "Changed " + id;
                                  return {};
                                })
                    .has_value());
    EXPECT_THAT(ReadFile(root_ / id / "meeting.md"), HasSubstr("\nid: " + id + "\ntitle: Changed " + id + "\n"));
  }
  EXPECT_EQ(store_->Get(m.id)->title, "Original");
  EXPECT_EQ(NewStore(root_.string()).value()->Get("copy-of-it")->title, "Changed copy-of-it");

  // The longest folder name a file system allows is a usable id.
  const std::string longest(255, 'l');
  PutDoc(longest, "---\ntitle: Longest\n---\n");
  ASSERT_TRUE(store_->Get(longest).has_value());
  EXPECT_EQ(store_->Get(longest)->id, longest);
}

// A meeting.md that is a FIFO (or anything but a regular file) is never
// opened for a wait: reading it fails at once, the list skips it, and the
// meeting's other files are refused the same way.
TEST_F(StoreTest, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
  Meeting ok = StartMeeting("Readable");
  fs::create_directories(root_ / "fifo-doc");
  ASSERT_EQ(::mkfifo((root_ / "fifo-doc" / "meeting.md").c_str(), 0600), 0);
  auto got = store_->Get("fifo-doc");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::IsError(got.error(), base::fs::kErrNotRegular)) << got.error().Message();
  EXPECT_TRUE(base::IsError(store_->UpdateDoc("fifo-doc", [](Meeting&) { return base::Ok(); }).error(),
                            base::fs::kErrNotRegular));
  auto list = store_->List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().id, ok.id);

  Meeting m = StartMeeting("Transcript and analysis are FIFOs");
  for (const char* name : {"utterances.jsonl", "utterances.v2.jsonl", "analysis.json"}) {
    ASSERT_EQ(::mkfifo((root_ / m.id / name).c_str(), 0600), 0) << name;
  }
  EXPECT_TRUE(base::IsError(store_->ReadSince(m.id, 0).error(), base::fs::kErrNotRegular));
  EXPECT_TRUE(base::IsError(store_->Append(m.id, Utterance{.text = "x"}).error(), base::fs::kErrNotRegular));
  EXPECT_TRUE(base::IsError(store_->ReadBatchTranscript(m.id).error(), base::fs::kErrNotRegular));
  EXPECT_TRUE(base::IsError(store_->ReadSinceShared(m.id, 0).error(), base::fs::kErrNotRegular));
  EXPECT_TRUE(base::IsError(store_->ReadBatchShared(m.id, 0).error(), base::fs::kErrNotRegular));
  EXPECT_TRUE(base::IsError(store_->ReadAnalysis(m.id).error(), base::fs::kErrNotRegular));
  EXPECT_EQ(store_->Get(m.id)->title, "Transcript and analysis are FIFOs");
}

TEST_F(StoreTest, ListIsNewestFirstWithTiesInDirectoryOrder) {
  auto doc = [](std::string id, std::string started) {
    return "---\nid: " + id + "\ntitle: t\nstarted_at: " + started + "\n---\n";
  };
  PutDoc("c", doc("c", "2024-01-02T00:00:00Z"));
  PutDoc("a", doc("a", "2024-01-02T00:00:00Z"));
  PutDoc("b", doc("b", "2024-01-03T00:00:00+07:00"));  // 2024-01-02T17:00Z
  PutDoc("d", doc("d", "2023-12-31T00:00:00Z"));
  fs::create_directories(root_ / "no-doc");
  fs::create_directories(root_ / ".import-tmp");
  WriteBytes(root_ / "file-not-dir", "x");
  auto list = store_->List();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "d"}));
}

TEST_F(StoreTest, LargeLibraryListsEveryMeetingInOrder) {
  constexpr int kCount = 1100;  // enough for the list to spread its work
  for (int i = 0; i < kCount; ++i) {
    std::string id = fmt::format("m{:05d}", i);
    base::Time t = base::Time::FromUnix(1700000000 + (i * 7919) % kCount * 60);
    PutDoc(id, "---\nid: " + id + "\ntitle: t\nstarted_at: " + t.FormatRFC3339() + "\n---\n");
  }
  fs::remove(root_ / "m00042" / "meeting.md");
  for (int round = 0; round < 2; ++round) {
    auto list = store_->ListShared();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), static_cast<size_t>(kCount - 1));
    for (size_t i = 1; i < list->size(); ++i) ASSERT_FALSE((*list)[i - 1]->started_at < (*list)[i]->started_at);
  }
  EXPECT_EQ(store_->List()->size(), static_cast<size_t>(kCount - 1));
}

TEST_F(StoreTest, ChangedFilesAreSeenThroughTheCache) {
  Meeting m = StartMeeting("First");
  ASSERT_EQ(store_->List()->front().title, "First");
  // Another program rewrites the file in place.
  std::string text = ReadFile(root_ / m.id / "meeting.md");
  auto pos = text.find("title: First");
  text.replace(pos, 12, "title: Second title");
  WriteBytes(root_ / m.id / "meeting.md", text);
  EXPECT_EQ(store_->Get(m.id)->title, "Second title");
  EXPECT_EQ(store_->List()->front().title, "Second title");
  // A second store on the same root sees this store's writes.
  auto other = NewStore(root_.string());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)
                  ->UpdateDoc(m.id,
                              [](Meeting& d) -> base::Status {
                                d.title = "Third";
                                return {};
                              })
                  .has_value());
  EXPECT_EQ(store_->Get(m.id)->title, "Third");
  fs::remove(root_ / m.id / "meeting.md");
  EXPECT_TRUE(base::IsError(store_->Get(m.id).error(), kErrNotFound));
  EXPECT_TRUE(store_->List()->empty());
}

TEST_F(StoreTest, UpdateDocWritesNothingWhenTheChangeFails) {
  Meeting m = StartMeeting();
  std::string before = ReadFile(root_ / m.id / "meeting.md");
  auto err = base::Error::Fixed("no");
  auto s = store_->UpdateDoc(m.id, [&](Meeting& d) -> base::Status {
    d.title = "changed";
    return base::Fail(err);
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::IsError(s.error(), err));
  EXPECT_EQ(ReadFile(root_ / m.id / "meeting.md"), before);
  // The id of the document always follows the directory.
  ASSERT_TRUE(store_
                  ->UpdateDoc(m.id,
                              [](Meeting& d) -> base::Status {
                                d.id = "elsewhere";
                                return {};
                              })
                  .has_value());
  EXPECT_EQ(store_->Get(m.id)->id, m.id);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

TEST_F(StoreTest, ActionItemStatus) {
  Meeting m = StartMeeting();
  ASSERT_TRUE(store_
                  ->UpdateDoc(m.id,
                              [](Meeting& d) -> base::Status {
                                d.action_items = {{"a", "", "", ""}, {"b", "", "", ""}};
                                return {};
                              })
                  .has_value());
  std::string before = ReadFile(root_ / m.id / "meeting.md");
  for (int64_t idx : {int64_t{-1}, int64_t{2}}) {
    auto s = store_->SetActionItemStatus(m.id, idx, "done");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(base::IsError(s.error(), kErrActionItemIndex));
    EXPECT_EQ(s.error().Message(),
              fmt::format("action item index out of range: {} (meeting \"{}\" has 2 action items)", idx, m.id));
    EXPECT_EQ(ReadFile(root_ / m.id / "meeting.md"), before);
  }
  ASSERT_TRUE(store_->SetActionItemStatus(m.id, 1, "Done!").has_value());
  EXPECT_EQ(store_->Get(m.id)->action_items[1].status, "Done!");
  EXPECT_TRUE(base::IsError(store_->SetActionItemStatus("missing", 0, "x").error(), kErrNotFound));
}

TEST_F(StoreTest, IdsThatCannotNameAMeeting) {
  Meeting m = StartMeeting();
  fs::create_directories(root_ / ".import-tmp");
  PutDoc(".hidden", "---\nid: .hidden\ntitle: h\n---\n");
  for (std::string id :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
        std::string("..\\x"), std::string("a\0b", 3), std::string("a\nb"), std::string("x\x7f"), std::string(256, 'a'),
        std::string(4097, 'f'), "../" + fs::path(root_).filename().string() + "/" + m.id}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(base::IsError(store_->Get(id).error(), kErrNotFound));
    EXPECT_TRUE(base::IsError(store_->Delete(id).error(), kErrNotFound));
    EXPECT_TRUE(base::IsError(store_->Append(id, Utterance{}).error(), kErrNotFound));
    EXPECT_TRUE(base::IsError(store_->ReadSince(id, 0).error(), kErrNotFound));
    EXPECT_TRUE(base::IsError(store_->ReadAnalysis(id).error(), kErrNotFound));
    EXPECT_TRUE(base::IsError(store_->AudioPath(id).error(), kErrNoAudio));
  }
  // Directories with a leading dot are never written or deleted.
  for (std::string id : {".import-tmp", ".hidden"}) {
    EXPECT_TRUE(base::IsError(store_->Delete(id).error(), kErrNotFound));
    EXPECT_TRUE(fs::exists(root_ / id));
    EXPECT_TRUE(base::IsError(store_->UpdateDoc(id, [](Meeting&) { return base::Ok(); }).error(), kErrNotFound));
    EXPECT_TRUE(base::IsError(store_->WriteAnalysis(id, "{}").error(), kErrNotFound));
  }
  EXPECT_TRUE(store_->Get(m.id).has_value());
  EXPECT_EQ(store_->Dir("a/b"), (root_ / ".invalid-id").string());
}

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

// Every file below dir with its bytes, by path below dir.
std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  }
  return out;
}

// The names in dir.
std::set<std::string> NamesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Gives every folder below dir (and dir) back to its owner in full.
void OpenUp(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
  }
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

// A meeting started on a full disk fails with the system's reason and
// leaves nothing behind, however often it is tried; the meetings already
// there stay as they were.
TEST_F(StoreTest, AStartOnAFullDiskLeavesNothing) {
  const fs::path disk = tmp_ / "disk";
  fs::create_directories(disk);
  const auto why = test::OnSmallDisk(disk, 64 * 1024, [&] {
    const fs::path root = disk / "meetings";
    auto store = NewStore(root.string()).value();
    const Meeting kept = store->Start("Đã có", base::Time::NowUTC(), {}).value();
    const auto before = FilesBelow(root);
    ASSERT_GT(test::FillDisk(disk / "filler"), 0u);
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto m = store->Start("Weekly sync", base::Time::NowUTC(), {});
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(base::fs::ErrnoOf(m.error()), ENOSPC) << m.error().Message();
    }
    EXPECT_EQ(NamesIn(root), (std::set<std::string>{kept.id}));
    EXPECT_EQ(FilesBelow(root), before);
    auto listed = store->List().value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, kept.id);
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// The meetings folder removed by hand while the program runs is made again
// (mode 0700) by the next listing or start, whichever comes first, whether
// the listings follow the system's change reports or look every time.
TEST_F(StoreTest, MeetingsFolderRemovedByHandIsMadeAgain) {
  struct Case {
    std::string name;
    Freshness freshness;
    bool start_first;
  };
  const Case cases[] = {
      {"a listing, watching", Freshness::kWatch, false},
      {"a start, watching", Freshness::kWatch, true},
      {"a listing, looking", Freshness::kStat, false},
      {"a start, looking", Freshness::kStat, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      const fs::path root = tmp_ / fmt::format("app{}", n++) / "meetings";
      auto store = NewStore(root.string(), c.freshness).value();
      const Meeting old = store->Start("gone", base::Time::NowUTC(), {}).value();
      ASSERT_EQ(store->List().value().size(), 1u);
      fs::remove_all(root);

      if (c.start_first) {
        auto started = store->Start("after", base::Time::NowUTC(), {});
        ASSERT_TRUE(started.has_value()) << started.error().Message();
      } else {
        auto listed = store->List();
        ASSERT_TRUE(listed.has_value()) << listed.error().Message();
        EXPECT_TRUE(listed->empty());
        ASSERT_TRUE(store->Start("after", base::Time::NowUTC(), {}).has_value());
      }
      EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
      auto listed = store->List();
      ASSERT_TRUE(listed.has_value()) << listed.error().Message();
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].title, "after");
      EXPECT_TRUE(base::IsError(store->Get(old.id).error(), kErrNotFound));
    }();
  }
}

// ---------------------------------------------------------------------------
// Live transcript

TEST_F(StoreTest, AppendNumbersLinesAndStopsWhenTheMeetingEnds) {
  Meeting m = StartMeeting();
  base::Time before = base::Time::NowUTC();
  auto first = store_->Append(m.id, Utterance{.seq = 99, .text = "a <b> & c", .source = "mic"});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->seq, 1);
  EXPECT_FALSE(first->at.Before(before));
  EXPECT_EQ(first->at.Offset(), 0);
  base::Time at = T(2024, 5, 1, 9, 0, 0, 250000000, 7 * 3600);
  auto second = store_->Append(m.id, Utterance{.at = at, .speaker = "1", .text = "two", .end = at.Add(base::Nanos(1))});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->seq, 2);
  std::string file = ReadFile(root_ / m.id / "utterances.jsonl");
  EXPECT_EQ(file,
            fmt::format("{{\"seq\":1,\"at\":\"{}\",\"text\":\"a \\u003cb\\u003e \\u0026 c\",\"source\":\"mic\"}}\n"
                        "{{\"seq\":2,\"at\":\"2024-05-01T09:00:00.25+07:00\",\"speaker\":\"1\",\"text\":\"two\","
                        "\"end\":\"2024-05-01T09:00:00.250000001+07:00\"}}\n",
                        first->at.FormatRFC3339Nano()));
  struct stat st;
  ASSERT_EQ(stat((root_ / m.id / "utterances.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store_->End(m.id, base::Time::NowUTC()).has_value());
  auto late = store_->Append(m.id, Utterance{.text = "late"});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::IsError(late.error(), kErrNotActive));
  EXPECT_EQ(ReadFile(root_ / m.id / "utterances.jsonl"), file);
  EXPECT_TRUE(base::IsError(store_->Append("0000000000000000", Utterance{}).error(), kErrNotFound));
}

TEST_F(StoreTest, ConcurrentAppendsWithinTheProcessGetDistinctNumbers) {
  Meeting m = StartMeeting();
  auto other = *NewStore(root_.string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Store& s = t % 2 ? *other : *store_;
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.Append(m.id, Utterance{.text = fmt::format("{}-{}", t, i)}));
    });
  }
  for (auto& th : threads) th.join();
  auto p = store_->ReadSince(m.id, 0);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->lines.size(), 200u);
  for (size_t i = 0; i < p->lines.size(); ++i) EXPECT_EQ(p->lines[i].seq, static_cast<int64_t>(i + 1));
}

// Two processes appending and updating one meeting at once lose nothing.
TEST_F(StoreTest, TwoProcessesAppendingAndUpdatingLoseNothing) {
  Meeting m = StartMeeting();
  constexpr int kProcs = 3, kAppends = 60, kNotes = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = NewStore(root_.string());
      if (!s) _exit(2);
      for (int i = 0; i < kAppends; ++i) {
        if (!(*s)->Append(m.id, Utterance{.text = fmt::format("p{} line {}", p, i)})) _exit(3);
        if (i % 3 == 0) {
          auto u = (*s)->UpdateDoc(m.id, [&](Meeting& d) -> base::Status {
            d.notes.push_back(fmt::format("p{} note {}", p, i / 3));
            return {};
          });
          if (!u) _exit(4);
        }
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto p = store_->ReadSince(m.id, 0);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(p->lines.size(), static_cast<size_t>(kProcs * kAppends));
  std::set<std::string> texts;
  for (size_t i = 0; i < p->lines.size(); ++i) {
    EXPECT_EQ(p->lines[i].seq, static_cast<int64_t>(i + 1));
    texts.insert(p->lines[i].text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(kProcs * kAppends));
  auto doc = store_->Get(m.id);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->notes.size(), static_cast<size_t>(kProcs * kNotes));
  for (const auto& e : fs::directory_iterator(root_ / m.id)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

// A reader looping Get while another process rewrites never sees a damaged file.
TEST_F(StoreTest, ReaderNeverSeesAHalfWrittenDocument) {
  Meeting m = StartMeeting();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = NewStore(root_.string());
    if (!s) _exit(2);
    for (int i = 0; i < 120; ++i) {
      auto u = (*s)->UpdateDoc(m.id, [&](Meeting& d) -> base::Status {
        d.summary = std::string(static_cast<size_t>(100 + (i * 37) % 4000), static_cast<char>('a' + i % 26));
        d.notes.assign(static_cast<size_t>(i % 7), "note");
        return {};
      });
      if (!u) _exit(3);
    }
    _exit(0);
  }
  int reads = 0;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    auto fresh = NewStore(root_.string());  // no cache: every Get reads the file
    auto d = (*fresh)->Get(m.id);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    auto listed = store_->List();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    ++reads;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(reads, 0);
}

// A writer killed in the middle of its appends leaves a transcript that the
// next append continues and every reader reads.
TEST_F(StoreTest, KilledAppenderLeavesAUsableTranscript) {
  Meeting m = StartMeeting();
  auto path = root_ / m.id / "utterances.jsonl";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = NewStore(root_.string());
    if (!s) _exit(2);
    std::string big(3000, 'w');
    for (int i = 0;; ++i) (void)(*s)->Append(m.id, Utterance{.text = fmt::format("{} {}", i, big)});
  }
  const bool grown = test::WaitUntil([&] {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size >= 200'000;
  });
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(grown) << "the appender never wrote 200 kB";

  auto before = store_->ReadSince(m.id, 0);
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  ASSERT_FALSE(before->lines.empty());
  auto next = store_->Append(m.id, Utterance{.text = "after the crash"});
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(next->seq, before->cursor + 1);
  auto after = store_->ReadSince(m.id, 0);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->lines.size(), before->lines.size() + 1);
  EXPECT_EQ(after->lines.back().text, "after the crash");
  EXPECT_TRUE(ReadFile(path).ends_with("\"}\n"));
}

TEST_F(StoreTest, WithLockSerialisesOutsideWriters) {
  Meeting m = StartMeeting();
  ASSERT_TRUE(store_->Append(m.id, Utterance{.text = "one"}).has_value());
  auto path = root_ / m.id / "utterances.jsonl";
  // A writer of the meeting's files (such as a sync) replaces the transcript.
  auto s = store_->WithLock(m.id, [&]() -> base::Status {
    WriteBytes(path, Line(5, "synced"));
    return {};
  });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(store_->Append(m.id, Utterance{.text = "next"})->seq, 6);
  auto err = base::Error::Fixed("sync failed");
  EXPECT_TRUE(base::IsError(store_->WithLock(m.id, [&] { return base::Status(base::Fail(err)); }).error(), err));
  EXPECT_TRUE(base::IsError(store_->WithLock("feedfeedfeedfeed", [] { return base::Ok(); }).error(), kErrNotFound));
}

// ---------------------------------------------------------------------------
// Refined transcript, analysis, recording

TEST_F(StoreTest, BatchTranscriptIsNumberedInOrder) {
  Meeting m = StartMeeting();
  auto empty = store_->ReadBatchTranscript(m.id);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  std::vector<Utterance> lines = {{.seq = 9, .text = "a"}, {.seq = 9, .text = "b"}, {.seq = 1, .text = "c"}};
  lines[1].SetExtra(base::JSON{{"words", {1, 2}}, {"note", "<x>"}});
  ASSERT_TRUE(store_->WriteBatchTranscript(m.id, lines).has_value());
  EXPECT_EQ(lines[0].seq, 9);
  auto back = store_->ReadBatchTranscript(m.id);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*back)[i].seq, i + 1);
    EXPECT_EQ((*back)[i].text, lines[i].text);
  }
  EXPECT_EQ((*back)[1].extra, "{\"words\":[1,2],\"note\":\"\\u003cx\\u003e\"}");
  EXPECT_EQ((*back)[1].ExtraJSON()["note"], "<x>");
  ASSERT_TRUE(store_->WriteBatchTranscript(m.id, {}).has_value());
  EXPECT_EQ(ReadFile(root_ / m.id / "utterances.v2.jsonl"), "");
  EXPECT_TRUE(base::IsError(store_->WriteBatchTranscript("feedfeedfeedfeed", lines).error(), kErrNotFound));
  EXPECT_TRUE(base::IsError(store_->ReadBatchTranscript("feedfeedfeedfeed").error(), kErrNotFound));
  // Damaged lines, torn in the middle or at the end, are skipped.
  for (std::string text : {Line(1) + "{oops}\n" + Line(2), Line(1) + "{\"seq\":2,\"at\":\"20\n" + Line(2),
                           Line(1) + Line(2) + "{\"seq\":3,\"te"}) {
    SCOPED_TRACE(text);
    WriteBytes(root_ / m.id / "utterances.v2.jsonl", text);
    auto read = store_->ReadBatchTranscript(m.id);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].seq, 1);
    EXPECT_EQ((*read)[1].seq, 2);
    auto page = store_->ReadBatchShared(m.id, -1);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->all_lines, 2u);
    EXPECT_EQ(std::string(page->json) + page->more, EncodeUtterance((*read)[0]) + "," + EncodeUtterance((*read)[1]));
  }
}

TEST_F(StoreTest, AnalysisBytes) {
  Meeting m = StartMeeting();
  EXPECT_TRUE(base::IsError(store_->ReadAnalysis(m.id).error(), kErrNoAnalysis));
  EXPECT_TRUE(base::IsError(store_->ReadAnalysis("feedfeedfeedfeed").error(), kErrNotFound));
  EXPECT_TRUE(base::IsError(store_->WriteAnalysis("feedfeedfeedfeed", "{}").error(), kErrNotFound));
  ASSERT_TRUE(store_->WriteAnalysis(m.id, "{\"summary\":\"x\"}\n").has_value());
  EXPECT_EQ(*store_->ReadAnalysis(m.id), "{\"summary\":\"x\"}\n");
  struct stat st;
  ASSERT_EQ(stat((root_ / m.id / "analysis.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, FailedWholeFileWriteLeavesNoTemporaryFile) {
  Meeting m = StartMeeting();
  fs::create_directories(root_ / m.id / "analysis.json" / "blocker");
  auto s = store_->WriteAnalysis(m.id, "{}");
  ASSERT_FALSE(s.has_value());
  for (const auto& e : fs::directory_iterator(root_ / m.id)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
  EXPECT_TRUE(store_->Get(m.id).has_value());
}

// A process killed in the middle of a whole-file write leaves the old file
// whole; the next write of that file leaves no temporary file behind.
TEST_F(StoreTest, KilledWholeFileWriterLeavesTheOldFile) {
  Meeting m = StartMeeting();
  ASSERT_TRUE(store_->WriteAnalysis(m.id, "{\"v\":1}\n").has_value());
  ASSERT_TRUE(store_->WriteBatchTranscript(m.id, {{.text = "old line"}}).has_value());
  struct Case {
    const char* file;
    std::function<base::Status(Store&, const std::string&)> write;
  } cases[] = {
      {"meeting.md",
       [&](Store& s, const std::string& text) {
         return s.UpdateDoc(m.id, [&](Meeting& d) -> base::Status {
           d.summary = text;
           return {};
         });
       }},
      {"analysis.json", [&](Store& s, const std::string& text) { return s.WriteAnalysis(m.id, text); }},
      {"utterances.v2.jsonl",
       [&](Store& s, const std::string& text) { return s.WriteBatchTranscript(m.id, {{.text = text}}); }},
  };
  const auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / m.id)) {
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string before = ReadFile(root_ / m.id / c.file);
    ASSERT_FALSE(before.empty());
    test::InterruptedWriter writer(test::InterruptedWriter::Outcome::kKilled, 8192, [&] {
      auto s = NewStore(root_.string());
      if (s) (void)c.write(**s, std::string(100000, 'k'));
    });
    ASSERT_TRUE(writer.Ok()) << writer.Failure();
    EXPECT_EQ(ReadFile(root_ / m.id / c.file), before);
    EXPECT_TRUE(store_->Get(m.id).has_value());
    EXPECT_EQ(temporaries().size(), 1u) << "the killed writer left no temporary file";

    ASSERT_TRUE(c.write(*store_, "after the crash").has_value());
    EXPECT_THAT(ReadFile(root_ / m.id / c.file), HasSubstr("after the crash"));
    EXPECT_TRUE(temporaries().empty());
  }
}

TEST_F(StoreTest, AudioPathPrefersWav) {
  struct Case {
    std::vector<std::string> files;
    std::string want;  // empty: no recording
  } cases[] = {
      {{"audio.m4a", "audio.wav"}, "audio.wav"},
      {{"audio.ogg", "audio.m4a"}, "audio.m4a"},
      {{"audio.wav.bak", "audio.x.wav"}, "audio.x.wav"},
      {{"Audio.wav", "audio", "levels.jsonl"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Meeting m = StartMeeting();
    for (const auto& f : c.files) WriteBytes(root_ / m.id / f, "x");
    auto p = store_->AudioPath(m.id);
    if (c.want.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_TRUE(base::IsError(p.error(), kErrNoAudio));
      EXPECT_EQ(p.error().Message(), "meeting has no audio recording");
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      EXPECT_EQ(*p, (root_ / m.id / c.want).string());
    }
  }
}

TEST_F(StoreTest, NewStoreCreatesTheRootOrSaysWhy) {
  EXPECT_TRUE(fs::is_directory(root_));
  struct stat st;
  ASSERT_EQ(stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  WriteBytes(tmp_ / "plainfile", "x");
  auto s = NewStore((tmp_ / "plainfile" / "meetings").string());
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), StartsWith("create meetings dir: "));
}

TEST_F(StoreTest, IdentityProvider) {
  EXPECT_EQ(store_->Self(), meeting::Self{});
  std::atomic<int> calls{0};
  store_->SetSelf([&] {
    ++calls;
    return meeting::Self{.name = "Ann", .emails = {"ann@example.com"}, .aliases = {}};
  });
  EXPECT_EQ(store_->Self().name, "Ann");
  EXPECT_EQ(store_->Self().name, "Ann");
  EXPECT_EQ(calls.load(), 2);
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) store_->SetSelf([i] { return meeting::Self{.name = std::to_string(i)}; });
  });
  for (int i = 0; i < 1000; ++i) (void)store_->Self();
  t.join();
  EXPECT_EQ(store_->Self().name, "999");
  store_->SetSelf(nullptr);
  EXPECT_EQ(store_->Self(), meeting::Self{});
}

// ---------------------------------------------------------------------------
// JSON forms

TEST(MeetingJSON, KeysInOrderAndEmptyOnesLeftOut) {
  Meeting m;
  m.schema_version = 1;
  m.id = "abc";
  m.started_at = T(2024, 5, 1, 9, 0, 0, 0, 7 * 3600);
  EXPECT_EQ(base::DumpJSON(ToJSON(m)),
            "{\"schema_version\":1,\"id\":\"abc\",\"title\":\"\",\"started_at\":\"2024-05-01T09:00:00+07:00\"}");
  Meeting full = FullMeeting();
  base::JSON j = ToJSON(full);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id",       "title",  "started_at",   "ended_at",
                                            "participants",   "langs",    "engine", "audio_source", "lang",
                                            "translate_to",   "two_way",  "tags",   "decisions",    "action_items",
                                            "terms",          "summary",  "notes",  "refined",      "refined_with",
                                            "imported",       "speakers", "guests", "me",           "live_gaps"}));
  EXPECT_EQ(base::DumpJSON(j["live_gaps"][1]),
            "{\"from\":\"2024-05-01T02:40:00Z\",\"to\":\"2024-05-01T02:40:08Z\",\"cause\":\"failed\","
            "\"error\":\"whisper server: status 500\"}");
  EXPECT_EQ(base::DumpJSON(j["decisions"]), "[{\"text\":\"Ship v2\",\"scope\":\"team\"},{\"text\":\"no\"}]");
  EXPECT_EQ(base::DumpJSON(j["guests"]), "[{\"name\":\"Ann\",\"email\":\"ann@example.com\"},{\"email\":\"x@y.org\"}]");
  auto back = MeetingFromJSON(j);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, full);
  // Lenient reading: unknown keys and nulls are ignored; wrong types are errors.
  auto lenient = MeetingFromJSON(base::JSON::parse(R"({"id":"x","title":null,"whatever":[1],"tags":null})"));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->id, "x");
  EXPECT_FALSE(MeetingFromJSON(base::JSON::parse(R"({"two_way":"yes"})")).has_value());
  EXPECT_FALSE(MeetingFromJSON(base::JSON::parse(R"({"started_at":"soon"})")).has_value());
  EXPECT_FALSE(MeetingFromJSON(base::JSON::parse("[]")).has_value());
}

TEST(UtteranceJSON, StoredLinesDecodeStrictly) {
  Utterance u{.seq = 3,
              .at = T(2024, 1, 1, 0, 0, 0),
              .speaker = "S1",
              .text = "x\n\"y\" \u2028 é",
              .translated = "t",
              .lang = "vi",
              .end = T(2024, 1, 1, 0, 0, 1),
              .source = "system"};
  u.SetExtra(base::JSON{{"a", 1}});
  std::string line = EncodeUtterance(u);
  EXPECT_EQ(line,
            "{\"seq\":3,\"at\":\"2024-01-01T00:00:00Z\",\"speaker\":\"S1\",\"text\":\"x\\n\\\"y\\\" \\u2028 é\","
            "\"translated\":\"t\",\"lang\":\"vi\",\"end\":\"2024-01-01T00:00:01Z\",\"source\":\"system\","
            "\"extra\":{\"a\":1}}");
  EXPECT_EQ(line, base::DumpJSON(ToJSON(u)));
  auto back = DecodeUtterance(line);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, u);
  EXPECT_EQ(*UtteranceFromJSON(ToJSON(u)), u);

  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"( { "seq" : 1 , "text" : "a\u00e9\ud83d\ude00" , "unknown" : {"x":[true,false,null,-1.5e3]} } )", true},
      {R"({"seq":1,"text":"x","extra":null,"speaker":null})", true},
      {R"({})", true},
      {R"({"seq":-9223372036854775808})", true},
      {R"({"seq":9223372036854775808})", false},
      {R"({"seq":1.0})", false},
      {R"({"seq":1e2})", false},
      {R"({"seq":"1"})", false},
      {R"({"seq":01})", false},
      {R"({"text":5})", false},
      {R"({"text":"a)", false},
      {"{\"text\":\"tab\there\"}", false},
      {R"({"text":"\x"})", false},
      {R"({"at":"2024-01-01"})", false},
      {R"({"seq":1,})", false},
      {R"({"seq":1}{"seq":2})", false},
      {R"({"extra":[1,2})", false},
      {R"({"extra":tru})", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeUtterance(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << c.line << (r ? "" : " -> " + r.error().Message());
    // The strict reader agrees with the general JSON parser on validity.
    if (!c.ok && !base::ParseJSON(c.line).has_value()) {
      EXPECT_FALSE(r.has_value());
    }
  }
  EXPECT_EQ(DecodeUtterance(R"({"text":"a\u00e9\ud83d\ude00"})")->text, "aé😀");
  EXPECT_EQ(DecodeUtterance(R"({"text":"lone \ud800 x"})")->text, "lone \uFFFD x");
  EXPECT_EQ(DecodeUtterance(R"({"extra": { "k" : [1, 2] }})")->extra, "{\"k\":[1,2]}");
}

TEST(MeetingIDs, NewIdsAreSixteenHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(ValidID(".import-tmp"));
  EXPECT_FALSE(ValidWriteID(".import-tmp"));
  EXPECT_TRUE(ValidWriteID("abc"));
}

}  // namespace
}  // namespace parlox::meeting
