/*
 * Tests SanitizeReply, which repairs a parsed model reply in place before decoding. It renames
 * alias fields to schema names, wraps scalars into lists and coerces items and numbers to the
 * expected types. It also removes nulls and returns notes on what it changed. A table of cases
 * compares the compact dump of each repaired reply, and its notes in order, with expected values.
 * Further tests pin ScalarString's text form for each JSON kind, and show that extreme nesting is
 * refused by the parser or cut down by the sanitizer.
 */
#include "summarize/sanitize.h"

#include <gtest/gtest.h>

namespace parlox::summarize {
namespace {

using base::JSON;

// An unparsable text fails the current test but still yields a null JSON, so the case runs on and
// reports its mismatch too.
JSON Parse(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? std::move(*j) : JSON();
}

struct Case {
  const char* name;
  const char* in;
  const char* want;  // compact JSON of the repaired reply
  std::vector<std::string> notes;
};

class SanitizeTable : public ::testing::TestWithParam<Case> {};

// Notes are compared as a whole vector, so their order matters: rename notes come in the order
// met, and the coercion count comes last.
TEST_P(SanitizeTable, RepairsAsExpected) {
  const Case& c = GetParam();
  JSON reply = Parse(c.in);
  auto notes = SanitizeReply(reply);
  EXPECT_EQ(base::DumpJSON(reply), base::DumpJSON(Parse(c.want))) << c.name;
  EXPECT_EQ(notes, c.notes) << c.name;
}

// A single count note sums every coerced value in the reply; a reply with nothing coerced gets no
// count note at all.
const char* const kCount1 = "auto-corrected: 1 value(s) coerced to their expected types";
const char* const kCount2 = "auto-corrected: 2 value(s) coerced to their expected types";
const char* const kCount4 = "auto-corrected: 4 value(s) coerced to their expected types";

INSTANTIATE_TEST_SUITE_P(
    Replies, SanitizeTable,
    ::testing::Values(
        Case{"tasks renamed",
             R"({"summary":"s","tasks":[{"text":"a"}]})",
             R"({"summary":"s","actions":[{"text":"a"}]})",
             {R"(auto-corrected: field "tasks" renamed "actions")"}},
        Case{"actions present keeps actions",
             R"({"actions":[{"text":"a"}],"tasks":[{"text":"b"}]})",
             R"({"actions":[{"text":"a"}]})",
             {}},
        Case{"first alias wins, later dropped silently",
             R"({"todos":[{"text":"t"}],"tasks":[{"text":"k"}]})",
             R"({"actions":[{"text":"k"}]})",
             {R"(auto-corrected: field "tasks" renamed "actions")"}},
        Case{"single decision text",
             R"({"decisions":"Ship on Friday"})",
             R"({"decisions":[{"text":"Ship on Friday"}]})",
             {kCount2}},
        Case{"null item and assignee",
             R"({"actions":[null,{"text":"x","assignee":"Mai"}]})",
             R"({"actions":[{"text":"x","owner":"Mai"}]})",
             {R"(auto-corrected: actions[1] field "assignee" renamed "owner")", kCount1}},
        Case{"evidence forms",
             R"({"topics":[{"title":"t","evidence":[12.0,"14-16","n/a",3.7,null]}]})",
             R"({"topics":[{"title":"t","evidence":[12,14,16,3]}]})",
             {kCount4}},
        Case{"evidence scalar",
             R"({"topics":[{"title":"t","evidence":7}]})",
             R"({"topics":[{"title":"t","evidence":[7]}]})",
             {kCount1}},
        Case{"order text",
             R"({"flows":[{"name":"f","steps":[{"text":"a","order":"3"}]}]})",
             R"({"flows":[{"name":"f","steps":[{"text":"a","order":3}]}]})",
             {kCount1}},
        Case{"order fraction",
             R"({"flows":[{"name":"f","steps":[{"text":"a","order":2.9}]}]})",
             R"({"flows":[{"name":"f","steps":[{"text":"a","order":2}]}]})",
             {}},
        Case{"order word",
             R"({"flows":[{"name":"f","steps":[{"text":"a","order":"third"}]}]})",
             R"({"flows":[{"name":"f","steps":[{"text":"a","order":0}]}]})",
             {kCount1}},
        Case{"aliases text",
             R"({"people":[{"name":"B","aliases":"Bee"}]})",
             R"({"people":[{"name":"B","aliases":["Bee"]}]})",
             {kCount1}},
        Case{"aliases mixed",
             R"({"people":[{"name":"B","aliases":[1,"Bee"]}]})",
             R"({"people":[{"name":"B","aliases":["1","Bee"]}]})",
             {kCount1}},
        Case{"flow stages, who, next text",
             R"({"flows":[{"name":"f","stages":[{"text":"a","who":"Mai","next":"s2"}]}]})",
             R"({"flows":[{"name":"f","steps":[{"text":"a","next":[{"to":"s2"}],"actor":"Mai"}]}]})",
             {R"(auto-corrected: flows[0] field "stages" renamed "steps")",
              R"(auto-corrected: steps[0] field "who" renamed "actor")", kCount2}},
        Case{"summary number", R"({"summary":42})", R"({"summary":"42"})", {kCount1}},
        Case{"null summary removed uncounted", R"({"summary":null,"topics":[]})", R"({"topics":[]})", {}},
        Case{"nothing to repair",
             R"({"summary":"s","topics":[{"id":"t1","title":"T","evidence":[1]}]})",
             R"({"summary":"s","topics":[{"id":"t1","title":"T","evidence":[1]}]})",
             {}},
        Case{"huge and negative evidence",
             R"({"topics":[{"title":"t","evidence":[1e300,-2,18446744073709551615,"99999999999999999999 5"]}]})",
             R"({"topics":[{"title":"t","evidence":[-2,5]}]})",
             {"auto-corrected: 3 value(s) coerced to their expected types"}},
        Case{"huge order and version",
             R"({"version":1e300,"flows":[{"name":"f","steps":[{"text":"a","order":-1e30}]}]})",
             R"({"version":0,"flows":[{"name":"f","steps":[{"text":"a","order":0}]}]})",
             {kCount2}},
        Case{"nested object member cleaned without aliases",
             R"({"generated":{"x":null,"evidence":"3"}})",
             R"({"generated":{"evidence":[3]}})",
             {kCount2}},
        Case{"issues scalar", R"({"issues":"one"})", R"({"issues":["one"]})", {kCount1}},
        Case{"list item and bool item",
             R"({"topics":[["a",1.5],true]})",
             R"({"topics":[{"title":"[a 1.5]"},{"title":"true"}]})",
             {kCount2}},
        Case{"note quoting",
             R"({"people":[{"display_name":"x"}]})",
             R"({"people":[{"name":"x"}]})",
             {R"(auto-corrected: people[0] field "display_name" renamed "name")"}}),
    [](const ::testing::TestParamInfo<Case>& param_info) {
      // Maps every non-alphanumeric byte of the case name to '_' to form a valid test name; the
      // unsigned char cast keeps isalnum defined for bytes above 127.
      std::string n;
      for (const char* p = param_info.param.name; *p; ++p)
        n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      return n;
    });

// Numbers are written in plain decimal with no exponent and no trailing zeros, and null becomes
// empty. An object becomes a sorted map[key:value] form with <nil> for nested nulls.
// FormatDecimal(1e300) is a 1 followed by 300 zeros, 301 characters.
TEST(ScalarString, Forms) {
  EXPECT_EQ(ScalarString(JSON()), "");
  EXPECT_EQ(ScalarString(JSON(3.0)), "3");
  EXPECT_EQ(ScalarString(JSON(2.5)), "2.5");
  EXPECT_EQ(ScalarString(JSON(1e21)), "1000000000000000000000");
  EXPECT_EQ(ScalarString(JSON(1.5e-7)), "0.00000015");
  EXPECT_EQ(ScalarString(JSON(-0.25)), "-0.25");
  EXPECT_EQ(ScalarString(JSON(123456789.125)), "123456789.125");
  EXPECT_EQ(ScalarString(JSON(true)), "true");
  EXPECT_EQ(ScalarString(JSON("x")), "x");
  EXPECT_EQ(ScalarString(Parse(R"({"b":1,"a":[null,false]})")), "map[a:[<nil> false] b:1]");
  EXPECT_EQ(FormatDecimal(1e300).size(), 301u);
}

// Wraps leaf in levels copies of open and levels copies of close.
std::string Nested(int levels, const char* open, const char* close, const char* leaf) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += leaf;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Two hundred thousand levels exceed what the parser accepts, so ParseJSON returns no value. At
// 900 levels it still parses, and sanitizing then turns the summary list into a string under 100
// bytes. It also cuts the object chain under the action to fewer than 20 levels, with at least one
// note.
TEST(Sanitize, HostileNestingIsRefusedOrCapped) {
  // Far too deep to parse at all: refused with an error, no crash.
  const std::string too_deep = R"({"summary":)" + Nested(200000, "[", "]", "1") + "}";
  EXPECT_FALSE(base::ParseJSON(too_deep).has_value());

  // As deep as the parser takes: lists under a text member become a bounded
  // text, objects under an item are dropped below the cap.
  const std::string deep = R"({"summary":)" + Nested(900, "[", "]", "1") + R"(,"actions":[{"text":"a","extra":)" +
                           Nested(900, R"({"k":)", "}", "1") + "}]}";
  JSON reply = Parse(deep);
  auto notes = SanitizeReply(reply);
  ASSERT_FALSE(notes.empty());
  EXPECT_TRUE(reply["summary"].is_string());
  EXPECT_LT(reply["summary"].get<std::string>().size(), 100u);
  EXPECT_EQ(reply["actions"][0]["text"], "a");
  int depth = 0;
  // Follows the k chain while each level is an object holding k, counting how many levels
  // survived.
  for (const JSON* j = &reply["actions"][0]["extra"]; j->is_object() && j->contains("k"); j = &(*j)["k"]) ++depth;
  EXPECT_LT(depth, 20);
}

// A reply that is not an object gets no repairs and no notes, and dumps exactly as parsed.
TEST(Sanitize, NonObjectIsLeftAlone) {
  JSON a = Parse("[1,2]");
  EXPECT_TRUE(SanitizeReply(a).empty());
  EXPECT_EQ(base::DumpJSON(a), "[1,2]");
}

}  // namespace
}  // namespace parlox::summarize
