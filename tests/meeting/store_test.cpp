/*
 * Tests for the meeting store, which keeps each meeting in its own folder under a root: a
 * meeting.md document (YAML front matter plus a Markdown body), an append-only live transcript, a
 * refined transcript, an analysis file and audio recordings. The StoreTest fixture provides a
 * store on a temporary root and helpers that start meetings, write and read raw files, and build
 * transcript lines. The tests check exact bytes, round trips through parsing, the rules on ids and
 * folder names, and file modes. They also check what other writers see: threads and forked
 * processes that append, update or get killed mid-write must leave files that read whole. The last
 * group tests the JSON forms and the strict per-line utterance decoder without a store.
 */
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
  // The start time carries nanoseconds and a +7 hour offset (7 * 3600 seconds), so the golden text
  // checks that the writer keeps both instead of converting to UTC; the end time is UTC with whole
  // seconds and is written with a trailing "Z".
  m.started_at = T(2024, 5, 1, 9, 30, 0, 123456789, 7 * 3600);
  m.ended_at = T(2024, 5, 1, 10, 0, 0);
  m.participants = {"Ann", "Bình"};
  m.langs = {"en", "vi"};
  m.engine = "soniox";
  m.audio_source = "both";
  m.lang = "en";
  m.translate_to = "vi";
  m.two_way = true;
  // Each tag needs a different treatment: one containing a colon stays plain, an all-digit one is
  // double-quoted so it reads back as text, and one starting with "#" is single-quoted so it is
  // not read as a YAML comment.
  m.tags = {"project:Alpha", "123", "#urgent"};
  // The text "no" would read back as a boolean unless quoted, and the empty scope of the second
  // decision is left out of the output.
  m.decisions = {{"Ship v2", "team"}, {"no", ""}};
  // The due value looks like a date, so it is double-quoted; the second item has only a text, and
  // its empty owner, due and status are left out.
  m.action_items = {{"Send notes", "Ann", "2024-05-03", "done"}, {"Book room", "", "", ""}};
  // Keys "10" and "2" check that runs of digits are ordered by value: kFullDoc writes "2" before
  // "10".
  m.terms = {{"10", "ten"}, {"2", "two"}, {"API", "interface"}};
  m.summary = "Line one.\nLine two.";
  // The multi-line note becomes a "|-" block, and the note with a leading space is single-quoted
  // so the space survives.
  m.notes = {"first note", "multi\nline note", " leading space"};
  m.refined = true;
  m.refined_with = "whisper";
  m.imported = true;
  // The golden order is "1", "2", "10", "me", again comparing digit runs by value rather than byte
  // by byte.
  m.speakers = {{"1", "Ann"}, {"10", "Bob"}, {"2", "Chi"}, {"me", "Me myself"}};
  m.guests = {{"Ann", "ann@example.com"}, {"", "x@y.org"}};
  m.me = "1";
  // The first gap ends half a second past a whole second and is written with ".5Z"; its empty
  // error is left out, while the second gap's error contains ": " and is single-quoted.
  m.live_gaps = {{T(2024, 5, 1, 2, 31, 0), T(2024, 5, 1, 2, 32, 30, 500000000), "behind", ""},
                 {T(2024, 5, 1, 2, 40, 0), T(2024, 5, 1, 2, 40, 8), "failed", "whisper server: status 500"}};
  return m;
}

