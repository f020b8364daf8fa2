/*
 * Tests ValidateFlows, which checks flows read from model JSON against the listed people and the
 * valid transcript line numbers. It drops flows, steps, edges and evidence it cannot use. It
 * renumbers ids and step orders, resolves next edges and actors, and fills flow evidence from the
 * steps. Each change is recorded as an "auto-corrected:" or "dropped:" note that names the flow by
 * its input position. The helpers parse JSON through FlowsFromJSON and reduce a flow to ids,
 * orders and edges for matching.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "summarize/analysis_json.h"
#include "summarize/validate.h"

namespace parlox::summarize {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A parse failure marks the test failed but returns an empty list, so the caller can go on.
List<Flow> Flows(std::string_view json) {
  auto j = base::ParseJSON(json);
  EXPECT_TRUE(j.has_value()) << json;
  auto f = FlowsFromJSON(*j);
  EXPECT_TRUE(f.has_value()) << json;
  return f ? std::move(*f) : List<Flow>{std::in_place};
}

// One listed person with an alias and a speaker label, so actors can be resolved by key, by alias
// or by speaker.
List<Person> Listed() { return List<Person>{{Person{"person:mai", "Mai", {{"Mai Anh"}}, "Speaker 1"}}}; }

struct Step {
  std::string id;
  int64_t order;
  std::vector<std::string> next;  // "to" or "to|condition"
};

// Each next edge is flattened to "to", or to "to|condition" when a condition is present, so one
// vector comparison checks targets and conditions together.
std::vector<Step> Shape(const Flow& f) {
  std::vector<Step> out;
  for (const auto& s : Items(f.steps)) {
    Step st{s.id, s.order, {}};
    for (const auto& n : Items(s.next)) st.next.push_back(n.condition.empty() ? n.to : n.to + "|" + n.condition);
    out.push_back(st);
  }
  return out;
}

MATCHER_P3(IsStep, id, order, next, "") { return arg.id == id && arg.order == order && arg.next == next; }

TEST(ValidateFlows, TooFewStepsDropsTheFlowWithoutTakingAnId) {
  // Onboarding keeps one non-blank step, fewer than two, so it is dropped. Release then takes f1,
  // since dropped flows use up no id. A name that is blank after trimming drops the third flow.
  auto r = ValidateFlows(Flows(R"([
      {"name":"Onboarding","steps":[{"text":"a"},{"text":" "},{"text":""}]},
      {"name":"Release","steps":[{"text":"build"},{"text":"ship"}]},
      {"name":"  ","steps":[{"text":"x"},{"text":"y"}]}])"),
                         {}, {});
  ASSERT_EQ(r.flows.size(), 1u);
  EXPECT_EQ(r.flows[0].id, "f1");
  EXPECT_THAT(r.notes, Contains(R"(dropped: flows[0] ("Onboarding"): 1 valid step(s), fewer than 2)"));
  EXPECT_THAT(r.notes, Contains("dropped: flows[0].steps[1]: empty text"));
  EXPECT_THAT(r.notes, Contains("dropped: flows[2]: empty name"));
  // Every note's subject, after its "kind: " prefix, must start with a flows[ index.
  for (const auto& n : r.notes) {
    const auto after = n.substr(n.find(": ") + 2);
    EXPECT_EQ(after.rfind("flows[", 0), 0u) << n;
  }
}

TEST(ValidateFlows, OrdersSortedAndRenumbered) {
  struct Case {
    const char* steps;
    std::vector<int64_t> want_orders;  // in final order, by step text
    std::vector<std::string> want_texts;
    bool renumber_note;
  };
  // The cases: distinct orders 1..3 are kept with no note; 10/20/30 are renumbered; a missing
  // order and an order of 0 are both set as missing before the 5 is renumbered; and the tie at 2
  // keeps its input order behind c's 1.
  const Case cases[] = {
      {R"([{"text":"c","order":3},{"text":"a","order":1},{"text":"b","order":2}])", {1, 2, 3}, {"a", "b", "c"}, false},
      {R"([{"text":"a","order":10},{"text":"b","order":20},{"text":"c","order":30}])",
       {1, 2, 3},
       {"a", "b", "c"},
       true},
      {R"([{"text":"a"},{"text":"b","order":0},{"text":"c","order":5}])", {1, 2, 3}, {"a", "b", "c"}, true},
      {R"([{"text":"a","order":2},{"text":"b","order":2},{"text":"c","order":1}])", {1, 2, 3}, {"c", "a", "b"}, true},
  };
  for (const auto& c : cases) {
    auto r = ValidateFlows(Flows(std::string(R"([{"name":"F","steps":)") + c.steps + "}]"), {}, {});
    ASSERT_EQ(r.flows.size(), 1u) << c.steps;
    std::vector<int64_t> orders;
    std::vector<std::string> texts;
    for (const auto& s : Items(r.flows[0].steps)) {
      orders.push_back(s.order);
      texts.push_back(s.text);
    }
    EXPECT_EQ(orders, c.want_orders) << c.steps;
    EXPECT_EQ(texts, c.want_texts) << c.steps;
    const bool noted =
        std::find(r.notes.begin(), r.notes.end(),
                  "auto-corrected: flows[0] steps renumbered 1..3 in their given order") != r.notes.end();
    EXPECT_EQ(noted, c.renumber_note) << c.steps;
  }
  auto missing = ValidateFlows(
      Flows(R"([{"name":"F","steps":[{"text":"a"},{"text":"b","order":0},{"text":"c","order":5}]}])"), {}, {});
  EXPECT_THAT(missing.notes, Contains("auto-corrected: flows[0].steps[0] missing order, set to 1"));
  EXPECT_THAT(missing.notes, Contains("auto-corrected: flows[0].steps[1] missing order, set to 2"));
}

TEST(ValidateFlows, NextEdges) {
  // The edges exercise six cases: a bare number, a target in another case, a condition padded with
  // blanks, a repeated target and condition, an unknown step, and an edge from a step to itself.
  auto r = ValidateFlows(Flows(R"([{"id":"f1","name":"F","steps":[
      {"id":"s1","text":"a","order":1,"next":[{"to":"2"},{"to":"S3","condition":"yes"},{"to":"s3","condition":" no "},
                                             {"to":"s3","condition":"yes"},{"to":"s9"},{"to":"s1"}]},
      {"id":"s2","text":"b","order":2,"next":[{"to":"1"}]},
      {"id":"s3","text":"c","order":3}]}])"),
                         {}, {});
  ASSERT_EQ(r.flows.size(), 1u);
  // "S3" matches s3, " no " is trimmed, and the edge to s3 under "no" is kept because only a
  // repeated target and condition counts as a duplicate.
  EXPECT_THAT(Shape(r.flows[0]), ElementsAre(IsStep("s1", 1, std::vector<std::string>{"s2", "s3|yes", "s3|no"}),
                                             IsStep("s2", 2, std::vector<std::string>{"s1"}),
                                             IsStep("s3", 3, std::vector<std::string>{})));
  // Notes appear in edge order, and the edge from s1 to itself is reported as an unknown step.
  EXPECT_THAT(r.notes, ElementsAre(R"(auto-corrected: flows[0].steps[s1] next "2" resolved to "s2")",
                                   R"(dropped: flows[0].steps[s1] next "s3" (duplicate edge))",
                                   R"(dropped: flows[0].steps[s1] next "s9" (unknown step))",
                                   R"(dropped: flows[0].steps[s1] next "s1" (unknown step))",
                                   R"(auto-corrected: flows[0].steps[s2] next "1" resolved to "s1")"));
}

TEST(ValidateFlows, NoUsableEdgesLinksStepsInOrder) {
  // With no edges at all, or only edges to unknown steps, steps get ids s1.. and are linked one
  // after another.
  for (const char* steps : {R"([{"text":"a"},{"text":"b"},{"text":"c"}])",
                            R"([{"text":"a","next":[{"to":"zz"}]},{"text":"b"},{"text":"c"}])"}) {
    auto r = ValidateFlows(Flows(std::string(R"([{"name":"F","steps":)") + steps + "}]"), {}, {});
    ASSERT_EQ(r.flows.size(), 1u);
    EXPECT_THAT(Shape(r.flows[0]), ElementsAre(IsStep("s1", 1, std::vector<std::string>{"s2"}),
                                               IsStep("s2", 2, std::vector<std::string>{"s3"}),
                                               IsStep("s3", 3, std::vector<std::string>{})));
    EXPECT_THAT(r.notes, Contains("auto-corrected: flows[0] has no next edges, steps linked in order"));
  }
}

TEST(ValidateFlows, EvidenceFromSteps) {
  // The valid lines are 4 and 7, so step b's 8 is dropped and flow A's evidence becomes the union
  // of its steps' valid lines. Flow B's steps have none, so its evidence is an empty list that is
  // present, and it gets no note.
  auto r = ValidateFlows(Flows(R"([
      {"name":"A","steps":[{"text":"a","evidence":[4,7]},{"text":"b","evidence":[4,8]}]},
      {"name":"B","steps":[{"text":"a"},{"text":"b"}]}])"),
                         {}, {4, 7});
  ASSERT_EQ(r.flows.size(), 2u);
  EXPECT_EQ(r.flows[0].evidence, (std::vector<int64_t>{4, 7}));
  EXPECT_TRUE(r.flows[1].evidence->empty());
  EXPECT_TRUE(r.flows[1].evidence.has_value());
  EXPECT_THAT(r.notes, Contains(R"(auto-corrected: flows[0] ("A") missing evidence, set from its steps')"));
  EXPECT_THAT(r.notes, Contains("dropped: flows[0].steps[1] evidence 8 (not a transcript line)"));
  for (const auto& n : r.notes) EXPECT_EQ(n.find("flows[1] (\"B\") missing evidence"), std::string::npos);
}

TEST(ValidateFlows, StepIdsRestartPerFlowAndActorsResolve) {
  // A flow actor that matches no person stays as free text with no note. A step actor matching an
  // alias in another case resolves to the key. An unlisted person: key keeps only its name, and
  // another prefix such as vendor: is kept. A speaker label resolves the flow actor.
  auto r = ValidateFlows(Flows(R"([
      {"name":"A","actor":"Finance team","steps":[{"text":"a","actor":"mai anh"},{"text":"b","actor":"person:nobody"}]},
      {"name":"B","actor":"Speaker 1","steps":[{"text":"a","actor":"vendor:x"},{"text":"b","actor":"person:mai"}]}])"),
                         Listed(), {});
  ASSERT_EQ(r.flows.size(), 2u);
  EXPECT_EQ(r.flows[0].actor, "Finance team");
  EXPECT_EQ(r.flows[0].steps->at(0).actor, "person:mai");
  EXPECT_EQ(r.flows[0].steps->at(1).actor, "nobody");
  EXPECT_EQ(r.flows[1].actor, "person:mai");
  // Step ids start again at s1 in every flow.
  EXPECT_EQ(r.flows[1].steps->at(0).id, "s1");
  EXPECT_EQ(r.flows[1].steps->at(0).actor, "vendor:x");
  EXPECT_THAT(
      r.notes,
      Contains(
          R"(dropped: flows[0].steps[1] actor reference "person:nobody" (not a listed person; kept as text "nobody"))"));
  EXPECT_THAT(r.notes, Contains(R"(auto-corrected: flows[0].steps[0] actor "mai anh" resolved to "person:mai")"));
  for (const auto& n : r.notes) EXPECT_EQ(n.find("Finance team"), std::string::npos) << n;
}

TEST(ValidateFlows, EmptyListGivesEmptyLists) {
  // An empty flow list yields no flows and no notes.
  auto r = ValidateFlows(List<Flow>{std::in_place}, {}, {});
  EXPECT_THAT(r.flows, IsEmpty());
  EXPECT_THAT(r.notes, IsEmpty());
}

}  // namespace
}  // namespace parlox::summarize
