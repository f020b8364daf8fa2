/*
 * Checks that Validate repairs a decoded Analysis in place and returns one note for each change it
 * makes, and that the same notes are appended to the analysis issues after any issues the model
 * wrote itself. The tests cover keys rewritten to a kind prefix plus a lowercase slug without
 * diacritics, missing names rebuilt from keys, duplicates merged into the earlier entry, and
 * missing or clashing ids given the lowest free number. They also check that topic and owner
 * references are resolved against the repaired lists, and that evidence is limited to the citable
 * line numbers passed as the second argument.
 */
#include "summarize/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "summarize/analysis_json.h"

namespace parlox::summarize {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fails the test when decoding fails and returns an empty Analysis so the remaining checks still
// run.
Analysis Parse(std::string_view json) {
  auto a = DecodeAnalysis(json);
  EXPECT_TRUE(a.has_value()) << json;
  return a ? std::move(*a) : Analysis{};
}

TEST(ValidatePeople, KeysNamesAndMerges) {
  Analysis a = Parse(R"({"people":[
    {"name":"Khách mời"},
    {"key":"Person: Khách Mời"},
    {"key":"person:khach-moi","name":"Khach Moi","speaker":"Speaker 2","aliases":["KM"]},
    {"key":"!!","name":"??"},
    {"key":"speaker:lan","name":" Lan ","aliases":[" lan ","Lanie",""]}]})");
  // An empty set of citable lines is passed because none of these entries carries evidence.
  auto notes = Validate(a, {});
  ASSERT_EQ(Items(a.people).size(), 2u);
  // The first entry had only a name, so its key comes from the slug of that name. The two later
  // entries share the same normalized key and are merged into it, but the first entry's name is
  // kept.
  EXPECT_EQ(a.people->at(0).key, "person:khach-moi");
  EXPECT_EQ(a.people->at(0).name, "Khách mời");
  // The second's name reads as the first's and adds no alias; the third adds its aliases.
  EXPECT_EQ(a.people->at(0).aliases, (std::vector<std::string>{"KM"}));
  EXPECT_EQ(a.people->at(0).speaker, "Speaker 2");
  // "speaker:lan" is rewritten to the person prefix. The name and aliases are trimmed, the alias
  // that reads the same as the name and the empty alias are dropped, and these alias cleanups
  // produce no note.
  EXPECT_EQ(a.people->at(1).key, "person:lan");
  EXPECT_EQ(a.people->at(1).name, "Lan");
  EXPECT_EQ(a.people->at(1).aliases, (std::vector<std::string>{"Lanie"}));
  // For each entry, notes come in a fixed order: missing key, then missing name, then key
  // normalization, then the merge. The entry with neither a usable name nor a key is dropped.
  EXPECT_THAT(notes,
              ElementsAre(R"(auto-corrected: people[0] ("Khách mời") missing key, set to "person:khach-moi")",
                          R"(auto-corrected: people[1] missing name, set to "khach moi")",
                          R"(auto-corrected: people[1] key "Person: Khách Mời" normalized to "person:khach-moi")",
                          R"(auto-corrected: people[1] duplicate "person:khach-moi" merged into the earlier entry)",
                          R"(auto-corrected: people[2] duplicate "person:khach-moi" merged into the earlier entry)",
                          "dropped: people[3]: no name or key",
                          R"(auto-corrected: people[4] key "speaker:lan" normalized to "person:lan")"));
  EXPECT_EQ(std::vector<std::string>(Items(a.issues).begin(), Items(a.issues).end()), notes);
}

TEST(ValidatePeople, SecondNameBecomesAliasUnlessItReadsTheSame) {
  // A later name that differs becomes an alias, while "MAI" reads the same as "Mai" and adds
  // nothing. The speaker missing from the first entry is filled in from a later one.
  Analysis a =
      Parse(R"({"people":[{"key":"person:mai","name":"Mai"},{"key":"person:mai","name":"Chi Mai","speaker":"S1"},
                                    {"key":"person:mai","name":"MAI"}]})");
  Validate(a, {});
  ASSERT_EQ(Items(a.people).size(), 1u);
  EXPECT_EQ(a.people->at(0).aliases, (std::vector<std::string>{"Chi Mai"}));
  EXPECT_EQ(a.people->at(0).speaker, "S1");
}

