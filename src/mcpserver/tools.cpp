/*
 * Defines the MCP tools over the meeting store. Small builders assemble each tool's input and
 * output JSON Schemas. Handlers turns decoded arguments into calls on a tools::Surface and shapes
 * the results as JSON. New registers each handler with its schemas and annotations on a fresh
 * Protocol. Read tools are always registered, and the five write tools only when allow_writes is
 * set. Every bound handler captures the same shared_ptr to one Handlers, so the surface lives as
 * long as any registered tool.
 */
#include <algorithm>

#include "base/random.h"
#include "base/unicode.h"
#include "mcpserver/mcpserver.h"
#include "meeting/guests.h"
#include "meeting/project.h"
#include "meeting/speakers.h"

namespace parlox::mcpserver {
namespace {

using base::Result;

// ---- schemas -------------------------------------------------------------

JSON Prop(const char* type, const char* description = nullptr) {
  // Builds a one-type property schema such as {"type":"string"}. The description key appears only
  // when one is given.
  JSON p = JSON::object();
  p["type"] = type;
  if (description) p["description"] = description;
  return p;
}

JSON ListOf(JSON items, const char* description = nullptr) {
  JSON p = JSON::object();
  p["type"] = "array";
  p["items"] = std::move(items);
  if (description) p["description"] = description;
  return p;
}

// Every object schema built here forbids extra properties. As a result, unknown argument keys and
// unlisted output fields fail validation. required is left out when empty.
JSON Object(JSON properties, std::vector<std::string> required) {
  JSON o = JSON::object();
  o["type"] = "object";
  o["properties"] = std::move(properties);
  if (!required.empty()) o["required"] = required;
  o["additionalProperties"] = false;
  return o;
}

// Shared by list_meetings and search_meetings. ClampLimit enforces the numbers it states.
constexpr const char* kLimitText = "how many meetings to return (default 20, max 200)";

JSON GuestSchema() { return Object({{"name", Prop("string")}, {"email", Prop("string")}}, {}); }

// Fields a meeting brief may carry. Object schemas forbid extra keys, so any key Brief or
// GetMeeting starts emitting needs an entry here or in MeetingDetailSchema.
JSON BriefProperties() {
  JSON p = JSON::object();
  p["id"] = Prop("string");
  p["title"] = Prop("string");
  p["started_at"] = Prop("string");
  p["ended_at"] = Prop("string");
  p["project"] = Prop("string");
  p["tags"] = ListOf(Prop("string"));
  p["langs"] = ListOf(Prop("string"));
  p["has_summary"] = Prop("boolean");
  return p;
}
// The keys Brief always sets. The others are omitted when empty.
const std::vector<std::string> kBriefRequired = {"id", "title", "started_at", "has_summary"};

JSON MeetingListSchema() {
  return Object({{"meetings", ListOf(Object(BriefProperties(), kBriefRequired))}, {"total", Prop("integer")}},
                {"meetings", "total"});
}

// Adds what GetMeeting may attach. Only the brief's keys are required, because GetMeeting sets
// each added key conditionally.
JSON MeetingDetailSchema() {
  JSON p = BriefProperties();
  p["participants"] = ListOf(Prop("string"));
  p["guests"] = ListOf(GuestSchema());
  p["speakers"] = ListOf(Object({{"key", Prop("string")},
                                 {"name", Prop("string")},
                                 {"named", Prop("boolean")},
                                 {"is_me", Prop("boolean")},
                                 {"lines", Prop("integer")}},
                                {"key", "name", "named", "lines"}));
  p["summary"] = Prop("string");
  // Only text is required for decisions and action items. Their other keys come from
  // meeting::ToJSON and must appear in these property lists.
  p["decisions"] = ListOf(Object({{"text", Prop("string")}, {"scope", Prop("string")}}, {"text"}));
  p["action_items"] = ListOf(
      Object({{"text", Prop("string")}, {"owner", Prop("string")}, {"due", Prop("string")}, {"status", Prop("string")}},
             {"text"}));
  p["notes"] = ListOf(Prop("string"));
  return Object(std::move(p), kBriefRequired);
}

JSON TranscriptSchema() {
  return Object({{"source", Prop("string")},
                 {"lines", ListOf(Object({{"at", Prop("string")},
                                          {"speaker", Prop("string")},
                                          {"text", Prop("string")},
                                          {"translated", Prop("string")}},
                                         {"at", "text"}))}},
                {"source", "lines"});
}

JSON ActionItemsSchema() {
  return Object({{"items", ListOf(Object({{"text", Prop("string")},
                                          {"owner", Prop("string")},
                                          {"due", Prop("string")},
                                          {"status", Prop("string")},
                                          {"meeting_id", Prop("string")},
                                          {"meeting_title", Prop("string")},
                                          {"project", Prop("string")}},
                                         {"text", "meeting_id", "meeting_title"}))}},
                {"items"});
}

JSON ProjectsSchema() {
  return Object(
      {{"projects",
        ListOf(Object({{"name", Prop("string")}, {"meetings", Prop("integer")}, {"last_meeting_at", Prop("string")}},
                      {"name", "meetings", "last_meeting_at"}))}},
      {"projects"});
}

JSON DoneSchema() { return Object({{"ok", Prop("boolean")}}, {"ok"}); }

// ---- shared rules ----------------------------------------------------------

base::Error NotFound(std::string_view id, const base::Error& err) {
  // Rewrites the store's not-found error into a message naming the quoted id. Any other error
  // passes through unchanged.
  if (err.SameAs(meeting::kErrNotFound)) return base::Errorf("no meeting with id {}", base::Quote(id));
  return err;
}

// Keeps only tags not starting with "project:". For example, ["project:alpha", "q3"] becomes
// ["q3"]; Brief reports the project under its own key.
std::vector<std::string> PlainTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    if (!t.starts_with("project:")) out.push_back(t);
  }
  return out;
}

