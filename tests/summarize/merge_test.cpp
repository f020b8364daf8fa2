/*
 * Tests MergeAnalyses, which joins the analyses of a transcript's parts into one. Each part is
 * decoded from JSON by Part. The merge unites topics, people and entities by key, and decisions
 * and actions by the dedupe key of their text. It renumbers ids and points topic references at
 * merged topics, resolving each against its own part, and reports references it can't resolve as
 * issues. UnionSeqs, which joins evidence lists, is tested last.
 */
#include "summarize/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "summarize/analysis_json.h"

namespace parlox::summarize {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records a test failure if the JSON doesn't decode, and returns an empty Analysis so the test can
// go on.
Analysis Part(std::string_view json) {
  auto a = DecodeAnalysis(json);
  EXPECT_TRUE(a.has_value()) << json;
  return a ? std::move(*a) : Analysis{};
}

// With no parts the result is still version 1, with an empty summary and empty lists.
TEST(MergeAnalyses, NoParts) {
  Analysis m = MergeAnalyses({});
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.summary, "");
  EXPECT_THAT(Items(m.topics), IsEmpty());
  EXPECT_THAT(Items(m.people), IsEmpty());
  EXPECT_THAT(Items(m.issues), IsEmpty());
}

// A single part still goes through the whole merge. Its summary is trimmed. "Pricing" slugs to the
// same key as topic:pricing, so the two topics unite, and evidence [3,3,4] becomes [3,4]. Ids are
// renumbered and the " !! " decision is dropped. The two Friday decisions merge, the first text
// kept and the empty scope filled from the second. Flows are emptied.
TEST(MergeAnalyses, OnePartStillPassesThrough) {
  Analysis m = MergeAnalyses({Part(R"({"summary":" One. ",
      "topics":[{"id":"x","title":"Pricing","key":"topic:pricing","evidence":[3,3,4]},{"id":"y","title":"Other","key":"Pricing"}],
      "decisions":[{"id":"q","text":"Ship on Friday.","topic":"y"},{"id":"r","text":"ship  on friday","scope":"web","topic":"t9"},
                   {"text":" !! "},{"text":"\u2026"}],
      "actions":[{"text":"Send","topic":"pricing"}],
      "flows":[{"name":"F"}],
      "issues":["own"]})")});
  EXPECT_EQ(m.summary, "One.");
  ASSERT_EQ(Items(m.topics).size(), 1u);
  EXPECT_EQ(m.topics->at(0).id, "t1");
  EXPECT_EQ(m.topics->at(0).evidence, (std::vector<int64_t>{3, 4}));
  ASSERT_EQ(Items(m.decisions).size(), 2u);
  EXPECT_EQ(m.decisions->at(0).id, "d1");
  EXPECT_EQ(m.decisions->at(0).text, "Ship on Friday.");
  EXPECT_EQ(m.decisions->at(0).topic, "t1");
  EXPECT_EQ(m.decisions->at(0).scope, "web");
  EXPECT_EQ(m.decisions->at(1).text, "\u2026");
  EXPECT_FALSE(m.decisions->at(0).evidence.has_value());
  EXPECT_EQ(m.actions->at(0).id, "a1");
  EXPECT_EQ(m.actions->at(0).topic, "t1");
  EXPECT_THAT(Items(m.flows), IsEmpty());
  // The merge's own note comes before the part's issues.
  EXPECT_THAT(Items(m.issues), ElementsAre(R"(dropped: topic reference "t9" (unknown topic))", "own"));
}

// References resolve only against their own part's topics, so "T1" in part one and "t1" in part
// two reach different merged topics. An id in any case, a title or a key in any spelling all work.
// Part three's "t1" names none of its topics, so it is dropped with an issue and its decision
// keeps an empty topic.
TEST(MergeAnalyses, TopicsUniteByKeyAndReferencesStayInTheirPart) {
  Analysis p1 = Part(R"({"summary":"First part.",
      "topics":[{"id":"t1","title":"Pricing page","key":"topic:pricing-page","evidence":[3,7]}],
      "decisions":[{"text":"A","topic":"T1"}]})");
  Analysis p2 = Part(R"({"summary":"  ",
      "topics":[{"id":"t1","title":"Hiring","key":"topic:hiring"},{"id":"t2","title":"Pricing","key":"Pricing Page","evidence":[7,12]}],
      "decisions":[{"text":"B","topic":"t1"},{"text":"C","topic":"t2"}]})");
  Analysis p3 = Part(R"({"summary":"Third part.",
      "topics":[{"id":"z","title":"Pricing  page","key":"topic:pricing-page"}],
      "decisions":[{"text":"D","topic":"pricing page"},{"text":"E","topic":"PRICING PAGE"},{"text":"F","topic":"topic:Pricing Page"},
                   {"text":"G","topic":"t1"}]})");
  Analysis m = MergeAnalyses({p1, p2, p3});
  // The blank part summary is skipped and the rest are joined with one space.
  EXPECT_EQ(m.summary, "First part. Third part.");
  ASSERT_EQ(Items(m.topics).size(), 2u);
  EXPECT_EQ(m.topics->at(0).title, "Pricing page");
  EXPECT_EQ(m.topics->at(0).key, "topic:pricing-page");
  // [3,7] joined with [7,12] gives [3,7,12], while the first title and key stay.
  EXPECT_EQ(m.topics->at(0).evidence, (std::vector<int64_t>{3, 7, 12}));
  EXPECT_EQ(m.topics->at(1).id, "t2");
  std::vector<std::string> refs;
  for (const auto& d : Items(m.decisions)) refs.push_back(d.topic);
  EXPECT_EQ(refs, (std::vector<std::string>{"t1", "t2", "t1", "t1", "t1", "t1", ""}));
  EXPECT_THAT(Items(m.issues), ElementsAre(R"(dropped: topic reference "t1" (unknown topic))"));
}

