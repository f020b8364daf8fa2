#include "summarize/validate.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"
#include "summarize/keys.h"
#include "summarize/quote.h"
#include "summarize/validator.h"

namespace parlox::summarize {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string dashesToBlanks(std::string s) {
  std::replace(s.begin(), s.end(), '-', ' ');
  return s;
}

bool isEntityKind(std::string_view k) {
  return k == "project" || k == "product" || k == "org" || k == "tool" || k == "term" || k == "place";
}

// Appends to into the numbers of from that it lacks, in from's order.
void mergeEvidence(Seqs& into, const Seqs& from) {
  std::unordered_set<int64_t> have(into.begin(), into.end());
  for (int64_t n : from) {
    if (have.insert(n).second) into.push_back(n);
  }
}

}  // namespace

PersonIndex personIndex(const List<Person>& people) {
  PersonIndex idx;
  auto enter = [&](std::string_view text, const std::string& key) {
    std::string k = nameKey(text);
    if (!k.empty()) idx.emplace(std::move(k), key);
  };
  for (const auto& p : people) enter(p.key, p.key);
  for (const auto& p : people) {
    std::string_view bare = p.key;
    if (bare.starts_with("person:")) bare.remove_prefix(7);
    enter(bare, p.key);
    enter(p.name, p.key);
    enter(p.speaker, p.key);
    for (const auto& a : p.aliases) enter(a, p.key);
  }
  return idx;
}

Seqs validator::evidence(const std::string& label, const Seqs& in) {
  Seqs out;
  std::unordered_set<int64_t> seen;
  std::vector<std::string> bad;
  for (int64_t n : in) {
    if (!seen.insert(n).second) continue;
    if (lines_.contains(n)) {
      out.push_back(n);
    } else {
      bad.push_back(std::to_string(n));
    }
  }
  if (!bad.empty()) dropped(fmt::format("{} evidence {} (not a transcript line)", label, fmt::join(bad, ", ")));
  return out;
}

std::string validator::assignID(const std::string& label, const std::string& id, std::string_view prefix, IDSet& used) {
  if (!id.empty() && !used.contains(id)) {
    used.insert(id);
    return id;
  }
  std::string fresh;
  for (int64_t n = used.next_free;; ++n) {
    fresh = fmt::format("{}{}", prefix, n);
    if (!used.contains(fresh)) {
      used.next_free = n + 1;
      break;
    }
  }
  used.insert(fresh);
  if (id.empty()) {
    corrected(fmt::format("{} missing id, set to {}", label, quote(fresh)));
  } else {
    corrected(fmt::format("{} duplicate id {}, renamed {}", label, quote(id), quote(fresh)));
  }
  return fresh;
}

void validator::keyNotes(const std::string& label, const std::string& given, const std::string& name,
                         const std::string& key) {
  if (given.empty()) {
    corrected(fmt::format("{} ({}) missing key, set to {}", label, quote(name), quote(key)));
  } else if (given != key) {
    corrected(fmt::format("{} key {} normalized to {}", label, quote(given), quote(key)));
  }
}

List<Person> validator::people(const List<Person>& in) {
  List<Person> out;
  std::unordered_map<std::string, size_t> byKey;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("people[{}]", i);
    Person p = in[i];
    p.name = trimmed(p.name);
    p.speaker = trimmed(p.speaker);
    const std::string given = trimmed(p.key);
    std::string s = splitKey(given).slug;
    if (s.empty()) s = slug(p.name);
    if (s.empty()) {
      dropped(label + ": no name or key");
      continue;
    }
    if (p.name.empty()) {
      p.name = dashesToBlanks(s);
      corrected(fmt::format("{} missing name, set to {}", label, quote(p.name)));
    }
    p.key = "person:" + s;
    keyNotes(label, given, p.name, p.key);
    p.aliases = cleanAliases(p.aliases, p.name);
    if (auto it = byKey.find(p.key); it != byKey.end()) {
      Person& earlier = out[it->second];
      std::vector<std::string> all(earlier.aliases.begin(), earlier.aliases.end());
      all.push_back(p.name);
      all.insert(all.end(), p.aliases.begin(), p.aliases.end());
      earlier.aliases = cleanAliases(all, earlier.name);
      if (earlier.speaker.empty()) earlier.speaker = p.speaker;
      corrected(fmt::format("{} duplicate {} merged into the earlier entry", label, quote(p.key)));
      continue;
    }
    byKey.emplace(p.key, out.size());
    out.push_back(std::move(p));
  }
  return out;
}

