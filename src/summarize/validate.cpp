/*
 * Repairs a model's analysis in place against the citable transcript lines. Validate runs one
 * Validator through people, entities, topics, decisions, actions and flows in that order, and each
 * step trims, drops, renames or merges items while pushing one note per repair. The order carries
 * state: Entities may add people before Actions and Flows index them for owner lookup, and Topics
 * fills the topic id, key and title maps that TopicRef then reads for decisions and actions. IDSet
 * tracks the ids taken within one list, and PersonIndex maps name keys to person keys.
 */
#include "summarize/validate.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"
#include "summarize/keys.h"
#include "summarize/validator.h"

namespace parlox::summarize {

namespace {

// Gives an item without a name a readable one from its slug, e.g. "acme-tool" becomes "acme tool".
std::string DashesToBlanks(std::string s) {
  std::replace(s.begin(), s.end(), '-', ' ');
  return s;
}

// The kinds an entity keeps as they are; Entities sends "person" to the people list and resets any
// other kind to "term".
bool IsEntityKind(std::string_view k) {
  return k == "project" || k == "product" || k == "org" || k == "tool" || k == "term" || k == "place";
}

// Appends to into the numbers of from that it lacks, in from's order.
void MergeEvidence(Seqs& into, const Seqs& from) {
  std::vector<int64_t>& to = Present(into);
  // Seeded with what into already holds, so repeats are skipped both across the two lists and
  // within from; e.g. into [3,5] and from [5,7,7] give [3,5,7].
  std::unordered_set<int64_t> have(to.begin(), to.end());
  for (int64_t n : Items(from)) {
    if (have.insert(n).second) to.push_back(n);
  }
}

}  // namespace

// The person keys are entered in a first pass, so that a key beats another person's name or alias
// with the same name key: emplace keeps the first entry. The bare slug, name, speaker label and
// aliases follow, and empty name keys are skipped.
PersonIndex IndexPeople(const std::vector<Person>& people) {
  PersonIndex idx;
  auto enter = [&](std::string_view text, const std::string& key) {
    std::string k = NameKey(text);
    if (!k.empty()) idx.emplace(std::move(k), key);
  };
  for (const auto& p : people) enter(p.key, p.key);
  for (const auto& p : people) {
    std::string_view bare = p.key;
    if (bare.starts_with("person:")) bare.remove_prefix(7);
    enter(bare, p.key);
    enter(p.name, p.key);
    enter(p.speaker, p.key);
    for (const auto& a : Items(p.aliases)) enter(a, p.key);
  }
  return idx;
}

Seqs Validator::Evidence(const std::string& label, const Seqs& in) {
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  std::vector<std::string> bad;
  for (int64_t n : Items(in)) {
    if (!seen.insert(n).second) continue;
    if (lines_.contains(n)) {
      out.push_back(n);
    } else {
      bad.push_back(std::to_string(n));
    }
  }
  if (!bad.empty()) Dropped(fmt::format("{} evidence {} (not a transcript line)", label, fmt::join(bad, ", ")));
  return out;
}

// A non-empty id not yet taken is kept. Otherwise the first free prefix+number, searched from
// next_free, is used; e.g. with "d1" and "d2" taken and next_free 1, a duplicate "d1" becomes "d3"
// and next_free becomes 4.
std::string Validator::AssignID(const std::string& label, const std::string& id, std::string_view prefix, IDSet& used) {
  if (!id.empty() && !used.Contains(id)) {
    used.Insert(id);
    return id;
  }
  std::string fresh;
  for (int64_t n = used.next_free;; ++n) {
    fresh = fmt::format("{}{}", prefix, n);
    if (!used.Contains(fresh)) {
      used.next_free = n + 1;
      break;
    }
  }
  used.Insert(fresh);
  if (id.empty()) {
    Corrected(fmt::format("{} missing id, set to {}", label, base::Quote(fresh)));
  } else {
    Corrected(fmt::format("{} duplicate id {}, renamed {}", label, base::Quote(id), base::Quote(fresh)));
  }
  return fresh;
}

// A key given unchanged in normal form produces no note.
void Validator::KeyNotes(const std::string& label, const std::string& given, const std::string& name,
                         const std::string& key) {
  if (given.empty()) {
    Corrected(fmt::format("{} ({}) missing key, set to {}", label, base::Quote(name), base::Quote(key)));
  } else if (given != key) {
    Corrected(fmt::format("{} key {} normalized to {}", label, base::Quote(given), base::Quote(key)));
  }
}

// The slug comes from the given key, else from the name; an entry with neither is dropped. Every
// kept key is "person:" plus that slug.
std::vector<Person> Validator::People(const std::vector<Person>& in) {
  std::vector<Person> out;
  std::unordered_map<std::string, size_t> by_key;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("people[{}]", i);
    Person p = in[i];
    p.name = base::Trimmed(p.name);
    p.speaker = base::Trimmed(p.speaker);
    const std::string given = base::Trimmed(p.key);
    std::string s = SplitKey(given).slug;
    if (s.empty()) s = Slug(p.name);
    if (s.empty()) {
      Dropped(label + ": no name or key");
      continue;
    }
    if (p.name.empty()) {
      p.name = DashesToBlanks(s);
      Corrected(fmt::format("{} missing name, set to {}", label, base::Quote(p.name)));
    }
    p.key = "person:" + s;
    KeyNotes(label, given, p.name, p.key);
    p.aliases = CleanAliases(Items(p.aliases), p.name);
    // A later entry with the same normalized key is folded into the earlier one: its name and
    // aliases become aliases of the earlier entry, and its speaker is used only if the earlier
    // entry had none.
    if (auto it = by_key.find(p.key); it != by_key.end()) {
      Person& earlier = out[it->second];
      std::vector<std::string> all = Items(earlier.aliases);
      all.push_back(p.name);
      all.insert(all.end(), p.aliases->begin(), p.aliases->end());
      earlier.aliases = CleanAliases(all, earlier.name);
      if (earlier.speaker.empty()) earlier.speaker = p.speaker;
      Corrected(fmt::format("{} duplicate {} merged into the earlier entry", label, base::Quote(p.key)));
      continue;
    }
    by_key.emplace(p.key, out.size());
    out.push_back(std::move(p));
  }
  return out;
}

