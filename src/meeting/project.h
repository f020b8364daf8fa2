// Project tags: a meeting's project is a tag "project:<name>".
//
// The prefix is compared case-insensitively after trimming the tag; project
// names are normalised by collapsing runs of white space to single blanks.
// Two names with the same key (the normalised name in lower case) are the
// same project.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlox::meeting {

inline constexpr std::string_view kProjectTagPrefix = "project:";

// Runs of white space to single blanks, ends trimmed.
std::string NormalizeProject(std::string_view name);
// The normalised name in lower case.
std::string ProjectKey(std::string_view name);
// True when the tag, trimmed, begins with "project:" in any letter case (also
// when nothing follows the prefix).
bool IsProjectTag(std::string_view tag);
// The name of the first project tag whose name is not empty, or empty.
std::string ProjectOf(const std::vector<std::string>& tags);
// A new tag list: "project:<name>" first (when the normalised name is not
// empty), then every other tag in order; all earlier project tags are dropped.
std::vector<std::string> WithProject(const std::vector<std::string>& tags, std::string_view name);

}  // namespace parlox::meeting
