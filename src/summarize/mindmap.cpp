/*
 * Builds a two-level mind map. The root is named by the trimmed title, or "Meeting", and has one
 * child per topic. Each decision, then each action, goes under the topic whose id its topic field
 * names. Items with an empty or unknown topic go under a trailing "Other" node, which is added
 * only when it has children.
 */
#include <unordered_map>

#include "base/unicode.h"
#include "summarize/analysis.h"

namespace parlox::summarize {

MindNode BuildMindMap(std::string_view title, const Analysis& a) {
  MindNode root;
  root.label = std::string(base::TrimSpace(title));
  if (root.label.empty()) root.label = "Meeting";

  std::unordered_map<std::string, size_t> by_id;
  for (const auto& t : Items(a.topics)) {
    // Topics with an empty or already seen id get no node; for a repeated id, the first topic
    // keeps it.
    if (t.id.empty() || by_id.contains(t.id)) continue;
    by_id.emplace(t.id, root.children.size());
    root.children.push_back(MindNode{t.title, "topic:" + t.id, {}});
  }

  std::vector<MindNode> other;
  auto place = [&](MindNode node, const std::string& topic) {
    if (auto it = by_id.find(topic); it != by_id.end()) {
      root.children[it->second].children.push_back(std::move(node));
    } else {
      other.push_back(std::move(node));
    }
  };
  for (const auto& d : Items(a.decisions)) place(MindNode{d.text, "decision:" + d.id, {}}, d.topic);
  for (const auto& x : Items(a.actions)) place(MindNode{x.text, "action:" + x.id, {}}, x.topic);

  if (!other.empty()) root.children.push_back(MindNode{"Other", "", std::move(other)});
  return root;
}

}  // namespace parlox::summarize