// RFC 3339 with nanoseconds, the text form used for absolute times in every result.
JSON TimeText(const base::Time& t) { return t.FormatRFC3339Nano(); }

JSON Brief(const meeting::Meeting& m) {
  JSON b = JSON::object();
  b["id"] = m.id;
  b["title"] = m.title;
  b["started_at"] = TimeText(m.started_at);
  if (m.ended_at) b["ended_at"] = TimeText(*m.ended_at);
  if (auto p = meeting::ProjectOf(m.tags); !p.empty()) b["project"] = p;
  if (auto tags = PlainTags(m.tags); !tags.empty()) b["tags"] = tags;
  if (!m.langs.empty()) b["langs"] = m.langs;
  // A summary of only whitespace counts as none.
  b["has_summary"] = !base::TrimSpace(m.summary).empty();
  return b;
}

// Counts every meeting that passes the project filter but lists at most limit of them, in the
// input order. For example, 50 matches with limit 20 give 20 briefs and total 50.
JSON ToList(const tools::Surface::SharedMeetings& meetings, const std::string& project, int64_t limit) {
  JSON list = JSON::array();
  int64_t total = 0;
  for (const auto& m : meetings) {
    // An empty project means no filter. Otherwise names are compared ignoring case.
    if (!project.empty() && !base::EqualFold(meeting::ProjectOf(m->tags), project)) continue;
    ++total;
    if (static_cast<int64_t>(list.size()) < limit) list.push_back(Brief(*m));
  }
  JSON out = JSON::object();
  out["meetings"] = std::move(list);
  out["total"] = total;
  return out;
}

std::string Str(const JSON& args, const char* key) { return base::JSONString(args, key); }

// Utterances plus the label reported as source by read_transcript.
struct Lines {
  std::vector<meeting::Utterance> lines;
  std::string source;
};

// Holds the surface that every tool reads or writes. Each method is const and takes only the
// decoded arguments, so no state is kept between calls here.
class Handlers {
 public:
  explicit Handlers(tools::Surface surface) : surface_(std::move(surface)) {}

  // Takes whichever transcript the surface prefers. It is labelled "refined" for that kind and
  // "live" for any other.
  Result<Lines> BestTranscript(std::string_view id) const {
    auto best = PARLOX_TRY(surface_.ReadBestTranscript(id));
    return Lines{std::move(best.lines), best.kind == meeting::TranscriptKind::kRefined ? "refined" : "live"};
  }

  Result<JSON> ListMeetings(const JSON& args) const {
    auto all = PARLOX_TRY(surface_.ListShared());
    // The limit is clamped: zero or negative gives 20, and above 200 gives 200.
    return ToList(all, Str(args, "project"), ClampLimit(base::JSONInt(args, "limit")));
  }

