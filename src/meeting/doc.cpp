// meeting.md: YAML front matter with the document's fields, then a Markdown
// body with a fixed comment, the title as a heading and the summary.
#include "base/unicode.h"
#include "base/yaml.h"
#include "meeting/store.h"

namespace parlox::meeting {
namespace {

using base::YamlNode;

void AddText(YamlNode& m, std::string_view key, const std::string& v) {
  if (!v.empty()) m.Add(key, YamlNode::Str(v));
}

void AddList(YamlNode& m, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  YamlNode s = YamlNode::Seq();
  for (const auto& x : v) s.Push(YamlNode::Str(x));
  m.Add(key, std::move(s));
}

void AddMap(YamlNode& m, std::string_view key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return;
  YamlNode o = YamlNode::Map();
  for (const auto& [k, x] : v) o.Add(k, YamlNode::Str(x));
  base::SortEntries(o);
  m.Add(key, std::move(o));
}

YamlNode DocNode(const Meeting& m) {
  YamlNode d = YamlNode::Map();
  d.Add("schema_version", YamlNode::Int(m.SchemaVersion));
  d.Add("id", YamlNode::Str(m.ID));
  d.Add("title", YamlNode::Str(m.Title));
  d.Add("started_at", YamlNode::Timestamp(m.StartedAt));
  if (m.EndedAt) d.Add("ended_at", YamlNode::Timestamp(*m.EndedAt));
  AddList(d, "participants", m.Participants);
  AddList(d, "langs", m.Langs);
  AddText(d, "engine", m.Engine);
  AddText(d, "audio_source", m.AudioSource);
  AddText(d, "lang", m.Lang);
  AddText(d, "translate_to", m.TranslateTo);
  if (m.TwoWay) d.Add("two_way", YamlNode::Bool(true));
  AddList(d, "tags", m.Tags);
  if (!m.Decisions.empty()) {
    YamlNode s = YamlNode::Seq();
    for (const auto& x : m.Decisions) {
      YamlNode r = YamlNode::Map();
      r.Add("text", YamlNode::Str(x.Text));
      AddText(r, "scope", x.Scope);
      s.Push(std::move(r));
    }
    d.Add("decisions", std::move(s));
  }
  if (!m.ActionItems.empty()) {
    YamlNode s = YamlNode::Seq();
    for (const auto& x : m.ActionItems) {
      YamlNode r = YamlNode::Map();
      r.Add("text", YamlNode::Str(x.Text));
      AddText(r, "owner", x.Owner);
      AddText(r, "due", x.Due);
      AddText(r, "status", x.Status);
      s.Push(std::move(r));
    }
    d.Add("action_items", std::move(s));
  }
  AddMap(d, "terms", m.Terms);
  AddText(d, "summary", m.Summary);
  AddList(d, "notes", m.Notes);
  if (m.Refined) d.Add("refined", YamlNode::Bool(true));
  AddText(d, "refined_with", m.RefinedWith);
  if (m.Imported) d.Add("imported", YamlNode::Bool(true));
  AddMap(d, "speakers", m.Speakers);
  if (!m.Guests.empty()) {
    YamlNode s = YamlNode::Seq();
    for (const auto& g : m.Guests) {
      YamlNode r = YamlNode::Map();
      AddText(r, "name", g.Name);
      AddText(r, "email", g.Email);
      s.Push(std::move(r));
    }
    d.Add("guests", std::move(s));
  }
  AddText(d, "me", m.Me);
  return d;
}

// Readers of the document's fields. A missing or null key keeps the zero value.
base::Status ReadText(const YamlNode& n, std::string& out) {
  auto t = n.AsText();
  if (!t) return base::Fail(t.error());
  out = std::move(*t);
  return {};
}

base::Status ReadList(const YamlNode& n, std::vector<std::string>& out) {
  if (n.IsScalar() && !n.IsNull()) return base::Fail(n.Errorf(fmt::format("cannot read \"{}\" as a list", n.Value())));
  auto t = n.AsTextList();
  if (!t) return base::Fail(t.error());
  out = std::move(*t);
  return {};
}

base::Status ReadMap(const YamlNode& n, std::map<std::string, std::string>& out) {
  if (n.IsScalar() && !n.IsNull())
    return base::Fail(n.Errorf(fmt::format("cannot read \"{}\" as a mapping", n.Value())));
  auto t = n.AsTextMap();
  if (!t) return base::Fail(t.error());
  out.clear();
  for (auto& [k, v] : *t) out[k] = std::move(v);
  return {};
}

// A list of records: each item a mapping read by fields, null items empty.
template <class T>
base::Status ReadRecords(const YamlNode& n, std::vector<T>& out,
                         const std::vector<std::pair<std::string_view, std::string T::*>>& fields) {
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsSequence())
    return base::Fail(n.Errorf(
        fmt::format("cannot read {} as a list", n.IsScalar() ? "\"" + n.Value() + "\"" : std::string("a mapping"))));
  for (const auto& item : n.Items()) {
    T rec{};
    if (!item.IsNull()) {
      if (!item.IsMapping()) {
        return base::Fail(item.Errorf(fmt::format(
            "cannot read {} as a record", item.IsScalar() ? "\"" + item.Value() + "\"" : std::string("a list"))));
      }
      for (const auto& [key, member] : fields) {
        if (const YamlNode* v = item.Get(key)) {
          if (auto s = ReadText(*v, rec.*member); !s) return s;
        }
      }
    }
    out.push_back(std::move(rec));
  }
  return {};
}

base::Result<Meeting> DecodeDocNode(const YamlNode& root) {
  Meeting m;
  if (root.IsNull()) return m;
  if (!root.IsMapping()) return base::Fail(root.Errorf("the front matter is not a mapping"));
  for (const auto& [key, v] : root.Entries()) {
    base::Status st;
    if (key == "schema_version") {
      auto x = v.AsInt();
      if (!x) return base::Fail(x.error());
      m.SchemaVersion = *x;
    } else if (key == "id") {
      st = ReadText(v, m.ID);
    } else if (key == "title") {
      st = ReadText(v, m.Title);
    } else if (key == "started_at") {
      auto t = v.AsTime();
      if (!t) return base::Fail(t.error());
      m.StartedAt = *t;
    } else if (key == "ended_at") {
      if (v.IsNull()) {
        m.EndedAt.reset();
      } else {
        auto t = v.AsTime();
        if (!t) return base::Fail(t.error());
        m.EndedAt = *t;
      }
    } else if (key == "participants") {
      st = ReadList(v, m.Participants);
    } else if (key == "langs") {
      st = ReadList(v, m.Langs);
    } else if (key == "engine") {
      st = ReadText(v, m.Engine);
    } else if (key == "audio_source") {
      st = ReadText(v, m.AudioSource);
    } else if (key == "lang") {
      st = ReadText(v, m.Lang);
    } else if (key == "translate_to") {
      st = ReadText(v, m.TranslateTo);
    } else if (key == "two_way") {
      auto b = v.AsBool();
      if (!b) return base::Fail(b.error());
      m.TwoWay = *b;
    } else if (key == "tags") {
      st = ReadList(v, m.Tags);
    } else if (key == "decisions") {
      st = ReadRecords<Decision>(v, m.Decisions, {{"text", &Decision::Text}, {"scope", &Decision::Scope}});
    } else if (key == "action_items") {
      st = ReadRecords<ActionItem>(v, m.ActionItems,
                                   {{"text", &ActionItem::Text},
                                    {"owner", &ActionItem::Owner},
                                    {"due", &ActionItem::Due},
                                    {"status", &ActionItem::Status}});
    } else if (key == "terms") {
      st = ReadMap(v, m.Terms);
    } else if (key == "summary") {
      st = ReadText(v, m.Summary);
    } else if (key == "notes") {
      st = ReadList(v, m.Notes);
    } else if (key == "refined") {
      auto b = v.AsBool();
      if (!b) return base::Fail(b.error());
      m.Refined = *b;
    } else if (key == "refined_with") {
      st = ReadText(v, m.RefinedWith);
    } else if (key == "imported") {
      auto b = v.AsBool();
      if (!b) return base::Fail(b.error());
      m.Imported = *b;
    } else if (key == "speakers") {
      st = ReadMap(v, m.Speakers);
    } else if (key == "guests") {
      st = ReadRecords<Guest>(v, m.Guests, {{"name", &Guest::Name}, {"email", &Guest::Email}});
    } else if (key == "me") {
      st = ReadText(v, m.Me);
    }
    if (!st) return base::Fail(st.error());
  }
  return m;
}

std::string_view TrimLeftLF(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

}  // namespace

base::Result<std::string> EncodeDoc(const Meeting& m) {
  std::string yaml = base::EmitYaml(DocNode(m));
  std::string out;
  out.reserve(yaml.size() + m.Title.size() + m.Summary.size() + 128);
  out += "---\n";
  out += yaml;
  out += "---\n\n";
  out += kDocComment;
  out += "\n\n# ";
  out += m.Title;
  out += '\n';
  if (!m.Summary.empty()) {
    out += '\n';
    out += m.Summary;
    out += '\n';
  }
  return out;
}

base::Result<Meeting> ParseDoc(std::string_view text) {
  if (!text.starts_with("---\n")) return base::Fail(base::Error::New("missing frontmatter"));
  std::string_view rest = text.substr(4);
  size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return base::Fail(base::Error::New("unterminated frontmatter"));
  // The YAML text keeps its final line feed.
  auto node = base::ParseYaml(rest.substr(0, end + 1));
  if (!node) return base::Fail(node.error());
  auto m = DecodeDocNode(*node);
  if (!m) return base::Fail(m.error());
  std::string_view body = rest.substr(end + 4);
  body = TrimLeftLF(body);
  if (body.starts_with(kDocComment)) body.remove_prefix(kDocComment.size());
  body = TrimLeftLF(body);
  std::string heading = "# " + m->Title;
  if (body.starts_with(heading)) body.remove_prefix(heading.size());
  body = TrimLeftLF(body);
  m->Summary = std::string(base::TrimASCII(body, " \t\r\n"));
  return m;
}

}  // namespace parlox::meeting
