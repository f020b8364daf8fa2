#include "base/unicode.h"

#include <gtest/gtest.h>

namespace parlox::base {
namespace {

TEST(Unicode, WhiteSpaceCollapsing) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  Dự án\t\tPhoenix \n", "Dự án Phoenix"},
      {"a\u00a0\u00a0b\u2003c\u0085d", "a b c d"},
      {"\u200bzero", "\u200bzero"},  // zero-width space is not white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CollapseSpaces(c.in), c.want) << c.in;
  EXPECT_EQ(TrimSpace("\u3000 x y \u00a0"), "x y");
}

TEST(Unicode, CountsAndCase) {
  EXPECT_EQ(RuneCount("Nguyễn Văn Đức"), 14u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(ToLower("ĐẶNG THỊ ÁNH"), "đặng thị ánh");
  EXPECT_EQ(ToUpper("đức"), "ĐỨC");
  EXPECT_TRUE(EqualFold("PROJECT:Phoenix", "project:phoenix"));
  EXPECT_EQ(TruncateRunes("Việt Nam", 4), "Việt");
  // "ệ" is bytes 2 to 4: a cut inside it steps back before it.
  EXPECT_EQ(CutUTF8("Việt", 4), "Vi");
  EXPECT_EQ(CutUTF8("Việt", 5), "Việ");
  EXPECT_EQ(CutUTF8("Việt", 64), "Việt");
}

// The ASCII helpers leave every byte outside A-Z, a-z and the hex digits as
// it is: no locale, no Unicode folding.
TEST(ASCII, FoldsOnlyLettersAndReadsHexDigits) {
  struct {
    std::string_view a, b;
    bool same;
  } folds[] = {
      {".WAV", ".wav", true},  {"Content-Type", "content-type", true},
      {"", "", true},          {"ĐỨC", "đức", false},
      {"a", "a ", false},      {"[", "{", false},
      {"\xc0", "\xe0", false},
  };
  for (const auto& c : folds) EXPECT_EQ(ASCIIEqualFold(c.a, c.b), c.same) << c.a << " / " << c.b;

  struct {
    char c;
    int value;
  } digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},
                {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& d : digits) {
    EXPECT_EQ(HexValue(d.c), d.value) << int(d.c);
    EXPECT_EQ(IsHex(d.c), d.value >= 0) << int(d.c);
  }
  EXPECT_EQ(Trimmed("\u3000 x y \u00a0"), "x y");
}

TEST(Unicode, Utf8Validation) {
  EXPECT_TRUE(ValidUTF8("Tiếng Việt \xEF\xBF\xBD"));
  for (std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << bad.size();
  }
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xe2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace parlox::base

namespace parlox::base {
namespace {

TEST(Unicode, QuoteEscapesLikeErrorMessages) {
  struct {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"Cuộc họp", "\"Cuộc họp\""},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"bad\xff", R"("bad\xff")"},
      {"a\nb\x01", R"("a\nb\x01")"},
      {"é", "\"é\""},
      {"\a\b\f\v\r\x7f", R"("\a\b\f\v\r\x7f")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                 // a real U+FFFD is a symbol
      {"\xe2\x80\xa8 \xe2\x80\xae", R"("\u2028 \u202e")"},  // line separator, right-to-left override
      {"\xee\x80\x80", R"("\ue000")"},                      // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},              // a tag character
      {"\xc2\x85", R"("\u0085")"},                          // a C1 control
      {"\xe1\xbb", R"("\xe1\xbb")"},                        // a cut character
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace parlox::base