// A topic with no key is keyed by its title's slug, and both titles slug to ke-hoach-q3.
TEST(MergeAnalyses, EmptyKeysUseTheTitleSlug) {
  Analysis m = MergeAnalyses({Part(R"({"topics":[{"title":"Kế hoạch Q3"},{"title":"ke hoach -- q3"}]})")});
  ASSERT_EQ(Items(m.topics).size(), 1u);
}

// Decisions and actions keep the first part's text and id. Fields left empty there are filled from
// later parts, but filled ones are not overwritten, so "Call" keeps person:mai.
TEST(MergeAnalyses, DecisionsAndActionsFillEmptyFieldsFromLaterParts) {
  Analysis p1 = Part(R"({"topics":[{"id":"t1","title":"T"}],
      "decisions":[{"text":"Ship on Friday.","evidence":[1]}],
      "actions":[{"text":"Send report","evidence":[2]},{"text":"Call","owner":"person:mai"}]})");
  Analysis p2 = Part(R"({"topics":[{"id":"t1","title":"T"}],
      "decisions":[{"text":"ship  on friday","scope":"web","topic":"t1","evidence":[1,5]}],
      "actions":[{"text":"send report!","owner":"person:an","due":"2024-05-01","due_text":"May 1","topic":"t1"},
                 {"text":"call","owner":"person:binh"}]})");
  Analysis m = MergeAnalyses({p1, p2});
  ASSERT_EQ(Items(m.decisions).size(), 1u);
  EXPECT_EQ(m.decisions->at(0).id, "d1");
  EXPECT_EQ(m.decisions->at(0).text, "Ship on Friday.");
  EXPECT_EQ(m.decisions->at(0).scope, "web");
  EXPECT_EQ(m.decisions->at(0).topic, "t1");
  EXPECT_EQ(m.decisions->at(0).evidence, (std::vector<int64_t>{1, 5}));
  ASSERT_EQ(Items(m.actions).size(), 2u);
  EXPECT_EQ(m.actions->at(0).owner, "person:an");
  EXPECT_EQ(m.actions->at(0).due, "2024-05-01");
  EXPECT_EQ(m.actions->at(0).due_text, "May 1");
  EXPECT_EQ(m.actions->at(1).owner, "person:mai");
}

// People merge by key. The first name stays, a later different name becomes an alias, and aliases
// repeating the name are dropped. Given entity keys match after trimming and lower-casing but are
// not slugged. The keyless "Acme Inc" is keyed from its kind and name. The first kind stays over a
// later one.
TEST(MergeAnalyses, PeopleAndEntities) {
  Analysis p1 = Part(R"({"people":[{"key":"person:mai","name":"Mai"}],
      "entities":[{"key":"org:acme","name":"Acme","kind":"org","evidence":[1]},{"kind":"Org","name":"Acme Inc"}]})");
  Analysis p2 = Part(R"({"people":[{"key":"person:mai","name":"Chi Mai","aliases":["mai","MAI"],"speaker":"Speaker 2"}],
      "entities":[{"key":" ORG:Acme","name":"ACME","kind":"tool","evidence":[2,1]},{"key":"org:acme inc","name":"x"},
                  {"key":"org:acme-inc","name":"y"}]})");
  Analysis m = MergeAnalyses({p1, p2});
  ASSERT_EQ(Items(m.people).size(), 1u);
  EXPECT_EQ(m.people->at(0).name, "Mai");
  EXPECT_EQ(m.people->at(0).aliases, (std::vector<std::string>{"Chi Mai"}));
  EXPECT_EQ(m.people->at(0).speaker, "Speaker 2");
  ASSERT_EQ(Items(m.entities).size(), 3u);
  EXPECT_EQ(m.entities->at(0).kind, "org");
  EXPECT_EQ(m.entities->at(0).evidence, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(m.entities->at(1).name, "Acme Inc");  // keyed org:acme-inc, so "y" joins it
  EXPECT_EQ(m.entities->at(2).name, "x");         // "org:acme inc" is a key of its own
}

// The first list is kept as it is, repeats included, and each new value from the second is
// appended once: {3,3,1} with {1,4,4,2} gives {3,3,1,4,2}. A missing first list stays missing.
TEST(UnionSeqs, KeepsExistingAndAppendsNewOnce) {
  EXPECT_EQ(UnionSeqs(Seqs{{3, 3, 1}}, Seqs{{1, 4, 4, 2}}), (std::vector<int64_t>{3, 3, 1, 4, 2}));
  EXPECT_FALSE(UnionSeqs(std::nullopt, Seqs(std::in_place)).has_value());
}

}  // namespace
}  // namespace parlox::summarize
