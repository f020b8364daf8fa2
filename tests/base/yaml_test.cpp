#include "base/yaml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace parlox::base {
namespace {

// Texts that a careless writer would turn into something else on the way back.
const std::vector<std::string>& TrickyTexts() {
  // clang-format off
  static const std::vector<std::string> kTexts = {
      "plain text", "yes", "no", "on", "Off", "y", "N", "true", "False", "TRUE", "123", "-7", "+3", "0x1F", "0o17",
      "0b101", "017", "1_000", "1.5", ".5", "1e3", "1.2.3", "12:30", "190:20:30", ".inf", "-.Inf", ".nan", "null",
      "Null", "NULL", "~", "", "2024-01-01", "2024-01-01T10:00:00Z", "2024-1-2 3:04:05", "2024-01-01 10:00:00 +07:00",
      ": ", "a: b", "a:b", "key:", "#", "# x", "a #b", "a#b", " lead", "trail ", " ", "  ", "\t", "---", "...",
      "--- x", "- x", "-x", "-", "? x", "?x", ":x", "[x]", "{x: y}", "a, b", "&a", "*a", "!tag", "|", "> x", "'q'",
      "\"d\"", "it's", "%x", "@x", "`x", "<<", "=", "\\back", "1 2", "2024 planning", "3 items", "v1.2",
      "multi\nline", "multi\nline\n", "multi\n\n\nline", "ends\n\n", "\nlead nl", "\n", "\n\n", " indented\nsecond",
      "first\n  indented", "a \nb", "tab\there", "tab\tline\nnext", "cr\r\nlf", "ctl\x01", "bell\x07",
      std::string("nul\0byte", 8), "del\x7f", "nel\u0085", "ls\u2028x", "ps\u2029", "bom\ufeff", "nbsp\u00a0x",
      "Xin chào, thế giới!", "Cuộc họp: kế hoạch", "Đà Nẵng", "Ghi chú\ndòng hai", "— dash", "line\n---\nafter",
      "line\n...\nafter", "x\n---", "# heading\n\nbody", "a: b\nc: d", "- a\n- b", "😀 emoji",
      std::string(2000, 'x'), std::string(1500, 'y') + ": z"};
  // clang-format on
  return kTexts;
}

std::string Show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out.size() > 80 ? out.substr(0, 80) + "..." : out;
}

TEST(YamlRoundTrip, EveryTextReadsBackTheSameInEveryPosition) {
  for (const std::string& s : TrickyTexts()) {
    SCOPED_TRACE(Show(s));
    YamlNode doc = YamlNode::Map();
    doc.Add("value", YamlNode::Str(s));
    YamlNode list = YamlNode::Seq();
    list.Push(YamlNode::Str(s));
    list.Push(YamlNode::Str("after"));
    doc.Add("list", std::move(list));
    YamlNode rec = YamlNode::Map();
    rec.Add("text", YamlNode::Str(s));
    rec.Add("owner", YamlNode::Str(s));
    YamlNode recs = YamlNode::Seq();
    recs.Push(std::move(rec));
    doc.Add("records", std::move(recs));
    YamlNode map = YamlNode::Map();
    map.Add(s, YamlNode::Str("v"));
    map.Add("k", YamlNode::Str(s));
    doc.Add("map", std::move(map));
    doc.Add("last", YamlNode::Str(s));

    std::string text = EmitYaml(doc);
    // Nothing in the text can end a front matter block.
    EXPECT_EQ(text.find("\n---"), std::string::npos) << text;
    EXPECT_FALSE(text.starts_with("---"));
    EXPECT_TRUE(text.ends_with("\n"));

    auto back = ParseYaml(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << text;
    ASSERT_TRUE(back->IsMapping());
    auto text_of = [](const YamlNode* n) -> std::string {
      if (!n) return "<missing>";
      auto t = n->AsText();
      return t ? *t : "<error: " + t.error().Message() + ">";
    };
    EXPECT_EQ(text_of(back->Get("value")), s) << text;
    EXPECT_FALSE(back->Get("value")->IsNull());
    ASSERT_NE(back->Get("list"), nullptr);
    auto items = back->Get("list")->AsTextList();
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(*items, (std::vector<std::string>{s, "after"})) << text;
    ASSERT_NE(back->Get("records"), nullptr);
    ASSERT_EQ(back->Get("records")->Items().size(), 1u) << text;
    EXPECT_EQ(text_of(back->Get("records")->Items()[0].Get("text")), s) << text;
    EXPECT_EQ(text_of(back->Get("records")->Items()[0].Get("owner")), s) << text;
    const YamlNode* m = back->Get("map");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->Entries().size(), 2u) << text;
    EXPECT_EQ(m->Entries()[0].first, s) << text;
    EXPECT_EQ(text_of(m->Get("k")), s);
    EXPECT_EQ(text_of(back->Get("last")), s) << text;
  }
}

