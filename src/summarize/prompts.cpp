/*
 * Holds the model instructions and builds the reply schema and user messages for extracting and
 * merging meeting analyses. Schemas are Ordered trees of named fields whose leaves are JSON
 * values. BuildOrdered turns a tree into JSON, and SchemaJSON also refuses non-finite numbers.
 * AnalysisSchema builds the same item shapes in a strict form, with every property required, and
 * in a looser form, and AnalysisFormat keeps both. ExtractUser and MergeUser assemble the user
 * messages that go with ExtractPrompt and MergePrompt, and the merge input comes from
 * MergeInputText.
 */
#include "summarize/prompts.h"

#include <cmath>

#include <fmt/format.h>

#include "base/unicode.h"
#include "summarize/analysis_json.h"

namespace parlox::summarize {

using base::JSON;

namespace {

// The reply keys and member names listed here match those AnalysisSchema builds, and the entity
// kinds match its enum. A change to one needs the same change in the other.
constexpr std::string_view kExtractPrompt = R"PROMPT(You read meeting transcripts and extract their structure as JSON.
Each transcript line starts with its line number in brackets, e.g.
"[12] Speaker 1: ...". "evidence" lists the numbers of the lines that
state the item; use only numbers that appear in the transcript.

Respond with ONLY a JSON object — no markdown fences, no prose outside
the JSON — with these keys:

{
  "summary": "2-3 sentence summary of the meeting",
  "people": [{"name": "name as said", "key": "person:english-slug", "speaker": "their transcript speaker label, or \"\"", "aliases": ["other names used for them"]}],
  "topics": [{"id": "t1", "title": "short topic title", "key": "topic:english-slug", "evidence": [3, 7]}],
  "decisions": [{"id": "d1", "text": "what was decided", "scope": "optional context, or \"\"", "topic": "t1", "evidence": [8]}],
  "actions": [{"id": "a1", "text": "task", "owner": "the owner's person key, or \"\"", "due": "YYYY-MM-DD if an exact date is stated, or \"\"", "due_text": "the deadline as said (e.g. \"next Friday\"), or \"\"", "topic": "t1", "evidence": [9]}],
  "entities": [{"name": "name as said", "kind": "project|product|org|tool|term|place", "key": "project:english-slug", "evidence": [4]}]
}

Rules:
- people: the speakers, and anyone who owns an action item.
- topics: the main things discussed (1-8). Every decision and action
  names the id of its topic in "topic", or "" when none fits.
- Keys are lowercase canonical ENGLISH slugs with a type prefix (person:,
  topic:, project:, product:, org:, tool:, term:, place:), even when the
  meeting is not in English: "topic:pricing-page", "person:binh". Use the
  same key for the same thing every time.
- The summary, titles, texts and names stay in the meeting's language.
- Only include decisions and action items the transcript actually
  states; never invent them. Never invent an owner or a date: use ""
  when none is stated.
- Use [] for empty arrays and "" for unknown values.)PROMPT";

// Uses the same reply shape and rules as the extraction prompt, after instructions for combining
// partial analyses. Both prompts must stay in step with AnalysisSchema.
constexpr std::string_view kMergePrompt = R"PROMPT(You combine partial analyses of ONE meeting, each taken from a
consecutive part of its transcript, into a single analysis as JSON.
Write one summary for the whole meeting. Merge topics, people and
entities that are the same thing (the same key, or the same thing worded
differently), and point each decision and action at its merged topic's
id. Merge duplicate decisions and action items (the same point worded
differently counts as a duplicate), keeping the most specific owner, due
date and scope, and the union of their evidence. "evidence" numbers are
transcript line numbers: keep them as given, never add new ones.

Respond with ONLY a JSON object — no markdown fences, no prose outside
the JSON — with these keys:

{
  "summary": "2-3 sentence summary of the meeting",
  "people": [{"name": "name as said", "key": "person:english-slug", "speaker": "their transcript speaker label, or \"\"", "aliases": ["other names used for them"]}],
  "topics": [{"id": "t1", "title": "short topic title", "key": "topic:english-slug", "evidence": [3, 7]}],
  "decisions": [{"id": "d1", "text": "what was decided", "scope": "optional context, or \"\"", "topic": "t1", "evidence": [8]}],
  "actions": [{"id": "a1", "text": "task", "owner": "the owner's person key, or \"\"", "due": "YYYY-MM-DD if an exact date is stated, or \"\"", "due_text": "the deadline as said (e.g. \"next Friday\"), or \"\"", "topic": "t1", "evidence": [9]}],
  "entities": [{"name": "name as said", "kind": "project|product|org|tool|term|place", "key": "project:english-slug", "evidence": [4]}]
}

Rules:
- people: the speakers, and anyone who owns an action item.
- topics: the main things discussed (1-8). Every decision and action
  names the id of its topic in "topic", or "" when none fits.
- Keys are lowercase canonical ENGLISH slugs with a type prefix (person:,
  topic:, project:, product:, org:, tool:, term:, place:), even when the
  meeting is not in English: "topic:pricing-page", "person:binh". Use the
  same key for the same thing every time.
- The summary, titles, texts and names stay in the meeting's language.
- Only include decisions and action items the transcript actually
  states; never invent them. Never invent an owner or a date: use ""
  when none is stated.
- Use [] for empty arrays and "" for unknown values.)PROMPT";

