#include "base/json.h"

#include <gtest/gtest.h>

namespace parlox::base {
namespace {

TEST(JSONWriter, EscapesLikeStoredFiles) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\nbreak\t\"q\"\\", R"("line\nbreak\t\"q\"\\")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"Tiếng Việt ✓", "\"Tiếng Việt ✓\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteJSON(c.in), c.want) << c.in;
}

TEST(JSONWriter, NumbersAndLayout) {
  JSON v = JSON::object();
  v["b"] = 2;
  v["a"] = JSON::array({1.5, 100.0, 1e21, 1e-7, 0.000001, -3, 18446744073709551615ull});
  v["e"] = JSON::object();
  v["l"] = JSON::array();
  EXPECT_EQ(DumpJSON(v), R"({"b":2,"a":[1.5,100,1e+21,1e-7,0.000001,-3,18446744073709551615],"e":{},"l":[]})");
  JSON small = {{"x", 1}, {"y", JSON::array({true, nullptr})}};
  EXPECT_EQ(DumpJSON(small, 2), "{\n  \"x\": 1,\n  \"y\": [\n    true,\n    null\n  ]\n}");
  EXPECT_EQ(FormatJSONNumber(std::nan("")), "null");
}

TEST(JSONReader, NeverThrows) {
  EXPECT_FALSE(ParseJSON("{"));
  EXPECT_FALSE(ParseJSON("{} trailing"));
  auto bad_utf8 = ParseJSON("{\"t\":\"a\xff\"}");
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ((*bad_utf8)["t"], "a\xEF\xBF\xBD");
  size_t used = 0;
  auto prefix = ParseJSONPrefix(R"( {"a":"}"} garbage)", &used);
  ASSERT_TRUE(prefix);
  EXPECT_EQ((*prefix)["a"], "}");
  EXPECT_EQ(used, 10u);
  JSON o = {{"s", "x"}, {"n", nullptr}, {"i", 7}, {"u", 3.5}};
  EXPECT_EQ(JSONString(o, "s"), "x");
  EXPECT_EQ(JSONString(o, "n", "dflt"), "dflt");
  EXPECT_EQ(JSONInt(o, "i"), 7);
  EXPECT_EQ(JSONInt(o, "s", -1), -1);
  EXPECT_EQ(JSONNumber(o, "u"), 3.5);
}

TEST(JSONReader, PrefixEndsWhereTheFirstValueEnds) {
  struct {
    std::string in;
    size_t want;
  } cases[] = {
      {R"({"a":[1,{"b":"]}"}]} {"next":1})", 20},
      {R"(  ["x\"]", "\\"] tail)", 16},
      {R"("say \"hi\"" rest)", 12},
      {R"("\\" rest)", 4},
      {"42 rest", 2},
      {"true", 4},
  };
  for (const auto& c : cases) {
    size_t used = 0;
    ASSERT_TRUE(ParseJSONPrefix(c.in, &used)) << c.in;
    EXPECT_EQ(used, c.want) << c.in;
  }
  size_t used = 0;
  EXPECT_FALSE(ParseJSONPrefix(R"({"open": "}")", &used)) << "a closing bracket inside a text ends nothing";
  EXPECT_EQ(used, 12u);
}

TEST(JSONReader, RefusesHostileNestingAndKeepsBigUnsignedOutOfInt) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(ParseJSON(deep));
  EXPECT_TRUE(ParseJSON(std::string(1000, '[') + std::string(1000, ']')));
  EXPECT_TRUE(ParseJSON(R"({"s":")" + std::string(5000, '[') + R"("})"));  // brackets inside a text
  auto big = ParseJSON(R"({"u":18446744073709551615,"m":9223372036854775807})");
  ASSERT_TRUE(big);
  EXPECT_EQ(JSONInt(*big, "u", -7), -7);
  EXPECT_EQ(JSONInt(*big, "m"), INT64_MAX);
}

}  // namespace
}  // namespace parlox::base