// An entity whose kind resolves to "person" leaves the entity list and is added to people, which
// is passed by reference for that reason.
std::vector<Entity> Validator::Entities(const std::vector<Entity>& in, std::vector<Person>& people) {
  std::vector<Entity> out;
  std::unordered_map<std::string, size_t> by_key;
  std::unordered_set<std::string> people_keys;
  for (const auto& p : people) people_keys.insert(p.key);
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("entities[{}]", i);
    Entity e = in[i];
    e.name = base::Trimmed(e.name);
    const std::string given = base::Trimmed(e.key);
    const std::string kind_text = base::ToLower(base::TrimSpace(e.kind));
    KeyParts kp = SplitKey(given);
    std::string s = kp.slug;
    if (s.empty()) s = Slug(e.name);
    if (s.empty()) {
      Dropped(label + ": no name or key");
      continue;
    }
    if (e.name.empty()) {
      e.name = DashesToBlanks(s);
      Corrected(fmt::format("{} missing name, set to {}", label, base::Quote(e.name)));
    }
    // When the kind text yields no canonical type, the key's kind prefix is used; e.g. key
    // "tool:grep" gives "tool", and a kind text that differs from it earns a "mapped" note.
    std::string kind = CanonicalType(kind_text);
    if (kind.empty()) kind = kp.kind;
    if (kind == "person") {
      const std::string key = "person:" + s;
      // people_keys holds both listed and newly added people, so two entities naming the same
      // person add only one Person, though each gets a note.
      if (people_keys.insert(key).second) people.push_back(Person{key, e.name, std::vector<std::string>{}, ""});
      Corrected(
          fmt::format("{} ({}) is a person, moved to people as {}", label, base::Quote(e.name), base::Quote(key)));
      continue;
    }
    if (IsEntityKind(kind)) {
      if (kind_text != kind) {
        Corrected(fmt::format("{} ({}) kind {} mapped to {}", label, base::Quote(e.name), base::Quote(kind_text),
                              base::Quote(kind)));
      }
    } else {
      Corrected(
          fmt::format("{} ({}) kind {} unknown, set to \"term\"", label, base::Quote(e.name), base::Quote(kind_text)));
      kind = "term";
    }
    e.kind = kind;
    e.key = kind + ":" + s;
    KeyNotes(label, given, e.name, e.key);
    // A later duplicate entity only adds its evidence; its other fields are discarded.
    e.evidence = Evidence(label, e.evidence);
    if (auto it = by_key.find(e.key); it != by_key.end()) {
      MergeEvidence(out[it->second].evidence, e.evidence);
      Corrected(fmt::format("{} duplicate {} merged into the earlier entry", label, base::Quote(e.key)));
      continue;
    }
    by_key.emplace(e.key, out.size());
    out.push_back(std::move(e));
  }
  return out;
}

