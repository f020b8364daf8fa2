/*
 * Pins the summarizer's system prompts and reply schemas to golden fixtures. It also checks how
 * user prompts are built from an Input: the title, language, guests, recorder, part and transcript
 * sections. The schema tests check that Ordered keeps member insertion order when dumped. They
 * also check that SchemaJSON fails as a whole when any nested number is NaN or infinite. The merge
 * test fixes the exact indented JSON of partial analyses sent back to the model, and shows that
 * MergeUser leaves out the guests and recorder lines.
 */
#include "summarize/prompts.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/golden.h"

namespace parlox::summarize {
namespace {

// Resolves a fixture name under the summarize testdata directory set at build time.
std::filesystem::path Golden(const char* name) { return std::filesystem::path(test::build::kSummarizeTestdata) / name; }

TEST(Prompts, SystemPromptsMatchFixturesByteForByte) {
  EXPECT_TRUE(test::MatchesGolden(Golden("extract_prompt.txt"), ExtractPrompt()));
  EXPECT_TRUE(test::MatchesGolden(Golden("merge_prompt.txt"), MergePrompt()));
  // Besides the fixture match, the extract prompt must not end in a newline and the merge prompt
  // must keep its em dash bytes, so either drift in the prompt itself fails here directly.
  EXPECT_NE(ExtractPrompt().back(), '\n');
  EXPECT_NE(MergePrompt().find("\xE2\x80\x94"), std::string_view::npos);  // em dash
}

TEST(Schema, PlainAndStrictMatchFixturesByteForByte) {
  // False selects the plain schema and true the strict one. SchemaJSON can fail, so both results
  // are asserted before being dereferenced.
  auto plain = SchemaJSON(AnalysisSchema(false));
  auto strict = SchemaJSON(AnalysisSchema(true));
  ASSERT_TRUE(plain && strict);
  EXPECT_TRUE(test::MatchesGolden(Golden("analysis_schema_plain.json"), base::DumpJSON(*plain)));
  EXPECT_TRUE(test::MatchesGolden(Golden("analysis_schema_strict.json"), base::DumpJSON(*strict)));
  // AnalysisFormat carries both variants under one format name, and each member must convert to
  // the same JSON as the direct SchemaJSON result.
  EXPECT_EQ(AnalysisFormat().name, "meeting_extraction");
  EXPECT_EQ(base::JSON(AnalysisFormat().schema), *plain);
  EXPECT_EQ(base::JSON(AnalysisFormat().strict), *strict);
}

TEST(Ordered, KeepsListOrderAndFailsWholeOnUnwritableValue) {
  Ordered o{{{"z", base::JSON(1)}, {"a", base::JSON("x<y")}, {"m", Ordered{{{"k", base::JSON(true)}}}}}};
  EXPECT_EQ(base::DumpJSON(base::JSON(o)), R"({"z":1,"a":"x\u003cy","m":{"k":true}})");
  EXPECT_EQ(base::DumpJSON(*SchemaJSON(o)), R"({"z":1,"a":"x\u003cy","m":{"k":true}})");
  // A single NaN two levels down makes the whole conversion return no value rather than dropping
  // only that member; an infinity inside an array does the same.
  Ordered bad{{{"ok", base::JSON("fine")}, {"n", Ordered{{{"v", base::JSON(std::nan(""))}}}}}};
  auto r = SchemaJSON(bad);
  EXPECT_FALSE(r.has_value());
  Ordered inf{{{"v", base::JSON::array({1.0, HUGE_VAL})}}};
  EXPECT_FALSE(SchemaJSON(inf).has_value());
}

TEST(UserPrompts, LanguageLine) {
  EXPECT_EQ(LanguageLine(""),
            "Write the summary, titles, decisions and action items in the transcript's language; keys stay English.");
  EXPECT_EQ(LanguageLine("vi"),
            "The meeting language is \"vi\". Write the summary, titles, decisions and action items in that language; "
            "keys stay English.");
  // A quote inside the language code comes out backslash-escaped, so the code stays one quoted
  // string in the prompt.
  EXPECT_EQ(LanguageLine("a\"b"),
            "The meeting language is \"a\\\"b\". Write the summary, titles, decisions and action items in that "
            "language; keys stay English.");
}

TEST(UserPrompts, IdentityLine) {
  struct Case {
    std::string me;
    std::vector<std::string> aliases;
    std::string want;
  };
  const std::string tail = ". Use that name for them, including as an action item owner.";
  // Aliases equal to the name ignoring case are left out, so 'lan' and 'LAN' vanish beside 'Lan'.
  // With no name, the first alias heads the line and every alias stays in the parenthesis. With
  // neither a name nor aliases, the line is empty.
  const Case cases[] = {
      {"Lan", {"lan", "Lanie"}, "Recorded by: Lan (also called Lanie)" + tail},
      {"Lan", {"LAN", "lan"}, "Recorded by: Lan" + tail},
      {"", {"Lan", "Lanie"}, "Recorded by: Lan (also called Lan, Lanie)" + tail},
      {"Lan", {}, "Recorded by: Lan" + tail},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    Input in;
    in.me = c.me;
    in.me_aliases = c.aliases;
    EXPECT_EQ(MeLine(in), c.want) << c.me;
  }
}

TEST(UserPrompts, ExtractionPromptPieces) {
  Input in;
  in.title = "Weekly";
  in.transcript = "[1] Speaker 1: hi\n";
  // With one part of one, and no guests or recorder, only the title, language and transcript
  // sections appear, separated by blank lines, with the transcript last.
  EXPECT_EQ(ExtractUser(in, 1, 1),
            "Meeting title: Weekly\nWrite the summary, titles, decisions and action items in the transcript's "
            "language; keys stay English.\n\nTranscript:\n[1] Speaker 1: hi\n");

  in.language = "vi";
  in.guests = {"An", "Bình"};
  in.me = "Lan";
  // Each optional section appears in a fixed order: invited list, recorder, part marker, then the
  // transcript.
  EXPECT_EQ(ExtractUser(in, 2, 3),
            "Meeting title: Weekly\nThe meeting language is \"vi\". Write the summary, titles, decisions and action "
            "items in that language; keys stay English.\n\n"
            "Invited: An, Bình. Only use these names for a speaker or an owner when the transcript supports it.\n\n"
            "Recorded by: Lan. Use that name for them, including as an action item owner.\n\n"
            "This is part 2 of 3 of the transcript; extract only what this part says.\n\n"
            "Transcript:\n[1] Speaker 1: hi\n");
}

TEST(UserPrompts, MergeInputAndPrompt) {
  Analysis a;  // lists present and empty
  a.summary = "First <part>";
  a.entities = std::nullopt;
  // The lists start present, so push_back goes through the optional with ->.
  a.topics->push_back(Topic{"t1", "Pricing", "topic:pricing", Seqs{{3, 7}}});
  a.people->push_back(Person{"person:mai", "Mai", {{}}, ""});
  Analysis b;
  b.summary = "Second";
  b.actions->push_back(AnalysisAction{"a1", "Send", "", "person:mai", "", "next week", std::nullopt});
  const std::string want = R"([
 {
  "actions": [],
  "decisions": [],
  "entities": null,
  "people": [
   {
    "key": "person:mai",
    "name": "Mai"
   }
  ],
  "summary": "First \u003cpart\u003e",
  "topics": [
   {
    "id": "t1",
    "title": "Pricing",
    "key": "topic:pricing",
    "evidence": [
     3,
     7
    ]
   }
  ]
 },
 {
  "actions": [
   {
    "id": "a1",
    "text": "Send",
    "owner": "person:mai",
    "due_text": "next week",
    "evidence": null
   }
  ],
  "decisions": [],
  "entities": [],
  "people": [],
  "summary": "Second",
  "topics": []
 }
])";
  // Each analysis is indented by one space per level, and its top-level keys come out sorted.
  // Topic, person and action members keep their own order. Empty strings and the person's empty
  // alias list are omitted. A null entities stays null, while b's untouched lists show as [] and
  // the action's missing evidence shows as null.
  const std::string text = MergeInputText({a, b});
  EXPECT_EQ(text, want);
  Input in;
  in.title = "Weekly";
  in.guests = {"Not", "Here"};
  in.me = "Lan";
  // MergeUser keeps the title and language lines but drops the guests and recorder set on the
  // Input, then appends the merge text after its heading.
  EXPECT_EQ(MergeUser(in, text),
            "Meeting title: Weekly\nWrite the summary, titles, decisions and action items in the transcript's "
            "language; keys stay English.\n\nPartial analyses, in transcript order:\n" +
                text);
}

}  // namespace
}  // namespace parlox::summarize
