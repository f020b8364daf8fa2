// Corpus replay for the reply repair path: sanitize, decode, validate.
//
// Seeds from testdata/replies plus deterministic mutations of them and
// generated replies. For every reply that parses: nothing crashes, every note
// has its prefix, the validated analysis keeps the invariants the stored file
// promises, and a second validation leaves it unchanged.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "summarize/analysis_json.h"
#include "summarize/keys.h"
#include "summarize/sanitize.h"
#include "summarize/validate.h"
#include "support/build_paths.h"

namespace parlox::summarize {
namespace {

using base::JSON;

// Reads every file in testdata/replies as raw bytes. Sorting the paths fixes the corpus order, and
// with it which mutations the seeded generator applies to which seed.
std::vector<std::string> Seeds() {
  std::vector<std::string> out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(test::build::kSummarizeTestdata) + "/replies")) {
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

// Content of an analysis without its notes.
std::string Content(Analysis a) {
  a.issues = std::vector<std::string>{};
  return EncodeAnalysis(a);
}

// Matches the only kind of note a second validation may emit: an action owner that is not a listed
// person, kept as text.
bool OwnerNote(const std::string& n) {
  return n.starts_with("dropped: actions[") && n.find("(not a listed person; kept as text") != std::string::npos;
}

// Counts replies that parsed as JSON objects and, among them, those that also decoded into an
// Analysis.
struct Stats {
  int parsed = 0;
  int decoded = 0;
};

// Checks what a stored analysis relies on. Ids are non-empty and unique per list, and topic and
// person keys carry their prefixes. Decision and action topics must exist, and due dates must be
// valid. Every cited line is in the line set, and person and entity keys are unique together.
// Flows need at least two steps numbered from 1, with next links to other steps of the same flow.
// Finally, the encoded bytes must parse again.
void CheckInvariants(const Analysis& a, const LineSet& lines, const std::string& input) {
  auto unique_ids = [&](const auto& list, const char* what) {
    std::set<std::string> ids;
    for (const auto& x : Items(list)) {
      EXPECT_FALSE(x.id.empty()) << what << " in " << input;
      EXPECT_TRUE(ids.insert(x.id).second) << what << " id " << x.id << " in " << input;
    }
  };
  auto cited = [&](const Seqs& s) {
    for (int64_t n : Items(s)) EXPECT_TRUE(lines.contains(n)) << n << " in " << input;
  };
  unique_ids(a.topics, "topic");
  unique_ids(a.decisions, "decision");
  unique_ids(a.actions, "action");
  unique_ids(a.flows, "flow");
  std::set<std::string> topic_ids;
  for (const auto& t : Items(a.topics)) {
    topic_ids.insert(t.id);
    EXPECT_TRUE(t.key.starts_with("topic:")) << input;
    cited(t.evidence);
  }
  for (const auto& d : Items(a.decisions)) {
    EXPECT_TRUE(d.topic.empty() || topic_ids.contains(d.topic)) << d.topic << " in " << input;
    cited(d.evidence);
  }
  for (const auto& x : Items(a.actions)) {
    EXPECT_TRUE(x.topic.empty() || topic_ids.contains(x.topic)) << input;
    EXPECT_TRUE(x.due.empty() || ValidDate(x.due)) << input;
    cited(x.evidence);
  }
  // Person and entity keys share one set, so an entity may not reuse a person's key.
  std::set<std::string> keys;
  for (const auto& p : Items(a.people)) {
    EXPECT_TRUE(p.key.starts_with("person:")) << input;
    EXPECT_FALSE(p.name.empty()) << input;
    EXPECT_TRUE(keys.insert(p.key).second) << p.key << " in " << input;
  }
  for (const auto& e : Items(a.entities)) {
    // An entity key must equal its kind, a colon and the slug SplitKey takes from the key: kind
    // org with key org:acme passes, kind company with that key fails.
    EXPECT_TRUE(e.key == e.kind + ":" + SplitKey(e.key).slug) << e.key << " in " << input;
    EXPECT_TRUE(keys.insert(e.key).second) << e.key << " in " << input;
    cited(e.evidence);
  }
  for (const auto& f : Items(a.flows)) {
    EXPECT_GE(Items(f.steps).size(), 2u) << input;
    cited(f.evidence);
    std::set<std::string> step_ids;
    for (size_t i = 0; i < Items(f.steps).size(); ++i) {
      // Steps are numbered by list position, so the third step must have order 3.
      EXPECT_EQ(f.steps->at(i).order, static_cast<int64_t>(i) + 1) << input;
      EXPECT_TRUE(step_ids.insert(f.steps->at(i).id).second) << input;
      cited(f.steps->at(i).evidence);
    }
    for (const auto& s : Items(f.steps)) {
      for (const auto& n : Items(s.next)) {
        EXPECT_TRUE(step_ids.contains(n.to) && n.to != s.id) << n.to << " in " << input;
      }
    }
  }
  const std::string bytes = EncodeAnalysis(a);
  EXPECT_TRUE(base::ParseJSON(bytes).has_value()) << input;
}

// Drives one reply through parse, SanitizeReply, AnalysisFromJSON and Validate, then the invariant
// check and a second Validate. Input that is not an object, or does not decode, simply returns, so
// only crashes and broken invariants fail the test.
void Replay(const std::string& input, Stats& st) {
  auto parsed = base::ParseJSON(input);
  if (!parsed || !parsed->is_object()) return;
  ++st.parsed;
  JSON reply = std::move(*parsed);
  auto notes = SanitizeReply(reply);
  // Sanitizer notes always carry the auto-corrected prefix; validator notes below may also start
  // with dropped.
  for (const auto& n : notes) EXPECT_TRUE(n.starts_with("auto-corrected: ")) << n;
  auto decoded = AnalysisFromJSON(reply);
  if (!decoded) return;  // an unusable reply: the caller asks again
  ++st.decoded;
  Analysis a = std::move(*decoded);
  // The gaps at 6, 8, 10, 11 and 13 mean generated evidence often cites lines that do not exist,
  // giving the validator citations to drop.
  const LineSet lines = {1, 2, 3, 4, 5, 7, 9, 12, 14};
  for (const auto& n : Validate(a, lines)) {
    EXPECT_TRUE(n.starts_with("auto-corrected: ") || n.starts_with("dropped: ")) << n;
  }
  CheckInvariants(a, lines, input);

  // Validation must settle in one pass: running it on a copy leaves the content unchanged, and any
  // notes it emits again are owner notes only.
  Analysis again = a;
  auto second = Validate(again, lines);
  EXPECT_EQ(Content(again), Content(a)) << input;
  for (const auto& n : second) EXPECT_TRUE(OwnerNote(n)) << n << " in " << input;
}

// ---- mutations and generated replies ----

const char* const kKeys[] = {
    "summary",   "topics",   "decisions", "actions",      "people",       "entities", "flows",   "issues",   "version",
    "generated", "tasks",    "todos",     "action_items", "participants", "speakers", "themes",  "id",       "title",
    "key",       "evidence", "text",      "topic",        "scope",        "owner",    "due",     "due_text", "name",
    "aliases",   "speaker",  "kind",      "steps",        "order",        "actor",    "trigger", "next",     "to",
    "condition", "assignee", "deadline",  "slug",         "type",         "category", "stages",  "who",      "target",
    "step",      "when",     "if",        "display_name", "alias",        "topic_id", "Summary", "TOPICS"};

// clang-format off
const char* const kTexts[] = {
    "", " ", "t1", "T1", " t2 ", "t9", "s1", "S2", "2", "1", "person:mai", "Person: Mai", "mai", "Mai Anh", "Speaker 1",
    "person:nobody", "org:acme", "ORG: Acme", "topic:pricing", "Pricing", "pricing page", "2024-02-29", "2023-02-29",
    "next Friday", "12-14", "n/a", "🚀", "Khách mời", "Chủ_đề: Ngân sách", "Finance team", "a\"b\\c", "\u2028",
    "<&>", "speaker", "nguoi", "company", "term", "...", "\x01\x1b", "person:", ":x", "foo:bar", "đ", "İ", "ǅ"};
// clang-format on

class Gen {
 public:
  // Every draw comes from this one mt19937_64, so the same seed replays the same values and
  // mutations.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Returns a value in [0, n); n must be at least 1, which Mutate ensures by stopping once the
  // string is empty.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  JSON TextValue() { return JSON(kTexts[Pick(std::size(kTexts))]); }

  // Mixes extremes that must not crash coercion: 1e300, the largest uint64, INT64_MIN, a value at
  // the int64 edge as a double, and fractions. The default branch, three cases of nine, gives
  // small integers from -2 to 13.
  JSON NumberValue() {
    switch (Pick(9)) {
      case 0: return JSON(1e300);
      case 1: return JSON(-0.5);
      case 2: return JSON(2.9);
      case 3: return JSON(static_cast<uint64_t>(18446744073709551615ull));
      case 4: return JSON(INT64_MIN);
      case 5: return JSON(9223372036854775807.0);
      default: return JSON(Pick(16) - 2);
    }
  }

  JSON ScalarValue() {
    switch (Pick(6)) {
      case 0: return nullptr;
      case 1: return JSON(Chance(50));
      case 2: return NumberValue();
      default: return TextValue();
    }
  }

  // At depth 0 only scalars come out; otherwise a list or an object is chosen two times in five,
  // each one level shallower.
  JSON AnyValue(int depth) {
    if (depth <= 0) return ScalarValue();
    switch (Pick(5)) {
      case 0: return ListValue(depth - 1);
      case 1: return ObjectValue(depth - 1);
      default: return ScalarValue();
    }
  }

  JSON ListValue(int depth) {
    JSON a = JSON::array();
    // Up to four items, each an object 70% of the time, so lists mostly look like the schema's
    // lists of objects.
    for (int i = Pick(5); i > 0; --i) a.push_back(Chance(70) ? ObjectValue(depth) : AnyValue(depth));
    return a;
  }

  JSON ObjectValue(int depth) {
    JSON o = JSON::object();
    for (int i = Pick(7); i > 0; --i) {
      std::string k = kKeys[Pick(std::size(kKeys))];
      // Evidence is usually two numbers and a text, which exercises numeric coercion and range
      // parsing. Names that hold lists in the schema or its aliases get lists while depth remains.
      if (k == "evidence") {
        o[k] = Chance(80) ? JSON::array({NumberValue(), NumberValue(), TextValue()}) : AnyValue(depth);
      } else if (k == "steps" || k == "stages" || k == "next" || k == "topics" || k == "people" || k == "flows" ||
                 k == "actions" || k == "tasks") {
        o[k] = depth > 0 ? ListValue(depth - 1) : ScalarValue();
      } else {
        o[k] = Chance(75) ? TextValue() : AnyValue(depth);
      }
    }
    return o;
  }

  // Applies one to four edits: overwrite a byte, erase 1 to 8 bytes, insert a quoted text, or
  // insert a comma-led extra member. Many edits break the JSON, and Replay then stops at parsing.
  std::string Mutate(const std::string& s) {
    std::string m = s;
    for (int i = 1 + Pick(4); i > 0 && !m.empty(); --i) {
      // at is always below m.size(), and erase clamps its count at the end of the string.
      size_t at = static_cast<size_t>(Pick(static_cast<int>(m.size())));
      switch (Pick(4)) {
        case 0: m[at] = static_cast<char>(Pick(256)); break;
        case 1: m.erase(at, 1 + Pick(8)); break;
        case 2: m.insert(at, base::DumpJSON(TextValue())); break;
        default: m.insert(at, std::string(",\"") + kKeys[Pick(std::size(kKeys))] + "\":" + base::DumpJSON(AnyValue(2)));
      }
    }
    return m;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(ReplyReplay, SeedsMutationsAndGeneratedReplies) {
  Stats st;
  // A fixed seed keeps every run identical, so a failure can be reproduced.
  Gen g(20240229);
  const auto corpus = Seeds();
  ASSERT_FALSE(corpus.empty());
  for (const auto& s : corpus) Replay(s, st);
  for (const auto& s : corpus) {
    for (int i = 0; i < 300; ++i) Replay(g.Mutate(s), st);
  }
  for (int i = 0; i < 3000; ++i) {
    JSON o = JSON::object();
    o["summary"] = g.TextValue();
    // Every generated reply has a summary, and each main list appears with 70% chance, plus one
    // random extra key 30% of the time.
    for (const char* c : {"topics", "decisions", "actions", "people", "entities", "flows"}) {
      if (g.Chance(70)) o[c] = g.ListValue(3);
    }
    if (g.Chance(30)) o[kKeys[g.Pick(std::size(kKeys))]] = g.AnyValue(3);
    Replay(base::DumpJSON(o), st);
  }
  // The replay must reach the validator often enough to mean something.
  EXPECT_GT(st.decoded, 1000) << "parsed " << st.parsed;
}

}  // namespace
}  // namespace parlox::summarize
