/*
 * Tests the analysis file format and the helpers around it. They cover the exact encoded bytes of
 * a full sample, null versus empty lists, round-trips, lenient decoding and type errors. They also
 * cover the mind-map tree built from topics, decisions and actions, and summary errors with their
 * kinds, messages, causes and wire texts. Finally they check the key order of the extraction
 * record.
 */
#include "summarize/analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "summarize/analysis_json.h"
#include "summarize/errors.h"
#include "summarize/extraction.h"

namespace parlox::summarize {
namespace {

// Sample mixes set and empty fields on purpose: empty strings, an unset alias list and a step
// without next edges should all vanish from the output, while empty evidence lists stay as [].
Analysis Sample() {
  Analysis a;
  a.version = 1;
  a.generated = GeneratedInfo{"2024-05-01T09:30:00Z", "ollama", "qwen", "v2", "vi"};
  a.summary = "R&D <b> \xE2\x80\xA8 bad\xFF";
  a.topics = {Topic{"t1", "Pricing", "topic:pricing", {{3, 7}}}};
  a.decisions = {AnalysisDecision{"d1", "Ship", "t1", "", {{}}}};
  a.actions = {AnalysisAction{"a1", "Send", "", "person:mai", "", "next week", {{9}}}};
  a.people = {Person{"person:mai", "Mai", std::nullopt, "Speaker 1"}, Person{"person:an", "An", {{"Ann"}}, ""}};
  a.entities = std::vector<Entity>{};
  a.flows = {Flow{"f1",
                  "Release",
                  "",
                  "",
                  {{3}},
                  {{FlowStep{"s1", 1, "build", "", {{}}, {{FlowNext{"s2", ""}}}},
                    FlowStep{"s2", 2, "ship", "person:mai", {{3}}, std::nullopt}}}}};
  a.issues = std::vector<std::string>{};
  return a;
}

TEST(AnalysisFile, GoldenBytes) {
  const std::string want = R"({
  "version": 1,
  "generated": {
    "at": "2024-05-01T09:30:00Z",
    "provider": "ollama",
    "model": "qwen",
    "transcript": "v2",
    "analysis_lang": "vi"
  },
  "summary": "R\u0026D \u003cb\u003e \u2028 bad\ufffd",
  "topics": [
    {
      "id": "t1",
      "title": "Pricing",
      "key": "topic:pricing",
      "evidence": [
        3,
        7
      ]
    }
  ],
  "decisions": [
    {
      "id": "d1",
      "text": "Ship",
      "topic": "t1",
      "evidence": []
    }
  ],
  "actions": [
    {
      "id": "a1",
      "text": "Send",
      "owner": "person:mai",
      "due_text": "next week",
      "evidence": [
        9
      ]
    }
  ],
  "people": [
    {
      "key": "person:mai",
      "name": "Mai",
      "speaker": "Speaker 1"
    },
    {
      "key": "person:an",
      "name": "An",
      "aliases": [
        "Ann"
      ]
    }
  ],
  "entities": [],
  "flows": [
    {
      "id": "f1",
      "name": "Release",
      "evidence": [
        3
      ],
      "steps": [
        {
          "id": "s1",
          "order": 1,
          "text": "build",
          "evidence": [],
          "next": [
            {
              "to": "s2"
            }
          ]
        },
        {
          "id": "s2",
          "order": 2,
          "text": "ship",
          "actor": "person:mai",
          "evidence": [
            3
          ]
        }
      ]
    }
  ],
  "issues": []
}
)";
  EXPECT_EQ(EncodeAnalysis(Sample()), want);
}

// A default Analysis already holds empty lists, so only topics, which is cleared explicitly,
// encodes as null while decisions stays [].
TEST(AnalysisFile, EmptyGeneratedIsAnEmptyObjectAndAbsentListsAreNull) {
  Analysis a;
  a.topics = std::nullopt;
  const std::string bytes = EncodeAnalysis(a);
  EXPECT_NE(bytes.find("\"generated\": {}"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"topics\": null"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"decisions\": []"), std::string::npos) << bytes;
  // The encoded file always ends in a newline.
  EXPECT_EQ(bytes.back(), '\n');
}