// Every number in v is finite (iterative, so any nesting is fine).
bool Writable(const JSON& v) {
  // A depth-first walk with an explicit stack. Only float numbers are checked, since integers are
  // always finite. JSON has no form for NaN or infinity, so one such value anywhere, even inside
  // an enum list, makes the whole value unwritable.
  std::vector<const JSON*> stack{&v};
  while (!stack.empty()) {
    const JSON* j = stack.back();
    stack.pop_back();
    if (j->is_number_float() && !std::isfinite(j->get<double>())) return false;
    if (j->is_structured()) {
      for (const auto& e : *j) stack.push_back(&e);
    }
  }
  return true;
}

Ordered Node(std::initializer_list<Field> fields) { return Ordered{std::vector<Field>(fields)}; }

JSON StringList(const std::vector<std::string>& v) {
  JSON a = JSON::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Keeps the absent/empty difference: an absent list becomes null, and a present one becomes an
// array, empty or not, with each item passed through ToJSON.
template <class T>
JSON ItemsOrNull(const List<T>& l) {
  if (!l) return nullptr;
  JSON a = JSON::array();
  for (const auto& e : *l) a.push_back(ToJSON(e));
  return a;
}

}  // namespace

namespace {

// Builds o into j; with `check`, a value that cannot be written fails.
base::Status BuildOrdered(JSON& j, const Ordered& o, bool check) {
  // Starts j over as an object. A field name given twice writes over the earlier value in the same
  // member.
  j = JSON::object();
  for (const auto& f : o.fields) {
    JSON& member = j[f.name];
    // A nested Ordered is built in place into its member, with the same check setting.
    if (const auto* inner = std::get_if<Ordered>(&f.value)) {
      PARLOX_TRY(BuildOrdered(member, *inner, check));
      continue;
    }
    const JSON& v = std::get<JSON>(f.value);
    // With check on, the first unwritable leaf stops the build and leaves j partly filled, so j is
    // usable only on success.
    if (check && !Writable(v)) {
      return base::Fail(base::Errorf("json: unsupported value in field {}", base::Quote(f.name)));
    }
    member = v;
  }
  return base::Ok();
}

}  // namespace

// With check off, no path returns a failure, so discarding the status loses nothing. This overload
// lets an Ordered convert to a JSON value.
void to_json(JSON& j, const Ordered& o) { (void)BuildOrdered(j, o, false); }

base::Result<JSON> SchemaJSON(const Ordered& o) {
  JSON j;
  PARLOX_TRY(BuildOrdered(j, o, true));
  return j;
}

Ordered SchemaText() { return Node({{"type", JSON("string")}}); }
Ordered SchemaInteger() { return Node({{"type", JSON("integer")}}); }
Ordered SchemaEnum(const std::vector<std::string>& values) {
  return Node({{"type", JSON("string")}, {"enum", StringList(values)}});
}
Ordered SchemaList(Ordered item) { return Node({{"type", JSON("array")}, {"items", std::move(item)}}); }
// additionalProperties false forbids any member not listed in properties.
Ordered SchemaObj(Ordered properties, const std::vector<std::string>& required) {
  return Node({{"type", JSON("object")},
               {"properties", std::move(properties)},
               {"required", StringList(required)},
               {"additionalProperties", JSON(false)}});
}

// With strict, every property of each item is required; a person, for example, then needs name,
// key, speaker and aliases. Otherwise each item requires only its plain list, which for a person
// is just name and key. In both forms the root requires all six keys.
Ordered AnalysisSchema(bool strict) {
  auto evidence = [] { return SchemaList(SchemaInteger()); };
  auto obj = [&](Ordered props, std::vector<std::string> plain_required) {
    std::vector<std::string> req;
    if (strict) {
      for (const auto& f : props.fields) req.push_back(f.name);
    } else {
      req = std::move(plain_required);
    }
    return SchemaObj(std::move(props), req);
  };
  Ordered person = obj(Node({{"name", SchemaText()},
                             {"key", SchemaText()},
                             {"speaker", SchemaText()},
                             {"aliases", SchemaList(SchemaText())}}),
                       {"name", "key"});
  Ordered topic =
      obj(Node({{"id", SchemaText()}, {"title", SchemaText()}, {"key", SchemaText()}, {"evidence", evidence()}}),
          {"id", "title", "key", "evidence"});
  Ordered decision = obj(Node({{"id", SchemaText()},
                               {"text", SchemaText()},
                               {"scope", SchemaText()},
                               {"topic", SchemaText()},
                               {"evidence", evidence()}}),
                         {"id", "text", "topic", "evidence"});
  Ordered action = obj(Node({{"id", SchemaText()},
                             {"text", SchemaText()},
                             {"owner", SchemaText()},
                             {"due", SchemaText()},
                             {"due_text", SchemaText()},
                             {"topic", SchemaText()},
                             {"evidence", evidence()}}),
                       {"id", "text", "owner", "due", "topic", "evidence"});
  Ordered entity = obj(Node({{"name", SchemaText()},
                             {"kind", SchemaEnum({"project", "product", "org", "tool", "term", "place"})},
                             {"key", SchemaText()},
                             {"evidence", evidence()}}),
                       {"name", "kind", "key"});
  Ordered root = Node({{"summary", SchemaText()},
                       {"people", SchemaList(std::move(person))},
                       {"topics", SchemaList(std::move(topic))},
                       {"decisions", SchemaList(std::move(decision))},
                       {"actions", SchemaList(std::move(action))},
                       {"entities", SchemaList(std::move(entity))}});
  std::vector<std::string> all;
  for (const auto& f : root.fields) all.push_back(f.name);
  return SchemaObj(std::move(root), all);
}

