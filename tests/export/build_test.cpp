/*
 * Exercises the exporter's Build and Filename functions. Build turns a meeting, analysis people,
 * utterances, a language code and a SpeakerNamer into a Document of labels, meta rows, lists and
 * grouped transcript lines; Filename makes a Unicode and an ASCII file name from the title and the
 * start date. The cases pin down language choice, date and duration formatting in the stored zone,
 * and which lists are copied as stored and which are trimmed. Others cover how transcript offsets
 * and speaker groups form, where speaker names come from, and how titles are slugged and cut to
 * fit 255 bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "export/build.h"
#include "summarize/keys.h"
#include "support/sample_meeting.h"

namespace parlox::exporter {
namespace {

using test::SampleUtterance;
using ::testing::ElementsAre;

// The meeting starts at 15:04:05 on Jan 2, 2006 at offset 0 and has no end set, which Build shows
// as a start with no duration.
meeting::Meeting Basic() {
  meeting::Meeting m;
  m.id = "0123456789abcdef";
  m.title = "Weekly";
  m.started_at = base::Time::FromCivil(2006, 1, 2, 15, 4, 5, 0, 0);
  return m;
}

// Makes an analysis person from a display name and the speaker key it names.
summarize::Person P(std::string name, std::string speaker) {
  summarize::Person p;
  p.name = std::move(name);
  p.speaker = std::move(speaker);
  return p;
}

// One label per group rather than per line, in transcript order.
std::vector<std::string> Speakers(const Document& d) {
  std::vector<std::string> out;
  for (const auto& g : d.groups) out.push_back(g.speaker);
  return out;
}

TEST(Build, LanguageChoiceIsExact) {
  meeting::Meeting m = Basic();
  m.ended_at = m.started_at.Add(std::chrono::seconds(45));
  const std::vector<meeting::Utterance> lines = {SampleUtterance(0, "", "hi", "", "mic"),
                                                 SampleUtterance(1, "", "yo", "", "system"),
                                                 SampleUtterance(2, "7", "hey")};
  // Only the exact code "vi" selects Vietnamese; a capitalized code, a region suffix, an empty
  // code and an unknown one all fall back to English.
  for (std::string_view lang : {"VI", "vi-VN", "", "en", "de"}) {
    Document d = Build(m, {}, lines, lang, meeting::SpeakerNamer{});
    EXPECT_EQ(d.lang, "en") << lang;
    EXPECT_EQ(d.labels[kLabelTranscript], "Transcript");
    // The end is 45 seconds after 3:04:05 PM, still within the same minute, so both ends show 3:04
    // PM.
    EXPECT_EQ(d.meta[0].value, "Jan 2, 2006 3:04 PM – Jan 2, 2006 3:04 PM");
    // With no speaker key, the mic line reads as Me and the system line as Others, while key 7
    // becomes Speaker 7.
    EXPECT_THAT(Speakers(d), ElementsAre("Me", "Others", "Speaker 7"));
  }
  // A namer that came with other wording still speaks the export's language.
  meeting::SpeakerNamer namer;
  namer.wording = {"Moi", "Autres", "Orateur %s"};
  Document d = Build(m, {}, lines, "vi", namer);
  EXPECT_EQ(d.lang, "vi");
  // Vietnamese dates use day/month/year and a 24-hour clock.
  EXPECT_EQ(d.meta[0].value, "02/01/2006 15:04 – 02/01/2006 15:04");
  EXPECT_EQ(d.meta[1].label, "Thời lượng");
  EXPECT_THAT(Speakers(d), ElementsAre("Tôi", "Người khác", "Người nói 7"));
}

TEST(Build, DatesInTheStoredZone) {
  meeting::Meeting m = Basic();
  // 23:30 UTC+07:00 is 16:30 UTC; the stored zone is shown, not converted.
  m.started_at = base::Time::FromCivil(2026, 12, 31, 23, 30, 0, 0, 7 * 3600);
  m.ended_at = base::Time::FromCivil(2027, 1, 1, 0, 5, 0, 0, 7 * 3600);
  EXPECT_EQ(Build(m, {}, {}, "en", {}).meta[0].value, "Dec 31, 2026 11:30 PM – Jan 1, 2027 12:05 AM");
  EXPECT_EQ(Build(m, {}, {}, "vi", {}).meta[0].value, "31/12/2026 23:30 – 01/01/2027 00:05");
  EXPECT_EQ(Filename(m, "md").filename, "weekly-2026-12-31.md");
  m.started_at = base::Time::FromCivil(2026, 7, 4, 0, 9, 0, 0, 0);
  // The 12-hour clock shows hour 0 as 12 AM and noon as 12 PM.
  EXPECT_EQ(FormatDateTime(m.started_at, "en"), "Jul 4, 2026 12:09 AM");
  EXPECT_EQ(FormatDateTime(base::Time::FromCivil(2026, 7, 4, 12, 0, 0, 0, 0), "en"), "Jul 4, 2026 12:00 PM");
}

TEST(Build, MetaLines) {
  meeting::Meeting m = Basic();
  Document open = Build(m, {}, {}, "en", {});
  ASSERT_EQ(open.meta.size(), 1u);  // no end: start alone, no duration
  EXPECT_EQ(open.meta[0].label, "");
  EXPECT_EQ(open.meta[0].value, "Jan 2, 2006 3:04 PM");

  m.ended_at = m.started_at.Add(std::chrono::minutes(90));
  // The first project: tag gives the Project row, matched regardless of case after trimming; the
  // second project tag adds no row.
  m.tags = {"  Project:Apollo  ", "project:Later"};
  // With no stored participants, names come from the analysis people, skipping the one whose name
  // is empty.
  Document d = Build(m, {P("An", ""), P("", "1"), P("Bình", "2")}, {}, "en", {});
  ASSERT_EQ(d.meta.size(), 4u);
  EXPECT_EQ(d.meta[1].label, "Duration");
  EXPECT_EQ(d.meta[1].value, "1h 30m");
  EXPECT_EQ(d.meta[2].label, "Project");
  EXPECT_EQ(d.meta[2].value, "Apollo");
  EXPECT_EQ(d.meta[3].label, "Participants");  // only project tags: no tags line
  EXPECT_EQ(d.meta[3].value, "An, Bình");

  m.tags = {"alpha", "project:Apollo", "beta"};
  // Stored participants replace the people list and are joined as stored, spaces included, while
  // non-project tags get their own Tags row.
  m.participants = {"Zed", " Yan "};
  d = Build(m, {P("An", "")}, {}, "vi", {});
  ASSERT_EQ(d.meta.size(), 5u);
  EXPECT_EQ(d.meta[2].label, "Dự án");
  EXPECT_EQ(d.meta[3].label, "Thẻ");
  EXPECT_EQ(d.meta[3].value, "alpha, beta");
  EXPECT_EQ(d.meta[4].label, "Người tham dự");
  EXPECT_EQ(d.meta[4].value, "Zed,  Yan ");

  // Ended after the clock was set back: no negative length.
  m.ended_at = m.started_at.Add(-std::chrono::seconds(39));
  d = Build(m, {}, {}, "en", {});
  EXPECT_EQ(d.meta[1].label, "Duration");
  EXPECT_EQ(d.meta[1].value, "0s");
}

TEST(Build, DurationAndOffsetStrings) {
  using std::chrono::seconds;
  // Under a minute shows seconds; under an hour, whole minutes with seconds dropped (61 gives 1m,
  // 3599 gives 59m); from an hour on, hours and minutes with no day unit, so 90061 gives 25h 1m.
  const std::pair<int64_t, std::string_view> durations[] = {
      {0, "0s"},        {45, "45s"},       {61, "1m"},  {3599, "59m"}, {3600, "1h 0m"},
      {5400, "1h 30m"}, {90061, "25h 1m"}, {-39, "0s"}, {-3700, "0s"}};  // an end before the start: the clock went back
  for (auto [s, want] : durations) EXPECT_EQ(DurationString(seconds(s)), want) << s;
  // Offsets are mm:ss under an hour and h:mm:ss from an hour on, with hours unpadded: 3725 is 1 h
  // 2 min 5 s, so 1:02:05. Negative offsets clamp to 00:00, and 1999 ms truncates to 00:01.
  const std::pair<int64_t, std::string_view> offsets[] = {{-5, "00:00"},   {0, "00:00"},      {187, "03:07"},
                                                          {3599, "59:59"}, {3725, "1:02:05"}, {36000, "10:00:00"}};
  for (auto [s, want] : offsets) EXPECT_EQ(OffsetString(seconds(s)), want) << s;
  EXPECT_EQ(OffsetString(std::chrono::milliseconds(1999)), "00:01");
}

TEST(Build, ListsAsStoredExceptNotes) {
  meeting::Meeting m = Basic();
  m.decisions = {{" keep spaces ", ""}, {"with scope", "team"}};
  // Decisions keep their text as stored, outer spaces included; an action is done only for the
  // lowercase status "done", so "Done" and "" are not.
  m.action_items = {{"a", "o", "d", "done"}, {"b", "", "", "Done"}, {"c", "", "", ""}};
  m.notes = {"  one  ", "\t\n", "", "two"};
  // Notes are trimmed and blank ones dropped; the summary loses its outer whitespace but keeps its
  // inner newline.
  m.summary = "\n  sum\nmary  \n";
  Document d = Build(m, {}, {}, "en", {});
  ASSERT_EQ(d.decisions.size(), 2u);
  EXPECT_EQ(d.decisions[0].text, " keep spaces ");
  EXPECT_EQ(d.decisions[1].scope, "team");
  ASSERT_EQ(d.actions.size(), 3u);
  EXPECT_TRUE(d.actions[0].done);
  EXPECT_FALSE(d.actions[1].done);
  EXPECT_FALSE(d.actions[2].done);
  EXPECT_EQ(d.actions[0].owner, "o");
  EXPECT_THAT(d.notes, ElementsAre("one", "two"));
  EXPECT_EQ(d.summary, "sum\nmary");
}

TEST(Build, TranscriptLinesOffsetsAndGroups) {
  meeting::Meeting m = Basic();
  std::vector<meeting::Utterance> lines = {
      SampleUtterance(-10, "1", "   "),               // blank: skipped, sets no origin
      SampleUtterance(100, "1", " first ", " một "),  // origin
      SampleUtterance(90, "1", "earlier"),            // before the origin
      SampleUtterance(3825, "2", "late"),
      SampleUtterance(3826, "Speaker 02", "same key"),
      SampleUtterance(3830, "1", "back"),
  };
  // The origin is 100 s; 90 would give -10 s and clamps to 00:00, and 3825 - 100 = 3725 gives
  // 1:02:05. Keys "2" and "Speaker 02" both label as Speaker 2, so they join one group.
  Document d = Build(m, {}, lines, "en", {});
  ASSERT_EQ(d.groups.size(), 3u);
  EXPECT_EQ(d.groups[0].speaker, "Speaker 1");
  ASSERT_EQ(d.groups[0].lines.size(), 2u);
  EXPECT_EQ(d.groups[0].lines[0].offset, "00:00");
  EXPECT_EQ(d.groups[0].lines[0].text, "first");
  EXPECT_EQ(d.groups[0].lines[0].translated, "một");
  EXPECT_EQ(d.groups[0].lines[1].offset, "00:00");
  EXPECT_EQ(d.groups[1].speaker, "Speaker 2");
  ASSERT_EQ(d.groups[1].lines.size(), 2u);
  EXPECT_EQ(d.groups[1].lines[0].offset, "1:02:05");
  EXPECT_EQ(d.groups[2].speaker, "Speaker 1");  // a returning speaker starts a new group
}

TEST(Build, DifferentKeysWithOneLabelShareAGroup) {
  meeting::Meeting m = Basic();
  // Two keys mapped to the same name, Lan, come one after the other and so merge into one group.
  m.speakers = {{"1", "Lan"}, {"Guest A", "Lan"}};
  Document d =
      Build(m, {}, {SampleUtterance(0, "1", "a"), SampleUtterance(1, "Guest A", "b"), SampleUtterance(2, "", "c")},
            "en", m.Namer(""));
  ASSERT_EQ(d.groups.size(), 2u);
  EXPECT_EQ(d.groups[0].speaker, "Lan");
  EXPECT_EQ(d.groups[0].lines.size(), 2u);
  EXPECT_EQ(d.groups[1].speaker, "");  // a line without any speaker
}

TEST(Build, SpeakerNamesMeetingFirstThenAnalysis) {
  meeting::Meeting m = Basic();
  m.speakers = {{"2", "  Bình  "}};
  // Ghost's key 9 is on no line, and key 3 has no name anywhere, so it falls back to Speaker 3.
  const std::vector<summarize::Person> people = {P("Analysis Two", "Speaker 2"), P("An", "spk_1"), P("Later An", "1"),
                                                 P("Blank", "   "), P("Ghost", "9")};
  const std::vector<meeting::Utterance> lines = {SampleUtterance(0, "2", "a"), SampleUtterance(1, "1", "b"),
                                                 SampleUtterance(2, "3", "c"), SampleUtterance(3, "", "d")};
  Document d = Build(m, people, lines, "en", m.Namer(""));
  // Meeting's name (trimmed by the namer) wins; a later person with the same
  // key replaces an earlier one; a person on a blank label names no line.
  EXPECT_THAT(Speakers(d), ElementsAre("Bình", "Later An", "Speaker 3", ""));
}

TEST(Build, AutoDetectedUserFromTranscript) {
  meeting::Meeting m = Basic();
  std::vector<meeting::Utterance> lines;
  // The mic lines from key 5 mark it as the user: with an empty user name it reads as Tôi, and
  // with a name such as Quang it reads as that name.
  for (int i = 0; i < 3; ++i) lines.push_back(SampleUtterance(i, "5", "mine", "", "mic"));
  lines.push_back(SampleUtterance(9, "6", "theirs", "", "system"));
  EXPECT_THAT(Speakers(Build(m, {}, lines, "vi", m.Namer(""))), ElementsAre("Tôi", "Người nói 6"));
  EXPECT_THAT(Speakers(Build(m, {}, lines, "en", m.Namer("Quang"))), ElementsAre("Quang", "Speaker 6"));
}

TEST(Filename, SlugsAndFallbacks) {
  meeting::Meeting m = Basic();
  // Slugs lowercase the title and turn each run of other characters into one hyphen, trimmed at
  // both ends. The ASCII name also folds diacritics, đ included, and drops whatever remains
  // outside a-z and 0-9, falling back to "meeting" when nothing is left. ½ is dropped from both
  // names, while the digit ٣ survives in the Unicode one.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"Weekly", "weekly-2006-01-02.txt", "weekly-2006-01-02.txt"},
      {"  Sprint -- Review!!  (Q3) ", "sprint-review-q3-2006-01-02.txt", "sprint-review-q3-2006-01-02.txt"},
      {"Họp Đà Nẵng", "họp-đà-nẵng-2006-01-02.txt", "hop-da-nang-2006-01-02.txt"},
      {"ĐẶNG Ữ", "đặng-ữ-2006-01-02.txt", "dang-u-2006-01-02.txt"},
      {"!!! ???", "meeting-2006-01-02.txt", "meeting-2006-01-02.txt"},
      {"", "meeting-2006-01-02.txt", "meeting-2006-01-02.txt"},
      {"会议 记录", "会议-记录-2006-01-02.txt", "meeting-2006-01-02.txt"},
      {"Plan 会议 2", "plan-会议-2-2006-01-02.txt", "plan-2-2006-01-02.txt"},
      {"Café ½ ٣", "café-٣-2006-01-02.txt", "cafe-2006-01-02.txt"},
      {"a/b\\c\"d\r\ne", "a-b-c-d-e-2006-01-02.txt", "a-b-c-d-e-2006-01-02.txt"},
      // Decomposed titles (a Mac file name, some Vietnamese input methods)
      // name their files as the same titles composed.
      {"Ho\u0323p nho\u0301m", "họp-nhóm-2006-01-02.txt", "hop-nhom-2006-01-02.txt"},
      {"\u0110a\u0300 Na\u0306\u0303ng", "đà-nẵng-2006-01-02.txt", "da-nang-2006-01-02.txt"},
      {"Cafe\u0301", "café-2006-01-02.txt", "cafe-2006-01-02.txt"},
  };
  for (auto [title, name, ascii] : cases) {
    m.title = std::string(title);
    FileNames f = Filename(m, "txt");
    EXPECT_EQ(f.filename, name) << title;
    EXPECT_EQ(f.ascii_filename, ascii) << title;
  }
}

// A file name has at most 255 bytes on the user's file system: a long title
// is cut to fit, on a character boundary, its date and extension kept.
TEST(Filename, LongTitlesAreCutToFitAFileName) {
  meeting::Meeting m = Basic();
  auto repeat = [](std::string_view piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
  };
  // With .txt the tail -2006-01-02.txt takes 15 bytes and leaves 240 for the title: 240 a's fit
  // exactly, and a 241st is cut. With 239 a's, the !! run becomes a hyphen that lands at the cut
  // and is dropped rather than left before the tail.
  struct Case {
    const char* name;
    std::string title, ext;
    std::string filename, ascii;  // "" where only the limits are checked
  } cases[] = {
      {"long English title", repeat("Quarterly planning ", 3000), "docx", "", ""},
      {"long Vietnamese title", repeat("Họp kế hoạch quý Đà Nẵng ", 3000), "md", "", ""},
      {"three-byte letters cut inside a letter", repeat("ệ", 100), "txt", "", ""},
      {"the cut falling after a run of marks", std::string(239, 'a') + "!!" + "bbbb", "txt",
       std::string(239, 'a') + "-2006-01-02.txt", std::string(239, 'a') + "-2006-01-02.txt"},
      {"exactly as long as a name may be", std::string(240, 'a'), "txt", std::string(240, 'a') + "-2006-01-02.txt",
       std::string(240, 'a') + "-2006-01-02.txt"},
      {"one byte longer", std::string(241, 'a'), "txt", std::string(240, 'a') + "-2006-01-02.txt",
       std::string(240, 'a') + "-2006-01-02.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.title = c.title;
    const FileNames f = Filename(m, c.ext);
    const std::string tail = "-2006-01-02." + c.ext;
    // Each produced name is paired with the slug of the whole, uncut title, built with the same
    // letter and digit rules, so what was kept can be checked against it.
    const std::pair<const std::string&, std::string> names[] = {
        {f.filename, Slug(c.title, base::IsLetter, base::IsDigit)},
        {f.ascii_filename, Slug(
                               summarize::FoldDiacritics(c.title), [](char32_t r) { return r >= 'a' && r <= 'z'; },
                               [](char32_t r) { return r >= '0' && r <= '9'; })},
    };
    for (const auto& [name, whole] : names) {
      // A name must fit in 255 bytes, keep its tail, stay valid UTF-8 after the cut and never
      // leave a hyphen just before the tail.
      EXPECT_LE(name.size(), 255u) << name;
      EXPECT_TRUE(name.ends_with(tail)) << name;
      EXPECT_TRUE(base::ValidUTF8(name)) << name;
      EXPECT_FALSE(name.ends_with("-" + tail)) << name;
      // What was kept is the start of the name the whole title gives, and
      // nothing more of it would have fitted.
      const std::string stem = name.substr(0, name.size() - tail.size());
      EXPECT_FALSE(stem.empty());
      EXPECT_TRUE(whole.starts_with(stem)) << stem;
      // If the next character of the whole slug is not a hyphen, adding its byte length must pass
      // 255; with a 240-byte stem and a 15-byte tail, any further character does.
      if (stem.size() < whole.size() && whole[stem.size()] != '-') {
        EXPECT_GT(name.size() + size_t(base::DecodeRune(whole, stem.size()).len), 255u) << name;
      }
    }
    // Exact names are compared only in the cases that give them.
    if (!c.filename.empty()) {
      EXPECT_EQ(f.filename, c.filename);
      EXPECT_EQ(f.ascii_filename, c.ascii);
    }
  }
}

}  // namespace
}  // namespace parlox::exporter