// The exact bytes WriteDoc must produce for FullMeeting: four-space indentation, keys in the
// struct's order, empty fields left out, then a fixed comment line, a heading with the title and
// the summary as the body.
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
  // No Start ran here, so the test makes the meeting folder itself before WriteDoc.
  fs::create_directories(root_ / m.id);
  ASSERT_TRUE(store_->WriteDoc(m).has_value());
  // A byte-for-byte comparison, so any change to quoting, indentation or key order fails here.
  EXPECT_EQ(ReadFile(root_ / m.id / "meeting.md"), kFullDoc);
  auto back = store_->Get(m.id);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Equality of the whole struct shows that every field survives the write and the parse.
  EXPECT_EQ(*back, m);
  // The nanoseconds and the +07:00 offset come back unchanged, not normalised to UTC.
  EXPECT_EQ(back->started_at.FormatRFC3339Nano(), "2024-05-01T09:30:00.123456789+07:00");
  struct stat st;
  ASSERT_EQ(stat((root_ / m.id / "meeting.md").c_str(), &st), 0);
  // The document holds meeting contents, so only the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The write goes through a temporary file; none may remain after it succeeds.
  for (const auto& e : fs::directory_iterator(root_ / m.id)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST_F(StoreTest, DocumentWithoutSummaryEndsAfterTheHeading) {
  Meeting m;
  m.schema_version = 1;
  m.id = "abc";
  m.title = "";
  // EncodeDoc and ParseDoc are the pure text forms that WriteDoc and Get wrap, tested here without
  // touching disk.
  auto text = EncodeDoc(m);
  ASSERT_TRUE(text.has_value());
  // The empty title is written as "" so it reads back as a string, and the zero start time is
  // still written; with no summary the body ends at an empty heading "# ".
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
  // True for a non-empty string made only of ASCII digits.
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Only the first "e" is used. For "5e77097736269123" the part before it is "5" and the part
  // after is all digits, so the id is quoted; for "5e77097736e269e2" the part after the first "e"
  // holds more letters, so it stays plain.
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
  // A new id is random, so the expected id line is built with IdScalar instead of being written
  // out.
  EXPECT_THAT(text, StartsWith("---\nschema_version: 1\nid: " + IdScalar(m.id) + "\ntitle: Plan\nstarted_at: "));
  // The started_at value is the current time and cannot be predicted, so the check resumes at the
  // line after it.
  auto after = text.substr(text.find("started_at: "));
  after = after.substr(after.find('\n') + 1);
  // Fields left empty by StartOptions are not written, so engine and tags come directly after
  // started_at.
  EXPECT_THAT(after, StartsWith("engine: whisper\ntags:\n    - project:X\n---\n"));
  EXPECT_EQ(text.find("ended_at"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((root_ / m.id).c_str(), &st), 0);
  // New meeting folders are made owner-only (0700).
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  base::Time end = T(2030, 1, 2, 3, 4, 5, 600000000);
  ASSERT_TRUE(store_->End(m.id, end).has_value());
  // 600000000 ns is written as ".6": trailing zeros of the fraction are dropped.
  EXPECT_THAT(ReadFile(root_ / m.id / "meeting.md"), HasSubstr("\nended_at: 2030-01-02T03:04:05.6Z\n"));
  // Ending again keeps the first end time.
  ASSERT_TRUE(store_->End(m.id, T(2031, 1, 1, 0, 0, 0)).has_value());
  EXPECT_EQ(store_->Get(m.id)->ended_at, end);
  // After End the meeting is no longer active.
  EXPECT_FALSE(*store_->Active(m.id));

  // A wall clock set back since the start never makes a meeting end before it began.
  Meeting stepped = StartMeeting("Stepped", {});
  ASSERT_TRUE(store_->End(stepped.id, stepped.started_at.Add(-std::chrono::minutes(10))).has_value());
  // The requested end is ten minutes before the start, and the stored end is clamped to the start
  // time itself.
  EXPECT_EQ(store_->Get(stepped.id)->ended_at, stepped.started_at);
}

// Ids made of hexadecimal digits are quoted only when plain text would read
// back as a number, and read back as the same text either way.
TEST_F(StoreTest, HexIdsAreQuotedOnlyWhenTheyReadAsNumbers) {
  // Each case pairs an id with the exact front-matter line expected for it.
  struct Case {
    std::string id, line;
  } cases[] = {
      {"5e77097736e269e2", "id: 5e77097736e269e2\n"},     {"0123456789abcdef", "id: 0123456789abcdef\n"},
      {"5e77097736269123", "id: \"5e77097736269123\"\n"}, {"1234567890123456", "id: \"1234567890123456\"\n"},
      {"0b01010101010101", "id: \"0b01010101010101\"\n"}, {"0b0101010101010a", "id: 0b0101010101010a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The "id: " prefix is 4 bytes and the newline 1, so substr(4, size - 5) is the bare scalar;
    // for "id: abc\n" (8 bytes) it takes 3 bytes from index 4, giving "abc".
    EXPECT_EQ(IdScalar(c.id), c.line.substr(4, c.line.size() - 5));
    fs::create_directories(root_ / c.id);
    Meeting m;
    m.schema_version = 1;
    m.id = c.id;
    m.title = "t";
    ASSERT_TRUE(store_->WriteDoc(m).has_value());
    EXPECT_THAT(ReadFile(root_ / c.id / "meeting.md"), HasSubstr("\n" + c.line));
    // A new store has no cached copy, so the id is read back from the file on disk.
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
  // The document was written by hand in a style this store never produces, and it must still parse
  // into the same fields.
  auto m = store_->Get("aa01");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->title, "Sync");
  // The space-separated, quoted timestamp is parsed, and its +07:00 offset is kept.
  EXPECT_EQ(m->started_at.FormatRFC3339Nano(), "2024-05-01T09:30:00.5+07:00");
  EXPECT_EQ(m->ended_at->FormatRFC3339Nano(), "2024-05-01T10:00:00+07:00");
  // The flow list mixes plain, quoted and numeric items; the number 3 comes back as the text "3".
  EXPECT_EQ(m->tags, (std::vector<std::string>{"a", "b c", "3"}));
  // The YAML word "yes" is accepted as true for a boolean field.
  EXPECT_TRUE(m->two_way);
  // Integer map keys are read as text keys.
  EXPECT_EQ(m->speakers, (std::map<std::string, std::string>{{"1", "Ann"}, {"2", "Bob"}}));
  ASSERT_EQ(m->action_items.size(), 2u);
  // The unknown extra_field in the block item is ignored, and the flow-style item fills only text
  // and status.
  EXPECT_EQ(m->action_items[0], (ActionItem{"Do it", "Ann", "", ""}));
  EXPECT_EQ(m->action_items[1], (ActionItem{"Other", "", "", "done"}));
  // The folded ">-" scalar joins its lines with a space and drops the final newline.
  EXPECT_EQ(m->notes, (std::vector<std::string>{"folded text"}));
  // The summary comes from the body, with surrounding blank lines trimmed; the summary key in the
  // front matter is ignored.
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
  // A rewrite produces only known fields, so unknown keys from other writers are not preserved.
  EXPECT_EQ(text.find("future_key"), std::string::npos);
  // The stored offset survives the rewrite in RFC 3339 form, even though the input used a
  // space-separated form.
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
  // substr(4) drops the opening "---\n", so the three mark bytes sit at the start of the first key
  // line.
  PutDoc(m.id, "---\n\xEF\xBB\xBF" + golden.substr(4));
  auto read = store_->Get(m.id);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // The key directly after the mark still reads, so no field is lost.
  EXPECT_EQ(*read, m);
  ASSERT_TRUE(store_->UpdateDoc(m.id, [](Meeting&) -> base::Status { return {}; }).has_value());
  // A no-op update writes the golden bytes, without the mark.
  EXPECT_EQ(ReadFile(root_ / m.id / "meeting.md"), kFullDoc);
}

// Bytes that are not UTF-8 (a Latin-1 "é") make the document unreadable with
// the reader's decoding error; no update rewrites it with replacement characters.
TEST_F(StoreTest, InvalidUTF8DocumentIsRefusedAndNeverRewritten) {
  const std::string text = "---\nschema_version: 1\nid: lat1\ntitle: Caf\xE9\ntags:\n    - x\n---\n\n# Caf\xE9\n";
  PutDoc("lat1", text);
  auto m = store_->Get("lat1");
  ASSERT_FALSE(m.has_value());
  // The error names the meeting id and passes the YAML reader's message through, so it starts with
  // a fixed prefix and ends with a byte offset.
  EXPECT_THAT(m.error().Message(), StartsWith("parse meeting lat1: yaml: invalid trailing UTF-8 octet at byte "));
  auto s = store_->UpdateDoc("lat1", [](Meeting& d) -> base::Status {
    d.notes.push_back("a note");
    return {};
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("invalid trailing UTF-8 octet"));
  // A failed parse must stop the update before any write, so the Latin-1 bytes stay as they were.
  EXPECT_EQ(ReadFile(root_ / "lat1" / "meeting.md"), text);
}

// Speakers and terms are written in code-point order of their keys, runs of
// digits compared by value; a file in another order reads as it is.
TEST_F(StoreTest, SpeakersAndTermsAreWrittenInKeyOrder) {
  Meeting m = StartMeeting("Order");
  const std::vector<std::string> keys = {"@team", "_x", "~x", "😀", "1", "2", "10", "Zed", "a", "me", "xB", "x_y", "é"};
  std::string want_speakers = "speakers:\n", want_terms = "terms:\n";
  // The expected order: digit runs by value (1, 2, 10), then by code point "@" before "Z", "_",
  // "a", "me"; "xB" before "x_y" because "B" precedes "_"; then "~", then "é" and the emoji, which
  // lie above ASCII.
  for (const char* k : {"1", "2", "10", "@team", "Zed", "_x", "a", "me", "xB", "x_y", "~x", "é", "😀"}) {
    // Numbers are quoted to stay texts, "@" may not start a plain text.
    const std::string key(k);
    // Keys starting with a digit are double-quoted, "@team" is single-quoted, and the rest stay
    // plain.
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
  // All thirteen keys read back, so none was lost to quoting.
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
    // The body is appended directly after "---", so its first newline ends the closing line; the
    // empty-body case leaves the file ending in "---" with no newline. The summary key in the
    // front matter is ignored in every case.
    PutDoc("b1", "---\nid: b1\ntitle: T\nsummary: yaml summary\n---" + c.body);
    auto m = store_->Get("b1");
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    // Only the fixed comment and a heading matching the title are stripped: a different heading
    // stays in the summary, text right after the heading counts, and whitespace around the text is
    // trimmed.
    EXPECT_EQ(m->summary, c.summary);
  }
}

// The folder's name is the meeting's id: a copied folder is a meeting of its
// own (its changes go to its own folder) and a document without id, or with
// another one, reads under its folder's name.
TEST_F(StoreTest, TheFolderNameIsTheId) {
  Meeting m = StartMeeting("Original");
  // The copy has the same id inside its document as the original, yet it must act as a separate
  // meeting.
  fs::copy(root_ / m.id, root_ / "copy-of-it", fs::copy_options::recursive);
  PutDoc("no-id", "---\ntitle: Without id\nstarted_at: 2024-01-01T00:00:00Z\n---\n");
  // This document claims the id of an existing meeting; it still lists and reads under its own
  // folder name.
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
    // Get sets the id from the folder name, whatever the document says.
    EXPECT_EQ(store_->Get(id)->id, id);
    ASSERT_TRUE(store_
                    ->UpdateDoc(id,
                                [&](Meeting& d) -> base::Status {
                                  // The change function also receives the folder's name as the id.
                                  EXPECT_EQ(d.id, id);
                                  d.title = "Changed " + id;
                                  return {};
                                })
                    .has_value());
    // The rewritten document carries the folder's name as its id, so the copy no longer claims the
    // original's.
    EXPECT_THAT(ReadFile(root_ / id / "meeting.md"), HasSubstr("\nid: " + id + "\ntitle: Changed " + id + "\n"));
  }
  // No update to the copies touched the original folder.
  EXPECT_EQ(store_->Get(m.id)->title, "Original");
  // A new store reads the copy's change from disk.
  EXPECT_EQ(NewStore(root_.string()).value()->Get("copy-of-it")->title, "Changed copy-of-it");

  // The longest folder name a file system allows is a usable id.
  const std::string longest(255, 'l');
  // The document has neither id nor start time; 255 bytes is the longest name the test expects the
  // file system to allow.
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
  // Opening a FIFO for reading blocks until a writer opens it, so the store must check the file
  // type before it opens the file.
  ASSERT_EQ(::mkfifo((root_ / "fifo-doc" / "meeting.md").c_str(), 0600), 0);
  auto got = store_->Get("fifo-doc");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::IsError(got.error(), base::fs::kErrNotRegular)) << got.error().Message();
  EXPECT_TRUE(base::IsError(store_->UpdateDoc("fifo-doc", [](Meeting&) { return base::Ok(); }).error(),
                            base::fs::kErrNotRegular));
  auto list = store_->List();
  ASSERT_TRUE(list.has_value());
  // The FIFO folder is skipped instead of failing the whole list.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().id, ok.id);

  Meeting m = StartMeeting("Transcript and analysis are FIFOs");
  for (const char* name : {"utterances.jsonl", "utterances.v2.jsonl", "analysis.json"}) {
    ASSERT_EQ(::mkfifo((root_ / m.id / name).c_str(), 0600), 0) << name;
  }
  // Each read and write of a meeting file refuses a FIFO with the same error, rather than
  // blocking.
  EXPECT_TRUE(base::IsError(store_->ReadSince(m.id, 0).error(), base::fs::kErrNotRegular));
  EXPECT_TRUE(base::IsError(store_->Append(m.id, Utterance{.text = "x"}).error(), base::fs::kErrNotRegular));
  EXPECT_TRUE(base::IsError(store_->ReadBatchTranscript(m.id).error(), base::fs::kErrNotRegular));
  EXPECT_TRUE(base::IsError(store_->ReadSinceShared(m.id, 0).error(), base::fs::kErrNotRegular));
  EXPECT_TRUE(base::IsError(store_->ReadBatchShared(m.id, 0).error(), base::fs::kErrNotRegular));
  EXPECT_TRUE(base::IsError(store_->ReadAnalysis(m.id).error(), base::fs::kErrNotRegular));
  // The document itself is still a regular file and reads normally.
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
  // A folder without a document, a folder whose name starts with a dot and a plain file are all
  // left out of the list.
  fs::create_directories(root_ / "no-doc");
  fs::create_directories(root_ / ".import-tmp");
  WriteBytes(root_ / "file-not-dir", "x");
  auto list = store_->List();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.id);
  // "a" and "c" start at the same instant, and "a" precedes "c" although "c" was written first.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "d"}));
}

TEST_F(StoreTest, LargeLibraryListsEveryMeetingInOrder) {
  constexpr int kCount = 1100;  // enough for the list to spread its work
  for (int i = 0; i < kCount; ++i) {
    std::string id = fmt::format("m{:05d}", i);
    // 7919 shares no factor with 1100, so (i * 7919) % 1100 visits each value 0 to 1099 once,
    // giving distinct start minutes in a scrambled order; for i = 1, 7919 % 1100 = 219, or 13140
    // seconds past the base.
    base::Time t = base::Time::FromUnix(1700000000 + (i * 7919) % kCount * 60);
    PutDoc(id, "---\nid: " + id + "\ntitle: t\nstarted_at: " + t.FormatRFC3339() + "\n---\n");
  }
  // One folder loses its document, so 1099 meetings are expected.
  fs::remove(root_ / "m00042" / "meeting.md");
  // Listing twice checks a second call made after a first one had already run.
  for (int round = 0; round < 2; ++round) {
    auto list = store_->ListShared();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), static_cast<size_t>(kCount - 1));
    // Each entry starts no earlier than the next, so the list is newest first.
    for (size_t i = 1; i < list->size(); ++i) ASSERT_FALSE((*list)[i - 1]->started_at < (*list)[i]->started_at);
  }
  EXPECT_EQ(store_->List()->size(), static_cast<size_t>(kCount - 1));
}

