/*
 * Turns a release tag into three numbers and orders two tags by them; IsNewer parses both with
 * ParseVersion, and a tag that fails to parse never counts as newer.
 */
#include "update/version.h"

#include <vector>

#include "base/number.h"
#include "base/unicode.h"

namespace parlox::update {

base::Result<Version> ParseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Cuts at the first "-" or "+": "v1.2.3-rc.1" is judged as "1.2.3".
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return base::Fail(base::Errorf("version {}: want x.y.z", base::Quote(text)));
  Version v{};
  for (size_t i = 0; i < 3; ++i) {
    const std::string_view p = parts[i];
    const bool digits = !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
    // A leading zero is refused unless the part is "0" alone: "07" fails, while "0" and "70"
    // parse.
    const auto n = digits && (p.size() == 1 || p[0] != '0') ? base::ParseInt64(p) : std::nullopt;
    if (!n)
      return base::Fail(base::Errorf("version {}: part {} is not a plain number", base::Quote(text), base::Quote(p)));
    v[i] = uint64_t(*n);
  }
  return v;
}

bool IsNewer(std::string_view current, std::string_view latest) {
  if (current == "dev") return false;
  const auto cur = ParseVersion(current);
  const auto lat = ParseVersion(latest);
  if (!cur || !lat) return false;
  // std::array compares part by part, so 1.10.0 is newer than 1.9.9.
  return *cur < *lat;
}

}  // namespace parlox::update