TEST(ValidateEntities, KindsAndPersons) {
  struct Case {
    const char* entity;
    const char* want_key;  // "" when moved to people or dropped
    const char* want_kind;
    std::vector<std::string> notes;
  };
  // Each case decodes a one-entity analysis. Kinds are matched without regard to case, so "ORG"
  // gets no note. A missing kind is taken from an "org:" key prefix. Unknown kinds and "topic"
  // become "term", and the key prefix is rewritten to match. Person-like kinds move the entry to
  // people, and a name with no slug is dropped.
  const Case cases[] = {
      {R"({"key":"org:acme","name":"Acme","kind":"Company"})",
       "org:acme",
       "org",
       {R"(auto-corrected: entities[0] ("Acme") kind "company" mapped to "org")"}},
      {R"({"key":"org:acme","name":"Acme","kind":"ORG"})", "org:acme", "org", {}},
      {R"({"key":"org:acme","name":"Acme"})",
       "org:acme",
       "org",
       {R"(auto-corrected: entities[0] ("Acme") kind "" mapped to "org")"}},
      {R"({"key":"acme","name":"Acme"})",
       "term:acme",
       "term",
       {R"(auto-corrected: entities[0] ("Acme") kind "" unknown, set to "term")",
        R"(auto-corrected: entities[0] key "acme" normalized to "term:acme")"}},
      {R"({"key":"topic:pricing","name":"Pricing","kind":"topic"})",
       "term:pricing",
       "term",
       {R"(auto-corrected: entities[0] ("Pricing") kind "topic" unknown, set to "term")",
        R"(auto-corrected: entities[0] key "topic:pricing" normalized to "term:pricing")"}},
      {R"({"name":"Công ty ABC","kind":"khách hàng"})",
       "org:cong-ty-abc",
       "org",
       {R"(auto-corrected: entities[0] ("Công ty ABC") kind "khách hàng" mapped to "org")",
        R"(auto-corrected: entities[0] ("Công ty ABC") missing key, set to "org:cong-ty-abc")"}},
      {R"({"key":"x:y","name":"","kind":"tool"})",
       "tool:x-y",
       "tool",
       {R"(auto-corrected: entities[0] missing name, set to "x y")",
        R"(auto-corrected: entities[0] key "x:y" normalized to "tool:x-y")"}},
      {R"({"name":"...","kind":"tool"})", "", "", {"dropped: entities[0]: no name or key"}},
      {R"({"key":"speaker:binh","name":"Bình","kind":"speaker"})",
       "",
       "",
       {R"(auto-corrected: entities[0] ("Bình") is a person, moved to people as "person:binh")"}},
      {R"({"name":"Bình","kind":"nguoi"})",
       "",
       "",
       {R"(auto-corrected: entities[0] ("Bình") is a person, moved to people as "person:binh")"}},
  };
  for (const auto& c : cases) {
    Analysis a = Parse(std::string(R"({"entities":[)") + c.entity + "]}");
    auto notes = Validate(a, {});
    EXPECT_EQ(notes, c.notes) << c.entity;
    // An empty want_key means the entity should have left the list, either moved to people or
    // dropped.
    if (*c.want_key) {
      ASSERT_EQ(Items(a.entities).size(), 1u) << c.entity;
      EXPECT_EQ(a.entities->at(0).key, c.want_key);
      EXPECT_EQ(a.entities->at(0).kind, c.want_kind);
    } else {
      EXPECT_THAT(Items(a.entities), IsEmpty()) << c.entity;
    }
  }
}