TEST_F(StoreTest, ChangedFilesAreSeenThroughTheCache) {
  Meeting m = StartMeeting("First");
  // This listing loads the meeting, so the next check is about change detection, not a first read.
  ASSERT_EQ(store_->List()->front().title, "First");
  // Another program rewrites the file in place.
  std::string text = ReadFile(root_ / m.id / "meeting.md");
  auto pos = text.find("title: First");
  // "title: First" is 12 bytes, replaced in place by a longer title.
  text.replace(pos, 12, "title: Second title");
  WriteBytes(root_ / m.id / "meeting.md", text);
  // Get and List must notice the changed file instead of returning what they read before.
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
  // A write made through another Store object on the same root is seen here.
  EXPECT_EQ(store_->Get(m.id)->title, "Third");
  fs::remove(root_ / m.id / "meeting.md");
  EXPECT_TRUE(base::IsError(store_->Get(m.id).error(), kErrNotFound));
  // A document removed from disk disappears from the list as well.
  EXPECT_TRUE(store_->List()->empty());
}

TEST_F(StoreTest, UpdateDocWritesNothingWhenTheChangeFails) {
  Meeting m = StartMeeting();
  std::string before = ReadFile(root_ / m.id / "meeting.md");
  // A fixed error value, so IsError can match the exact error the change returned.
  auto err = base::Error::Fixed("no");
  auto s = store_->UpdateDoc(m.id, [&](Meeting& d) -> base::Status {
    d.title = "changed";
    return base::Fail(err);
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::IsError(s.error(), err));
  // The change set a new title before failing, but nothing was written.
  EXPECT_EQ(ReadFile(root_ / m.id / "meeting.md"), before);
  // The id of the document always follows the directory.
  ASSERT_TRUE(store_
                  ->UpdateDoc(m.id,
                              [](Meeting& d) -> base::Status {
                                d.id = "elsewhere";
                                return {};
                              })
                  .has_value());
  // A change to the id is overridden by the folder name, and no folder of the new name is made.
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
  // Two items have valid indices 0 and 1, so -1 and 2 are both out of range.
  for (int64_t idx : {int64_t{-1}, int64_t{2}}) {
    auto s = store_->SetActionItemStatus(m.id, idx, "done");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(base::IsError(s.error(), kErrActionItemIndex));
    EXPECT_EQ(s.error().Message(),
              fmt::format("action item index out of range: {} (meeting \"{}\" has 2 action items)", idx, m.id));
    EXPECT_EQ(ReadFile(root_ / m.id / "meeting.md"), before);
  }
  // The status is free text and is stored as given.
  ASSERT_TRUE(store_->SetActionItemStatus(m.id, 1, "Done!").has_value());
  EXPECT_EQ(store_->Get(m.id)->action_items[1].status, "Done!");
  EXPECT_TRUE(base::IsError(store_->SetActionItemStatus("missing", 0, "x").error(), kErrNotFound));
}

TEST_F(StoreTest, IdsThatCannotNameAMeeting) {
  Meeting m = StartMeeting();
  fs::create_directories(root_ / ".import-tmp");
  PutDoc(".hidden", "---\nid: .hidden\ntitle: h\n---\n");
  // Refused ids: empty, "." and "..", path separators of either kind, a NUL byte, control
  // characters, a 256-byte name, a 4097-byte name, and a path that climbs out of the root and back
  // in to name a real meeting.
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
    // AudioPath reports no recording rather than a missing meeting for these ids.
    EXPECT_TRUE(base::IsError(store_->AudioPath(id).error(), kErrNoAudio));
  }
  // Directories with a leading dot are never written or deleted.
  for (std::string id : {".import-tmp", ".hidden"}) {
    EXPECT_TRUE(base::IsError(store_->Delete(id).error(), kErrNotFound));
    // The refused delete left the folder on disk.
    EXPECT_TRUE(fs::exists(root_ / id));
    EXPECT_TRUE(base::IsError(store_->UpdateDoc(id, [](Meeting&) { return base::Ok(); }).error(), kErrNotFound));
    EXPECT_TRUE(base::IsError(store_->WriteAnalysis(id, "{}").error(), kErrNotFound));
  }
  EXPECT_TRUE(store_->Get(m.id).has_value());
  // Dir maps a refused id to a fixed folder name starting with a dot, which no valid write id can
  // name.
  EXPECT_EQ(store_->Dir("a/b"), (root_ / ".invalid-id").string());
}