TEST(AnalysisFile, RoundTripsAndReadsLeniently) {
  Analysis a = Sample();
  // The sample's invalid byte reads back as U+FFFD, so a plain summary is needed for the decoded
  // value to equal the input.
  a.summary = "plain";
  auto back = DecodeAnalysis(EncodeAnalysis(a));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, a);

  // Member names match regardless of case, unknown members (even nested ones) are skipped, and a
  // null list decodes as unset.
  auto lenient = DecodeAnalysis(R"({"Version":1,"SUMMARY":"x","summary":"y","unknown":{"deep":[1,2]},
      "topics":[{"ID":"t1","Title":"T","evidence":null,"extra":true}],"decisions":null,"people":[{"Aliases":["a"]}]})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().Message();
  EXPECT_EQ(lenient->version, 1);
  EXPECT_EQ(lenient->summary, "y");  // the last matching member wins
  EXPECT_EQ(lenient->topics->at(0).id, "t1");
  EXPECT_FALSE(lenient->topics->at(0).evidence.has_value());
  EXPECT_FALSE(lenient->decisions.has_value());
  // A list that is absent from the input stays unset, unlike the empty lists of a default
  // Analysis.
  EXPECT_FALSE(lenient->actions.has_value());
  EXPECT_EQ(lenient->people->at(0).aliases, (std::vector<std::string>{"a"}));

  // A top-level null gives a default Analysis, with version 0.
  auto null = DecodeAnalysis("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->version, 0);
}

TEST(AnalysisFile, WrongTypesAreErrors) {
  // Each input fails for one reason: a top-level array, a number for a string, an object for a
  // list, a fraction, a value past int64, a string for an integer, a string for the generated
  // object, a string order, a version too large for an integer, and truncated JSON.
  const char* bad[] = {
      R"([1])",
      R"({"summary":5})",
      R"({"topics":{"id":"t1"}})",
      R"({"topics":[{"evidence":[1.5]}]})",
      R"({"topics":[{"evidence":[18446744073709551615]}]})",
      R"({"topics":[{"evidence":["3"]}]})",
      R"({"generated":"now"})",
      R"({"flows":[{"steps":[{"order":"1"}]}]})",
      R"({"version":1e300})",
      R"({"summary":)",
  };
  // The failing input is printed with the expectation, so it is clear which case did not fail.
  for (const char* b : bad) EXPECT_FALSE(DecodeAnalysis(b).has_value()) << b;
}

// The second t1 topic and the topic without an id get no node. Decisions and actions go under the
// topic whose id they name, decisions first. Those naming an unknown or empty topic are gathered,
// in the same order, under "Other".
TEST(MindMap, TreeOfASmallAnalysis) {
  Analysis a;
  a.topics = {Topic{"t1", "Pricing", "", {{}}}, Topic{"t1", "Dup", "", {{}}}, Topic{"", "No id", "", {{}}},
              Topic{"t2", "Hiring", "", {{}}}};
  a.decisions = {AnalysisDecision{"d1", "Raise", "t1", "", {{}}}, AnalysisDecision{"d2", "Stray", "t9", "", {{}}},
                 AnalysisDecision{"d3", "Loose", "", "", {{}}}};
  a.actions = {AnalysisAction{"a1", "Email", "t1", "", "", "", {{}}},
               AnalysisAction{"a2", "Ask", "zz", "", "", "", {{}}}};
  // A title that is blank after trimming becomes "Meeting". Refs carry a topic:, decision: or
  // action: prefix, and a node with no children has no children key.
  MindNode root = BuildMindMap("  ", a);
  const std::string want =
      R"({"label":"Meeting","children":[{"label":"Pricing","ref":"topic:t1","children":[)"
      R"({"label":"Raise","ref":"decision:d1"},{"label":"Email","ref":"action:a1"}]},)"
      R"({"label":"Hiring","ref":"topic:t2"},)"
      R"({"label":"Other","children":[{"label":"Stray","ref":"decision:d2"},{"label":"Loose","ref":"decision:d3"},)"
      R"({"label":"Ask","ref":"action:a2"}]}]})";
  EXPECT_EQ(base::DumpJSON(ToJSON(root)), want);

  // The title is trimmed, and an empty analysis gives a root with no children key.
  MindNode plain = BuildMindMap(" Weekly ", Analysis{});
  EXPECT_EQ(base::DumpJSON(ToJSON(plain)), R"({"label":"Weekly"})");
}

