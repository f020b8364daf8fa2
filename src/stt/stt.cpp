/*
 * Turns second counts, as floating-point numbers, into nanosecond durations, saturating
 * out-of-range values, and accepts a start–end pair only as a forward span ending after zero.
 */
#include "stt/stt.h"

#include <cmath>
#include <limits>

namespace parlox::stt {

Duration SecondsDuration(double seconds) {
  const double ns = seconds * 1e9;
  if (std::isnan(ns)) return Duration::zero();
  // Out-of-range values saturate rather than overflow.
  if (ns >= 9.2e18) return Duration(std::numeric_limits<int64_t>::max());
  if (ns <= -9.2e18) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(std::trunc(ns)));
}

std::pair<Duration, Duration> SecondsSpan(double start, double end) {
  // The negated tests also reject NaN in either bound, since any comparison with NaN is false; for
  // example (3, 2) and (-1, 0) both give two zero durations.
  if (!(end > start) || !(end > 0)) return {Duration::zero(), Duration::zero()};
  return {SecondsDuration(start), SecondsDuration(end)};
}

}  // namespace parlox::stt
