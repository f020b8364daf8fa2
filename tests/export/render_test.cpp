/*
 * Checks how the exporter renders a Document: EscapeMD's line-start escaping, the full plain-text
 * and Markdown layouts of one sample with every section filled, the output for an empty title, and
 * which language strings select Vietnamese labels. Expected outputs are compared as whole strings,
 * so any change in spacing, order or markers fails.
 */
#include <gtest/gtest.h>

#include "export/document.h"

namespace parlox::exporter {
namespace {

// Any language other than exactly "vi" becomes "en". The sample holds a done and an open action,
// decisions with and without an owner, a translated line, and a group with no speaker name.
Document Sample(std::string_view lang = "en") {
  Document d;
  d.lang = lang == "vi" ? "vi" : "en";
  d.labels = LabelsFor(d.lang);
  d.title = "Họp dự án";
  // The first meta entry has an empty label, and the expected outputs print only its value; the
  // duration entry prints as "Duration: 1h 30m".
  d.meta = {{"", "Jan 2, 2006 3:04 PM – Jan 2, 2006 4:34 PM"}, {d.labels[kLabelDuration], "1h 30m"}};
  d.summary = "First line.\n\n- a dash line";
  d.decisions = {{"Ship it", ""}, {"1. numbered", "team"}};
  d.actions = {{"Write notes", "Lan", "Friday", true}, {"Plain", "", "", false}};
  d.notes = {"-note"};
  d.groups = {{"Alice", {{"00:00", "Hello", "Xin chào"}, {"00:05", "Next", ""}}},
              {"", {{"1:02:05", "# not a heading", ""}}}};
  return d;
}

// Only a marker at a line's start is escaped: "#", "-", "*", "+", ">", or digits followed by "."
// or ")". Digits followed by anything else, an indented marker and inline emphasis stay as they
// are, and each line of a multi-line text is treated on its own.
TEST(EscapeMD, EscapesLineStartsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"# h", "\\# h"},
      {"-x", "\\-x"},
      {"*x", "\\*x"},
      {"+x", "\\+x"},
      {"> q", "\\> q"},
      {"12. item", "12\\. item"},
      {"3) item", "3\\) item"},
      {"12 apples.", "12 apples."},
      {"12", "12"},
      {" # indented", " # indented"},
      {"a *b* _c_ [d]", "a *b* _c_ [d]"},
      {"one\n#two\n3.three\n", "one\n\\#two\n3\\.three\n"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(EscapeMD(in), want) << in;
}

// The underline has as many "=" as the title has characters (nine), fewer than its UTF-8 bytes. An
// unnamed group gets no name line, and translations are indented by two spaces.
TEST(Text, LayoutOfEverySection) {
  const std::string want =
      "Họp dự án\n"
      "=========\n"
      "\n"
      "Jan 2, 2006 3:04 PM – Jan 2, 2006 4:34 PM\n"
      "Duration: 1h 30m\n"
      "\n"
      "Summary\n"
      "-------\n"
      "\n"
      "First line.\n"
      "\n"
      "- a dash line\n"
      "\n"
      "Decisions\n"
      "---------\n"
      "\n"
      "- Ship it\n"
      "- 1. numbered (team)\n"
      "\n"
      "Action items\n"
      "------------\n"
      "\n"
      "- Write notes — Owner: Lan — Due: Friday (done)\n"
      "- Plain\n"
      "\n"
      "Notes\n"
      "-----\n"
      "\n"
      "- -note\n"
      "\n"
      "Transcript\n"
      "----------\n"
      "\n"
      "Alice\n"
      "\n"
      "[00:00] Hello\n"
      "  Xin chào\n"
      "[00:05] Next\n"
      "\n"
      "[1:02:05] # not a heading\n";
  EXPECT_EQ(Sample().Text(), want);
}

// An empty title still yields its own line, an empty underline and a blank line ("\n\n\n"); meta
// lines follow.
TEST(Text, TitleOnlyAndEmptyTitle) {
  Document d;
  d.labels = LabelsFor("en");
  d.title = "";
  EXPECT_EQ(d.Text(), "\n\n\n");
  d.meta = {{"", "Jan 2, 2006 3:04 PM"}};
  EXPECT_EQ(d.Text(), "\n\n\nJan 2, 2006 3:04 PM\n");
}

// A meta or transcript line that has another line after it in its block ends in two spaces, a
// Markdown line break; translations are italic and done actions get "[x]".
TEST(Markdown, LayoutOfEverySection) {
  const std::string want =
      "# Họp dự án\n"
      "\n"
      "Jan 2, 2006 3:04 PM – Jan 2, 2006 4:34 PM  \n"
      "Duration: 1h 30m\n"
      "\n"
      "## Summary\n"
      "\n"
      "First line.\n"
      "\n"
      "\\- a dash line\n"
      "\n"
      "## Decisions\n"
      "\n"
      "- Ship it\n"
      "- 1\\. numbered (team)\n"
      "\n"
      "## Action items\n"
      "\n"
      "- [x] Write notes — **Owner:** Lan — **Due:** Friday\n"
      "- [ ] Plain\n"
      "\n"
      "## Notes\n"
      "\n"
      "- \\-note\n"
      "\n"
      "## Transcript\n"
      "\n"
      "**Alice**\n"
      "\n"
      "[00:00] Hello  \n"
      "*Xin chào*  \n"
      "[00:05] Next\n"
      "\n"
      "[1:02:05] \\# not a heading\n";
  // Each text is escaped by itself, so a line text starting with "#" is escaped.
  EXPECT_EQ(Sample().Markdown(), want);
}

TEST(Markdown, EmptyTitle) {
  Document d;
  d.labels = LabelsFor("en");
  EXPECT_EQ(d.Markdown(), "# \n\n");
}

// Only the exact lowercase "vi" selects Vietnamese; "VI", "vi-VN", empty and other languages all
// give the English labels.
TEST(Labels, VietnameseOnlyForExactVi) {
  EXPECT_EQ(LabelsFor("vi")[kLabelTranscript], "Bản chép lời");
  EXPECT_EQ(LabelsFor("vi")[kLabelOwner], "Người thực hiện");
  for (std::string_view l : {"VI", "vi-VN", "", "en", "fr"})
    EXPECT_EQ(LabelsFor(l)[kLabelTranscript], "Transcript") << l;
}

}  // namespace
}  // namespace parlox::exporter