TEST(ValidateEntities, PersonEntityJoinsPeopleOnlyWhenNew) {
  Analysis a = Parse(R"({"people":[{"key":"person:binh","name":"Bình"}],
    "entities":[{"key":"person:binh","name":"B","kind":"member"},{"name":"Chi","kind":"user"},
                {"key":"org:acme","name":"Acme","kind":"org","evidence":[1,9]},{"key":"org:acme","name":"ACME","kind":"org","evidence":[2,1]}],
    "actions":[{"text":"call","owner":"Chi"}]})");
  auto notes = Validate(a, {1, 2});
  ASSERT_EQ(Items(a.people).size(), 2u);
  EXPECT_EQ(a.people->at(1).key, "person:chi");
  EXPECT_EQ(a.people->at(1).name, "Chi");
  ASSERT_EQ(Items(a.entities).size(), 1u);
  EXPECT_EQ(a.entities->at(0).name, "Acme");
  // The duplicate Acme keeps the first name and merges the evidence as a union without repeats, in
  // first-seen order: [1, 9] and [2, 1] give 1 then 2.
  EXPECT_EQ(a.entities->at(0).evidence, (std::vector<int64_t>{1, 2}));
  // Owners resolve against the people as they stand after the entities.
  EXPECT_EQ(a.actions->at(0).owner, "person:chi");
  EXPECT_THAT(notes,
              ::testing::Contains(R"(auto-corrected: entities[3] duplicate "org:acme" merged into the earlier entry)"));
  EXPECT_THAT(notes, ::testing::Contains("dropped: entities[2] evidence 9 (not a transcript line)"));
}

TEST(ValidateTopics, IdsKeysAndDuplicates) {
  Analysis a = Parse(R"({"topics":[
    {"id":"T2","title":"Ngân sách","key":"topic:ngan-sach"},
    {"title":"Pricing page"},
    {"id":" ","title":"Hiring","key":"topic:hiring"},
    {"id":"t9","title":"Budget again","key":"Topic: Ngân Sách"},
    {"id":"t4","title":"  "}]})");
  auto notes = Validate(a, {});
  ASSERT_EQ(Items(a.topics).size(), 3u);
  EXPECT_EQ(a.topics->at(0).id, "t2");
  // Missing and blank ids take the lowest number not already used: "t2" is taken, so the Pricing
  // topic gets t1 and Hiring gets t3. The Budget topic's key normalizes to t2's key and is merged
  // into it, and the topic with a blank title is dropped.
  EXPECT_EQ(a.topics->at(1).id, "t1");
  EXPECT_EQ(a.topics->at(1).key, "topic:pricing-page");
  EXPECT_EQ(a.topics->at(2).id, "t3");
  EXPECT_THAT(notes,
              ElementsAre(R"(auto-corrected: topics[1] ("Pricing page") missing key, set to "topic:pricing-page")",
                          R"(auto-corrected: topics[1] missing id, set to "t1")",
                          R"(auto-corrected: topics[2] missing id, set to "t3")",
                          R"(auto-corrected: topics[3] key "Topic: Ngân Sách" normalized to "topic:ngan-sach")",
                          R"(auto-corrected: topics[3] duplicate "topic:ngan-sach" merged into topic "t2")",
                          R"(dropped: topics[4] ("t4"): empty title)"));
}

TEST(ValidateTopics, TopicWithoutAnySlugKeepsAKeyOfItsOwn) {
  Analysis a = Parse(R"({"topics":[{"title":"🚀"},{"title":"✨"},{"id":"X9","title":"🔥"}]})");
  Validate(a, {});
  ASSERT_EQ(Items(a.topics).size(), 3u);
  // Emoji titles give no slug, so the key falls back to the topic's id.
  EXPECT_EQ(a.topics->at(0).key, "topic:t1");
  EXPECT_EQ(a.topics->at(1).key, "topic:t2");
  EXPECT_EQ(a.topics->at(2).id, "x9");
  EXPECT_EQ(a.topics->at(2).key, "topic:x9");
  // Running Validate again on its own output produces no notes and changes nothing.
  Analysis again = a;
  EXPECT_THAT(Validate(again, {}), IsEmpty());
  EXPECT_EQ(again.topics, a.topics);
}