// NotReady joins its message and its cause with ": ", yet AsSummaryError still returns the bare
// message. AsSummaryError also finds the summary error through a Wrap. Errors with no cause, and a
// plain error that is not a summary error, are checked too.
TEST(SummaryError, TextKindAndCause) {
  base::Error cause = base::Errorf("connection refused");
  base::Error e = NotReady("Start Ollama.", cause);
  EXPECT_EQ(e.Message(), "Start Ollama.: connection refused");
  const Error* se = AsSummaryError(e);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->kind, ErrorKind::kNotReady);
  EXPECT_EQ(se->message, "Start Ollama.");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(e.Is(cause));

  base::Error wrapped = base::Wrap(Failed("No summary."), "summarize");
  ASSERT_NE(AsSummaryError(wrapped), nullptr);
  EXPECT_EQ(AsSummaryError(wrapped)->kind, ErrorKind::kFailed);
  EXPECT_EQ(Failed("No summary.").Message(), "No summary.");

  base::Error c = ConsentRequired();
  EXPECT_EQ(c.Message(), "Parlox Cloud needs your permission before it can receive this transcript.");
  EXPECT_EQ(AsSummaryError(c)->kind, ErrorKind::kConsentRequired);
  EXPECT_EQ(c.Cause(), nullptr);

  // Only quota errors in these tests carry a reset time, which AsSummaryError exposes as reset_at.
  base::Error q = MakeError(ErrorKind::kQuotaExceeded, "Daily limit reached.", std::nullopt, "2024-05-02T00:00:00Z");
  EXPECT_EQ(AsSummaryError(q)->reset_at, "2024-05-02T00:00:00Z");
  EXPECT_EQ(AsSummaryError(base::Errorf("plain")), nullptr);
}

// The kinds reach callers as these texts, which must never change.
TEST(SummaryError, KindWireTexts) {
  struct Case {
    ErrorKind kind;
    std::string_view text;
  } cases[] = {
      {ErrorKind::kNotReady, "summary_not_ready"},
      {ErrorKind::kConsentRequired, "consent_required"},
      {ErrorKind::kFailed, "summary_failed"},
      {ErrorKind::kQuotaExceeded, "quota_exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(WireText(c.kind), c.text);
}

// The four top-level keys are always written in this order, even when empty. Empty strings inside
// decisions and action items are left out, as the second dump shows.
TEST(ExtractionRecord, KeysInOrderNoneLeftOut) {
  Extraction e;
  EXPECT_EQ(base::DumpJSON(ToJSON(e)), R"({"summary":"","participants":[],"decisions":[],"action_items":[]})");
  e.summary = "S";
  e.participants = {"Mai"};
  e.decisions = {meeting::Decision{"Ship", ""}};
  e.action_items = {meeting::ActionItem{"Send", "Mai", "2024-05-01", ""}};
  EXPECT_EQ(base::DumpJSON(ToJSON(e)), R"({"summary":"S","participants":["Mai"],"decisions":[{"text":"Ship"}],)"
                                       R"("action_items":[{"text":"Send","owner":"Mai","due":"2024-05-01"}]})");
}

}  // namespace
}  // namespace parlox::summarize