// The topic maps are cleared so that references resolve only against this run's topics.
std::vector<Topic> Validator::Topics(const std::vector<Topic>& in) {
  std::vector<Topic> out;
  IDSet used;
  std::unordered_map<std::string, size_t> by_key;
  topic_ids_.clear();
  topic_keys_.clear();
  topic_titles_.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("topics[{}]", i);
    Topic t = in[i];
    t.title = base::Trimmed(t.title);
    const std::string id = TrimIDs(t.id);
    if (t.title.empty()) {
      Dropped(fmt::format("{} ({}): empty title", label, base::Quote(id)));
      continue;
    }
    const std::string given = base::Trimmed(t.key);
    std::string s = SplitKey(given).slug;
    if (s.empty()) s = Slug(t.title);
    if (s.empty()) s = Slug(id);
    // A topic whose key, title and id give no slug at all is keyed by the id
    // it is given here, so that it keeps a key of its own (and keeps it when
    // validated again) instead of sharing the bare "topic:" with every other
    // such topic.
    std::string final_id;
    if (s.empty()) {
      final_id = AssignID(label, id, "t", used);
      s = Slug(final_id);
    }
    t.key = "topic:" + s;
    KeyNotes(label, given, t.title, t.key);
    t.evidence = Evidence(label, t.evidence);
    if (auto it = by_key.find(t.key); it != by_key.end()) {
      Topic& earlier = out[it->second];
      MergeEvidence(earlier.evidence, t.evidence);
      // A merged duplicate releases the id it took; Erase resets next_free to 1 so that number can
      // be found again.
      if (!final_id.empty()) used.Erase(final_id);
      // The merged topic's given id is pointed at the earlier topic so that references to it still
      // resolve, but only when that id does not already belong to a topic.
      if (!id.empty() && !topic_ids_.contains(id)) topic_ids_.emplace(id, earlier.id);
      Corrected(
          fmt::format("{} duplicate {} merged into topic {}", label, base::Quote(t.key), base::Quote(earlier.id)));
      continue;
    }
    // When a slug was found, the id is assigned only after the duplicate check, so a merged topic
    // takes no id.
    if (final_id.empty()) final_id = AssignID(label, id, "t", used);
    // emplace leaves an existing entry in place. If two topics are both given "t1", the first
    // keeps "t1" and the second becomes "t2"; "t1" still resolves to the first topic.
    topic_ids_.emplace(id.empty() ? final_id : id, final_id);
    topic_ids_[final_id] = final_id;
    topic_keys_[t.key] = final_id;
    topic_titles_.emplace(NameKey(t.title), final_id);
    t.id = final_id;
    by_key.emplace(t.key, out.size());
    out.push_back(std::move(t));
  }
  return out;
}

// Looks up the reference as an id, then as a "topic:" key or a bare slug, then as a title name
// key. An unknown reference is dropped and gives an empty topic; an empty reference gives one with
// no note.
std::string Validator::TopicRef(const std::string& label, std::string_view raw) {
  const std::string ref = base::Trimmed(raw);
  if (ref.empty()) return "";
  auto resolved = [&](const std::string& id) {
    if (id != ref) Corrected(fmt::format("{} topic {} resolved to {}", label, base::Quote(ref), base::Quote(id)));
    return id;
  };
  if (auto it = topic_ids_.find(TrimIDs(ref)); it != topic_ids_.end()) return resolved(it->second);
  KeyParts kp = SplitKey(ref);
  if (!kp.slug.empty() && (kp.kind == "topic" || kp.kind.empty())) {
    if (auto it = topic_keys_.find("topic:" + kp.slug); it != topic_keys_.end()) return resolved(it->second);
  }
  if (auto it = topic_titles_.find(NameKey(ref)); it != topic_titles_.end()) return resolved(it->second);
  Dropped(fmt::format("{} topic {} (unknown topic)", label, base::Quote(ref)));
  return "";
}

// Each decision gets a unique "d" id within this list; TopicRef relies on Topics having run first.
std::vector<AnalysisDecision> Validator::Decisions(const std::vector<AnalysisDecision>& in) {
  std::vector<AnalysisDecision> out;
  IDSet used;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("decisions[{}]", i);
    AnalysisDecision d = in[i];
    d.text = base::Trimmed(d.text);
    d.scope = base::Trimmed(d.scope);
    if (d.text.empty()) {
      Dropped(label + ": empty text");
      continue;
    }
    d.id = AssignID(label, TrimIDs(d.id), "d", used);
    d.topic = TopicRef(label, d.topic);
    d.evidence = Evidence(label, d.evidence);
    out.push_back(std::move(d));
  }
  return out;
}