  Result<JSON> SearchMeetings(const JSON& args) const {
    std::string q = Str(args, "query");
    // The schema only checks the type, so a query of spaces is refused here before searching.
    if (base::TrimSpace(q).empty()) return base::Fail(base::Error::New("query is empty"));
    auto found = PARLOX_TRY(surface_.SearchShared(q));
    return ToList(found, "", ClampLimit(base::JSONInt(args, "limit")));
  }

  Result<JSON> GetMeeting(const JSON& args) const {
    std::string id = Str(args, "id");
    auto m = surface_.GetMeeting(id);
    if (!m) return base::Fail(NotFound(id, m.error()));
    JSON d = Brief(*m);
    if (!m->participants.empty()) d["participants"] = m->participants;
    if (!m->guests.empty()) {
      JSON g = JSON::array();
      for (const auto& one : m->guests) g.push_back(meeting::ToJSON(one));
      d["guests"] = std::move(g);
    }
    // A meeting whose transcript cannot be read still answers, just without speakers.
    if (auto lines = BestTranscript(id)) {
      meeting::SpeakerNamer namer = surface_.Namer(*m).WithTranscript(lines->lines);
      JSON speakers = JSON::array();
      for (const auto& st : meeting::SpeakerStats(lines->lines)) {
        JSON s = JSON::object();
        s["key"] = st.key;
        s["name"] = namer.Label(st.key);
        auto named = m->speakers.find(st.key);
        // A speaker counts as named when it has a non-empty stored name, or when its key is the
        // meeting's recorded me key.
        s["named"] = (named != m->speakers.end() && !named->second.empty()) || (!m->me.empty() && st.key == m->me);
        // is_me is written only when true; the schema treats it as optional.
        if (namer.IsMe(st.key)) s["is_me"] = true;
        s["lines"] = st.lines;
        speakers.push_back(std::move(s));
      }
      if (!speakers.empty()) d["speakers"] = std::move(speakers);
    }
    if (auto sum = base::TrimSpace(m->summary); !sum.empty()) d["summary"] = std::string(sum);
    if (!m->decisions.empty()) {
      JSON a = JSON::array();
      for (const auto& x : m->decisions) a.push_back(meeting::ToJSON(x));
      d["decisions"] = std::move(a);
    }
    if (!m->action_items.empty()) {
      JSON a = JSON::array();
      for (const auto& x : m->action_items) a.push_back(meeting::ToJSON(x));
      d["action_items"] = std::move(a);
    }
    if (!m->notes.empty()) d["notes"] = m->notes;
    return d;
  }

  Result<JSON> ReadTranscript(const JSON& args) const {
    std::string id = Str(args, "id");
    auto m = surface_.GetMeeting(id);
    if (!m) return base::Fail(NotFound(id, m.error()));
    std::string source = Str(args, "source");
    // An absent or empty source means best. Any value besides best, refined or live fails below,
    // because the schema allows any string.
    if (source.empty()) source = "best";
    Lines got;
    if (source == "best") {
      got = PARLOX_TRY(BestTranscript(id));
    } else if (source == "refined") {
      auto refined = surface_.ReadBatchTranscript(id);
      // A refined transcript that fails to load or has no lines is reported as missing. live lines
      // are returned even when empty.
      if (!refined || refined->empty()) {
        return base::Fail(base::Errorf("meeting {} has no refined transcript", base::Quote(id)));
      }
      got = Lines{std::move(*refined), "refined"};
    } else if (source == "live") {
      auto live = PARLOX_TRY(surface_.ReadLiveTranscript(id, -1));
      got = Lines{std::move(live.lines), "live"};
    } else {
      return base::Fail(base::Error::New("source must be \"best\", \"live\" or \"refined\""));
    }
    meeting::SpeakerNamer namer = surface_.Namer(*m).WithTranscript(got.lines);
    JSON lines = JSON::array();
    for (const auto& u : got.lines) {
      JSON l = JSON::object();
      // Each time is written as an offset from the meeting start in H:MM:SS form. Offset describes
      // how it handles times outside the meeting.
      l["at"] = Offset(m->started_at, u.at);
      if (auto who = namer.Name(u); !who.empty()) l["speaker"] = who;
      l["text"] = u.text;
      if (!u.translated.empty()) l["translated"] = u.translated;
      lines.push_back(std::move(l));
    }
    JSON out = JSON::object();
    out["source"] = got.source;
    out["lines"] = std::move(lines);
    return out;
  }