// A meeting started on a full disk fails with the system's reason and
// leaves nothing behind, however often it is tried; the meetings already
// there stay as they were.
TEST_F(StoreTest, AStartOnAFullDiskLeavesNothing) {
  const fs::path disk = tmp_ / "disk";
  fs::create_directories(disk);
  // OnSmallDisk runs the body on a 64 KiB file system mounted at disk and returns a reason when
  // that cannot be set up; an empty reason means the body ran.
  const auto why = test::OnSmallDisk(disk, 64 * 1024, [&] {
    const fs::path root = disk / "meetings";
    auto store = NewStore(root.string()).value();
    const Meeting kept = store->Start("Đã có", base::Time::NowUTC(), {}).value();
    // A snapshot of every file under the root, compared after the failed starts to show nothing
    // was added or left half made.
    const auto before = FilesBelow(root);
    // The filler file takes all remaining space, so each later Start hits ENOSPC.
    ASSERT_GT(test::FillDisk(disk / "filler"), 0u);
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto m = store->Start("Weekly sync", base::Time::NowUTC(), {});
      ASSERT_FALSE(m.has_value());
      // ErrnoOf recovers the system error number from the store's error, so the failure keeps its
      // cause.
      EXPECT_EQ(base::fs::ErrnoOf(m.error()), ENOSPC) << m.error().Message();
    }
    // Only the meeting made before the disk filled remains; each failed start removed its own
    // folder.
    EXPECT_EQ(NamesIn(root), (std::set<std::string>{kept.id}));
    EXPECT_EQ(FilesBelow(root), before);
    auto listed = store->List().value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, kept.id);
  });
  // When the small disk could not be set up, the test is skipped or failed with the reason
  // returned above.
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
  // Each mode of noticing changes is tried with both a listing and a start as the first call after
  // the removal.
  const Case cases[] = {
      {"a listing, watching", Freshness::kWatch, false},
      {"a start, watching", Freshness::kWatch, true},
      {"a listing, looking", Freshness::kStat, false},
      {"a start, looking", Freshness::kStat, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda is called immediately so a failed ASSERT returns from this case only and the loop
    // goes on to the next.
    [&] {
      // Each case gets its own root under a fresh parent, so removing one root does not affect the
      // others.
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
      // The remade root has mode 0700, like the one NewStore makes.
      EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
      auto listed = store->List();
      ASSERT_TRUE(listed.has_value()) << listed.error().Message();
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].title, "after");
      // The meeting from before the removal is gone and stays gone.
      EXPECT_TRUE(base::IsError(store->Get(old.id).error(), kErrNotFound));
    }();
  }
}

