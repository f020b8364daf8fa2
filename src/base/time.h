// Wall-clock instants that keep their UTC offset and nanoseconds and can hold
// year 1 (the zero time), with RFC 3339 formatting and parsing.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::base {

using Nanos = std::chrono::nanoseconds;

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int32_t nanosecond;
  int weekday;  // 0 = Sunday
  int yearday;  // 1..366
};

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;  // the zero time: 0001-01-01T00:00:00Z
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset_seconds = 0);
  static Time FromUnixNano(int64_t ns, int32_t offset_seconds = 0) { return FromUnix(0, ns, offset_seconds); }
  static Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
                        int32_t offset_seconds);
  static Time Now();     // in the machine's local time zone
  static Time NowUTC();  // in UTC

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the Unix epoch (saturates outside about 1678..2262).
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  int32_t Offset() const { return offset_; }

  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  // In the machine's local zone at that instant.
  Time Local() const;

  Time Add(Nanos d) const;
  Nanos Sub(const Time& earlier) const;  // saturating
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }
  // Same instant (offset ignored).
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // Wall clock fields in the time's own offset.
  Civil ToCivil() const;

  // 2006-01-02T15:04:05.999999999Z07:00 (trailing fraction zeros dropped, "Z" for UTC)
  std::string FormatRFC3339Nano() const;
  // 2006-01-02T15:04:05Z07:00
  std::string FormatRFC3339() const;
  // "Z" or "+07:00"
  std::string FormatOffset() const;

  // Accepts RFC 3339 with or without a fraction, "T"/"t"/" " between date and
  // time, "Z"/"z" or a numeric offset.
  static Result<Time> ParseRFC3339(std::string_view s);
  // As ParseRFC3339, and also the looser forms YAML readers accept: a date
  // alone, a time without offset (UTC), single-digit fields, " +07:00" offsets.
  static Result<Time> ParseLoose(std::string_view s);
  // An HTTP date (RFC 9110): the IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT"
  // and the obsolete forms "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit
  // year more than 50 years ahead of `now` is taken in the century before)
  // and "Sun Nov  6 08:49:37 1994". Nothing else, not even around spaces.
  static Result<Time> ParseHTTPDate(std::string_view s, const Time& now);

  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b) && a.offset_ == b.offset_; }

 private:
  int64_t sec_ = kZeroUnix;  // UTC instant
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC, for display
};

// Local UTC offset of the machine at the given Unix second.
int32_t LocalOffsetAt(int64_t unix_sec);

// A span as every message says it: "1 h 5 min", "12 min 30 s", "1.5 s", "200 ms"
// (seconds to the millisecond; an hour or more drops the seconds).
std::string SpanText(Nanos d);

}  // namespace parlox::base