TEST(YamlRoundTrip, TextsThatNeedNoQuotesStayPlain) {
  for (std::string s : {"plain text", "Xin chào, thế giới!", "a:b", "a#b", "-x", "2024 planning", "v1.2", "a, b",
                        "it's", "project:Alpha Beta"}) {
    YamlNode doc = YamlNode::Map();
    doc.Add("k", YamlNode::Str(s));
    EXPECT_EQ(EmitYaml(doc), "k: " + s + "\n");
  }
  // Texts that would read back as something else are double-quoted,
  // texts that break the syntax single-quoted.
  for (auto [s, want] : std::vector<std::pair<std::string, std::string>>{{"yes", "\"yes\""},
                                                                         {"123", "\"123\""},
                                                                         {"null", "\"null\""},
                                                                         {"~", "\"~\""},
                                                                         {"", "\"\""},
                                                                         {"2024-01-01", "\"2024-01-01\""},
                                                                         {": ", "': '"},
                                                                         {"#", "'#'"},
                                                                         {" lead", "' lead'"},
                                                                         {"it's: x", "'it''s: x'"},
                                                                         {"tab\there", "\"tab\\there\""},
                                                                         {"a \nb", "\"a \\nb\""}}) {
    YamlNode doc = YamlNode::Map();
    doc.Add("k", YamlNode::Str(s));
    EXPECT_EQ(EmitYaml(doc), "k: " + want + "\n") << Show(s);
  }
}

TEST(YamlEmit, BlockLayoutWithFourSpaces) {
  YamlNode doc = YamlNode::Map();
  doc.Add("schema_version", YamlNode::Int(1));
  doc.Add("title", YamlNode::Str("yes"));
  doc.Add("started_at", YamlNode::Timestamp(Time::FromCivil(2024, 5, 1, 9, 30, 0, 500000000, 7 * 3600)));
  doc.Add("two_way", YamlNode::Bool(true));
  YamlNode tags = YamlNode::Seq();
  tags.Push(YamlNode::Str("a"));
  tags.Push(YamlNode::Str("123"));
  doc.Add("tags", std::move(tags));
  YamlNode recs = YamlNode::Seq();
  YamlNode r1 = YamlNode::Map();
  r1.Add("text", YamlNode::Str("x"));
  r1.Add("scope", YamlNode::Str("team"));
  recs.Push(std::move(r1));
  YamlNode r2 = YamlNode::Map();
  r2.Add("text", YamlNode::Str("l1\nl2"));
  recs.Push(std::move(r2));
  doc.Add("recs", std::move(recs));
  YamlNode map = YamlNode::Map();
  map.Add("10", YamlNode::Str("c"));
  map.Add("b", YamlNode::Str("e"));
  map.Add("2", YamlNode::Str("b"));
  map.Add("a", YamlNode::Str("d"));
  SortEntries(map);
  doc.Add("map", std::move(map));
  doc.Add("note", YamlNode::Str("l1\n\n  l3\n"));
  YamlNode notes = YamlNode::Seq();
  notes.Push(YamlNode::Str("n1\nn2"));
  doc.Add("notes", std::move(notes));
  doc.Add("empty", YamlNode::Str(""));

  EXPECT_EQ(EmitYaml(doc),
            "schema_version: 1\n"
            "title: \"yes\"\n"
            "started_at: 2024-05-01T09:30:00.5+07:00\n"
            "two_way: true\n"
            "tags:\n"
            "    - a\n"
            "    - \"123\"\n"
            "recs:\n"
            "    - text: x\n"
            "      scope: team\n"
            "    - text: |-\n"
            "          l1\n"
            "          l2\n"
            "map:\n"
            "    \"2\": b\n"
            "    \"10\": c\n"
            "    a: d\n"
            "    b: e\n"
            "note: |\n"
            "    l1\n"
            "\n"
            "      l3\n"
            "notes:\n"
            "    - |-\n"
            "        n1\n"
            "        n2\n"
            "empty: \"\"\n");
}

TEST(YamlEmit, InvalidUTF8IsReplaced) {
  YamlNode doc = YamlNode::Map();
  doc.Add("k", YamlNode::Str("bad\xff byte"));
  auto back = ParseYaml(EmitYaml(doc));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->Get("k")->AsText(), "bad\xEF\xBF\xBD byte");
}