// ---------------------------------------------------------------------------
// Live transcript

TEST_F(StoreTest, AppendNumbersLinesAndStopsWhenTheMeetingEnds) {
  Meeting m = StartMeeting();
  base::Time before = base::Time::NowUTC();
  // The caller's seq of 99 is ignored: the store numbers lines itself, starting at 1.
  auto first = store_->Append(m.id, Utterance{.seq = 99, .text = "a <b> & c", .source = "mic"});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->seq, 1);
  EXPECT_FALSE(first->at.Before(before));
  // With no time given, the store stamps the current time in UTC (offset 0).
  EXPECT_EQ(first->at.Offset(), 0);
  base::Time at = T(2024, 5, 1, 9, 0, 0, 250000000, 7 * 3600);
  // The end is one nanosecond after the start, so the line must keep the full fraction,
  // ".250000001".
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
  // Appending to an ended meeting fails and leaves the transcript unchanged.
  EXPECT_TRUE(base::IsError(late.error(), kErrNotActive));
  EXPECT_EQ(ReadFile(root_ / m.id / "utterances.jsonl"), file);
  // An id that is well formed but names no folder is not found.
  EXPECT_TRUE(base::IsError(store_->Append("0000000000000000", Utterance{}).error(), kErrNotFound));
}

TEST_F(StoreTest, ConcurrentAppendsWithinTheProcessGetDistinctNumbers) {
  Meeting m = StartMeeting();
  auto other = *NewStore(root_.string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads alternate between two Store objects on one root, so numbering must be coordinated
      // through the files and not only inside one object.
      Store& s = t % 2 ? *other : *store_;
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.Append(m.id, Utterance{.text = fmt::format("{}-{}", t, i)}));
    });
  }
  for (auto& th : threads) th.join();
  auto p = store_->ReadSince(m.id, 0);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->lines.size(), 200u);
  // 4 threads times 50 appends give 200 lines numbered 1 to 200 with no gaps or repeats.
  for (size_t i = 0; i < p->lines.size(); ++i) EXPECT_EQ(p->lines[i].seq, static_cast<int64_t>(i + 1));
}