const ReplyFormat& AnalysisFormat() {
  // Built once on first use and shared. OpenAI's Complete sends format.strict under format.name,
  // and Ollama's sends format.schema.
  static const ReplyFormat kFormat{"meeting_extraction", AnalysisSchema(false), AnalysisSchema(true)};
  return kFormat;
}

std::string_view ExtractPrompt() { return kExtractPrompt; }
std::string_view MergePrompt() { return kMergePrompt; }

std::string LanguageLine(std::string_view code) {
  // With no language code, the model is told to follow the transcript. A code, when given, is
  // quoted as is.
  if (code.empty()) {
    return "Write the summary, titles, decisions and action items in the transcript's language; keys stay English.";
  }
  return fmt::format(
      "The meeting language is {}. Write the summary, titles, decisions and action items in that language; keys "
      "stay English.",
      base::Quote(code));
}

std::vector<std::string> OtherThan(const std::vector<std::string>& names, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    // The comparison ignores case, so "binh" is dropped when name is "Binh".
    if (!base::EqualFold(n, name)) out.push_back(n);
  }
  return out;
}

std::string MeLine(const Input& in) {
  // Returns empty when nothing is known about the recorder. With me "Binh" and aliases ["binh",
  // "Anh Binh"], the line reads "Recorded by: Binh (also called Anh Binh)", followed by the owner
  // instruction.
  if (in.me.empty() && in.me_aliases.empty()) return "";
  std::string line = "Recorded by: ";
  // With no me, the first alias stands in as the name.
  line += in.me.empty() ? in.me_aliases.front() : in.me;
  auto others = OtherThan(in.me_aliases, in.me);
  if (!others.empty()) line += fmt::format(" (also called {})", fmt::join(others, ", "));
  line += ". Use that name for them, including as an action item owner.";
  return line;
}

// Sections come in this order: title and language line, the invited list if any, the recorder line
// if any, a part note only when the transcript was split (for example part 2 of 3), then the
// transcript verbatim after its label.
std::string ExtractUser(const Input& in, int part, int parts) {
  std::string out = fmt::format("Meeting title: {}\n{}\n\n", in.title, LanguageLine(in.language));
  if (!in.guests.empty()) {
    out +=
        fmt::format("Invited: {}. Only use these names for a speaker or an owner when the transcript supports it.\n\n",
                    fmt::join(in.guests, ", "));
  }
  if (auto me = MeLine(in); !me.empty()) {
    out += me;
    out += "\n\n";
  }
  if (parts > 1) {
    out += fmt::format("This is part {} of {} of the transcript; extract only what this part says.\n\n", part, parts);
  }
  out += "Transcript:\n";
  out += in.transcript;
  return out;
}

// Sends only the summary and the five item lists, with absent lists as null. Issues and version
// are not part of what the model sees.
JSON PartsForMerge(const std::vector<Analysis>& parts) {
  JSON out = JSON::array();
  for (const auto& a : parts) {
    JSON o = JSON::object();
    o["actions"] = ItemsOrNull(a.actions);
    o["decisions"] = ItemsOrNull(a.decisions);
    o["entities"] = ItemsOrNull(a.entities);
    o["people"] = ItemsOrNull(a.people);
    o["summary"] = a.summary;
    o["topics"] = ItemsOrNull(a.topics);
    out.push_back(std::move(o));
  }
  return out;
}

std::string MergeInputText(const std::vector<Analysis>& parts) { return base::DumpJSON(PartsForMerge(parts), 1); }

// Has no recorder, guest or part lines. merge_input is placed unchanged after its label.
std::string MergeUser(const Input& in, std::string_view merge_input) {
  return fmt::format("Meeting title: {}\n{}\n\nPartial analyses, in transcript order:\n{}", in.title,
                     LanguageLine(in.language), merge_input);
}

}  // namespace parlox::summarize
