/*
 * Asks a model for the processes a meeting walks through and reads its answers. FlowsContext turns
 * a prior analysis's people and topics into context, and FlowsUser wraps that context with the
 * title, a language instruction and one transcript part. RunFlows splits the transcript to fit the
 * budget and sends one request per part through WithRetry, with ParseFlows as the reader.
 * ConcatFlows unites the per-part results by name. FlowSchema gives the reply schema in a loose
 * and a strict form, and WithoutFlowIssues removes the flow validation notes from an issue list.
 */
#include "summarize/flows.h"

#include <unordered_map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "summarize/analysis_json.h"
#include "summarize/keys.h"
#include "summarize/merge.h"
#include "summarize/sanitize.h"

namespace parlox::summarize {

using base::JSON;

namespace {

// Sent unchanged as the system prompt of each part's request; its example reply carries the same
// fields FlowSchema lists.
constexpr std::string_view kFlowsPrompt =
    "You find the processes a meeting walks through (business flows, use\n"
    "cases, procedures: how a refund is handled, how a customer is onboarded,\n"
    "how a release goes out) and write them as JSON. Each transcript line\n"
    "starts with its line number in brackets, e.g. \"[12] Speaker 1: ...\".\n"
    "\"evidence\" lists the numbers of the lines that state the item; use only\n"
    "numbers that appear in the transcript.\n"
    "\n"
    "Respond with ONLY a JSON object — no markdown fences, no prose outside\n"
    "the JSON — shaped like this:\n"
    "\n"
    "{\"flows\": [{\"id\": \"f1\", \"name\": \"short name of the process\", \"actor\": \"who runs it, or \\\"\\\"\", "
    "\"trigger\": \"what starts it, or \\\"\\\"\", \"evidence\": [3, 4, 6], \"steps\": [\n"
    "  {\"id\": \"s1\", \"order\": 1, \"text\": \"what happens\", \"actor\": \"who does it, or \\\"\\\"\", "
    "\"evidence\": [3], \"next\": [{\"to\": \"s2\", \"condition\": \"\"}]},\n"
    "  {\"id\": \"s2\", \"order\": 2, \"text\": \"a check with two outcomes\", \"actor\": \"\", \"evidence\": [4], "
    "\"next\": [{\"to\": \"s3\", \"condition\": \"if approved\"}, {\"to\": \"s4\", \"condition\": \"if rejected\"}]},\n"
    "  {\"id\": \"s3\", \"order\": 3, \"text\": \"what happens when approved\", \"actor\": \"\", \"evidence\": [5], "
    "\"next\": []},\n"
    "  {\"id\": \"s4\", \"order\": 4, \"text\": \"what happens when rejected\", \"actor\": \"\", \"evidence\": [6], "
    "\"next\": []}]}]}\n"
    "\n"
    "Rules:\n"
    "- Don't invent flows. Only a process the meeting actually describes\n"
    "  step by step is a flow; status updates, discussions, decisions and\n"
    "  to-do lists are not. Most meetings describe no process: then answer\n"
    "  {\"flows\": []}.\n"
    "- Never invent steps: include only steps the transcript states, not\n"
    "  ones such a process usually has.\n"
    "- At most 5 flows, with 3-10 steps each. Leave out a process with\n"
    "  fewer than 3 stated steps.\n"
    "- \"order\" numbers a flow's steps 1, 2, 3, ... in the order they happen.\n"
    "- \"next\" lists the steps that come directly after this one, by their id\n"
    "  in the same flow. A plain sequence has one entry with condition \"\". A\n"
    "  branch has one entry per outcome, each with its condition. The last\n"
    "  step, and the end of each branch, has \"next\": [].\n"
    "- Step ids are s1, s2, ... within each flow; flow ids are f1, f2, ...\n"
    "- \"actor\": a listed person's key (e.g. \"person:vera\") when that person\n"
    "  does it; otherwise the role as said (e.g. \"team lead\"), or \"\".\n"
    "- When a flow is one of the listed topics, name it in the topic's words.\n"
    "- Names, texts and conditions stay in the meeting's language.";

// Top-level names ParseFlows accepts for the flow list, tried in this order; the first one present
// with a non-null value is used.
constexpr std::string_view kFlowKeys[] = {"flows", "processes", "workflows", "use_cases", "usecases"};

// Keeps the fields in the order given, which becomes the property order of the schema.
Ordered Props(std::vector<std::pair<std::string, Ordered>> fields) {
  Ordered o;
  for (auto& [name, node] : fields) o.fields.push_back(Field{name, std::move(node)});
  return o;
}

// Field names in schema order; the strict schema uses them as its required list.
std::vector<std::string> Names(const Ordered& o) {
  std::vector<std::string> out;
  for (const auto& f : o.fields) out.push_back(f.name);
  return out;
}

// Unites s with an empty list, so the result is what UnionSeqs makes of s alone; ConcatFlows uses
// it for a flow's first evidence.
Seqs Distinct(const Seqs& s) {
  Seqs out = UnionSeqs(std::vector<int64_t>{}, s);
  return out;
}

}  // namespace

// The loose form requires only the core fields (to; id, order, text, next; id, name, evidence,
// steps), while the strict form requires every property. Both require the top-level "flows".
Ordered FlowSchema(bool strict) {
  auto evidence = [] { return SchemaList(SchemaInteger()); };
  Ordered next_p = Props({{"to", SchemaText()}, {"condition", SchemaText()}});
  Ordered next = SchemaObj(next_p, strict ? Names(next_p) : std::vector<std::string>{"to"});
  Ordered step_p = Props({{"id", SchemaText()},
                          {"order", SchemaInteger()},
                          {"text", SchemaText()},
                          {"actor", SchemaText()},
                          {"evidence", evidence()},
                          {"next", SchemaList(std::move(next))}});
  Ordered step = SchemaObj(step_p, strict ? Names(step_p) : std::vector<std::string>{"id", "order", "text", "next"});
  Ordered flow_p = Props({{"id", SchemaText()},
                          {"name", SchemaText()},
                          {"actor", SchemaText()},
                          {"trigger", SchemaText()},
                          {"evidence", evidence()},
                          {"steps", SchemaList(std::move(step))}});
  Ordered flow =
      SchemaObj(flow_p, strict ? Names(flow_p) : std::vector<std::string>{"id", "name", "evidence", "steps"});
  return SchemaObj(Props({{"flows", SchemaList(std::move(flow))}}), {"flows"});
}

// Built on first call as a function-local static, with the loose schema before the strict one.
const ReplyFormat& FlowsFormat() {
  static const ReplyFormat kFormat{"meeting_flows", FlowSchema(false), FlowSchema(true)};
  return kFormat;
}

std::string_view FlowsPrompt() { return kFlowsPrompt; }

// Returns an empty string when the analysis has neither people nor topics. A person line reads
// like "- person:x: Name (also A, B) [speaker 1]", and each section ends with a blank line.
std::string FlowsContext(const Analysis& a) {
  std::string out;
  if (!Items(a.people).empty()) {
    out += "People (key: name):\n";
    for (const auto& p : *a.people) {
      out += fmt::format("- {}: {}", p.key, p.name);
      if (!Items(p.aliases).empty()) out += fmt::format(" (also {})", fmt::join(*p.aliases, ", "));
      if (!p.speaker.empty()) out += fmt::format(" [speaker {}]", p.speaker);
      out += '\n';
    }
    out += '\n';
  }
  if (!Items(a.topics).empty()) {
    out += "Topics (id: title):\n";
    for (const auto& t : *a.topics) out += fmt::format("- {}: {}\n", t.id, t.title);
    out += '\n';
  }
  return out;
}

// Builds the prompt in this order: title, language instruction, context, a part notice only when
// there are several parts, then the transcript part itself.
std::string FlowsUser(std::string_view context, std::string_view part, int part_no, int parts, const Input& in) {
  std::string out = fmt::format("Meeting title: {}\n", in.title);
  if (in.language.empty()) {
    out += "Write names, texts and conditions in the transcript's language; keys stay as listed.\n\n";
  } else {
    out += fmt::format(
        "The meeting language is {}. Write names, texts and conditions in that language; keys stay as listed.\n\n",
        base::Quote(in.language));
  }
  out += context;
  if (parts > 1) {
    out += fmt::format("This is part {} of {} of the transcript; find only the flows this part describes.\n\n", part_no,
                       parts);
  }
  out += "Transcript:\n";
  out += part;
  return out;
}

base::Result<List<Flow>> ParseFlows(std::string_view reply) {
  const std::string text = StripFences(RemoveThink(reply));
  JSON obj;
  // After think blocks and fences are removed, a reply that starts with "[" is taken as the bare
  // flow list and wrapped under "flows".
  if (base::HasPrefix(text, "[")) {
    auto j = PARLOX_TRY_WRAP(base::ParseJSON(text), "parse model JSON");
    obj = JSON::object();
    obj["flows"] = std::move(j);
  } else {
    auto t = PARLOX_TRY(JSONObject(text));
    auto j = PARLOX_TRY_WRAP(base::ParseJSON(t), "parse model JSON");
    if (!j.is_object()) return base::Fail(base::Errorf("parse model JSON: not a JSON object"));
    obj = std::move(j);
  }
  // Each accepted key found before the chosen one is erased even when null, so a null "processes"
  // does not linger beside the list placed under "flows".
  bool seen = false;
  std::optional<JSON> flows;
  for (std::string_view key : kFlowKeys) {
    auto it = obj.find(std::string(key));
    if (it == obj.end()) continue;
    seen = true;
    JSON v = std::move(it.value());
    obj.erase(it);
    if (v.is_null()) continue;
    flows = std::move(v);
    break;
  }
  // No accepted key at all is an error, which makes WithRetry ask the model once more; keys that
  // are all null give an empty but present list.
  if (!seen) return base::Fail(base::Errorf("model reply has no flows field"));
  if (!flows) return List<Flow>{std::in_place};
  obj["flows"] = std::move(*flows);
  // SanitizeReply runs on the whole object, but only "flows" is kept afterwards; any other field
  // the model sent is discarded.
  SanitizeReply(obj);
  JSON only = JSON::object();
  only["flows"] = obj["flows"];
  const JSON& f = only["flows"];
  if (f.is_null()) return List<Flow>{std::in_place};
  auto decoded = PARLOX_TRY_WRAP(FlowsFromJSON(f), "parse model JSON");
  // Present makes the decoded list present, so a successful parse is never an unset list.
  Present(decoded);
  return decoded;
}

// Flows are matched by DedupeKey of NameKey of their name, and a flow whose key is blank is
// skipped. The first flow with a key takes the next id f1, f2, ...
List<Flow> ConcatFlows(const std::vector<List<Flow>>& parts) {
  std::vector<Flow> out;
  std::unordered_map<std::string, size_t> at;
  for (const auto& list : parts) {
    for (const auto& flow : Items(list)) {
      const std::string key = DedupeKey(NameKey(flow.name));
      if (key.empty()) continue;
      auto it = at.find(key);
      if (it == at.end()) {
        at.emplace(key, out.size());
        Flow f = flow;
        f.id = "f" + std::to_string(out.size() + 1);
        f.evidence = Distinct(flow.evidence);
        out.push_back(std::move(f));
        continue;
      }
      Flow& e = out[it->second];
      // The evidence union is taken before any replacement, because replacing e copies the newer
      // flow's own evidence over it.
      Seqs evidence = UnionSeqs(e.evidence, flow.evidence);
      // A later flow replaces the kept one only when it has strictly more steps, and the kept id
      // stays. E.g. "Refund" with 3 steps, then "refund." with 4 steps, gives one flow f1 with the
      // 4 steps and both evidence lists.
      if (Items(e.steps).size() < Items(flow.steps).size()) {
        std::string id = e.id;
        e = flow;
        e.id = std::move(id);
      }
      e.evidence = std::move(evidence);
    }
  }
  return out;
}

// Strips at most one "auto-corrected: " (16 bytes) and then one "dropped: " (9 bytes) prefix, and
// drops issues whose rest starts with "flows["; e.g. "dropped: flows[2]: empty name" is removed.
List<std::string> WithoutFlowIssues(const List<std::string>& issues) {
  std::vector<std::string> out;
  for (const auto& s : Items(issues)) {
    std::string_view rest = s;
    if (base::HasPrefix(rest, "auto-corrected: ")) rest.remove_prefix(16);
    if (base::HasPrefix(rest, "dropped: ")) rest.remove_prefix(9);
    if (!base::HasPrefix(rest, "flows[")) out.push_back(s);
  }
  return out;
}

base::Result<List<Flow>> RunFlows(const base::Ctx& ctx, Completer& client, int64_t budget, const Input& in,
                                  const Analysis& a) {
  const std::string context = FlowsContext(a);
  // Transcript tokens per part: the budget less the context estimate and the reserve, but never
  // under half the budget. With a budget of 8000 and a context of about 3000 tokens, 3500 is
  // raised to 4000.
  const int64_t limit = std::max(budget / 2, budget - EstimateTokens(context) - kPromptReserve);
  const auto parts = SplitTokens(in.transcript, limit);
  const int n = static_cast<int>(parts.size());
  std::vector<List<Flow>> found;
  for (int i = 0; i < n; ++i) {
    const std::string user = FlowsUser(context, parts[static_cast<size_t>(i)], i + 1, n, in);
    // A call error ends the run at once, and two unusable replies give kUnusableFlows; either way
    // a single failing part fails the whole run.
    auto flows = PARLOX_TRY(WithRetry<List<Flow>>(
        [&] { return client.Complete(ctx, FlowsFormat(), FlowsPrompt(), user); }, ParseFlows, kUnusableFlows));
    found.push_back(std::move(flows));
  }
  // A single part keeps the model's own ids; several parts go through ConcatFlows, which renumbers
  // them.
  if (n == 1) return std::move(found.front());
  return ConcatFlows(found);
}

}  // namespace parlox::summarize
