/*
 * Tests how model replies become process flows and how a flow run behaves. ParseFlows gets replies
 * that wrap the same flow array in different ways. RunFlows is driven by a Scripted model, whose
 * queued replies and recorded calls let the tests check retries, prompt text and how per-part
 * results are merged. ConcatFlows, WithoutFlowIssues, FlowSchema and FlowsPrompt are checked on
 * fixed inputs.
 */
#include "summarize/flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "summarize/scripted.h"

namespace parlox::summarize {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Scripted;

// One flow with two steps and a repeated evidence number. Every shape in AcceptedShapes wraps this
// same object, so each must give one flow named "Refund handling" with two steps.
const char* const kFlow = R"({"id":"f1","name":"Refund handling","evidence":[1,2,2],"steps":[
  {"id":"s1","order":1,"text":"Check","evidence":[1],"next":[{"to":"s2"}]},
  {"id":"s2","order":2,"text":"Pay","evidence":[2],"next":[]}]})";

TEST(ParseFlows, AcceptedShapes) {
  // The array may come bare or under one of several member names. The last two replies expect that
  // a think block holding invalid JSON, code fences, prose around the object, and a null "flows"
  // member beside a filled "processes" one don't stop the flows being found.
  const std::vector<std::string> replies = {
      std::string("[") + kFlow + "]",
      std::string(R"({"processes":[)") + kFlow + "]}",
      std::string(R"({"workflows":[)") + kFlow + "]}",
      std::string(R"({"use_cases":[)") + kFlow + "]}",
      std::string(R"({"usecases":[)") + kFlow + "]}",
      std::string("<think>{\"flows\": nope}</think>\n```json\n{\"flows\":[") + kFlow + "]}\n```",
      std::string(R"(Sure! {"flows":null,"processes":[)") + kFlow + "]} done",
  };
  for (const auto& r : replies) {
    auto f = ParseFlows(r);
    // gtest builds the streamed message only when the assertion fails, so f.error() is read only
    // when f holds no value.
    ASSERT_TRUE(f.has_value()) << r << ": " << f.error().Message();
    ASSERT_EQ((*f)->size(), 1u) << r;
    EXPECT_EQ((**f)[0].name, "Refund handling");
    EXPECT_EQ((**f)[0].steps->size(), 2u);
  }
}

// A null flows member means the model found none, which is a success with an empty list. A reply
// with no recognised member is an error, and truncated JSON gives an error prefixed "parse model
// JSON: ".
TEST(ParseFlows, NullFlowsAreNoneAndAMissingMemberIsUnusable) {
  auto none = ParseFlows(R"({"flows":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE((*none)->empty());
  auto missing = ParseFlows(R"({"steps":[]})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "model reply has no flows field");
  auto broken = ParseFlows("[{\"name\":");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("parse model JSON: "));
}

// Scripted answers with its replies in order and records each call. Two unusable replies must give
// exactly two calls, one try and one retry, before RunFlows fails with kUnusableFlows.
TEST(RunFlows, AnUnusableReplyIsAskedAgainThenFails) {
  Scripted m;
  m.replies = {std::string(R"({"nothing":1})"), std::string("still nothing")};
  Input in{.title = "W", .transcript = "[1] a\n"};
  auto f = RunFlows(base::Background(), m, 12000, in, Analysis{});
  ASSERT_FALSE(f.has_value());
  // The failure is expected to carry a summary Error, not a bare parse error.
  const Error* e = AsSummaryError(f.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, kUnusableFlows);
  EXPECT_EQ(m.calls.size(), 2u);
  // The first call asks for the "meeting_flows" format, the same name the schema test expects from
  // FlowsFormat, with FlowsPrompt as the system prompt.
  EXPECT_EQ(m.calls[0].format, "meeting_flows");
  EXPECT_EQ(m.calls[0].system, FlowsPrompt());
}

TEST(RunFlows, UserPromptOfOnePart) {
  Scripted m;
  m.replies = {std::string(R"({"flows":[]})")};
  Analysis a;
  a.people = {Person{"person:vera", "Vera", {{"V"}}, "Speaker 1"}, Person{"person:bo", "Bo", {{}}, ""}};
  a.topics = {Topic{"t1", "Refunds", "topic:refunds", {{}}}};
  Input in{.title = "Ops", .transcript = "[1] Vera: hi\n"};
  ASSERT_TRUE(RunFlows(base::Background(), m, 12000, in, a).has_value());
  // People are listed as key: name. Aliases follow "also" and the speaker label goes in brackets,
  // each only when present, so Bo gets a bare line.
  EXPECT_EQ(m.calls[0].user,
            "Meeting title: Ops\n"
            "Write names, texts and conditions in the transcript's language; keys stay as listed.\n\n"
            "People (key: name):\n- person:vera: Vera (also V) [speaker Speaker 1]\n- person:bo: Bo\n\n"
            "Topics (id: title):\n- t1: Refunds\n\n"
            "Transcript:\n[1] Vera: hi\n");
  // With a language set, the instruction names it. FlowsUser called for part 2 of 3 adds a line
  // telling the model to find only that part's flows.
  in.language = "vi";
  EXPECT_THAT(FlowsUser("", "x", 2, 3, in),
              HasSubstr("The meeting language is \"vi\". Write names, texts and conditions in that language; keys "
                        "stay as listed.\n\nThis is part 2 of 3 of the transcript; find only the flows this part "
                        "describes.\n\nTranscript:\nx"));
}

// Two transcript lines of 30000 characters each must be split into two parts, one call each. Part
// one's "Refund handling" (two steps, evidence [1,1]) and part two's "refund  handling." (three
// steps, evidence [3,1]) match once case, spaces and the trailing dot are ignored. The merged flow
// takes part two's name and three steps, the one with more steps, and evidence [1,3]. The nameless
// flow is dropped.
TEST(RunFlows, PartsAreMergedByName) {
  Scripted m;
  m.replies = {
      std::string(
          R"({"flows":[{"id":"f9","name":"Refund handling","evidence":[1,1],"steps":[{"text":"a"},{"text":"b"}]},
                                {"id":"f8","name":"","steps":[{"text":"x"}]}]})"),
      std::string(
          R"({"flows":[{"id":"f1","name":"refund  handling.","evidence":[3,1],"steps":[{"text":"c"},{"text":"d"},{"text":"e"}]},
                                {"id":"f2","name":"Onboarding","evidence":[4],"steps":[]}]})")};
  Input in{.transcript = "[1] " + std::string(30000, 'a') + "\n[2] " + std::string(30000, 'b') + "\n"};
  auto f = RunFlows(base::Background(), m, 12000, in, Analysis{});
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_EQ(m.calls.size(), 2u);
  EXPECT_THAT(m.calls[0].user, HasSubstr("This is part 1 of 2"));
  ASSERT_EQ((*f)->size(), 2u);
  EXPECT_EQ((**f)[0].id, "f1");
  EXPECT_EQ((**f)[0].name, "refund  handling.");
  EXPECT_EQ((**f)[0].steps->size(), 3u);
  EXPECT_EQ((**f)[0].evidence, (Seqs{{1, 3}}));
  EXPECT_EQ((**f)[1].id, "f2");
}

