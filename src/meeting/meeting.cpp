/*
 * Converts meetings, utterances and their records to and from JSON, and makes and checks meeting
 * IDs. Writing omits empty strings, lists and maps and false flags. Reading treats absent and null
 * members alike, leaving the field at its default, and fails only on a member of the wrong type,
 * an integer out of range or a bad timestamp. MeetingFromJSON and UtteranceFromJSON read every
 * field and report the first failure.
 */
#include "meeting/meeting.h"

#include <climits>

#include "base/json.h"
#include "base/random.h"

namespace parlox::meeting {
namespace {

using base::JSON;

void PutText(JSON& j, const char* key, const std::string& v) {
  // Empty values are not written, so reading back yields the same default as an absent key.
  if (!v.empty()) j[key] = v;
}

void PutList(JSON& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

void PutMap(JSON& j, const char* key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return;
  JSON o = JSON::object();
  for (const auto& [k, val] : v) o[k] = val;
  j[key] = std::move(o);
}

const char* TypeName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null: return "null";
    case JSON::value_t::boolean: return "boolean";
    case JSON::value_t::string: return "string";
    case JSON::value_t::object: return "object";
    case JSON::value_t::array: return "array";
    case JSON::value_t::binary: return "binary";
    // All number kinds fall to the default case.
    case JSON::value_t::discarded: return "value";
    default: return "number";
  }
}

base::Error WrongType(std::string_view key, const JSON& v, std::string_view want) {
  return base::Errorf("cannot read {} into {}: want {}", TypeName(v), key, want);
}

// A member that is present and not null, else nullptr.
const JSON* Member(const JSON& j, const char* key) {
  auto it = j.find(key);
  // Null counts as absent, so each Get* leaves its output unchanged for null as well.
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status GetText(const JSON& j, const char* key, std::string& out) {
  const JSON* v = Member(j, key);
  if (!v) return {};
  if (!v->is_string()) return base::Fail(WrongType(key, *v, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

base::Status GetBool(const JSON& j, const char* key, bool& out) {
  const JSON* v = Member(j, key);
  if (!v) return {};
  if (!v->is_boolean()) return base::Fail(WrongType(key, *v, "boolean"));
  out = v->get<bool>();
  return {};
}

base::Status GetInt(const JSON& j, const char* key, int64_t& out) {
  const JSON* v = Member(j, key);
  if (!v) return {};
  // Signed integers are taken as they are. An unsigned value fits only up to INT64_MAX, so
  // 9223372036854775808 fails as out of range. A floating-point number fails as not an integer.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX))
      return base::Fail(base::Errorf("cannot read {}: number out of range", key));
    out = static_cast<int64_t>(u);
    return {};
  }
  return base::Fail(WrongType(key, *v, "integer"));
}

base::Status GetTime(const JSON& j, const char* key, base::Time& out) {
  const JSON* v = Member(j, key);
  if (!v) return {};
  if (!v->is_string()) return base::Fail(WrongType(key, *v, "timestamp"));
  // Parse errors are wrapped with the key's name.
  out = PARLOX_TRY_WRAP(base::Time::ParseRFC3339(v->get_ref<const std::string&>()), fmt::format("cannot read {}", key));
  return {};
}

base::Status GetOptTime(const JSON& j, const char* key, std::optional<base::Time>& out) {
  // Absent or null keeps out as it was.
  if (!Member(j, key)) return {};
  base::Time t;
  PARLOX_TRY(GetTime(j, key, t));
  out = t;
  return {};
}

base::Status GetList(const JSON& j, const char* key, std::vector<std::string>& out) {
  const JSON* v = Member(j, key);
  if (!v) return {};
  if (!v->is_array()) return base::Fail(WrongType(key, *v, "list of strings"));
  // out is cleared only after the type check. An element of the wrong type leaves it partly
  // filled, which the callers in this file discard on failure.
  out.clear();
  for (const auto& e : *v) {
    // A null element becomes an empty string, which keeps the positions of the others.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return base::Fail(WrongType(key, e, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

base::Status GetMap(const JSON& j, const char* key, std::map<std::string, std::string>& out) {
  const JSON* v = Member(j, key);
  if (!v) return {};
  if (!v->is_object()) return base::Fail(WrongType(key, *v, "object"));
  out.clear();
  for (const auto& [k, e] : v->items()) {
    if (e.is_null()) {
      // As with lists, a null value becomes an empty string.
      out[k] = "";
      continue;
    }
    if (!e.is_string()) return base::Fail(WrongType(key, e, "string"));
    out[k] = e.get<std::string>();
  }
  return {};
}

template <class T, class F>
base::Status GetRecords(const JSON& j, const char* key, std::vector<T>& out, F from) {
  const JSON* v = Member(j, key);
  if (!v) return {};
  if (!v->is_array()) return base::Fail(WrongType(key, *v, "list"));
  out.clear();
  for (const auto& e : *v) {
    if (e.is_null()) {
      // A null element becomes a default-constructed record, and the first failing record stops
      // the read.
      out.emplace_back();
      continue;
    }
    auto r = PARLOX_TRY(from(e));
    out.push_back(std::move(r));
  }
  return {};
}

base::Status NeedObject(const JSON& j, std::string_view what) {
  if (!j.is_object()) return base::Fail(base::Errorf("cannot read {} into {}", TypeName(j), what));
  return {};
}

}  // namespace

// Stores the value as JSON text. Null is kept as an empty string, which ExtraJSON turns back into
// null.
void Utterance::SetExtra(const JSON& v) { extra = v.is_null() ? std::string() : base::DumpJSON(v); }

JSON Utterance::ExtraJSON() const {
  if (extra.empty()) return nullptr;
  auto r = base::ParseJSON(extra);
  // Text that does not parse reads as null.
  return r ? std::move(*r) : JSON(nullptr);
}

JSON ToJSON(const Decision& d) {
  JSON j = JSON::object();
  // text is always written, even when empty; scope only when set.
  j["text"] = d.text;
  PutText(j, "scope", d.scope);
  return j;
}

JSON ToJSON(const ActionItem& a) {
  JSON j = JSON::object();
  j["text"] = a.text;
  PutText(j, "owner", a.owner);
  PutText(j, "due", a.due);
  PutText(j, "status", a.status);
  return j;
}

JSON ToJSON(const Guest& g) {
  JSON j = JSON::object();
  PutText(j, "name", g.name);
  PutText(j, "email", g.email);
  return j;
}

JSON ToJSON(const LiveGap& g) {
  JSON j = JSON::object();
  j["from"] = g.from.FormatRFC3339Nano();
  j["to"] = g.to.FormatRFC3339Nano();
  j["cause"] = g.cause;
  PutText(j, "error", g.error);
  return j;
}

JSON ToJSON(const Meeting& m) {
  JSON j = JSON::object();
  // These four members are always written; ended_at only when set, and flags only when true.
  j["schema_version"] = m.schema_version;
  j["id"] = m.id;
  j["title"] = m.title;
  j["started_at"] = m.started_at.FormatRFC3339Nano();
  if (m.ended_at) j["ended_at"] = m.ended_at->FormatRFC3339Nano();
  PutList(j, "participants", m.participants);
  PutList(j, "langs", m.langs);
  PutText(j, "engine", m.engine);
  PutText(j, "audio_source", m.audio_source);
  PutText(j, "lang", m.lang);
  PutText(j, "translate_to", m.translate_to);
  if (m.two_way) j["two_way"] = true;
  PutList(j, "tags", m.tags);
  if (!m.decisions.empty()) {
    JSON a = JSON::array();
    for (const auto& d : m.decisions) a.push_back(ToJSON(d));
    j["decisions"] = std::move(a);
  }
  if (!m.action_items.empty()) {
    JSON a = JSON::array();
    for (const auto& it : m.action_items) a.push_back(ToJSON(it));
    j["action_items"] = std::move(a);
  }
  PutMap(j, "terms", m.terms);
  PutText(j, "summary", m.summary);
  PutList(j, "notes", m.notes);
  if (m.refined) j["refined"] = true;
  PutText(j, "refined_with", m.refined_with);
  if (m.imported) j["imported"] = true;
  PutMap(j, "speakers", m.speakers);
  if (!m.guests.empty()) {
    JSON a = JSON::array();
    for (const auto& g : m.guests) a.push_back(ToJSON(g));
    j["guests"] = std::move(a);
  }
  PutText(j, "me", m.me);
  if (!m.live_gaps.empty()) {
    JSON a = JSON::array();
    for (const auto& g : m.live_gaps) a.push_back(ToJSON(g));
    j["live_gaps"] = std::move(a);
  }
  return j;
}

JSON ToJSON(const Utterance& u) {
  JSON j = JSON::object();
  j["seq"] = u.seq;
  j["at"] = u.at.FormatRFC3339Nano();
  PutText(j, "speaker", u.speaker);
  j["text"] = u.text;
  PutText(j, "translated", u.translated);
  PutText(j, "lang", u.lang);
  if (u.end) j["end"] = u.end->FormatRFC3339Nano();
  PutText(j, "source", u.source);
  // extra is written as parsed JSON, not as text. Text that does not parse, or that parses to
  // null, is left out.
  if (!u.extra.empty()) {
    JSON x = u.ExtraJSON();
    if (!x.is_null()) j["extra"] = std::move(x);
  }
  return j;
}

base::Result<Decision> DecisionFromJSON(const JSON& j) {
  PARLOX_TRY(NeedObject(j, "decision"));
  Decision d;
  PARLOX_TRY(GetText(j, "text", d.text));
  PARLOX_TRY(GetText(j, "scope", d.scope));
  return d;
}

base::Result<ActionItem> ActionItemFromJSON(const JSON& j) {
  PARLOX_TRY(NeedObject(j, "action item"));
  ActionItem a;
  for (auto [key, field] : {std::pair{"text", &a.text}, std::pair{"owner", &a.owner}, std::pair{"due", &a.due},
                            std::pair{"status", &a.status}}) {
    PARLOX_TRY(GetText(j, key, *field));
  }
  return a;
}

base::Result<Guest> GuestFromJSON(const JSON& j) {
  PARLOX_TRY(NeedObject(j, "guest"));
  Guest g;
  PARLOX_TRY(GetText(j, "name", g.name));
  PARLOX_TRY(GetText(j, "email", g.email));
  return g;
}

base::Result<LiveGap> LiveGapFromJSON(const JSON& j) {
  PARLOX_TRY(NeedObject(j, "live gap"));
  LiveGap g;
  PARLOX_TRY(GetTime(j, "from", g.from));
  PARLOX_TRY(GetTime(j, "to", g.to));
  PARLOX_TRY(GetText(j, "cause", g.cause));
  PARLOX_TRY(GetText(j, "error", g.error));
  return g;
}

base::Result<Meeting> MeetingFromJSON(const JSON& j) {
  PARLOX_TRY(NeedObject(j, "meeting"));
  Meeting m;
  base::Status st;
  // Keeps only the first failure and goes on reading, so every field is tried. No field is
  // required, so a missing started_at leaves its default.
  auto check = [&](base::Status s) {
    if (st && !s) st = std::move(s);
  };
  check(GetInt(j, "schema_version", m.schema_version));
  check(GetText(j, "id", m.id));
  check(GetText(j, "title", m.title));
  check(GetTime(j, "started_at", m.started_at));
  check(GetOptTime(j, "ended_at", m.ended_at));
  check(GetList(j, "participants", m.participants));
  check(GetList(j, "langs", m.langs));
  check(GetText(j, "engine", m.engine));
  check(GetText(j, "audio_source", m.audio_source));
  check(GetText(j, "lang", m.lang));
  check(GetText(j, "translate_to", m.translate_to));
  check(GetBool(j, "two_way", m.two_way));
  check(GetList(j, "tags", m.tags));
  check(GetRecords(j, "decisions", m.decisions, DecisionFromJSON));
  check(GetRecords(j, "action_items", m.action_items, ActionItemFromJSON));
  check(GetMap(j, "terms", m.terms));
  check(GetText(j, "summary", m.summary));
  check(GetList(j, "notes", m.notes));
  check(GetBool(j, "refined", m.refined));
  check(GetText(j, "refined_with", m.refined_with));
  check(GetBool(j, "imported", m.imported));
  check(GetMap(j, "speakers", m.speakers));
  check(GetRecords(j, "guests", m.guests, GuestFromJSON));
  check(GetText(j, "me", m.me));
  check(GetRecords(j, "live_gaps", m.live_gaps, LiveGapFromJSON));
  PARLOX_TRY(st);
  return m;
}

base::Result<Utterance> UtteranceFromJSON(const JSON& j) {
  PARLOX_TRY(NeedObject(j, "utterance"));
  Utterance u;
  base::Status st;
  auto check = [&](base::Status s) {
    if (st && !s) st = std::move(s);
  };
  check(GetInt(j, "seq", u.seq));
  check(GetTime(j, "at", u.at));
  check(GetText(j, "speaker", u.speaker));
  check(GetText(j, "text", u.text));
  check(GetText(j, "translated", u.translated));
  check(GetText(j, "lang", u.lang));
  check(GetOptTime(j, "end", u.end));
  check(GetText(j, "source", u.source));
  // extra takes any non-null value as its dumped text, without a type check.
  if (const JSON* x = Member(j, "extra")) u.extra = base::DumpJSON(*x);
  PARLOX_TRY(st);
  return u;
}

std::string NewID() {
  // Falls back on the current UTC time in nanoseconds, as hex, when RandomHex gives no value.
  if (auto hex = base::RandomHex(8)) return std::move(*hex);
  return fmt::format("{:x}", base::Time::NowUTC().UnixNano());
}

bool ValidID(std::string_view id) {
  // An ID must be one file-name component: not empty, not . or .., at most NAME_MAX bytes, not
  // starting with kDeletedPrefix, and free of slashes, backslashes and control bytes.
  if (id.empty() || id == "." || id == ".." || id.size() > NAME_MAX || id.starts_with(kDeletedPrefix)) return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Also rejects IDs that start with a dot, which ValidID accepts.
bool ValidWriteID(std::string_view id) { return ValidID(id) && id.front() != '.'; }

}  // namespace parlox::meeting