// Two processes appending and updating one meeting at once lose nothing.
TEST_F(StoreTest, TwoProcessesAppendingAndUpdatingLoseNothing) {
  Meeting m = StartMeeting();
  // Each child appends 60 lines and adds a note when i % 3 == 0 (i = 0, 3, up to 57), which is 20
  // notes per child: 180 lines and 60 notes in all.
  constexpr int kProcs = 3, kAppends = 60, kNotes = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = NewStore(root_.string());
      // Children leave with _exit, which skips atexit handlers and stdio flushing inherited from
      // the test runner; the codes 2, 3 and 4 tell which step failed.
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
    // Lines from all processes share one sequence without gaps, and the text set shows no line was
    // written twice or lost.
    EXPECT_EQ(p->lines[i].seq, static_cast<int64_t>(i + 1));
    texts.insert(p->lines[i].text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(kProcs * kAppends));
  auto doc = store_->Get(m.id);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->notes.size(), static_cast<size_t>(kProcs * kNotes));
  // Concurrent updates left no temporary files behind.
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
        // The summary length varies between 100 and 4099 bytes (for i = 1, 100 + 37 = 137 bytes of
        // 'b'), so a reader catching a partial write would see a short or mixed document.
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
  // waitpid with WNOHANG returns 0 while the child runs, so the parent keeps reading until the
  // writer exits.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    auto fresh = NewStore(root_.string());  // no cache: every Get reads the file
    auto d = (*fresh)->Get(m.id);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    auto listed = store_->List();
    ASSERT_TRUE(listed.has_value());
    // The cached listing also keeps finding exactly one meeting throughout the rewrites.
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
    // Each line carries about 3000 bytes of padding so writes are large; errors are ignored
    // because the loop runs until the parent kills the child.
    for (int i = 0;; ++i) (void)(*s)->Append(m.id, Utterance{.text = fmt::format("{} {}", i, big)});
  }
  const bool grown = test::WaitUntil([&] {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // 200,000 bytes is roughly 66 of these lines, enough for the kill to land while appends are in
    // progress.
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
  // The cursor from ReadSince is the last sequence number read, so the next append continues right
  // after the last whole line.
  EXPECT_EQ(next->seq, before->cursor + 1);
  auto after = store_->ReadSince(m.id, 0);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->lines.size(), before->lines.size() + 1);
  EXPECT_EQ(after->lines.back().text, "after the crash");
  // The file ends with a complete line closing the new text field.
  EXPECT_TRUE(ReadFile(path).ends_with("\"}\n"));
}

