#include "shell/launch.h"

#include "base/unicode.h"

namespace parlox::shell {

std::string MeetingArgFromArgs(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.starts_with("parlox://")) return a;
  }
  return "";
}

bool ValidMeetingID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    if (!base::IsHex(c)) return false;
  }
  return true;
}

std::string ParseMeetingURI(std::string_view text) {
  // Unicode white space: a link copied from a page may end in a no-break space.
  text = base::TrimSpace(text);
  if (text.ends_with('/')) text.remove_suffix(1);
  if (!text.starts_with(kMeetingLinkPrefix)) return "";
  text.remove_prefix(kMeetingLinkPrefix.size());
  if (!ValidMeetingID(text)) return "";
  return base::ASCIILower(text);
}

}  // namespace parlox::shell
