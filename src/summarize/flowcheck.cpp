// Validation of process flows: named procedures with ordered steps linked by
// next edges.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/unicode.h"
#include "summarize/keys.h"
#include "summarize/validate.h"
#include "summarize/validator.h"

namespace parlox::summarize {

namespace {

// Fewest steps a flow may keep after Steps has validated them; a flow with fewer is dropped whole
// by Flows.
constexpr size_t kMinSteps = 2;

}  // namespace

// Trims the text and returns "" when nothing is left; otherwise returns the index entry found by
// the folded name, or by the key's slug, or by the slug's words, recording a correction when that
// differs from the text. A "person:" key that matches none of these is noted as dropped and kept
// as plain words, e.g. "person:team-lead" becomes "team lead"; any other text comes back
// unchanged.
std::string Validator::Actor(const std::string& label, std::string_view raw, const PersonIndex& index) {
  const std::string text = base::Trimmed(raw);
  if (text.empty()) return "";
  auto resolved = [&](const std::string& key) {
    if (key != text) Corrected(fmt::format("{} actor {} resolved to {}", label, base::Quote(text), base::Quote(key)));
    return key;
  };
  if (auto it = index.find(NameKey(text)); it != index.end()) return resolved(it->second);
  KeyParts kp = SplitKey(text);
  if (kp.kind == "person") {
    if (auto it = index.find(kp.slug); it != index.end()) return resolved(it->second);
    std::string plain = kp.slug;
    std::replace(plain.begin(), plain.end(), '-', ' ');
    // As for owners: the key's words may still name a listed person.
    if (auto it = index.find(NameKey(plain)); it != index.end()) return resolved(it->second);
    Dropped(fmt::format("{} actor reference {} (not a listed person; kept as text {})", label, base::Quote(text),
                        base::Quote(plain)));
    return plain;
  }
  return text;
}

// First pass drops steps with blank text, gives each kept step an id unique within the flow and
// fills a missing order with its position among the kept steps.
std::vector<FlowStep> Validator::Steps(const std::string& flow_label, const std::vector<FlowStep>& in,
                                       const PersonIndex& index) {
  std::vector<FlowStep> kept;
  IDSet used;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("{}.steps[{}]", flow_label, i);
    FlowStep s = in[i];
    s.text = base::Trimmed(s.text);
    if (s.text.empty()) {
      Dropped(label + ": empty text");
      continue;
    }
    s.id = AssignID(label, TrimIDs(s.id), "s", used);
    if (s.order <= 0) {
      s.order = static_cast<int64_t>(kept.size()) + 1;
      Corrected(fmt::format("{} missing order, set to {}", label, s.order));
    }
    s.actor = Actor(label, s.actor, index);
    s.evidence = Evidence(label, s.evidence);
    kept.push_back(std::move(s));
  }

  // Maps an order written as decimal text to a step id, so a next target such as "2" can name the
  // step whose order is 2; emplace keeps the first step when two share an order.
  std::unordered_map<std::string, std::string> by_order;
  for (const auto& s : kept) by_order.emplace(std::to_string(s.order), s.id);