TEST(ValidateReferences, TopicReferences) {
  Analysis a = Parse(R"({"topics":[
      {"id":"T2","title":"Ngân sách","key":"topic:ngan-sach"},
      {"id":"t5","title":"Dup","key":"topic:ngan-sach"},
      {"id":"t3","title":"Hiring","key":"topic:hiring"}],
    "decisions":[{"text":"a","topic":"T2"},{"text":"b","topic":"topic:Ngân Sách"},{"text":"c","topic":" ngan  SÁCH "},
                 {"text":"d","topic":"t5"},{"text":"e","topic":"nope"},{"text":"f","topic":"t3"},{"text":"g"},
                 {"text":"h","topic":"project:hiring"},{"text":"  ","topic":"t3"}]})");
  auto notes = Validate(a, {});
  std::vector<std::string> topics;
  for (const auto& d : Items(a.decisions)) topics.push_back(d.topic);
  // A reference resolves whether it gives an id in any case, a key, or a title slug with odd
  // spacing. "t5" was merged into t2, so it points there. Unknown references and other prefixes
  // become empty, and the decision with blank text is removed, leaving eight.
  EXPECT_EQ(topics, (std::vector<std::string>{"t2", "t2", "t2", "t2", "", "t3", "", ""}));
  EXPECT_THAT(notes,
              ::testing::IsSupersetOf({R"(auto-corrected: decisions[0] topic "T2" resolved to "t2")",
                                       R"(auto-corrected: decisions[1] topic "topic:Ngân Sách" resolved to "t2")",
                                       R"(auto-corrected: decisions[2] topic "ngan  SÁCH" resolved to "t2")",
                                       R"(auto-corrected: decisions[3] topic "t5" resolved to "t2")",
                                       R"(dropped: decisions[4] topic "nope" (unknown topic))",
                                       R"(dropped: decisions[7] topic "project:hiring" (unknown topic))",
                                       "dropped: decisions[8]: empty text"}));
  // A reference that is already a valid id is left alone without a note.
  for (const auto& n : notes) EXPECT_EQ(n.find("decisions[5] topic"), std::string::npos) << n;
}

TEST(ValidateActions, DueDatesAndOwners) {
  Analysis a = Parse(R"({
    "people":[{"key":"person:mai","name":"Mai Anh","speaker":"Speaker 1","aliases":["MA"]},
              {"key":"person:jl","name":"Jean Luc"}],
    "actions":[
      {"text":"a","due":"next Friday"},
      {"text":"b","due":"tomorrow","due_text":"by Monday"},
      {"text":"c","due":"2024-02-30"},
      {"text":"d","due":"2024-02-29","owner":"mai anh"},
      {"text":"e","owner":"Speaker 1"},
      {"text":"f","owner":"ma"},
      {"text":"g","owner":"person:mai"},
      {"text":"h","owner":"person:nobody"},
      {"text":"i","owner":"Finance team"},
      {"text":"j","owner":"speaker:MAI"},
      {"text":"k","owner":"org:acme"},
      {"text":"l","owner":"person:jean-luc"}]})");
  auto notes = Validate(a, {});
  ASSERT_EQ(Items(a.actions).size(), 12u);
  // Only a real YYYY-MM-DD date stays in due. Free text moves to due_text unless due_text is
  // already set, in which case the bad due is dropped. 2024-02-30 is not a real date, while
  // 2024-02-29 falls in a leap year.
  EXPECT_EQ(a.actions->at(0).due, "");
  EXPECT_EQ(a.actions->at(0).due_text, "next Friday");
  EXPECT_EQ(a.actions->at(1).due, "");
  EXPECT_EQ(a.actions->at(1).due_text, "by Monday");
  EXPECT_EQ(a.actions->at(2).due_text, "2024-02-30");
  EXPECT_EQ(a.actions->at(3).due, "2024-02-29");
  std::vector<std::string> owners;
  for (const auto& x : Items(a.actions)) owners.push_back(x.owner);
  // Owners resolve through a name in any case, a speaker label, an alias, a key, a "speaker:"
  // prefix, or the slug of a name ("jean-luc" gives person:jl). An unknown person key keeps only
  // its slug as text, and other text, including an org key, is kept as written.
  EXPECT_EQ(owners, (std::vector<std::string>{"", "", "", "person:mai", "person:mai", "person:mai", "person:mai",
                                              "nobody", "Finance team", "person:mai", "org:acme", "person:jl"}));
  EXPECT_THAT(
      notes, ::testing::IsSupersetOf(
                 {R"(auto-corrected: actions[0] missing id, set to "a1")",
                  R"(auto-corrected: actions[0] due "next Friday" is not YYYY-MM-DD, moved to due_text)",
                  R"(dropped: actions[1] due "tomorrow" (not YYYY-MM-DD; due_text "by Monday" kept))",
                  R"(auto-corrected: actions[3] owner "mai anh" resolved to "person:mai")",
                  R"(dropped: actions[7] owner reference "person:nobody" (not a listed person; kept as text "nobody"))",
                  R"(dropped: actions[8] owner reference "Finance team" (not a listed person; kept as text))",
                  R"(auto-corrected: actions[9] owner "speaker:MAI" resolved to "person:mai")",
                  R"(dropped: actions[10] owner reference "org:acme" (not a listed person; kept as text))",
                  R"(auto-corrected: actions[11] owner "person:jean-luc" resolved to "person:jl")"}));
  // An owner that is already a listed person key produces no note.
  for (const auto& n : notes) EXPECT_EQ(n.find("actions[6] owner"), std::string::npos) << n;
}