// Looks up the text by name key first. Text in key form that names no listed person is kept as its
// slug with blanks, e.g. "person:ann-lee" becomes "ann lee"; any other unresolved owner is kept as
// given, so an owner is never lost.
std::string Validator::Owner(const std::string& label, const std::string& text, const PersonIndex& index) {
  if (text.empty()) return "";
  auto resolved = [&](const std::string& key) {
    if (key != text) Corrected(fmt::format("{} owner {} resolved to {}", label, base::Quote(text), base::Quote(key)));
    return key;
  };
  if (auto it = index.find(NameKey(text)); it != index.end()) return resolved(it->second);
  KeyParts kp = SplitKey(text);
  const bool person_key = kp.kind == "person" || (kp.kind.empty() && text.find(':') != std::string::npos);
  if (person_key) {
    // The raw slug itself may be a name key in the index.
    if (auto it = index.find(kp.slug); it != index.end()) return resolved(it->second);
    std::string plain = DashesToBlanks(kp.slug);
    // The key's words may still name a listed person ("person:jean-luc" for
    // Jean Luc): resolve them as a plain name would be.
    if (auto it = index.find(NameKey(plain)); it != index.end()) return resolved(it->second);
    Dropped(fmt::format("{} owner reference {} (not a listed person; kept as text {})", label, base::Quote(text),
                        base::Quote(plain)));
    return plain;
  }
  Dropped(fmt::format("{} owner reference {} (not a listed person; kept as text)", label, base::Quote(text)));
  return text;
}

std::vector<AnalysisAction> Validator::Actions(const std::vector<AnalysisAction>& in,
                                               const std::vector<Person>& people) {
  // Built once here, after Entities may have added people, so those people can be owners too.
  const PersonIndex index = IndexPeople(people);
  std::vector<AnalysisAction> out;
  IDSet used;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("actions[{}]", i);
    AnalysisAction a = in[i];
    a.text = base::Trimmed(a.text);
    if (a.text.empty()) {
      Dropped(label + ": empty text");
      continue;
    }
    a.id = AssignID(label, TrimIDs(a.id), "a", used);
    a.topic = TopicRef(label, a.topic);
    a.owner = Owner(label, base::Trimmed(a.owner), index);
    a.due = base::Trimmed(a.due);
    a.due_text = base::Trimmed(a.due_text);
    // A due that is not a valid YYYY-MM-DD is always cleared. It moves to an empty due_text, e.g.
    // "next Friday" becomes due_text; if due_text is already set, it is dropped.
    if (!a.due.empty() && !ValidDate(a.due)) {
      if (a.due_text.empty()) {
        a.due_text = a.due;
        Corrected(fmt::format("{} due {} is not YYYY-MM-DD, moved to due_text", label, base::Quote(a.due)));
      } else {
        Dropped(fmt::format("{} due {} (not YYYY-MM-DD; due_text {} kept)", label, base::Quote(a.due),
                            base::Quote(a.due_text)));
      }
      a.due.clear();
    }
    a.evidence = Evidence(label, a.evidence);
    out.push_back(std::move(a));
  }
  return out;
}

// A version of 0 counts as unset and becomes 1.
std::vector<std::string> Validate(Analysis& a, const LineSet& lines) {
  Validator v(lines);
  if (a.version == 0) a.version = 1;
  a.summary = base::Trimmed(a.summary);
  // People stay in a local vector while Entities appends to it and Actions and Flows read it; they
  // are written back last.
  std::vector<Person> people = v.People(Items(a.people));
  a.entities = v.Entities(Items(a.entities), people);
  a.topics = v.Topics(Items(a.topics));
  a.decisions = v.Decisions(Items(a.decisions));
  a.actions = v.Actions(Items(a.actions), people);
  a.flows = v.Flows(Items(a.flows), people);
  a.people = std::move(people);
  // Earlier issues stay; the run's notes follow them and are also returned.
  std::vector<std::string>& issues = Present(a.issues);
  issues.insert(issues.end(), v.notes.begin(), v.notes.end());
  return std::move(v.notes);
}

}  // namespace parlox::summarize
