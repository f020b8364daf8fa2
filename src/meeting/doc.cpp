// meeting.md: YAML front matter with the document's fields, then a Markdown
// body with a fixed comment, the title as a heading and the summary.
#include "base/unicode.h"
#include "base/yaml.h"
#include "meeting/store.h"

namespace parlox::meeting {
namespace {

using base::YamlNode;

// An empty string writes no key at all, and a missing key decodes back to an empty string, so the
// value survives a round trip.
void AddText(YamlNode& m, std::string_view key, const std::string& v) {
  if (!v.empty()) m.Add(key, YamlNode::Str(v));
}

// An empty list writes no key rather than an empty sequence; items keep their order.
void AddList(YamlNode& m, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  YamlNode s = YamlNode::Seq();
  for (const auto& x : v) s.Push(YamlNode::Str(x));
  m.Add(key, std::move(s));
}

// An empty map writes no key. Entries are added in the std::map's key order before SortEntries is
// applied to the node.
void AddMap(YamlNode& m, std::string_view key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return;
  YamlNode o = YamlNode::Map();
  for (const auto& [k, x] : v) o.Add(k, YamlNode::Str(x));
  base::SortEntries(o);
  m.Add(key, std::move(o));
}

// Builds the front matter mapping in a fixed key order. schema_version, id, title and started_at
// are always written, even when empty. Every other field appears only when it holds something: a
// set optional, a true flag, or a non-empty string, list or map. Flags are written only as true,
// so a false flag and a missing key decode alike.
YamlNode DocNode(const Meeting& m) {
  YamlNode d = YamlNode::Map();
  d.Add("schema_version", YamlNode::Int(m.schema_version));
  d.Add("id", YamlNode::Str(m.id));
  d.Add("title", YamlNode::Str(m.title));
  d.Add("started_at", YamlNode::Timestamp(m.started_at));
  // When unset, the key is omitted. The decoder also accepts an explicit null here as unset.
  if (m.ended_at) d.Add("ended_at", YamlNode::Timestamp(*m.ended_at));
  AddList(d, "participants", m.participants);
  AddList(d, "langs", m.langs);
  AddText(d, "engine", m.engine);
  AddText(d, "audio_source", m.audio_source);
  AddText(d, "lang", m.lang);
  AddText(d, "translate_to", m.translate_to);
  if (m.two_way) d.Add("two_way", YamlNode::Bool(true));
  AddList(d, "tags", m.tags);
  // Each decision becomes a mapping with text always present and scope only when non-empty.
  // ReadRecords reads the same two keys back.
  if (!m.decisions.empty()) {
    YamlNode s = YamlNode::Seq();
    for (const auto& x : m.decisions) {
      YamlNode r = YamlNode::Map();
      r.Add("text", YamlNode::Str(x.text));
      AddText(r, "scope", x.scope);
      s.Push(std::move(r));
    }
    d.Add("decisions", std::move(s));
  }
  if (!m.action_items.empty()) {
    YamlNode s = YamlNode::Seq();
    for (const auto& x : m.action_items) {
      YamlNode r = YamlNode::Map();
      r.Add("text", YamlNode::Str(x.text));
      AddText(r, "owner", x.owner);
      AddText(r, "due", x.due);
      AddText(r, "status", x.status);
      s.Push(std::move(r));
    }
    d.Add("action_items", std::move(s));
  }
  AddMap(d, "terms", m.terms);
  AddText(d, "summary", m.summary);
  AddList(d, "notes", m.notes);
  if (m.refined) d.Add("refined", YamlNode::Bool(true));
  AddText(d, "refined_with", m.refined_with);
  if (m.imported) d.Add("imported", YamlNode::Bool(true));
  AddMap(d, "speakers", m.speakers);
  // A guest with neither name nor email becomes an empty mapping, which decodes back to a default
  // Guest.
  if (!m.guests.empty()) {
    YamlNode s = YamlNode::Seq();
    for (const auto& g : m.guests) {
      YamlNode r = YamlNode::Map();
      AddText(r, "name", g.name);
      AddText(r, "email", g.email);
      s.Push(std::move(r));
    }
    d.Add("guests", std::move(s));
  }
  AddText(d, "me", m.me);
  // from, to and cause are written for every gap, and error only when set. ReadLiveGaps looks up
  // the same four keys.
  if (!m.live_gaps.empty()) {
    YamlNode s = YamlNode::Seq();
    for (const auto& g : m.live_gaps) {
      YamlNode r = YamlNode::Map();
      r.Add("from", YamlNode::Timestamp(g.from));
      r.Add("to", YamlNode::Timestamp(g.to));
      r.Add("cause", YamlNode::Str(g.cause));
      AddText(r, "error", g.error);
      s.Push(std::move(r));
    }
    d.Add("live_gaps", std::move(s));
  }
  return d;
}

// Readers of the document's fields. A missing or null key keeps the zero value.
base::Status ReadText(const YamlNode& n, std::string& out) {
  out = PARLOX_TRY(n.AsText());
  return {};
}

base::Status ReadList(const YamlNode& n, std::vector<std::string>& out) {
  // A non-null scalar such as tags: urgent is rejected with its value quoted, rather than taken as
  // a one-item list. Null and sequences go on to AsTextList.
  if (n.IsScalar() && !n.IsNull()) return base::Fail(n.Errorf(fmt::format("cannot read \"{}\" as a list", n.Value())));
  out = PARLOX_TRY(n.AsTextList());
  return {};
}

base::Status ReadMap(const YamlNode& n, std::map<std::string, std::string>& out) {
  if (n.IsScalar() && !n.IsNull())
    return base::Fail(n.Errorf(fmt::format("cannot read \"{}\" as a mapping", n.Value())));
  auto t = PARLOX_TRY(n.AsTextMap());
  // out is cleared first, so if the document repeats the key, only the last occurrence's pairs
  // remain.
  out.clear();
  for (auto& [k, v] : t) out[k] = std::move(v);
  return {};
}

// A list of records: each item a mapping read by fields, null items empty.
template <class T>
base::Status ReadRecords(const YamlNode& n, std::vector<T>& out,
                         const std::vector<std::pair<std::string_view, std::string T::*>>& fields) {
  // Clearing first means a null value, or a later repeat of the same key, leaves only the items
  // read this time.
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsSequence())
    return base::Fail(n.Errorf(
        fmt::format("cannot read {} as a list", n.IsScalar() ? "\"" + n.Value() + "\"" : std::string("a mapping"))));
  for (const auto& item : n.Items()) {
    // rec starts value-initialised, so a null item or a mapping that lacks some keys leaves those
    // strings empty. Keys not listed in fields are ignored. For example, "- text: ship" under
    // decisions gives a Decision with text "ship" and an empty scope.
    T rec{};
    if (!item.IsNull()) {
      if (!item.IsMapping()) {
        return base::Fail(item.Errorf(fmt::format(
            "cannot read {} as a record", item.IsScalar() ? "\"" + item.Value() + "\"" : std::string("a list"))));
      }
      for (const auto& [key, member] : fields) {
        if (const YamlNode* v = item.Get(key)) {
          // rec.*member picks the string member through its pointer, e.g. &ActionItem::owner for
          // the key "owner".
          PARLOX_TRY(ReadText(*v, rec.*member));
        }
      }
    }
    // Null items are kept here as default records, whereas ReadLiveGaps drops them.
    out.push_back(std::move(rec));
  }
  return {};
}

// The stretches without live lines: a list of mappings, null items skipped.
base::Status ReadLiveGaps(const YamlNode& n, std::vector<LiveGap>& out) {
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return base::Fail(n.Errorf("cannot read live_gaps as a list"));
  for (const auto& item : n.Items()) {
    // Null entries are dropped, so a list holding a null and one mapping yields a single gap.
    if (item.IsNull()) continue;
    if (!item.IsMapping()) return base::Fail(item.Errorf("cannot read a live gap that is not a mapping"));
    LiveGap g;
    // Keys missing from a gap leave LiveGap's defaults in place.
    if (const YamlNode* v = item.Get("from")) g.from = PARLOX_TRY(v->AsTime());
    if (const YamlNode* v = item.Get("to")) g.to = PARLOX_TRY(v->AsTime());
    if (const YamlNode* v = item.Get("cause")) PARLOX_TRY(ReadText(*v, g.cause));
    if (const YamlNode* v = item.Get("error")) PARLOX_TRY(ReadText(*v, g.error));
    out.push_back(std::move(g));
  }
  return {};
}

// Walks the top-level entries once, in document order, and dispatches each known key to its
// reader. Unknown keys match no branch and are ignored. A repeated key is read again, and the last
// one wins. A null document yields a default Meeting. The first field that fails stops decoding
// and returns its error.
base::Result<Meeting> DecodeDocNode(const YamlNode& root) {
  Meeting m;
  if (root.IsNull()) return m;
  if (!root.IsMapping()) return base::Fail(root.Errorf("the front matter is not a mapping"));
  for (const auto& [key, v] : root.Entries()) {
    base::Status st;
    if (key == "schema_version") {
      // Scalar reads that use PARLOX_TRY return at once on failure; the other branches set st,
      // which is checked after the chain.
      m.schema_version = PARLOX_TRY(v.AsInt());
    } else if (key == "id") {
      st = ReadText(v, m.id);
    } else if (key == "title") {
      st = ReadText(v, m.title);
    } else if (key == "started_at") {
      m.started_at = PARLOX_TRY(v.AsTime());
    } else if (key == "ended_at") {
      if (v.IsNull()) {
        m.ended_at.reset();
      } else {
        m.ended_at = PARLOX_TRY(v.AsTime());
      }
    } else if (key == "participants") {
      st = ReadList(v, m.participants);
    } else if (key == "langs") {
      st = ReadList(v, m.langs);
    } else if (key == "engine") {
      st = ReadText(v, m.engine);
    } else if (key == "audio_source") {
      st = ReadText(v, m.audio_source);
    } else if (key == "lang") {
      st = ReadText(v, m.lang);
    } else if (key == "translate_to") {
      st = ReadText(v, m.translate_to);
    } else if (key == "two_way") {
      m.two_way = PARLOX_TRY(v.AsBool());
    } else if (key == "tags") {
      st = ReadList(v, m.tags);
    } else if (key == "decisions") {
      st = ReadRecords<Decision>(v, m.decisions, {{"text", &Decision::text}, {"scope", &Decision::scope}});
    } else if (key == "action_items") {
      st = ReadRecords<ActionItem>(v, m.action_items,
                                   {{"text", &ActionItem::text},
                                    {"owner", &ActionItem::owner},
                                    {"due", &ActionItem::due},
                                    {"status", &ActionItem::status}});
    } else if (key == "terms") {
      st = ReadMap(v, m.terms);
    } else if (key == "summary") {
      st = ReadText(v, m.summary);
    } else if (key == "notes") {
      st = ReadList(v, m.notes);
    } else if (key == "refined") {
      m.refined = PARLOX_TRY(v.AsBool());
    } else if (key == "refined_with") {
      st = ReadText(v, m.refined_with);
    } else if (key == "imported") {
      m.imported = PARLOX_TRY(v.AsBool());
    } else if (key == "speakers") {
      st = ReadMap(v, m.speakers);
    } else if (key == "guests") {
      st = ReadRecords<Guest>(v, m.guests, {{"name", &Guest::name}, {"email", &Guest::email}});
    } else if (key == "me") {
      st = ReadText(v, m.me);
    } else if (key == "live_gaps") {
      st = ReadLiveGaps(v, m.live_gaps);
    }
    // st is still its default for unknown keys and for the branches that assign directly.
    PARLOX_TRY(st);
  }
  return m;
}

// Only line feeds are stripped here; the final TrimASCII in ParseDoc also removes spaces, tabs and
// carriage returns.
std::string_view TrimLeftLF(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

}  // namespace

// Output is "---\n", the emitted YAML, "---\n\n", kDocComment, a blank line, "# " with the title,
// and then the summary after a blank line only when it is non-empty. The summary therefore appears
// both in the front matter and in the body.
base::Result<std::string> EncodeDoc(const Meeting& m) {
  std::string yaml = base::EmitYaml(DocNode(m));
  std::string out;
  // The extra 128 bytes leave room for the fixed text; reserve is only a capacity hint.
  out.reserve(yaml.size() + m.title.size() + m.summary.size() + 128);
  out += "---\n";
  out += yaml;
  out += "---\n\n";
  out += kDocComment;
  out += "\n\n# ";
  out += m.title;
  out += '\n';
  if (!m.summary.empty()) {
    out += '\n';
    out += m.summary;
    out += '\n';
  }
  return out;
}

base::Result<Meeting> ParseDoc(std::string_view text) {
  if (!text.starts_with("---\n")) return base::Fail(base::Error::New("missing frontmatter"));
  std::string_view rest = text.substr(4);
  // The first "\n---" after the opening line closes the front matter. For "---\nid: a\n---\n\n…",
  // rest begins "id: a\n", so end is 5 and the YAML parsed is "id: a\n".
  size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return base::Fail(base::Error::New("unterminated frontmatter"));
  // The YAML text keeps its final line feed.
  auto node = PARLOX_TRY(base::ParseYaml(rest.substr(0, end + 1)));
  auto m = PARLOX_TRY(DecodeDocNode(node));
  // end + 4 skips the line feed and the three dashes. In the example above, body then starts
  // "\n\n".
  std::string_view body = rest.substr(end + 4);
  body = TrimLeftLF(body);
  // Each prefix is removed only when present, so a hand-written body without the fixed comment or
  // heading still parses. The heading is matched against the decoded title, so a heading that
  // differs from the front matter title stays in the summary.
  if (body.starts_with(kDocComment)) body.remove_prefix(kDocComment.size());
  body = TrimLeftLF(body);
  std::string heading = "# " + m.title;
  if (body.starts_with(heading)) body.remove_prefix(heading.size());
  body = TrimLeftLF(body);
  // The body text replaces any summary read from the front matter.
  m.summary = std::string(base::TrimASCII(body, " \t\r\n"));
  return m;
}

}  // namespace parlox::meeting