  Result<JSON> ListActionItems(const JSON& args) const {
    auto all = PARLOX_TRY(surface_.ListActionItems());
    // open_only defaults to true, so done items are hidden unless the caller asks otherwise. Only
    // the exact status "done" counts.
    bool open_only = base::JSONBool(args, "open_only", true);
    std::string project = Str(args, "project");
    std::vector<const tools::ActionItemRef*> kept;
    for (const auto& a : all) {
      if (open_only && a.item.status == "done") continue;
      if (!project.empty() && !base::EqualFold(a.meeting_project, project)) continue;
      kept.push_back(&a);
    }
    // Earliest due text first, undated items last. Dates compare as plain strings, so due values
    // "b", "", "a" end up as "a", "b", "". The stable sort keeps the store's order among equal and
    // undated items.
    std::stable_sort(kept.begin(), kept.end(), [](const tools::ActionItemRef* x, const tools::ActionItemRef* y) {
      const std::string& a = x->item.due;
      const std::string& b = y->item.due;
      // When either date is empty, x sorts first only if x has a date and y has none. Two empty
      // dates compare equal.
      if (a.empty() || b.empty()) return !a.empty() && b.empty();
      return a < b;
    });
    JSON items = JSON::array();
    for (const auto* a : kept) {
      JSON it = JSON::object();
      it["text"] = a->item.text;
      if (!a->item.owner.empty()) it["owner"] = a->item.owner;
      if (!a->item.due.empty()) it["due"] = a->item.due;
      if (!a->item.status.empty()) it["status"] = a->item.status;
      it["meeting_id"] = a->meeting_id;
      it["meeting_title"] = a->meeting_title;
      if (!a->meeting_project.empty()) it["project"] = a->meeting_project;
      items.push_back(std::move(it));
    }
    return JSON{{"items", std::move(items)}};
  }

  Result<JSON> ListProjects(const JSON&) const {
    auto all = PARLOX_TRY(surface_.ListProjects());
    JSON list = JSON::array();
    for (const auto& p : all) list.push_back(tools::ToJSON(p));
    return JSON{{"projects", std::move(list)}};
  }

  Result<JSON> AddNote(const JSON& args) const {
    std::string id = Str(args, "id"), note = Str(args, "note");
    // A whitespace-only note is refused before the store is touched.
    if (base::TrimSpace(note).empty()) return base::Fail(base::Error::New("note is empty"));
    if (auto st = surface_.AddNote(id, note); !st) return base::Fail(NotFound(id, st.error()));
    return Done();
  }

  Result<JSON> RenameMeeting(const JSON& args) const {
    std::string id = Str(args, "id"), title = Str(args, "title");
    if (base::TrimSpace(title).empty()) return base::Fail(base::Error::New("title is empty"));
    if (auto st = surface_.RenameMeeting(id, title); !st) return base::Fail(NotFound(id, st.error()));
    return Done();
  }

  Result<JSON> SetTags(const JSON& args) const {
    std::string id = Str(args, "id");
    auto m = surface_.GetMeeting(id);
    if (!m) return base::Fail(NotFound(id, m.error()));
    std::vector<std::string> sent;
    // Non-string entries become empty strings rather than failing the call.
    if (const JSON* t = base::JSONMember(args, "tags"); t && t->is_array()) {
      for (const auto& one : *t) sent.push_back(one.is_string() ? one.get<std::string>() : std::string());
    }
    // The project comes from the stored tags and is reattached, while any project tags the caller
    // sent are dropped. So this tool never changes a meeting's project.
    auto tags = meeting::WithProject(PlainTags(sent), meeting::ProjectOf(m->tags));
    PARLOX_TRY(surface_.SetMeetingTags(id, tags));
    return Done();
  }