  bool any_edge = false;
  for (auto& s : kept) {
    const std::string label = fmt::format("{}.steps[{}]", flow_label, s.id);
    List<FlowNext> edges = std::nullopt;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& e : Items(s.next)) {
      const std::string target = base::Trimmed(e.to);
      const std::string condition = base::Trimmed(e.condition);
      std::string to = TrimIDs(target);
      // The order lookup is only tried when the target is not already an id, so a real step id
      // always wins.
      if (!used.Contains(to)) {
        if (auto it = by_order.find(to); it != by_order.end()) {
          to = it->second;
          Corrected(fmt::format("{} next {} resolved to {}", label, base::Quote(target), base::Quote(to)));
        }
      }
      // Targets that resolve to no kept step, and edges back to the step itself, are removed.
      if (!used.Contains(to) || to == s.id) {
        Dropped(fmt::format("{} next {} (unknown step)", label, base::Quote(target)));
        continue;
      }
      // Edges count as duplicates only when both target and condition match, so one target reached
      // under two conditions keeps both edges.
      if (!seen.emplace(to, condition).second) {
        Dropped(fmt::format("{} next {} (duplicate edge)", label, base::Quote(target)));
        continue;
      }
      Present(edges).push_back(FlowNext{to, condition});
    }
    // Edges are only added through Present, so any_edge marks a flow in which at least one step
    // kept an edge.
    if (edges) any_edge = true;
    s.next = std::move(edges);
  }

  // Stable sort keeps the given order among equal orders, then orders become 1..n; e.g. orders 1,
  // 3, 3 become 1, 2, 3. Edges point at ids, so they survive the renumbering.
  std::stable_sort(kept.begin(), kept.end(), [](const FlowStep& a, const FlowStep& b) { return a.order < b.order; });
  bool renumbered = false;
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto want = static_cast<int64_t>(i) + 1;
    if (kept[i].order != want) renumbered = true;
    kept[i].order = want;
  }
  if (renumbered) Corrected(fmt::format("{} steps renumbered 1..{} in their given order", flow_label, kept.size()));
  // A flow with two or more steps and no surviving edge is linked as a plain chain, each step
  // pointing at the next; the last step's next is left as it is.
  if (!any_edge && kept.size() >= 2) {
    for (size_t i = 0; i + 1 < kept.size(); ++i) kept[i].next = std::vector<FlowNext>{FlowNext{kept[i + 1].id, ""}};
    Corrected(fmt::format("{} has no next edges, steps linked in order", flow_label));
  }
  return kept;
}

// Builds the person index once for every flow. Ids are assigned last, so a flow dropped for a
// blank name or too few steps does not use up an id.
std::vector<Flow> Validator::Flows(const std::vector<Flow>& in, const std::vector<Person>& people) {
  const PersonIndex index = IndexPeople(people);
  std::vector<Flow> out;
  IDSet used;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string label = fmt::format("flows[{}]", i);
    Flow f = in[i];
    f.name = base::Trimmed(f.name);
    f.trigger = base::Trimmed(f.trigger);
    if (f.name.empty()) {
      Dropped(label + ": empty name");
      continue;
    }
    f.actor = Actor(label, f.actor, index);
    f.evidence = Evidence(label, f.evidence);
    std::vector<FlowStep> steps = Steps(label, Items(f.steps), index);
    if (steps.size() < kMinSteps) {
      Dropped(
          fmt::format("{} ({}): {} valid step(s), fewer than {}", label, base::Quote(f.name), steps.size(), kMinSteps));
      continue;
    }
    f.steps = std::move(steps);
    // A flow without evidence takes the union of its steps' evidence, in the order the numbers are
    // first seen.
    std::vector<int64_t>& evidence = Present(f.evidence);
    if (evidence.empty()) {
      std::unordered_set<int64_t> seen;
      for (const auto& s : *f.steps) {
        for (int64_t n : Items(s.evidence)) {
          if (seen.insert(n).second) evidence.push_back(n);
        }
      }
      if (!evidence.empty()) {
        Corrected(fmt::format("{} ({}) missing evidence, set from its steps'", label, base::Quote(f.name)));
      }
    }
    f.id = AssignID(label, TrimIDs(f.id), "f", used);
    out.push_back(std::move(f));
  }
  return out;
}

// Uses a fresh Validator for each call; its notes are moved out after validation, so they hold
// every correction and drop made for these flows.
ValidatedFlows ValidateFlows(const List<Flow>& flows, const List<Person>& people, const LineSet& lines) {
  Validator v(lines);
  ValidatedFlows r;
  r.flows = v.Flows(Items(flows), Items(people));
  r.notes = std::move(v.notes);
  return r;
}

}  // namespace parlox::summarize
