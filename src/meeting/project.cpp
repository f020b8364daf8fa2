/*
 * Reads and rewrites a meeting's project tag: a tag that, trimmed, begins with kProjectTagPrefix
 * in any ASCII case carries the project, and the rest, with white space collapsed, is its name.
 */
#include "meeting/project.h"

#include "base/unicode.h"

namespace parlox::meeting {

std::string NormalizeProject(std::string_view name) { return base::CollapseSpaces(name); }

std::string ProjectKey(std::string_view name) { return base::ToLower(NormalizeProject(name)); }

// A tag shorter than the prefix never matches, and only the prefix's bytes are lowered, so
// "PROJECT:Alpha" counts and keeps "Alpha" as written.
static bool ProjectPrefixed(std::string_view trimmed) {
  return trimmed.size() >= kProjectTagPrefix.size() &&
         base::ASCIILower(trimmed.substr(0, kProjectTagPrefix.size())) == kProjectTagPrefix;
}

bool IsProjectTag(std::string_view tag) { return ProjectPrefixed(base::TrimSpace(tag)); }

std::string ProjectOf(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    auto t = base::TrimSpace(tag);
    if (!ProjectPrefixed(t)) continue;
    // A bare "project:" gives an empty name and is passed over, so a later project tag can still
    // name the project.
    auto name = NormalizeProject(t.substr(kProjectTagPrefix.size()));
    if (!name.empty()) return name;
  }
  return {};
}

std::vector<std::string> WithProject(const std::vector<std::string>& tags, std::string_view name) {
  std::vector<std::string> out;
  out.reserve(tags.size() + 1);
  auto normalized = NormalizeProject(name);
  // The new tag goes first so ProjectOf finds it; an empty name only strips the project tags.
  if (!normalized.empty()) out.push_back(std::string(kProjectTagPrefix) + normalized);
  for (const auto& tag : tags) {
    if (!IsProjectTag(tag)) out.push_back(tag);
  }
  return out;
}

}  // namespace parlox::meeting