  Result<JSON> SetSpeakerNames(const JSON& args) const {
    std::string id = Str(args, "id");
    std::map<std::string, std::string> names;
    if (const JSON* n = base::JSONMember(args, "names"); n && n->is_object()) {
      for (auto it = n->begin(); it != n->end(); ++it) {
        // Non-string values become empty names, which the tool description treats as removing that
        // speaker's name.
        names[it.key()] = it.value().is_string() ? it.value().get<std::string>() : std::string();
      }
    }
    const JSON* me = base::JSONMember(args, "me");
    // A present me counts even when it is an empty string, so {"id": ..., "me": ""} alone is
    // valid.
    if (names.empty() && !me) return base::Fail(base::Error::New("names or me is required"));
    // Names are written before me. If the names update fails, me is left unchanged.
    if (!names.empty()) {
      if (auto st = surface_.SetSpeakerNames(id, names); !st) return base::Fail(NotFound(id, st.error()));
    }
    if (me) {
      std::string key = me->is_string() ? me->get<std::string>() : std::string();
      if (auto st = surface_.SetMeSpeaker(id, key); !st) return base::Fail(NotFound(id, st.error()));
    }
    return Done();
  }

  Result<JSON> SetGuests(const JSON& args) const {
    std::string id = Str(args, "id");
    std::vector<meeting::Guest> guests;
    if (const JSON* g = base::JSONMember(args, "guests"); g && g->is_array()) {
      // Guests from the list come first, then any parsed from text. The combined list goes to
      // SetGuests in one call.
      for (const auto& one : *g) guests.push_back({base::JSONString(one, "name"), base::JSONString(one, "email")});
    }
    for (auto& parsed : meeting::ParseGuests(Str(args, "text"))) guests.push_back(std::move(parsed));
    if (auto st = surface_.SetGuests(id, guests); !st) return base::Fail(NotFound(id, st.error()));
    return Done();
  }

 private:
  static JSON Done() { return JSON{{"ok", true}}; }
  tools::Surface surface_;
};

}  // namespace

// Zero or negative becomes the default 20, and anything above 200 is capped. For example, 0 gives
// 20, 500 gives 200 and 37 stays 37.
int64_t ClampLimit(int64_t limit) {
  if (limit <= 0) return 20;
  if (limit > 200) return 200;
  return limit;
}

std::string Offset(const base::Time& start, const base::Time& at) {
  base::Nanos d = at.Sub(start);
  // When at falls in year 1 or earlier, or before start, the offset is measured from the default
  // base::Time() instead of from start.
  if (at.UTC().ToCivil().year <= 1 || d.count() < 0) d = at.Sub(base::Time());
  // Whole seconds, halves away from zero.
  int64_t ns = d.count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Rounds half away from zero, because the division truncates toward zero and rem keeps the sign
  // of ns. 90.5 s gives 91 and -90.5 s gives -91.
  if (rem >= 500'000'000) ++secs;
  if (rem <= -500'000'000) --secs;
  bool neg = secs < 0;
  // Takes the magnitude without negating secs itself, so INT64_MIN does not overflow. -(secs + 1)
  // fits, and 1 is added after the unsigned cast. For example, 3725 s prints 1:02:05.
  uint64_t a = neg ? static_cast<uint64_t>(-(secs + 1)) + 1 : static_cast<uint64_t>(secs);
  return fmt::format("{}{}:{:02}:{:02}", neg ? "-" : "", a / 3600, a / 60 % 60, a % 60);
}

base::Result<std::string> NewToken() { return base::RandomHex(24); }

