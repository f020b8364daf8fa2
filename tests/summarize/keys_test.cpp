/*
 * Tests the text keys used to match people, topics and entities across model replies: diacritic
 * folding, slugs, typed key splitting, kind words, name and dedupe keys, date checks, ID trimming
 * and alias cleaning. Each test is a table of inputs and exact expected outputs. Together the
 * cases fix which characters are folded, which separate words and which are kept.
 */
#include "summarize/keys.h"

#include <gtest/gtest.h>

namespace parlox::summarize {
namespace {

// Folding lower-cases everything but turns only letters in its table into ASCII; ß, ł, ź, æ, œ, č,
// ā and ő are lower-cased and kept.
TEST(FoldDiacritics, LowerCasesAndFoldsOnlyTheTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"ĐƯỜNG Ống", "duong ong"},
      {"Straße", "straße"},
      {"Łódź", "łodź"},
      {"Æsop Œuvre ČĀ ő", "æsop œuvre čā ő"},
      {"Khách Mời đã ĐẾN", "khach moi da den"},
      {"ÄÅÇËÎÏÑÖØÛÜŸ", "aaceiinoouuy"},
      {"plain ascii 123", "plain ascii 123"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldDiacritics(c.in), c.want) << c.in;
}

// Scans every code point below 0x30000, and exactly 79 change under FoldRune. FoldRune leaves Đ as
// it is, so FoldDiacritics, which turns "ĐƯỜNG" into "duong", must lower-case before the table
// lookup.
TEST(FoldDiacritics, TableHasExactlyTheSeventyNineLetters) {
  int folded = 0;
  for (char32_t c = 0; c < 0x30000; ++c) {
    if (FoldRune(c) != c) ++folded;
  }
  EXPECT_EQ(folded, 79);
  EXPECT_EQ(FoldRune(U'Đ'), U'Đ');  // upper case is never in the table
  EXPECT_EQ(FoldRune(U'đ'), U'd');
  EXPECT_EQ(FoldRune(U'ự'), U'u');
}

// Slug keeps letters and decimal digits of any script, folded and lower-cased. It turns each run
// of anything else into one hyphen, with none at either end. A combining mark and an invalid byte
// both count as separators.
TEST(Slug, Examples) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  Kế hoạch -- Quý 3!!  ", "ke-hoach-quy-3"},
      {"R&D / QA", "r-d-qa"},
      {"!!!", ""},
      {"caf\xC3\xA9s", "cafes"},    // precomposed é
      {"cafe\xCC\x81s", "cafe-s"},  // e + combining acute: the mark separates
      {"speaker_2", "speaker-2"},
      {"Ωmega ٣ 東京", "ωmega-٣-東京"},  // any letter or decimal digit stays
      {"a\xFF"
       "b",
       "a-b"},  // an invalid byte separates
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

// SplitKey trims the text and splits it at the first colon. It maps the prefix through
// CanonicalType and slugs the rest. When the prefix is no known kind, the whole text is slugged
// under an empty kind, so "foo:bar" gives "foo-bar". Later colons fall into the slug, so "a:b"
// gives "a-b".
TEST(SplitKey, Examples) {
  struct Case {
    const char* in;
    KeyParts want;
  };
  const Case cases[] = {
      {"Người: Khách mời", {"person", "khach-moi"}},
      {"Speaker: 2", {"person", "2"}},
      {"Org: Công ty ABC", {"org", "cong-ty-abc"}},
      {"foo:bar", {"", "foo-bar"}},
      {"speaker_2", {"", "speaker-2"}},
      {":x", {"", "x"}},
      {"org:", {"org", ""}},
      {"  topic:Pricing Page  ", {"topic", "pricing-page"}},
      {"thanh_vien:a:b", {"person", "a-b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitKey(c.in), c.want) << c.in;
}

// Kind words match after folding, lower-casing, and treating hyphens, underscores and runs of
// spaces as one space. A plural not in the table, like "persons", gives the empty kind.
TEST(CanonicalType, KindWords) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Thành-Viên", "person"},
      {"Chủ_đề", "topic"},
      {"KHÁCH HÀNG", "org"},
      {"  team  ", "org"},
      {"persons", ""},
      {"Company", "org"},
      {"nơi", "place"},
      {"hệ  thống", "tool"},
      {"dự án", "project"},
      {"sản phẩm", "product"},
      {"thuật ngữ", "term"},
      {"ORG", "org"},
      {"", ""},
      {"speaker", "person"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalType(c.in), c.want) << c.in;
}

// Each of these 60 words, written already folded, must map to a non-empty kind. The size check
// only keeps this list at 60.
TEST(CanonicalType, TableHasSixtyWordsOverEightKinds) {
  const char* words[] = {
      "person",   "people",       "human",        "speaker",    "participant", "attendee",    "member",   "user",
      "nguoi",    "thanh vien",   "topic",        "theme",      "subject",     "tag",         "category", "chu de",
      "project",  "initiative",   "du an",        "product",    "app",         "application", "feature",  "san pham",
      "org",      "organization", "organisation", "company",    "team",        "client",      "customer", "vendor",
      "partner",  "cong ty",      "to chuc",      "khach hang", "doi tac",     "tool",        "software", "service",
      "platform", "library",      "framework",    "system",     "cong cu",     "he thong",    "term",     "concept",
      "glossary", "acronym",      "jargon",       "thuat ngu",  "khai niem",   "place",       "location", "city",
      "country",  "office",       "dia diem",     "noi",
  };
  EXPECT_EQ(std::size(words), 60u);
  for (const char* w : words) EXPECT_NE(CanonicalType(w), "") << w;
}

// NameKey folds, lower-cases and collapses any whitespace run, tabs included, to one space, but
// keeps dots and hyphens.
TEST(NameKey, Examples) {
  EXPECT_EQ(NameKey("  Công   TY  ABC "), "cong ty abc");
  EXPECT_EQ(NameKey("A.B.  Group"), "a.b. group");
  EXPECT_EQ(NameKey("Jean-Luc\tPicard"), "jean-luc picard");
}

// Only an exact YYYY-MM-DD date passes. It needs two-digit month and day, real month lengths, and
// the Gregorian leap rule (2000 is a leap year, 1900 is not). Time parts, spaces and full-width
// digits fail.
TEST(ValidDate, Examples) {
  struct Case {
    const char* in;
    bool want;
  };
  const Case cases[] = {
      {"2024-02-29", true},        {"2023-02-29", false},
      {"2024-13-01", false},       {"2024-2-9", false},
      {"2024-02-29T10:00", false}, {" 2024-02-01", false},
      {"2000-02-29", true},        {"1900-02-29", false},
      {"2024-04-31", false},       {"2024-12-31", true},
      {"2024-00-10", false},       {"2024-01-00", false},
      {"２０２４-01-01", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDate(c.in), c.want) << c.in;
}

// TrimIDs also trims a no-break space, and it lower-cases non-ASCII letters without folding them,
// so Ä becomes ä.
TEST(TrimIDs, TrimsAndLowerCases) {
  EXPECT_EQ(TrimIDs("  T2\u00A0"), "t2");
  EXPECT_EQ(TrimIDs("Ä1"), "ä1");
}

// Aliases are trimmed. Any alias that is empty, repeats an earlier one, or equals the name once
// folded is dropped. A repeat keeps its first spelling, so "Notebook" stays rather than
// "notebook".
TEST(CleanAliases, DropsEmptyRepeatsAndTheName) {
  auto got = CleanAliases({"sổ tay", "So Tay", "", "Notebook", "notebook"}, "Sổ tay");
  EXPECT_EQ(got, (std::vector<std::string>{"Notebook"}));
  EXPECT_TRUE(got.has_value());
  auto kept = CleanAliases({"  Bee  ", "B"}, "Beatrice");
  EXPECT_EQ(kept, (std::vector<std::string>{"Bee", "B"}));
}

// DedupeKey lower-cases, collapses spaces and strips punctuation at both ends. A text that is only
// punctuation becomes empty, while a lone ellipsis is kept as it is.
TEST(DedupeKey, Examples) {
  EXPECT_EQ(DedupeKey("Send the  Report."), "send the report");
  EXPECT_EQ(DedupeKey(" send the report "), "send the report");
  EXPECT_EQ(DedupeKey("Ship on Friday!;, ."), "ship on friday");
  EXPECT_EQ(DedupeKey(" !! "), "");
  EXPECT_EQ(DedupeKey("\u2026"), "\u2026");
}

}  // namespace
}  // namespace parlox::summarize
