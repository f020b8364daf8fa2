/*
 * Converts the meeting analysis records to and from JSON. On the writing side, ToJSON overloads
 * build one object per record: absent lists become JSON null, some optional strings are left out
 * when empty, and EncodeAnalysis dumps the whole tree. On the reading side, ReadObject walks an
 * object's members and uses MatchField to turn each key into an index into the record's field
 * list. A per-record lambda then hands that index to ReadString, ReadInt or ReadList, which carry
 * a dotted, indexed path for error messages. Each record reader first resets its lists to absent,
 * so a member missing from the input stays absent rather than present and empty.
 */
#include "summarize/analysis_json.h"

#include <functional>
#include <initializer_list>
#include <optional>

#include "base/unicode.h"

namespace parlox::summarize {

using base::JSON;

// ---- writing ----

JSON SeqsJSON(const Seqs& s) {
  // An absent list is written as null, which keeps it apart from a present but empty list, written
  // as [].
  if (!s) return nullptr;
  JSON a = JSON::array();
  for (int64_t n : *s) a.push_back(n);
  return a;
}

namespace {

template <class T>
JSON ListJSON(const List<T>& l) {
  if (!l) return nullptr;
  JSON a = JSON::array();
  // The call picks the ToJSON overload for the element's type when the template is instantiated,
  // so the overloads defined below are used.
  for (const auto& e : *l) a.push_back(ToJSON(e));
  return a;
}

JSON StringsJSON(const List<std::string>& l) {
  if (!l) return nullptr;
  JSON a = JSON::array();
  for (const auto& e : *l) a.push_back(e);
  return a;
}

// An empty value is left out entirely; reading that member back finds it missing and leaves the
// field empty, so the round trip holds.
void PutIf(JSON& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

JSON ToJSON(const GeneratedInfo& g) {
  JSON o = JSON::object();
  // Every field here goes through PutIf, so an all-empty GeneratedInfo is written as {}.
  PutIf(o, "at", g.at);
  PutIf(o, "provider", g.provider);
  PutIf(o, "model", g.model);
  PutIf(o, "transcript", g.transcript);
  PutIf(o, "analysis_lang", g.analysis_lang);
  return o;
}

JSON ToJSON(const Topic& t) {
  JSON o = JSON::object();
  // The id, title and key are always written, even when empty, unlike the fields written through
  // PutIf.
  o["id"] = t.id;
  o["title"] = t.title;
  o["key"] = t.key;
  o["evidence"] = SeqsJSON(t.evidence);
  return o;
}

JSON ToJSON(const AnalysisDecision& d) {
  JSON o = JSON::object();
  o["id"] = d.id;
  o["text"] = d.text;
  PutIf(o, "topic", d.topic);
  PutIf(o, "scope", d.scope);
  o["evidence"] = SeqsJSON(d.evidence);
  return o;
}

JSON ToJSON(const AnalysisAction& a) {
  JSON o = JSON::object();
  o["id"] = a.id;
  o["text"] = a.text;
  PutIf(o, "topic", a.topic);
  PutIf(o, "owner", a.owner);
  PutIf(o, "due", a.due);
  PutIf(o, "due_text", a.due_text);
  o["evidence"] = SeqsJSON(a.evidence);
  return o;
}

JSON ToJSON(const Person& p) {
  JSON o = JSON::object();
  o["key"] = p.key;
  o["name"] = p.name;
  // A present but empty alias list is not written at all, so reading the document back gives
  // absent aliases, because ReadPerson resets them.
  if (!Items(p.aliases).empty()) o["aliases"] = StringsJSON(p.aliases);
  PutIf(o, "speaker", p.speaker);
  return o;
}

JSON ToJSON(const Entity& e) {
  JSON o = JSON::object();
  o["key"] = e.key;
  o["name"] = e.name;
  o["kind"] = e.kind;
  o["evidence"] = SeqsJSON(e.evidence);
  return o;
}

JSON ToJSON(const FlowNext& n) {
  JSON o = JSON::object();
  o["to"] = n.to;
  PutIf(o, "condition", n.condition);
  return o;
}

JSON ToJSON(const FlowStep& s) {
  JSON o = JSON::object();
  o["id"] = s.id;
  o["order"] = s.order;
  o["text"] = s.text;
  PutIf(o, "actor", s.actor);
  o["evidence"] = SeqsJSON(s.evidence);
  // Like aliases, an empty next list is left out and reads back as absent.
  if (!Items(s.next).empty()) o["next"] = ListJSON(s.next);
  return o;
}

JSON ToJSON(const Flow& f) {
  JSON o = JSON::object();
  o["id"] = f.id;
  o["name"] = f.name;
  PutIf(o, "actor", f.actor);
  PutIf(o, "trigger", f.trigger);
  o["evidence"] = SeqsJSON(f.evidence);
  // Steps are always written, as null when absent.
  o["steps"] = ListJSON(f.steps);
  return o;
}

JSON ToJSON(const Analysis& a) {
  JSON o = JSON::object();
  o["version"] = a.version;
  o["generated"] = ToJSON(a.generated);
  o["summary"] = a.summary;
  o["topics"] = ListJSON(a.topics);
  o["decisions"] = ListJSON(a.decisions);
  o["actions"] = ListJSON(a.actions);
  o["people"] = ListJSON(a.people);
  o["entities"] = ListJSON(a.entities);
  o["flows"] = ListJSON(a.flows);
  o["issues"] = StringsJSON(a.issues);
  return o;
}

JSON ToJSON(const MindNode& n) {
  JSON o = JSON::object();
  o["label"] = n.label;
  PutIf(o, "ref", n.ref);
  if (!n.children.empty()) {
    JSON c = JSON::array();
    for (const auto& ch : n.children) c.push_back(ToJSON(ch));
    o["children"] = std::move(c);
  }
  return o;
}

std::string EncodeAnalysis(const Analysis& a) {
  // Indents by two spaces; the escaping of the stored bytes is whatever DumpJSON does.
  std::string out = base::DumpJSON(ToJSON(a), 2);
  out.push_back('\n');
  return out;
}

// ---- reading ----

namespace {

// Names a JSON value's kind for error texts; all three number kinds give "number".
const char* TypeName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null: return "null";
    case JSON::value_t::boolean: return "bool";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float: return "number";
    case JSON::value_t::string: return "string";
    case JSON::value_t::array: return "array";
    case JSON::value_t::object: return "object";
    default: return "value";
  }
}

// An empty path, used for the document itself, is shown as "value". Example: "json: cannot
// unmarshal string into topics[0].evidence[2] of type int64".
base::Error TypeError(const JSON& v, const std::string& path, const char* want) {
  return base::Errorf("json: cannot unmarshal {} into {} of type {}", TypeName(v), path.empty() ? "value" : path, want);
}

// Index of the field named by key: an exact match first, else a match that
// ignores letter case; -1 when none.
int MatchField(std::string_view key, std::initializer_list<std::string_view> names) {
  // The exact pass runs first so that an exact key wins over one that only matches by case. For
  // example, with names {"id", "title"}, the key "Title" fails the first pass and returns 1 from
  // the second.
  int i = 0;
  for (auto n : names) {
    if (n == key) return i;
    ++i;
  }
  i = 0;
  for (auto n : names) {
    if (base::EqualFold(n, key)) return i;
    ++i;
  }
  return -1;
}

using Status = base::Status;

Status ReadString(const JSON& v, const std::string& path, std::string& out) {
  // A null value leaves the field as it was, the same as a missing member.
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(TypeError(v, path, "string"));
  out = v.get<std::string>();
  return {};
}

Status ReadInt(const JSON& v, const std::string& path, int64_t& out) {
  if (v.is_null()) return {};
  // Example: 9223372036854775808 is unsigned and above INT64_MAX, so it skips both returns and
  // fails below as "cannot unmarshal number 9223372036854775808 into ... of type int64". Negative
  // integers take the is_number_integer branch.
  if (v.is_number_unsigned()) {  // (also counts as an integer: test it first)
    if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v.get<uint64_t>());
      return {};
    }
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  // Floats such as 1.5 and unsigned values that are too large get this number-specific message;
  // every other kind gets a plain type error.
  if (v.is_number()) {
    return base::Fail(base::Errorf("json: cannot unmarshal number {} into {} of type int64", base::DumpJSON(v), path));
  }
  return base::Fail(TypeError(v, path, "int64"));
}

template <class T, class F>
Status ReadList(const JSON& v, const std::string& path, List<T>& out, F elem) {
  // A null list becomes absent, unlike a null string, which leaves the field untouched.
  if (v.is_null()) {
    out = std::nullopt;
    return {};
  }
  if (!v.is_array()) return base::Fail(TypeError(v, path, "array"));
  std::vector<T> l;
  l.reserve(v.size());
  size_t i = 0;
  for (const auto& e : v) {
    // Each element starts from a default T; the record readers then reset its lists to absent.
    T item{};
    // Element paths grow as "topics[3]". The first failing element aborts the read.
    PARLOX_TRY(elem(e, path + "[" + std::to_string(i) + "]", item));
    l.push_back(std::move(item));
    ++i;
  }
  // The list is only assigned after every element has read, so a failure leaves out as it was.
  out = std::move(l);
  return {};
}

// ReadInt fits ReadList's element signature directly, giving int64 elements with int64 errors.
Status ReadSeqs(const JSON& v, const std::string& path, Seqs& out) { return ReadList(v, path, out, ReadInt); }
Status ReadStrings(const JSON& v, const std::string& path, List<std::string>& out) {
  return ReadList(v, path, out, ReadString);
}

// Walks the members of an object, handing each known one to set(index, value, path).
template <class F>
Status ReadObject(const JSON& v, const std::string& path, const char* type,
                  std::initializer_list<std::string_view> names, F set) {
  // A null record is left as it is; the caller has already reset its lists, so a null topic reads
  // as empty strings and absent evidence.
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Fail(TypeError(v, path, type));
  for (auto it = v.begin(); it != v.end(); ++it) {
    int f = MatchField(it.key(), names);
    // Unknown members are skipped without error.
    if (f < 0) continue;
    // Paths join with dots, for example "topics[0]" and "evidence" give "topics[0].evidence". At
    // the top level the path is the bare key, and the key keeps the spelling the document used,
    // even after a case-insensitive match.
    std::string p = path.empty() ? it.key() : path + "." + it.key();
    // Two keys that match the same field, such as "id" and "ID", both reach set, and the one
    // visited later overwrites the field.
    PARLOX_TRY(set(f, it.value(), p));
  }
  return {};
}

Status ReadGenerated(const JSON& v, const std::string& path, GeneratedInfo& g) {
  return ReadObject(v, path, "GeneratedInfo", {"at", "provider", "model", "transcript", "analysis_lang"},
                    [&](int f, const JSON& m, const std::string& p) -> Status {
                      // The array's order must match the names list, since f is the position in
                      // that list.
                      std::string* fields[] = {&g.at, &g.provider, &g.model, &g.transcript, &g.analysis_lang};
                      return ReadString(m, p, *fields[f]);
                    });
}

Status ReadTopic(const JSON& v, const std::string& path, Topic& t) {
  // Evidence is cleared first so that a missing member reads as absent rather than as the default
  // empty list.
  t.evidence = std::nullopt;
  return ReadObject(v, path, "Topic", {"id", "title", "key", "evidence"},
                    [&](int f, const JSON& m, const std::string& p) -> Status {
                      switch (f) {
                        case 0: return ReadString(m, p, t.id);
                        case 1: return ReadString(m, p, t.title);
                        case 2: return ReadString(m, p, t.key);
                        // MatchField only returns positions in the names list, so default here
                        // means index 3, the evidence.
                        default: return ReadSeqs(m, p, t.evidence);
                      }
                    });
}

Status ReadDecision(const JSON& v, const std::string& path, AnalysisDecision& d) {
  d.evidence = std::nullopt;
  return ReadObject(v, path, "AnalysisDecision", {"id", "text", "topic", "scope", "evidence"},
                    [&](int f, const JSON& m, const std::string& p) -> Status {
                      std::string* s[] = {&d.id, &d.text, &d.topic, &d.scope};
                      // Indices 0 to 3 are strings, and 4 is the evidence.
                      if (f < 4) return ReadString(m, p, *s[f]);
                      return ReadSeqs(m, p, d.evidence);
                    });
}

Status ReadAction(const JSON& v, const std::string& path, AnalysisAction& a) {
  a.evidence = std::nullopt;
  return ReadObject(v, path, "AnalysisAction", {"id", "text", "topic", "owner", "due", "due_text", "evidence"},
                    [&](int f, const JSON& m, const std::string& p) -> Status {
                      std::string* s[] = {&a.id, &a.text, &a.topic, &a.owner, &a.due, &a.due_text};
                      if (f < 6) return ReadString(m, p, *s[f]);
                      return ReadSeqs(m, p, a.evidence);
                    });
}

Status ReadPerson(const JSON& v, const std::string& path, Person& r) {
  r.aliases = std::nullopt;
  return ReadObject(v, path, "Person", {"key", "name", "aliases", "speaker"},
                    [&](int f, const JSON& m, const std::string& p) -> Status {
                      switch (f) {
                        case 0: return ReadString(m, p, r.key);
                        case 1: return ReadString(m, p, r.name);
                        case 2: return ReadStrings(m, p, r.aliases);
                        default: return ReadString(m, p, r.speaker);
                      }
                    });
}

Status ReadEntity(const JSON& v, const std::string& path, Entity& e) {
  e.evidence = std::nullopt;
  return ReadObject(v, path, "Entity", {"key", "name", "kind", "evidence"},
                    [&](int f, const JSON& m, const std::string& p) -> Status {
                      switch (f) {
                        case 0: return ReadString(m, p, e.key);
                        case 1: return ReadString(m, p, e.name);
                        case 2: return ReadString(m, p, e.kind);
                        default: return ReadSeqs(m, p, e.evidence);
                      }
                    });
}

Status ReadNext(const JSON& v, const std::string& path, FlowNext& n) {
  return ReadObject(v, path, "FlowNext", {"to", "condition"},
                    [&](int f, const JSON& m, const std::string& p) -> Status {
                      // Index 0 is "to" and 1 is "condition"; no other index can come.
                      return ReadString(m, p, f == 0 ? n.to : n.condition);
                    });
}

Status ReadStep(const JSON& v, const std::string& path, FlowStep& s) {
  s.evidence = std::nullopt;
  // Both lists are reset for the same reason as evidence in ReadTopic.
  s.next = std::nullopt;
  return ReadObject(v, path, "FlowStep", {"id", "order", "text", "actor", "evidence", "next"},
                    [&](int f, const JSON& m, const std::string& p) -> Status {
                      switch (f) {
                        case 0: return ReadString(m, p, s.id);
                        case 1: return ReadInt(m, p, s.order);
                        case 2: return ReadString(m, p, s.text);
                        case 3: return ReadString(m, p, s.actor);
                        case 4: return ReadSeqs(m, p, s.evidence);
                        default: return ReadList(m, p, s.next, ReadNext);
                      }
                    });
}

Status ReadFlow(const JSON& v, const std::string& path, Flow& fl) {
  fl.evidence = std::nullopt;
  fl.steps = std::nullopt;
  return ReadObject(v, path, "Flow", {"id", "name", "actor", "trigger", "evidence", "steps"},
                    [&](int f, const JSON& m, const std::string& p) -> Status {
                      switch (f) {
                        case 0: return ReadString(m, p, fl.id);
                        case 1: return ReadString(m, p, fl.name);
                        case 2: return ReadString(m, p, fl.actor);
                        case 3: return ReadString(m, p, fl.trigger);
                        case 4: return ReadSeqs(m, p, fl.evidence);
                        default: return ReadList(m, p, fl.steps, ReadStep);
                      }
                    });
}

}  // namespace

