/*
 * Unites part analyses in code. For each item kind, a map from a key that ignores the model's ids
 * to the item's index in the output lets later parts extend the first occurrence instead of adding
 * a copy. Parts are walked in order, and within each part topics come first. That lets the part's
 * decision and action topic fields be resolved through a per-part table to the new merged ids.
 */
#include "summarize/merge.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/unicode.h"
#include "summarize/keys.h"

namespace parlox::summarize {

namespace {

// Returns the kind plus the slug of the key's rest, or of the name when that slug is empty. The
// key's own kind is dropped, so "topic:Pricing Page" gives "topic:pricing-page". A blank key with
// a name that has no letters or digits gives a bare "topic:", and all such items share that key.
std::string ItemKey(std::string_view kind, std::string_view key, std::string_view name) {
  std::string s = SplitKey(key).slug;
  if (s.empty()) s = Slug(name);
  return std::string(kind) + ":" + s;
}

// A non-empty key is only trimmed and lower-cased, not slugged. Otherwise kind "Org" and name
// "Cong Ty ABC" give "org:cong-ty-abc".
std::string EntityKey(const Entity& e) {
  std::string k = base::ToLower(base::TrimSpace(e.key));
  if (!k.empty()) return k;
  return base::ToLower(e.kind) + ":" + Slug(e.name);
}

// Evidence of a newly appended item: repeats removed, absent when empty.
Seqs FirstSeqs(const Seqs& s) { return UnionSeqs(std::nullopt, s); }

}  // namespace

// Repeats already in existing are kept, and a number of add is appended only when it has not been
// seen so far. Existing [3, 7] with add [7, 9, 9] gives [3, 7, 9]. An absent existing stays absent
// unless something is appended.
Seqs UnionSeqs(const Seqs& existing, const Seqs& add) {
  Seqs out = existing;
  std::unordered_set<int64_t> have(Items(existing).begin(), Items(existing).end());
  for (int64_t n : Items(add)) {
    if (have.insert(n).second) Present(out).push_back(n);
  }
  return out;
}

Analysis MergeAnalyses(const std::vector<Analysis>& parts) {
  Analysis out = AbsentAnalysis();
  out.version = 1;

  std::unordered_map<std::string, size_t> topic_at, person_at, entity_at, decision_at, action_at;
  std::vector<std::string> summaries;

  for (const auto& part : parts) {
    if (auto s = base::TrimSpace(part.summary); !s.empty()) summaries.emplace_back(s);

    // Rebuilt for each part. That part's topic ids, item keys and title name keys map to merged
    // ids, so "t1" in part two reaches whatever topic part two called t1.
    std::unordered_map<std::string, std::string> refs;
    for (const auto& t : Items(part.topics)) {
      const std::string key = ItemKey("topic", t.key, t.title);
      std::string merged;
      if (auto it = topic_at.find(key); it != topic_at.end()) {
        Topic& have = (*out.topics)[it->second];
        have.evidence = UnionSeqs(have.evidence, t.evidence);
        merged = have.id;
      } else {
        // Ids count up in order of first appearance across all parts, so the third distinct topic
        // becomes "t3".
        merged = fmt::format("t{}", Items(out.topics).size() + 1);
        topic_at.emplace(key, Items(out.topics).size());
        Present(out.topics).push_back(Topic{merged, t.title, t.key, FirstSeqs(t.evidence)});
      }
      // emplace keeps the first mapping when two topics of one part collide.
      for (const std::string& r : {TrimIDs(t.id), key, NameKey(t.title)}) {
        if (!r.empty()) refs.emplace(r, merged);
      }
    }
    // Tries the reference as a lower-cased id, then as a title by name key, then as topic:slug, so
    // "T1 " finds "t1". A miss records a dropped issue and leaves the item without a topic.
    auto resolve = [&](std::string_view raw) -> std::string {
      const std::string ref(base::TrimSpace(raw));
      if (ref.empty()) return "";
      if (auto it = refs.find(TrimIDs(ref)); it != refs.end()) return it->second;
      if (auto it = refs.find(NameKey(ref)); it != refs.end()) return it->second;
      if (auto s = SplitKey(ref).slug; !s.empty()) {
        if (auto it = refs.find("topic:" + s); it != refs.end()) return it->second;
      }
      Present(out.issues).push_back(fmt::format("dropped: topic reference {} (unknown topic)", base::Quote(ref)));
      return "";
    };

    for (const auto& p : Items(part.people)) {
      const std::string key = ItemKey("person", p.key, p.name);
      if (auto it = person_at.find(key); it != person_at.end()) {
        Person& have = (*out.people)[it->second];
        // CleanAliases drops blanks, repeats and the kept name. The first name seen stays the
        // person's name, and later names become aliases.
        std::vector<std::string> all = Items(have.aliases);
        all.push_back(p.name);
        all.insert(all.end(), Items(p.aliases).begin(), Items(p.aliases).end());
        have.aliases = CleanAliases(all, have.name);
        if (have.speaker.empty()) have.speaker = p.speaker;
      } else {
        person_at.emplace(key, Items(out.people).size());
        Present(out.people).push_back(p);
      }
    }

    for (const auto& e : Items(part.entities)) {
      const std::string key = EntityKey(e);
      if (auto it = entity_at.find(key); it != entity_at.end()) {
        Entity& have = (*out.entities)[it->second];
        have.evidence = UnionSeqs(have.evidence, e.evidence);
      } else {
        entity_at.emplace(key, Items(out.entities).size());
        Present(out.entities).push_back(Entity{e.key, e.name, e.kind, FirstSeqs(e.evidence)});
      }
    }

    for (const auto& d : Items(part.decisions)) {
      const std::string key = DedupeKey(d.text);
      // Blank texts are skipped before their topic is resolved, so they raise no issue.
      if (key.empty()) continue;
      const std::string topic = resolve(d.topic);
      if (auto it = decision_at.find(key); it != decision_at.end()) {
        AnalysisDecision& have = (*out.decisions)[it->second];
        // Fields fill only while empty, so the first non-empty value across parts wins.
        if (have.scope.empty()) have.scope = d.scope;
        if (have.topic.empty()) have.topic = topic;
        have.evidence = UnionSeqs(have.evidence, d.evidence);
      } else {
        decision_at.emplace(key, Items(out.decisions).size());
        Present(out.decisions)
            .push_back(AnalysisDecision{fmt::format("d{}", Items(out.decisions).size() + 1), d.text, topic, d.scope,
                                        FirstSeqs(d.evidence)});
      }
    }

    for (const auto& a : Items(part.actions)) {
      const std::string key = DedupeKey(a.text);
      if (key.empty()) continue;
      const std::string topic = resolve(a.topic);
      if (auto it = action_at.find(key); it != action_at.end()) {
        AnalysisAction& have = (*out.actions)[it->second];
        if (have.owner.empty()) have.owner = a.owner;
        if (have.due.empty()) have.due = a.due;
        if (have.due_text.empty()) have.due_text = a.due_text;
        if (have.topic.empty()) have.topic = topic;
        have.evidence = UnionSeqs(have.evidence, a.evidence);
      } else {
        action_at.emplace(key, Items(out.actions).size());
        Present(out.actions)
            .push_back(AnalysisAction{fmt::format("a{}", Items(out.actions).size() + 1), a.text, topic, a.owner, a.due,
                                      a.due_text, FirstSeqs(a.evidence)});
      }
    }

    Append(out.issues, Items(part.issues));
  }

  // Blank part summaries were already left out, and a merge with none at all gives an empty
  // summary.
  std::string summary;
  for (const auto& s : summaries) {
    if (!summary.empty()) summary.push_back(' ');
    summary += s;
  }
  out.summary = std::move(summary);
  return out;
}

}  // namespace parlox::summarize