TEST_F(StoreTest, WithLockSerialisesOutsideWriters) {
  Meeting m = StartMeeting();
  ASSERT_TRUE(store_->Append(m.id, Utterance{.text = "one"}).has_value());
  auto path = root_ / m.id / "utterances.jsonl";
  // A writer of the meeting's files (such as a sync) replaces the transcript.
  auto s = store_->WithLock(m.id, [&]() -> base::Status {
    // The file is replaced under the meeting's lock, so the store's numbering must be taken from
    // the file afterwards.
    WriteBytes(path, Line(5, "synced"));
    return {};
  });
  ASSERT_TRUE(s.has_value());
  // The next number follows the replaced file's last line, not the store's earlier count.
  EXPECT_EQ(store_->Append(m.id, Utterance{.text = "next"})->seq, 6);
  auto err = base::Error::Fixed("sync failed");
  // WithLock returns the function's error unchanged.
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
  // The caller's vector is not renumbered.
  EXPECT_EQ(lines[0].seq, 9);
  auto back = store_->ReadBatchTranscript(m.id);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*back)[i].seq, i + 1);
    EXPECT_EQ((*back)[i].text, lines[i].text);
  }
  // The extra data is kept as compact JSON text, with "<" and ">" escaped.
  EXPECT_EQ((*back)[1].extra, "{\"words\":[1,2],\"note\":\"\\u003cx\\u003e\"}");
  EXPECT_EQ((*back)[1].ExtraJSON()["note"], "<x>");
  // An empty list is written as an empty file.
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
    // The page's json and more parts together give the two good lines encoded and joined by a
    // comma.
    EXPECT_EQ(std::string(page->json) + page->more, EncodeUtterance((*read)[0]) + "," + EncodeUtterance((*read)[1]));
  }
}