// A default-constructed Analysis has every list present and empty; this makes all seven absent,
// while the version stays 0 and the strings stay empty.
Analysis AbsentAnalysis() {
  Analysis a;
  a.topics = std::nullopt;
  a.decisions = std::nullopt;
  a.actions = std::nullopt;
  a.people = std::nullopt;
  a.entities = std::nullopt;
  a.flows = std::nullopt;
  a.issues = std::nullopt;
  return a;
}

base::Result<Analysis> AnalysisFromJSON(const JSON& v) {
  // Starting from absent lists means that lists missing from the input stay absent and encode
  // again as null.
  Analysis a = AbsentAnalysis();
  // The empty path makes member errors name bare keys such as "summary".
  PARLOX_TRY(ReadObject(
      v, "", "Analysis",
      {"version", "generated", "summary", "topics", "decisions", "actions", "people", "entities", "flows", "issues"},
      [&](int f, const JSON& m, const std::string& p) -> Status {
        switch (f) {
          case 0: return ReadInt(m, p, a.version);
          case 1: return ReadGenerated(m, p, a.generated);
          case 2: return ReadString(m, p, a.summary);
          case 3: return ReadList(m, p, a.topics, ReadTopic);
          case 4: return ReadList(m, p, a.decisions, ReadDecision);
          case 5: return ReadList(m, p, a.actions, ReadAction);
          case 6: return ReadList(m, p, a.people, ReadPerson);
          case 7: return ReadList(m, p, a.entities, ReadEntity);
          case 8: return ReadList(m, p, a.flows, ReadFlow);
          default: return ReadStrings(m, p, a.issues);
        }
      }));
  return a;
}

base::Result<List<Flow>> FlowsFromJSON(const JSON& v) {
  // The list starts present; a null input still makes it absent through ReadList. The path prefix
  // makes errors read "flows[0].id".
  List<Flow> l{std::in_place};
  PARLOX_TRY(ReadList(v, "flows", l, ReadFlow));
  return l;
}

base::Result<Person> PersonFromJSON(const JSON& v) {
  // ReadPerson resets aliases to absent even when v is null, and the empty path gives errors with
  // bare member names.
  Person p;
  PARLOX_TRY(ReadPerson(v, "", p));
  return p;
}

base::Result<Entity> EntityFromJSON(const JSON& v) {
  Entity e;
  PARLOX_TRY(ReadEntity(v, "", e));
  return e;
}

base::Result<Analysis> DecodeAnalysis(std::string_view bytes) {
  // A parse failure is returned as it is, before any field is read.
  auto j = PARLOX_TRY(base::ParseJSON(bytes));
  return AnalysisFromJSON(j);
}

}  // namespace parlox::summarize