std::shared_ptr<Protocol> New(tools::Surface surface, bool allow_writes, std::string version) {
  // An empty version is reported as "dev" in the server's implementation info.
  if (version.empty()) version = "dev";
  auto p = std::make_shared<Protocol>(Implementation{"parlox", "Parlox meetings", version}, kInstructions);
  auto h = std::make_shared<Handlers>(std::move(surface));
  // Adapts a const Handlers method to a ToolHandler that ignores ctx. Each lambda holds its own
  // copy of h, which keeps Handlers alive while any tool remains registered.
  auto bind = [h](Result<JSON> (Handlers::*fn)(const JSON&) const) {
    return [h, fn](const base::Ctx&, const JSON& args) { return ((*h).*fn)(args); };
  };
  // Read tools set only read_only. Since destructive stays unset, no destructive hint is sent for
  // them.
  const ToolAnnotations read{.read_only = true};
  const JSON id_prop = Prop("string", "the meeting id");

  p->AddTool({"list_meetings", "List meetings, newest first.", read,
              Object({{"limit", Prop("integer", kLimitText)},
                      {"project", Prop("string", "only meetings in this project (name, case-insensitive)")}},
                     {}),
              MeetingListSchema(), bind(&Handlers::ListMeetings)});
  p->AddTool(
      {"search_meetings",
       "Find meetings whose title, summary, notes, decisions or action items contain the query "
       "(case-insensitive).",
       read,
       Object({{"query", Prop("string", "words to look for")}, {"limit", Prop("integer", kLimitText)}}, {"query"}),
       MeetingListSchema(), bind(&Handlers::SearchMeetings)});
  p->AddTool({"get_meeting",
              "One meeting: times, languages, project, tags, summary, decisions, action items and notes.", read,
              Object({{"id", Prop("string", "the meeting id (from list_meetings or search_meetings)")}}, {"id"}),
              MeetingDetailSchema(), bind(&Handlers::GetMeeting)});
  p->AddTool({"read_transcript", "A meeting's transcript, one line per utterance with time, speaker and translation.",
              read,
              Object({{"id", id_prop},
                      {"source", Prop("string",
                                      "best (default: the refined transcript when there is one, else live), live or "
                                      "refined")}},
                     {"id"}),
              TranscriptSchema(), bind(&Handlers::ReadTranscript)});
  p->AddTool({"list_action_items", "Action items across meetings, with owner, due date and the meeting they came from.",
              read,
              Object({{"open_only", Prop("boolean", "only items not marked done (default true)")},
                      {"project", Prop("string", "only items from meetings in this project")}},
                     {}),
              ActionItemsSchema(), bind(&Handlers::ListActionItems)});
  p->AddTool({"list_projects", "Projects with their meeting counts.", read, Object(JSON::object(), {}),
              ProjectsSchema(), bind(&Handlers::ListProjects)});
  // Without allow_writes, only the six read tools above are exposed.
  if (!allow_writes) return p;

  // Not marked idempotent, since each call appends another note. destructive is explicitly false.
  p->AddTool({"add_note",
              "Append a note to a meeting.",
              {.destructive = false},
              Object({{"id", id_prop}, {"note", Prop("string", "the note to append")}}, {"id", "note"}),
              DoneSchema(),
              bind(&Handlers::AddNote)});
  p->AddTool({"rename_meeting",
              "Change a meeting's title.",
              {.idempotent = true, .destructive = false},
              Object({{"id", id_prop}, {"title", Prop("string", "the new title")}}, {"id", "title"}),
              DoneSchema(),
              bind(&Handlers::RenameMeeting)});
  // destructive is left unset for this tool and for set_meeting_guests, so no destructive hint is
  // sent for either.
  p->AddTool({"set_meeting_tags",
              "Replace a meeting's tags (keeps its project).",
              {.idempotent = true},
              Object({{"id", id_prop},
                      {"tags", ListOf(Prop("string"),
                                      "the meeting's new tags (replaces the current ones; the project is kept)")}},
                     {"id", "tags"}),
              DoneSchema(),
              bind(&Handlers::SetTags)});
  // A map schema: any key is allowed and each value must be a string. Object cannot build this,
  // because it forbids unknown keys.
  JSON names = JSON::object();
  names["type"] = "object";
  names["additionalProperties"] = Prop("string");
  names["description"] = "speaker key \xE2\x86\x92 name; an empty name removes it";
  p->AddTool({"set_speaker_names",
              "Name a meeting's speakers by key (as get_meeting lists them: \"1\", \"2\", \"me\", \"others\"). An "
              "empty name removes one. Set me to the key of the speaker who is the user.",
              {.idempotent = true, .destructive = false},
              Object({{"id", id_prop},
                      {"names", names},
                      {"me", Prop("string",
                                  "the key of the speaker who is the user (it then reads as their name); "
                                  "empty to forget it")}},
                     {"id"}),
              DoneSchema(),
              bind(&Handlers::SetSpeakerNames)});
  // Both guests and text are optional. When both are given, their guests are combined in
  // SetGuests.
  p->AddTool({"set_meeting_guests",
              "Replace a meeting's guest list. Give guests, or text pasted from a calendar invite (\"Name "
              "<email>\", one per line or comma-separated).",
              {.idempotent = true},
              Object({{"id", id_prop},
                      {"guests", ListOf(GuestSchema(), "the guests, each with a name, an email or both")},
                      {"text", Prop("string", "or: a guest list pasted from a calendar")}},
                     {"id"}),
              DoneSchema(),
              bind(&Handlers::SetGuests)});
  return p;
}

}  // namespace parlox::mcpserver