TEST_F(StoreTest, AnalysisBytes) {
  Meeting m = StartMeeting();
  // A meeting without analysis gives kErrNoAnalysis, kept apart from kErrNotFound for an unknown
  // meeting.
  EXPECT_TRUE(base::IsError(store_->ReadAnalysis(m.id).error(), kErrNoAnalysis));
  EXPECT_TRUE(base::IsError(store_->ReadAnalysis("feedfeedfeedfeed").error(), kErrNotFound));
  EXPECT_TRUE(base::IsError(store_->WriteAnalysis("feedfeedfeedfeed", "{}").error(), kErrNotFound));
  ASSERT_TRUE(store_->WriteAnalysis(m.id, "{\"summary\":\"x\"}\n").has_value());
  // The analysis bytes are returned exactly as written, trailing newline included.
  EXPECT_EQ(*store_->ReadAnalysis(m.id), "{\"summary\":\"x\"}\n");
  struct stat st;
  ASSERT_EQ(stat((root_ / m.id / "analysis.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, FailedWholeFileWriteLeavesNoTemporaryFile) {
  Meeting m = StartMeeting();
  // Making analysis.json a folder with an entry inside means the write cannot replace it.
  fs::create_directories(root_ / m.id / "analysis.json" / "blocker");
  auto s = store_->WriteAnalysis(m.id, "{}");
  ASSERT_FALSE(s.has_value());
  // The failed write removed its temporary file.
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
         // The summary becomes the document's body, so the 100000-byte text makes the document
         // write large.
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
    // The helper runs the write in a process it kills while the write is under way; Ok and Failure
    // report whether it managed that.
    test::InterruptedWriter writer(test::InterruptedWriter::Outcome::kKilled, 8192, [&] {
      auto s = NewStore(root_.string());
      if (s) (void)c.write(**s, std::string(100000, 'k'));
    });
    ASSERT_TRUE(writer.Ok()) << writer.Failure();
    // The killed write replaced nothing, so the old file reads exactly as before.
    EXPECT_EQ(ReadFile(root_ / m.id / c.file), before);
    EXPECT_TRUE(store_->Get(m.id).has_value());
    // Exactly one temporary file shows the kill landed mid-write.
    EXPECT_EQ(temporaries().size(), 1u) << "the killed writer left no temporary file";

    ASSERT_TRUE(c.write(*store_, "after the crash").has_value());
    EXPECT_THAT(ReadFile(root_ / m.id / c.file), HasSubstr("after the crash"));
    // The next successful write of the same file also removes the temporary file the killed writer
    // left.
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
    // The files hold only "x"; AudioPath chooses by name alone.
    for (const auto& f : c.files) WriteBytes(root_ / m.id / f, "x");
    auto p = store_->AudioPath(m.id);
    if (c.want.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_TRUE(base::IsError(p.error(), kErrNoAudio));
      // The no-audio error has a fixed message.
      EXPECT_EQ(p.error().Message(), "meeting has no audio recording");
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      // WAV is preferred over M4A, and a name with a middle part such as "audio.x.wav" counts,
      // while "audio.wav.bak", a capitalised "Audio.wav" and a bare "audio" do not.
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
  // A path under a regular file cannot be made into a folder, so NewStore fails.
  auto s = NewStore((tmp_ / "plainfile" / "meetings").string());
  ASSERT_FALSE(s.has_value());
  // The message starts with what was being done, followed by the system's reason.
  EXPECT_THAT(s.error().Message(), StartsWith("create meetings dir: "));
}

TEST_F(StoreTest, IdentityProvider) {
  // With no provider set, Self returns an empty value.
  EXPECT_EQ(store_->Self(), meeting::Self{});
  std::atomic<int> calls{0};
  store_->SetSelf([&] {
    ++calls;
    return meeting::Self{.name = "Ann", .emails = {"ann@example.com"}, .aliases = {}};
  });
  EXPECT_EQ(store_->Self().name, "Ann");
  EXPECT_EQ(store_->Self().name, "Ann");
  // The provider is called on each Self call; its result is not kept.
  EXPECT_EQ(calls.load(), 2);
  std::thread t([&] {
    // SetSelf and Self run on two threads at once, so the provider must be replaced while Self may
    // be calling the old one.
    for (int i = 0; i < 1000; ++i) store_->SetSelf([i] { return meeting::Self{.name = std::to_string(i)}; });
  });
  for (int i = 0; i < 1000; ++i) (void)store_->Self();
  t.join();
  // The last provider set wins once the thread is joined.
  EXPECT_EQ(store_->Self().name, "999");
  // Setting a null provider returns Self to the empty default.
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
  // Empty fields are left out, but title appears even when empty, and the time keeps its offset.
  EXPECT_EQ(base::DumpJSON(ToJSON(m)),
            "{\"schema_version\":1,\"id\":\"abc\",\"title\":\"\",\"started_at\":\"2024-05-01T09:00:00+07:00\"}");
  Meeting full = FullMeeting();
  base::JSON j = ToJSON(full);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys follow the same order as the YAML front matter.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id",       "title",  "started_at",   "ended_at",
                                            "participants",   "langs",    "engine", "audio_source", "lang",
                                            "translate_to",   "two_way",  "tags",   "decisions",    "action_items",
                                            "terms",          "summary",  "notes",  "refined",      "refined_with",
                                            "imported",       "speakers", "guests", "me",           "live_gaps"}));
  EXPECT_EQ(base::DumpJSON(j["live_gaps"][1]),
            "{\"from\":\"2024-05-01T02:40:00Z\",\"to\":\"2024-05-01T02:40:08Z\",\"cause\":\"failed\","
            "\"error\":\"whisper server: status 500\"}");
  EXPECT_EQ(base::DumpJSON(j["decisions"]), "[{\"text\":\"Ship v2\",\"scope\":\"team\"},{\"text\":\"no\"}]");
  // A guest with an empty name has no name key, just as in YAML.
  EXPECT_EQ(base::DumpJSON(j["guests"]), "[{\"name\":\"Ann\",\"email\":\"ann@example.com\"},{\"email\":\"x@y.org\"}]");
  auto back = MeetingFromJSON(j);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, full);
  // Lenient reading: unknown keys and nulls are ignored; wrong types are errors.
  auto lenient = MeetingFromJSON(base::JSON::parse(R"({"id":"x","title":null,"whatever":[1],"tags":null})"));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->id, "x");
  // A string where a boolean is expected, an unparsable time and a non-object top level are
  // errors.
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
  // The text holds a newline, quotes, U+2028 and a non-ASCII letter; only the first three are
  // escaped, and é stays as UTF-8.
  std::string line = EncodeUtterance(u);
  EXPECT_EQ(line,
            "{\"seq\":3,\"at\":\"2024-01-01T00:00:00Z\",\"speaker\":\"S1\",\"text\":\"x\\n\\\"y\\\" \\u2028 é\","
            "\"translated\":\"t\",\"lang\":\"vi\",\"end\":\"2024-01-01T00:00:01Z\",\"source\":\"system\","
            "\"extra\":{\"a\":1}}");
  // EncodeUtterance produces the same bytes as dumping the general JSON form.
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
  // A surrogate pair escape is decoded into the one code point it encodes.
  EXPECT_EQ(DecodeUtterance(R"({"text":"a\u00e9\ud83d\ude00"})")->text, "aé😀");
  // A lone surrogate becomes U+FFFD instead of failing the line.
  EXPECT_EQ(DecodeUtterance(R"({"text":"lone \ud800 x"})")->text, "lone \uFFFD x");
  // The extra object is re-encoded compactly, with spaces removed.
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
  // 100 new ids are all distinct.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(ValidID(".import-tmp"));
  // Names starting with a dot may be read but never written.
  EXPECT_FALSE(ValidWriteID(".import-tmp"));
  EXPECT_TRUE(ValidWriteID("abc"));
}

}  // namespace
}  // namespace parlox::meeting