List<Entity> validator::entities(const List<Entity>& in, List<Person>& people) {
  List<Entity> out;
  std::unordered_map<std::string, size_t> byKey;
  std::unordered_set<std::string> peopleKeys;
  for (const auto& p : people) peopleKeys.insert(p.key);
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("entities[{}]", i);
    Entity e = in[i];
    e.name = trimmed(e.name);
    const std::string given = trimmed(e.key);
    const std::string kindText = base::ToLower(base::TrimSpace(e.kind));
    KeyParts kp = splitKey(given);
    std::string s = kp.slug;
    if (s.empty()) s = slug(e.name);
    if (s.empty()) {
      dropped(label + ": no name or key");
      continue;
    }
    if (e.name.empty()) {
      e.name = dashesToBlanks(s);
      corrected(fmt::format("{} missing name, set to {}", label, quote(e.name)));
    }
    std::string kind = canonicalType(kindText);
    if (kind.empty()) kind = kp.kind;
    if (kind == "person") {
      const std::string key = "person:" + s;
      if (peopleKeys.insert(key).second) people.push_back(Person{key, e.name, {}, ""});
      corrected(fmt::format("{} ({}) is a person, moved to people as {}", label, quote(e.name), quote(key)));
      continue;
    }
    if (isEntityKind(kind)) {
      if (kindText != kind) {
        corrected(fmt::format("{} ({}) kind {} mapped to {}", label, quote(e.name), quote(kindText), quote(kind)));
      }
    } else {
      corrected(fmt::format("{} ({}) kind {} unknown, set to \"term\"", label, quote(e.name), quote(kindText)));
      kind = "term";
    }
    e.kind = kind;
    e.key = kind + ":" + s;
    keyNotes(label, given, e.name, e.key);
    e.evidence = evidence(label, e.evidence);
    if (auto it = byKey.find(e.key); it != byKey.end()) {
      mergeEvidence(out[it->second].evidence, e.evidence);
      corrected(fmt::format("{} duplicate {} merged into the earlier entry", label, quote(e.key)));
      continue;
    }
    byKey.emplace(e.key, out.size());
    out.push_back(std::move(e));
  }
  return out;
}

List<Topic> validator::topics(const List<Topic>& in) {
  List<Topic> out;
  IDSet used;
  std::unordered_map<std::string, size_t> byKey;
  topicIDs_.clear();
  topicKeys_.clear();
  topicTitles_.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("topics[{}]", i);
    Topic t = in[i];
    t.title = trimmed(t.title);
    const std::string id = trimIDs(t.id);
    if (t.title.empty()) {
      dropped(fmt::format("{} ({}): empty title", label, quote(id)));
      continue;
    }
    const std::string given = trimmed(t.key);
    std::string s = splitKey(given).slug;
    if (s.empty()) s = slug(t.title);
    if (s.empty()) s = slug(id);
    // A topic whose key, title and id give no slug at all is keyed by the id
    // it is given here, so that it keeps a key of its own (and keeps it when
    // validated again) instead of sharing the bare "topic:" with every other
    // such topic.
    std::string finalID;
    if (s.empty()) {
      finalID = assignID(label, id, "t", used);
      s = slug(finalID);
    }
    t.key = "topic:" + s;
    keyNotes(label, given, t.title, t.key);
    t.evidence = evidence(label, t.evidence);
    if (auto it = byKey.find(t.key); it != byKey.end()) {
      Topic& earlier = out[it->second];
      mergeEvidence(earlier.evidence, t.evidence);
      if (!finalID.empty()) used.erase(finalID);
      if (!id.empty() && !topicIDs_.contains(id)) topicIDs_.emplace(id, earlier.id);
      corrected(fmt::format("{} duplicate {} merged into topic {}", label, quote(t.key), quote(earlier.id)));
      continue;
    }
    if (finalID.empty()) finalID = assignID(label, id, "t", used);
    topicIDs_.emplace(id.empty() ? finalID : id, finalID);
    topicIDs_[finalID] = finalID;
    topicKeys_[t.key] = finalID;
    topicTitles_.emplace(nameKey(t.title), finalID);
    t.id = finalID;
    byKey.emplace(t.key, out.size());
    out.push_back(std::move(t));
  }
  return out;
}

