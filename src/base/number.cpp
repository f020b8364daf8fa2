/*
 * Parses a signed 64-bit decimal. It strips one sign, reads the digits as an unsigned magnitude
 * with std::from_chars, and then checks that magnitude against the range for that sign.
 */
#include "base/number.h"

#include <charconv>
#include <limits>

namespace parlox::base {

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars of an unsigned type takes no sign of its own, so "+-1" fails here.
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    // The negative range reaches one past INT64_MAX. A magnitude of 9223372036854775808 is
    // accepted only with "-" and is returned directly as INT64_MIN, since negating it as int64_t
    // would overflow.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace parlox::base