TEST(ValidateEvidence, OnlyCitableLinesOnceEach) {
  Analysis a = Parse(R"({"decisions":[{"id":"d1","text":"x","evidence":[3,3,99,5,-1]},{"id":"d2","text":"y"}]})");
  auto notes = Validate(a, {3, 5});
  // Duplicates are removed, and lines outside the citable set, including negative ones, are
  // dropped and listed together in one note in their original order.
  EXPECT_EQ(a.decisions->at(0).evidence, (std::vector<int64_t>{3, 5}));
  // A decision without evidence gets an empty list rather than none.
  EXPECT_TRUE(a.decisions->at(1).evidence.has_value());
  EXPECT_THAT(notes, ElementsAre("dropped: decisions[0] evidence 99, -1 (not a transcript line)"));
}

TEST(ValidateIDs, FreeLowNumbersAreReusedAndDuplicatesRenamed) {
  Analysis a = Parse(R"({"actions":[{"id":"A2","text":"x"},{"text":"y"},{"id":"a2","text":"z"},{"text":"w"}]})");
  auto notes = Validate(a, {});
  std::vector<std::string> ids;
  for (const auto& x : Items(a.actions)) ids.push_back(x.id);
  // "A2" is lowered to a2. The missing ids take the lowest free numbers, a1 and then a4, and the
  // second a2 is renamed to the next free number, a3.
  EXPECT_EQ(ids, (std::vector<std::string>{"a2", "a1", "a3", "a4"}));
  EXPECT_THAT(notes, ElementsAre(R"(auto-corrected: actions[1] missing id, set to "a1")",
                                 R"(auto-corrected: actions[2] duplicate id "a2", renamed "a3")",
                                 R"(auto-corrected: actions[3] missing id, set to "a4")"));
}

TEST(Validate, EmptyAnalysisGetsListsAndVersion) {
  Analysis a = Parse(R"({"summary":"  hi  "})");
  ASSERT_FALSE(a.topics.has_value());
  auto notes = Validate(a, {});
  EXPECT_THAT(notes, IsEmpty());
  // Lists that were absent are created and the version is set to 1, and this produces no notes.
  // The summary is trimmed.
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(a.summary, "hi");
  const std::string bytes = EncodeAnalysis(a);
  // Encoding writes the filled-in lists, so no null appears and issues is an empty array.
  EXPECT_EQ(bytes.find("null"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"issues\": []"), std::string::npos) << bytes;
}

TEST(Validate, NotesFollowTheModelsOwnIssuesAndQuoteControlCharacters) {
  Analysis a = Parse(R"({"issues":["model said so"],"decisions":[{"text":"x","topic":"a\"b\n\u001b"}]})");
  Validate(a, {});
  // Notes follow the model's own issues. Quoted values escape quotes and control characters, so a
  // newline appears as \n and the escape character as \x1b.
  EXPECT_THAT(Items(a.issues), ElementsAre("model said so", R"(auto-corrected: decisions[0] missing id, set to "d1")",
                                           R"(dropped: decisions[0] topic "a\"b\n\x1b" (unknown topic))"));
}

}  // namespace
}  // namespace parlox::summarize