// With equal step counts the earlier flow keeps its steps and both evidence lists are joined, 2
// and 5 into [2,5]. Names that differ only in case are enough to merge.
TEST(ConcatFlows, OnTiesTheEarlierFlowKeepsItsSteps) {
  Flow a{.id = "x", .name = "Deploy", .evidence = {{2}}, .steps = {{FlowStep{.text = "one"}}}};
  Flow b{.id = "y", .name = "deploy", .evidence = {{5}}, .steps = {{FlowStep{.text = "two"}}}};
  auto out = ConcatFlows({List<Flow>{{a}}, List<Flow>{{b}}});
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->at(0).steps->at(0).text, "one");
  EXPECT_EQ(out->at(0).evidence, (Seqs{{2, 5}}));
}

// Only notes whose "dropped: " or "auto-corrected: " prefix is followed directly by a flows[ path
// are removed. A bare flows[ path, or one later in the text, stays. A missing list comes back
// present and empty.
TEST(FlowIssues, OnlyFlowNotesAreRemoved) {
  List<std::string> issues =
      std::vector<std::string>{"dropped: flows[0]: empty name", "auto-corrected: flows[1].steps[0] fixed",
                               "auto-corrected: topics[0]: x", "flows[2] bare", "model said flows[3]"};
  EXPECT_EQ(WithoutFlowIssues(issues),
            (std::vector<std::string>{"auto-corrected: topics[0]: x", "model said flows[3]"}));
  EXPECT_TRUE(WithoutFlowIssues(std::nullopt).has_value());
}

// The loose schema requires only id, name, evidence and steps, plus "to" on each step link. The
// strict one requires every property, actor and trigger included, and forbids extra properties.
TEST(FlowSchema, StrictFormRequiresEveryProperty) {
  auto p = SchemaJSON(FlowSchema(false));
  auto s = SchemaJSON(FlowSchema(true));
  ASSERT_TRUE(p && s);
  const auto& flow_p = (*p)["properties"]["flows"]["items"];
  const auto& flow_s = (*s)["properties"]["flows"]["items"];
  EXPECT_EQ(base::DumpJSON(flow_p["required"]), R"(["id","name","evidence","steps"])");
  EXPECT_EQ(base::DumpJSON(flow_s["required"]), R"(["id","name","actor","trigger","evidence","steps"])");
  EXPECT_EQ(base::DumpJSON(flow_p["properties"]["steps"]["items"]["properties"]["next"]["items"]["required"]),
            R"(["to"])");
  EXPECT_EQ(flow_s["additionalProperties"], false);
  EXPECT_EQ(FlowsFormat().name, "meeting_flows");
}

// 34 newlines and no trailing newline make exactly 35 lines. The substring pins the actor line,
// whose quotes are escaped once inside the prompt's JSON and again in this C++ literal.
TEST(FlowsPrompt, ThirtyFiveLines) {
  const std::string_view p = FlowsPrompt();
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 34);
  EXPECT_NE(p.back(), '\n');
  EXPECT_THAT(std::string(p), HasSubstr("\"actor\": \"who runs it, or \\\"\\\"\""));
}

}  // namespace
}  // namespace parlox::summarize