TEST(YamlOrder, RunsOfDigitsCompareByValue) {
  std::vector<std::string> keys = {"10", "2", "1", "b", "a", "a10", "a2", "a02", "B", "speaker 10", "speaker 9", "01"};
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& x, const std::string& y) { return NaturalKeyLess(x, y); });
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "01", "2", "10", "B", "a", "a2", "a02", "a10", "b", "speaker 9",
                                            "speaker 10"}));
  EXPECT_FALSE(NaturalKeyLess("a", "a"));
  EXPECT_TRUE(NaturalKeyLess("99999999999999999999999", "a"));
  EXPECT_TRUE(NaturalKeyLess("99999999999999999999999", "100000000000000000000000"));

  // Symbols, capitals and letters in code-point order around the numbers.
  std::vector<std::string> mixed = {"@team", "_x", "~x", "😀", "1", "2", "10", "Zed", "a", "me", "xB", "x_y", "é"};
  std::stable_sort(mixed.begin(), mixed.end(),
                   [](const std::string& x, const std::string& y) { return NaturalKeyLess(x, y); });
  EXPECT_EQ(mixed,
            (std::vector<std::string>{"1", "2", "10", "@team", "Zed", "_x", "a", "me", "xB", "x_y", "~x", "é", "😀"}));
}

TEST(YamlRead, PlainScalarsResolveQuotedOnesStayText) {
  auto doc = ParseYaml(
      "int: 123\n"
      "quoted_int: \"123\"\n"
      "hex: 0x1f\n"
      "neg: -5\n"
      "float: 1.5\n"
      "whole: 2.0\n"
      "yes_plain: yes\n"
      "off_plain: Off\n"
      "true_quoted: 'true'\n"
      "tilde: ~\n"
      "null_plain: null\n"
      "null_quoted: \"null\"\n"
      "empty:\n"
      "date: 2024-01-01\n"
      "stamp: 2024-05-01T09:30:00.123+07:00\n"
      "stamp_quoted: \"2024-05-01 09:30:00Z\"\n"
      "text: hello\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(*doc->Get("int")->AsInt(), 123);
  EXPECT_EQ(*doc->Get("int")->AsText(), "123");
  EXPECT_EQ(doc->Get("quoted_int")->ScalarStyle(), YamlNode::Style::kDoubleQuoted);
  EXPECT_EQ(*doc->Get("hex")->AsInt(), 31);
  EXPECT_EQ(*doc->Get("neg")->AsInt(), -5);
  EXPECT_DOUBLE_EQ(*doc->Get("float")->AsFloat(), 1.5);
  EXPECT_FALSE(doc->Get("float")->AsInt().has_value());
  EXPECT_EQ(*doc->Get("whole")->AsInt(), 2);
  EXPECT_TRUE(*doc->Get("yes_plain")->AsBool());
  EXPECT_FALSE(*doc->Get("off_plain")->AsBool());
  EXPECT_TRUE(*doc->Get("true_quoted")->AsBool());
  EXPECT_EQ(*doc->Get("true_quoted")->AsText(), "true");
  for (const char* k : {"tilde", "null_plain", "empty"}) {
    EXPECT_TRUE(doc->Get(k)->IsNull()) << k;
    EXPECT_EQ(*doc->Get(k)->AsText(), "") << k;
    EXPECT_EQ(*doc->Get(k)->AsInt(), 0) << k;
    EXPECT_TRUE(doc->Get(k)->AsTime()->IsZero()) << k;
  }
  EXPECT_FALSE(doc->Get("null_quoted")->IsNull());
  EXPECT_EQ(*doc->Get("null_quoted")->AsText(), "null");
  EXPECT_EQ(doc->Get("date")->AsTime()->FormatRFC3339Nano(), "2024-01-01T00:00:00Z");
  auto stamp = doc->Get("stamp")->AsTime();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->FormatRFC3339Nano(), "2024-05-01T09:30:00.123+07:00");
  EXPECT_EQ(doc->Get("stamp_quoted")->AsTime()->FormatRFC3339Nano(), "2024-05-01T09:30:00Z");
  EXPECT_FALSE(doc->Get("text")->AsTime().has_value());
  EXPECT_FALSE(doc->Get("text")->AsBool().has_value());
  EXPECT_EQ(doc->Get("missing"), nullptr);
}