std::string validator::topicRef(const std::string& label, std::string_view raw) {
  const std::string ref = trimmed(raw);
  if (ref.empty()) return "";
  auto resolved = [&](const std::string& id) {
    if (id != ref) corrected(fmt::format("{} topic {} resolved to {}", label, quote(ref), quote(id)));
    return id;
  };
  if (auto it = topicIDs_.find(trimIDs(ref)); it != topicIDs_.end()) return resolved(it->second);
  KeyParts kp = splitKey(ref);
  if (!kp.slug.empty() && (kp.kind == "topic" || kp.kind.empty())) {
    if (auto it = topicKeys_.find("topic:" + kp.slug); it != topicKeys_.end()) return resolved(it->second);
  }
  if (auto it = topicTitles_.find(nameKey(ref)); it != topicTitles_.end()) return resolved(it->second);
  dropped(fmt::format("{} topic {} (unknown topic)", label, quote(ref)));
  return "";
}

List<AnalysisDecision> validator::decisions(const List<AnalysisDecision>& in) {
  List<AnalysisDecision> out;
  IDSet used;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("decisions[{}]", i);
    AnalysisDecision d = in[i];
    d.text = trimmed(d.text);
    d.scope = trimmed(d.scope);
    if (d.text.empty()) {
      dropped(label + ": empty text");
      continue;
    }
    d.id = assignID(label, trimIDs(d.id), "d", used);
    d.topic = topicRef(label, d.topic);
    d.evidence = evidence(label, d.evidence);
    out.push_back(std::move(d));
  }
  return out;
}

std::string validator::owner(const std::string& label, const std::string& text, const PersonIndex& index) {
  if (text.empty()) return "";
  auto resolved = [&](const std::string& key) {
    if (key != text) corrected(fmt::format("{} owner {} resolved to {}", label, quote(text), quote(key)));
    return key;
  };
  if (auto it = index.find(nameKey(text)); it != index.end()) return resolved(it->second);
  KeyParts kp = splitKey(text);
  const bool personKey = kp.kind == "person" || (kp.kind.empty() && text.find(':') != std::string::npos);
  if (personKey) {
    if (auto it = index.find(kp.slug); it != index.end()) return resolved(it->second);
    std::string plain = dashesToBlanks(kp.slug);
    // The key's words may still name a listed person ("person:jean-luc" for
    // Jean Luc): resolve them as a plain name would be.
    if (auto it = index.find(nameKey(plain)); it != index.end()) return resolved(it->second);
    dropped(
        fmt::format("{} owner reference {} (not a listed person; kept as text {})", label, quote(text), quote(plain)));
    return plain;
  }
  dropped(fmt::format("{} owner reference {} (not a listed person; kept as text)", label, quote(text)));
  return text;
}

List<AnalysisAction> validator::actions(const List<AnalysisAction>& in, const List<Person>& people) {
  const PersonIndex index = personIndex(people);
  List<AnalysisAction> out;
  IDSet used;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("actions[{}]", i);
    AnalysisAction a = in[i];
    a.text = trimmed(a.text);
    if (a.text.empty()) {
      dropped(label + ": empty text");
      continue;
    }
    a.id = assignID(label, trimIDs(a.id), "a", used);
    a.topic = topicRef(label, a.topic);
    a.owner = owner(label, trimmed(a.owner), index);
    a.due = trimmed(a.due);
    a.due_text = trimmed(a.due_text);
    if (!a.due.empty() && !validDate(a.due)) {
      if (a.due_text.empty()) {
        a.due_text = a.due;
        corrected(fmt::format("{} due {} is not YYYY-MM-DD, moved to due_text", label, quote(a.due)));
      } else {
        dropped(fmt::format("{} due {} (not YYYY-MM-DD; due_text {} kept)", label, quote(a.due), quote(a.due_text)));
      }
      a.due.clear();
    }
    a.evidence = evidence(label, a.evidence);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> Validate(Analysis& a, const LineSet& lines) {
  validator v(lines);
  if (a.version == 0) a.version = 1;
  a.summary = trimmed(a.summary);
  List<Person> people = v.people(a.people);
  a.entities = v.entities(a.entities, people);
  a.people = std::move(people);
  a.topics = v.topics(a.topics);
  a.decisions = v.decisions(a.decisions);
  a.actions = v.actions(a.actions, a.people);
  a.flows = v.flows(a.flows, a.people);
  a.issues.SetAbsent(false);
  a.issues.insert(a.issues.end(), v.notes.begin(), v.notes.end());
  return std::move(v.notes);
}

}  // namespace parlox::summarize
