#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "export/build.h"
#include "export/fixture.h"
#include "summarize/keys.h"

namespace parlox::exporter {
namespace {

using ::testing::ElementsAre;
using namespace parlox::exporter::testing;

meeting::Meeting Basic() {
  meeting::Meeting m;
  m.ID = "0123456789abcdef";
  m.Title = "Weekly";
  m.StartedAt = base::Time::FromCivil(2006, 1, 2, 15, 4, 5, 0, 0);
  return m;
}

summarize::Person P(std::string name, std::string speaker) {
  summarize::Person p;
  p.name = std::move(name);
  p.speaker = std::move(speaker);
  return p;
}

std::vector<std::string> Speakers(const Document& d) {
  std::vector<std::string> out;
  for (const auto& g : d.Groups) out.push_back(g.Speaker);
  return out;
}

TEST(Build, LanguageChoiceIsExact) {
  meeting::Meeting m = Basic();
  m.EndedAt = m.StartedAt.Add(std::chrono::seconds(45));
  const std::vector<meeting::Utterance> lines = {Utt(0, "", "hi", "", "mic"), Utt(1, "", "yo", "", "system"),
                                                 Utt(2, "7", "hey")};
  for (std::string_view lang : {"VI", "vi-VN", "", "en", "de"}) {
    Document d = Build(m, {}, lines, lang, meeting::SpeakerNamer{});
    EXPECT_EQ(d.Lang, "en") << lang;
    EXPECT_EQ(d.Labels[kLabelTranscript], "Transcript");
    EXPECT_EQ(d.Meta[0].Value, "Jan 2, 2006 3:04 PM – Jan 2, 2006 3:04 PM");
    EXPECT_THAT(Speakers(d), ElementsAre("Me", "Others", "Speaker 7"));
  }
  // A namer that came with other wording still speaks the export's language.
  meeting::SpeakerNamer namer;
  namer.Wording = {"Moi", "Autres", "Orateur %s"};
  Document d = Build(m, {}, lines, "vi", namer);
  EXPECT_EQ(d.Lang, "vi");
  EXPECT_EQ(d.Meta[0].Value, "02/01/2006 15:04 – 02/01/2006 15:04");
  EXPECT_EQ(d.Meta[1].Label, "Thời lượng");
  EXPECT_THAT(Speakers(d), ElementsAre("Tôi", "Người khác", "Người nói 7"));
}

TEST(Build, DatesInTheStoredZone) {
  meeting::Meeting m = Basic();
  // 23:30 UTC+07:00 is 16:30 UTC; the stored zone is shown, not converted.
  m.StartedAt = base::Time::FromCivil(2026, 12, 31, 23, 30, 0, 0, 7 * 3600);
  m.EndedAt = base::Time::FromCivil(2027, 1, 1, 0, 5, 0, 0, 7 * 3600);
  EXPECT_EQ(Build(m, {}, {}, "en", {}).Meta[0].Value, "Dec 31, 2026 11:30 PM – Jan 1, 2027 12:05 AM");
  EXPECT_EQ(Build(m, {}, {}, "vi", {}).Meta[0].Value, "31/12/2026 23:30 – 01/01/2027 00:05");
  EXPECT_EQ(Filename(m, "md").Filename, "weekly-2026-12-31.md");
  m.StartedAt = base::Time::FromCivil(2026, 7, 4, 0, 9, 0, 0, 0);
  EXPECT_EQ(FormatDateTime(m.StartedAt, "en"), "Jul 4, 2026 12:09 AM");
  EXPECT_EQ(FormatDateTime(base::Time::FromCivil(2026, 7, 4, 12, 0, 0, 0, 0), "en"), "Jul 4, 2026 12:00 PM");
}

TEST(Build, MetaLines) {
  meeting::Meeting m = Basic();
  Document open = Build(m, {}, {}, "en", {});
  ASSERT_EQ(open.Meta.size(), 1u);  // no end: start alone, no duration
  EXPECT_EQ(open.Meta[0].Label, "");
  EXPECT_EQ(open.Meta[0].Value, "Jan 2, 2006 3:04 PM");

  m.EndedAt = m.StartedAt.Add(std::chrono::minutes(90));
  m.Tags = {"  Project:Apollo  ", "project:Later"};
  Document d = Build(m, {P("An", ""), P("", "1"), P("Bình", "2")}, {}, "en", {});
  ASSERT_EQ(d.Meta.size(), 4u);
  EXPECT_EQ(d.Meta[1].Label, "Duration");
  EXPECT_EQ(d.Meta[1].Value, "1h 30m");
  EXPECT_EQ(d.Meta[2].Label, "Project");
  EXPECT_EQ(d.Meta[2].Value, "Apollo");
  EXPECT_EQ(d.Meta[3].Label, "Participants");  // only project tags: no tags line
  EXPECT_EQ(d.Meta[3].Value, "An, Bình");

  m.Tags = {"alpha", "project:Apollo", "beta"};
  m.Participants = {"Zed", " Yan "};
  d = Build(m, {P("An", "")}, {}, "vi", {});
  ASSERT_EQ(d.Meta.size(), 5u);
  EXPECT_EQ(d.Meta[2].Label, "Dự án");
  EXPECT_EQ(d.Meta[3].Label, "Thẻ");
  EXPECT_EQ(d.Meta[3].Value, "alpha, beta");
  EXPECT_EQ(d.Meta[4].Label, "Người tham dự");
  EXPECT_EQ(d.Meta[4].Value, "Zed,  Yan ");
}

TEST(Build, DurationAndOffsetStrings) {
  using std::chrono::seconds;
  const std::pair<int64_t, std::string_view> durations[] = {
      {0, "0s"}, {45, "45s"}, {61, "1m"}, {3599, "59m"}, {3600, "1h 0m"}, {5400, "1h 30m"}, {90061, "25h 1m"}};
  for (auto [s, want] : durations) EXPECT_EQ(DurationString(seconds(s)), want) << s;
  const std::pair<int64_t, std::string_view> offsets[] = {{-5, "00:00"},   {0, "00:00"},      {187, "03:07"},
                                                          {3599, "59:59"}, {3725, "1:02:05"}, {36000, "10:00:00"}};
  for (auto [s, want] : offsets) EXPECT_EQ(OffsetString(seconds(s)), want) << s;
  EXPECT_EQ(OffsetString(std::chrono::milliseconds(1999)), "00:01");
}

TEST(Build, ListsAsStoredExceptNotes) {
  meeting::Meeting m = Basic();
  m.Decisions = {{" keep spaces ", ""}, {"with scope", "team"}};
  m.ActionItems = {{"a", "o", "d", "done"}, {"b", "", "", "Done"}, {"c", "", "", ""}};
  m.Notes = {"  one  ", "\t\n", "", "two"};
  m.Summary = "\n  sum\nmary  \n";
  Document d = Build(m, {}, {}, "en", {});
  ASSERT_EQ(d.Decisions.size(), 2u);
  EXPECT_EQ(d.Decisions[0].Text, " keep spaces ");
  EXPECT_EQ(d.Decisions[1].Scope, "team");
  ASSERT_EQ(d.Actions.size(), 3u);
  EXPECT_TRUE(d.Actions[0].Done);
  EXPECT_FALSE(d.Actions[1].Done);
  EXPECT_FALSE(d.Actions[2].Done);
  EXPECT_EQ(d.Actions[0].Owner, "o");
  EXPECT_THAT(d.Notes, ElementsAre("one", "two"));
  EXPECT_EQ(d.Summary, "sum\nmary");
}

TEST(Build, TranscriptLinesOffsetsAndGroups) {
  meeting::Meeting m = Basic();
  std::vector<meeting::Utterance> lines = {
      Utt(-10, "1", "   "),               // blank: skipped, sets no origin
      Utt(100, "1", " first ", " một "),  // origin
      Utt(90, "1", "earlier"),            // before the origin
      Utt(3825, "2", "late"),
      Utt(3826, "Speaker 02", "same key"),
      Utt(3830, "1", "back"),
  };
  Document d = Build(m, {}, lines, "en", {});
  ASSERT_EQ(d.Groups.size(), 3u);
  EXPECT_EQ(d.Groups[0].Speaker, "Speaker 1");
  ASSERT_EQ(d.Groups[0].Lines.size(), 2u);
  EXPECT_EQ(d.Groups[0].Lines[0].Offset, "00:00");
  EXPECT_EQ(d.Groups[0].Lines[0].Text, "first");
  EXPECT_EQ(d.Groups[0].Lines[0].Translated, "một");
  EXPECT_EQ(d.Groups[0].Lines[1].Offset, "00:00");
  EXPECT_EQ(d.Groups[1].Speaker, "Speaker 2");
  ASSERT_EQ(d.Groups[1].Lines.size(), 2u);
  EXPECT_EQ(d.Groups[1].Lines[0].Offset, "1:02:05");
  EXPECT_EQ(d.Groups[2].Speaker, "Speaker 1");  // a returning speaker starts a new group
}

TEST(Build, DifferentKeysWithOneLabelShareAGroup) {
  meeting::Meeting m = Basic();
  m.Speakers = {{"1", "Lan"}, {"Guest A", "Lan"}};
  Document d = Build(m, {}, {Utt(0, "1", "a"), Utt(1, "Guest A", "b"), Utt(2, "", "c")}, "en", m.Namer(""));
  ASSERT_EQ(d.Groups.size(), 2u);
  EXPECT_EQ(d.Groups[0].Speaker, "Lan");
  EXPECT_EQ(d.Groups[0].Lines.size(), 2u);
  EXPECT_EQ(d.Groups[1].Speaker, "");  // a line without any speaker
}

TEST(Build, SpeakerNamesMeetingFirstThenAnalysis) {
  meeting::Meeting m = Basic();
  m.Speakers = {{"2", "  Bình  "}};
  const std::vector<summarize::Person> people = {P("Analysis Two", "Speaker 2"), P("An", "spk_1"), P("Later An", "1"),
                                                 P("Blank", "   "), P("Ghost", "9")};
  const std::vector<meeting::Utterance> lines = {Utt(0, "2", "a"), Utt(1, "1", "b"), Utt(2, "3", "c"), Utt(3, "", "d")};
  Document d = Build(m, people, lines, "en", m.Namer(""));
  // Meeting's name (trimmed by the namer) wins; a later person with the same
  // key replaces an earlier one; a person on a blank label names no line.
  EXPECT_THAT(Speakers(d), ElementsAre("Bình", "Later An", "Speaker 3", ""));
}

TEST(Build, AutoDetectedUserFromTranscript) {
  meeting::Meeting m = Basic();
  std::vector<meeting::Utterance> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(Utt(i, "5", "mine", "", "mic"));
  lines.push_back(Utt(9, "6", "theirs", "", "system"));
  EXPECT_THAT(Speakers(Build(m, {}, lines, "vi", m.Namer(""))), ElementsAre("Tôi", "Người nói 6"));
  EXPECT_THAT(Speakers(Build(m, {}, lines, "en", m.Namer("Quang"))), ElementsAre("Quang", "Speaker 6"));
}

TEST(Filename, SlugsAndFallbacks) {
  meeting::Meeting m = Basic();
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
  };
  for (auto [title, name, ascii] : cases) {
    m.Title = std::string(title);
    FileNames f = Filename(m, "txt");
    EXPECT_EQ(f.Filename, name) << title;
    EXPECT_EQ(f.ASCIIFilename, ascii) << title;
  }
}

}  // namespace
}  // namespace parlox::exporter