TEST(YamlRead, OtherLayoutsReadTheSame) {
  const char* layouts[] = {
      "tags: [a, \"b c\", 3]\nspeakers: {1: Ann, \"2\": Bob}\n",
      "tags:\n- a\n- b c\n- 3\nspeakers:\n  1: Ann\n  2: Bob\n",
      "tags:\n  - a\n  - 'b c'\n  - \"3\"\nspeakers:\n  \"1\": Ann\n  '2': Bob\n",
      "# comment\ntags: &t\n    - a\n    - b c\n    - 3\nspeakers:\n    1: Ann   # trailing comment\n    2: Bob\n",
  };
  for (const char* text : layouts) {
    SCOPED_TRACE(text);
    auto doc = ParseYaml(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(*doc->Get("tags")->AsTextList(), (std::vector<std::string>{"a", "b c", "3"}));
    auto sp = doc->Get("speakers")->AsTextMap();
    ASSERT_TRUE(sp.has_value());
    EXPECT_EQ(*sp, (std::vector<std::pair<std::string, std::string>>{{"1", "Ann"}, {"2", "Bob"}}));
  }
}

TEST(YamlRead, AliasesAreExpanded) {
  auto doc = ParseYaml("a: &x [1, 2]\nb: *x\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc->Get("b")->AsTextList(), (std::vector<std::string>{"1", "2"}));
}

TEST(YamlRead, ErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"a: 1\nb: [1, 2\n", "yaml: line "},
      {"a: 1\n  b: 2\n", "yaml: line 2: "},
      {"a: *nope\n", "unknown anchor"},
      {"a: \"unterminated\n", "yaml: line "},
  };
  for (const auto& c : cases) {
    auto doc = ParseYaml(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_NE(doc.error().Message().find(c.want), std::string::npos) << doc.error().Message();
    EXPECT_TRUE(doc.error().Message().starts_with("yaml: ")) << doc.error().Message();
  }
  auto doc = ParseYaml("a:\n  - x\nb: 2\n");
  ASSERT_TRUE(doc.has_value());
  auto t = doc->Get("a")->AsText();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "yaml: line 2: cannot read a list as text");
  auto i = doc->Get("b")->AsBool();
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(i.error().Message(), "yaml: line 3: cannot read \"2\" as a boolean");
}

// A text editor may put a byte-order mark in front of a document: every key
// still reads, with or without the "---" that starts the document.
TEST(YamlRead, ByteOrderMarkAtTheStartIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"before the keys", bom + "engine: soniox\nlang: vi\ntags:\n    - a\n"},
      {"before ---", bom + "---\nengine: soniox\nlang: vi\ntags:\n    - a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseYaml(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    ASSERT_TRUE(doc->IsMapping());
    ASSERT_EQ(doc->Entries().size(), 3u);
    EXPECT_EQ(doc->Entries()[0].first, "engine");
    EXPECT_EQ(doc->Get("engine")->Value(), "soniox");
    EXPECT_EQ(doc->Get("lang")->Value(), "vi");
    EXPECT_EQ(*doc->Get("tags")->AsTextList(), std::vector<std::string>{"a"});
  }
}

// Bytes that are not UTF-8 (a Latin-1 letter) are the reader's decoding
// error, never a replacement character that a later save would write back.
TEST(YamlRead, InvalidUTF8IsRefused) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"in a value", "title: caf\xE9\n"},
      {"in a key", "caf\xE9: x\n"},
      {"in a comment", "title: x # caf\xE9\n"},
      {"a cut sequence", "title: \xC3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseYaml(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().Message().starts_with("yaml: ")) << doc.error().Message();
    EXPECT_NE(doc.error().Message().find("UTF-8"), std::string::npos) << doc.error().Message();
  }
}

TEST(YamlRead, HostileInputFailsCleanly) {
  // Exponential aliasing.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, prev, prev, prev, prev,
                        prev, prev, prev, prev, prev, prev);
    prev = c;
  }
  auto doc = ParseYaml(bomb);
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().Message().find("excessive aliasing"), std::string::npos);
  // Deep nesting.
  std::string deep(100000, '[');
  auto d = ParseYaml(deep);
  ASSERT_FALSE(d.has_value());
  // Empty and comment-only documents are null.
  EXPECT_TRUE(ParseYaml("")->IsNull());
  EXPECT_TRUE(ParseYaml("# nothing\n")->IsNull());
}

TEST(YamlResolve, PlainNonText) {
  for (const char* s : {"",
                        "~",
                        "null",
                        "yes",
                        "No",
                        "ON",
                        "y",
                        "123",
                        "-1",
                        "+1",
                        "1.5",
                        ".5",
                        "1e5",
                        "0x1A",
                        "0o7",
                        "0b1",
                        "1_0",
                        "12:30",
                        "1:20:30.5",
                        "1.2.3",
                        "1e+5",
                        "5e77097736269123",
                        "1234567890123456",
                        "0b01010101010101",
                        ".inf",
                        "-.INF",
                        ".NaN",
                        "2024-01-01",
                        "2024-1-1 10:00",
                        "<<"}) {
    EXPECT_TRUE(YamlPlainIsNonText(s)) << s;
  }
  // Hexadecimal meeting ids and other texts made of digits, "e" and
  // punctuation that no YAML reader takes for a number.
  for (const char* s :
       {"hello",    "yes please",       "1st", "v2",  "a1", ".",   "-",    "x-1",   "2024 plan", "0xZ",
        "Infinity", "5e77097736e269e2", "1e",  "1e+", "e5", "1-2", "1.5x", "12:3a", ":30",       "1e5e5"}) {
    EXPECT_FALSE(YamlPlainIsNonText(s)) << s;
  }
}

}  // namespace
}  // namespace parlox::base
