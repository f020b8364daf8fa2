/*
 * Stores an instant as UTC seconds, nanoseconds kept in [0, 1e9), and an offset used only for
 * display. FromCivil turns local calendar fields into Unix seconds by subtracting the offset;
 * ToCivil adds the offset back and splits the result into date and clock. Parse reads both strict
 * RFC 3339 and the looser form with one Cursor. ParseHTTPDate tries three layouts with a
 * DateReader, and SpanText renders durations for messages.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/unicode.h"

namespace parlox::base {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end of a year; January and February
  // belong to the year before.
  y -= m <= 2;
  // The year is split into 400-year eras, floored for negative years, so yoe is always 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year. For March 1 (m=3, d=1) it is (0+2)/5+0 = 0. For January 1, m+9=10
  // gives (1530+2)/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468
  // = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Year of the era from the day of the era, correcting for leap days every 4, 100 and 400 years.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Turns the March-based month index back into 1..12; the next line moves January and February
  // into the following year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1 where plain division gives 0, so
// instants before 1970 land on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// v must be 0..99.
void Append2(std::string& s, int v) {
  s.push_back(static_cast<char>('0' + v / 10));
  s.push_back(static_cast<char>('0' + v % 10));
}

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Done() const { return i >= s.size(); }
  char Peek() const { return i < s.size() ? s[i] : '\0'; }
  // Reads between min and max digits.
  bool Digits(int min, int max, int64_t& out) {
    size_t start = i;
    out = 0;
    while (i < s.size() && i - start < static_cast<size_t>(max) && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + (s[i] - '0');
      ++i;
    }
    return i - start >= static_cast<size_t>(min);
  }
  bool Lit(char c) {
    if (Peek() != c) return false;
    ++i;
    return true;
  }
};

Error BadTime(std::string_view s) { return Errorf("parsing time \"{}\": not an RFC 3339 time", s); }

// Gregorian leap rule; m must be 1..12, so callers check the month first.
int DaysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// With loose set, fields may have one digit, and a date may stand alone (midnight UTC). Blanks may
// separate the parts, and the offset may be missing (UTC) or lack its colon.
Result<Time> Parse(std::string_view s, bool loose) {
  Cursor c{s};
  int64_t y, mo, d, h = 0, mi = 0, se = 0, ns = 0;
  const int mind = loose ? 1 : 2;
  // The year is always exactly four digits, even in loose form.
  if (!c.Digits(4, 4, y) || !c.Lit('-') || !c.Digits(mind, 2, mo) || !c.Lit('-') || !c.Digits(mind, 2, d)) {
    return Fail(BadTime(s));
  }
  // The day is checked against its month and year, so 2023-02-29 fails while 2024-02-29 passes.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<int>(mo))) return Fail(BadTime(s));
  if (c.Done()) {
    if (!loose) return Fail(BadTime(s));
    return Time::FromCivil(y, static_cast<int>(mo), static_cast<int>(d), 0, 0, 0, 0, 0);
  }
  char sep = c.Peek();
  // Strict parsing accepts only 'T' or 't' here. Loose parsing also takes blanks, and any run of
  // them.
  if (sep == 'T' || sep == 't' || (loose && (sep == ' ' || sep == '\t'))) {
    ++c.i;
    while (loose && (c.Peek() == ' ' || c.Peek() == '\t')) ++c.i;
  } else {
    return Fail(BadTime(s));
  }
  if (!c.Digits(mind, 2, h) || !c.Lit(':') || !c.Digits(mind, 2, mi) || !c.Lit(':') || !c.Digits(mind, 2, se)) {
    return Fail(BadTime(s));
  }
  // Second 60 is rejected here, unlike in ParseHTTPDate.
  if (h > 23 || mi > 59 || se > 59) return Fail(BadTime(s));
  if (c.Lit('.') || c.Lit(',')) {
    size_t start = c.i;
    int64_t frac = 0;
    int n = 0;
    // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded.
    while (!c.Done() && c.Peek() >= '0' && c.Peek() <= '9') {
      if (n < 9) {
        frac = frac * 10 + (c.Peek() - '0');
        ++n;
      }
      ++c.i;
    }
    if (c.i == start) return Fail(BadTime(s));
    // Scales the fraction to nanoseconds: ".5" gives frac 5 with n 1, then 500000000.
    while (n < 9) {
      frac *= 10;
      ++n;
    }
    ns = frac;
  }
  if (loose) {
    while (c.Peek() == ' ' || c.Peek() == '\t') ++c.i;
  }
  int32_t off = 0;
  // Loose text that ends without an offset is taken as UTC.
  if (c.Done()) {
    if (!loose) return Fail(BadTime(s));
  } else if (c.Lit('Z') || c.Lit('z')) {
  } else if (c.Peek() == '+' || c.Peek() == '-') {
    bool neg = c.Peek() == '-';
    ++c.i;
    int64_t oh, om = 0;
    if (!c.Digits(loose ? 1 : 2, 2, oh)) return Fail(BadTime(s));
    if (c.Lit(':')) {
      if (!c.Digits(2, 2, om)) return Fail(BadTime(s));
    } else if (!loose) {
      return Fail(BadTime(s));
    } else {
      // Loose "+0530" reads hour 05, then minutes 30 without a colon. With "+5", no minutes
      // follow, so om stays 0.
      c.Digits(2, 2, om);
    }
    if (oh > 23 || om > 59) return Fail(BadTime(s));
    // "-05:30" gives -(5*3600+30*60) = -19800 seconds.
    off = static_cast<int32_t>((oh * 3600 + om * 60) * (neg ? -1 : 1));
  } else {
    return Fail(BadTime(s));
  }
  // Anything left after the offset makes the whole text invalid.
  if (!c.Done()) return Fail(BadTime(s));
  return Time::FromCivil(y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h), static_cast<int>(mi),
                         static_cast<int>(se), ns, off);
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset_seconds) {
  Time t;
  // Normalizes nsec into [0, 1e9): nsec -1 becomes one second less and 999999999.
  sec += FloorDiv(nsec, kNsPerSec);
  nsec -= FloorDiv(nsec, kNsPerSec) * kNsPerSec;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
                     int32_t offset_seconds) {
  int64_t days = DaysFromCivil(year, month, day);
  int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // Local fields minus the offset give UTC, so 12:00 at +02:00 is stored as 10:00 UTC.
  return FromUnix(local - offset_seconds, nanosecond, offset_seconds);
}

int32_t LocalOffsetAt(int64_t unix_sec) {
  time_t tt = static_cast<time_t>(unix_sec);
  struct tm tmv {};
  // If the local zone cannot be resolved, the offset is 0 (UTC).
  if (!localtime_r(&tt, &tmv)) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

Time Time::NowUTC() {
  auto ns = std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now().time_since_epoch()).count();
  return FromUnixNano(ns, 0);
}

Time Time::Now() { return NowUTC().Local(); }

// The offset is taken at this instant, so two times on either side of a daylight-saving change get
// different offsets.
Time Time::Local() const { return In(LocalOffsetAt(sec_)); }

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::UnixNano() const {
  // kMax leaves a second of headroom, so sec_*1e9+nsec_ stays within int64 below it; beyond it the
  // result saturates.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNsPerSec - 1;
  if (sec_ > kMax) return std::numeric_limits<int64_t>::max();
  if (sec_ < -kMax) return std::numeric_limits<int64_t>::min();
  return sec_ * kNsPerSec + nsec_;
}

// nsec_ is never negative, so times before 1970 still floor: -0.5 s is sec_ -1 and nsec_
// 500000000, giving -500.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

Time Time::Add(Nanos d) const {
  int64_t n = d.count();
  // A negative remainder, such as -1 ns, makes nsec_ negative here; FromUnix then borrows a second
  // to put it back in range.
  return FromUnix(sec_ + n / kNsPerSec, nsec_ + n % kNsPerSec, offset_);
}

Nanos Time::Sub(const Time& earlier) const {
  // 128-bit arithmetic, so the difference of any two times is exact before it is clamped to int64.
  __int128 a = static_cast<__int128>(sec_) * kNsPerSec + nsec_;
  __int128 b = static_cast<__int128>(earlier.sec_) * kNsPerSec + earlier.nsec_;
  __int128 diff = a - b;
  if (diff > std::numeric_limits<int64_t>::max()) return Nanos(std::numeric_limits<int64_t>::max());
  if (diff < std::numeric_limits<int64_t>::min()) return Nanos(std::numeric_limits<int64_t>::min());
  return Nanos(static_cast<int64_t>(diff));
}

Civil Time::ToCivil() const {
  int64_t local = sec_ + offset_;
  // Flooring keeps rem in 0..86399 for local seconds before 1970.
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // % of a negative day count is negative in C++, hence the +7.
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

std::string Time::FormatOffset() const {
  // Zero prints "Z"; for other offsets, seconds beyond whole minutes are not printed.
  if (offset_ == 0) return "Z";
  std::string s;
  int32_t o = offset_;
  s.push_back(o < 0 ? '-' : '+');
  if (o < 0) o = -o;
  Append2(s, o / 3600);
  s.push_back(':');
  Append2(s, o % 3600 / 60);
  return s;
}

// The year is zero-padded to at least four digits, with a leading '-' for negative years; the
// offset is appended by the caller.
static std::string FormatBase(const Civil& c) {
  std::string s;
  s.reserve(36);
  int64_t y = c.year;
  if (y < 0) {
    s.push_back('-');
    y = -y;
  }
  std::string ys = std::to_string(y);
  while (ys.size() < 4) ys.insert(ys.begin(), '0');
  s += ys;
  s.push_back('-');
  Append2(s, c.month);
  s.push_back('-');
  Append2(s, c.day);
  s.push_back('T');
  Append2(s, c.hour);
  s.push_back(':');
  Append2(s, c.minute);
  s.push_back(':');
  Append2(s, c.second);
  return s;
}

std::string Time::FormatRFC3339() const { return FormatBase(ToCivil()) + FormatOffset(); }

std::string Time::FormatRFC3339Nano() const {
  Civil c = ToCivil();
  std::string s = FormatBase(c);
  if (c.nanosecond != 0) {
    char buf[10];
    int32_t n = c.nanosecond;
    // Writes all nine digits, zero-padded, then cuts trailing zeros, so 120000000 prints ".12".
    for (int i = 8; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && buf[len - 1] == '0') --len;
    s.push_back('.');
    s.append(buf, len);
  }
  return s + FormatOffset();
}

namespace {

// Full names start with Sunday; their first three letters serve as the short forms.
constexpr std::string_view kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the fields of an HTTP date one by one from the front of the text.
struct DateReader {
  std::string_view s;

  bool Lit(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  bool Digits(size_t n, int64_t& out) {
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      if (k >= s.size() || s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  // A weekday's three-letter or full name.
  bool Weekday(bool full) {
    for (std::string_view day : kWeekdays) {
      // Lit consumes only on a match, so each name is tried from the same position.
      if (Lit(full ? day : day.substr(0, 3))) return true;
    }
    return false;
  }
  bool Month(int& month) {
    for (int i = 0; i < 12; ++i) {
      if (Lit(kMonths[i])) {
        month = i + 1;
        return true;
      }
    }
    return false;
  }
  bool Clock(int64_t& h, int64_t& mi, int64_t& se) {
    return Digits(2, h) && Lit(":") && Digits(2, mi) && Lit(":") && Digits(2, se);
  }
};

}  // namespace

Result<Time> Time::ParseHTTPDate(std::string_view text, const Time& now) {
  const auto bad = [&] { return Fail(Errorf("parsing time {}: not an HTTP date", Quote(text))); };
  int64_t y = 0, d = 0, h = 0, mi = 0, se = 0;
  int mo = 0;
  DateReader r{text};
  bool ok = false;
  // Each layout reads from a fresh copy of r, so a failed try consumes nothing for the next. For
  // "Sunday, 06-Nov-94", the short name matches "Sun" but ", " does not follow, so the RFC 850
  // branch is reached.
  if (DateReader f = r; f.Weekday(false) && f.Lit(", ")) {
    // IMF-fixdate.
    ok = f.Digits(2, d) && f.Lit(" ") && f.Month(mo) && f.Lit(" ") && f.Digits(4, y) && f.Lit(" ") &&
         f.Clock(h, mi, se) && f.Lit(" GMT") && f.s.empty();
  } else if (f = r; f.Weekday(true) && f.Lit(", ")) {
    // RFC 850, with its two-digit year.
    ok = f.Digits(2, d) && f.Lit("-") && f.Month(mo) && f.Lit("-") && f.Digits(2, y) && f.Lit(" ") &&
         f.Clock(h, mi, se) && f.Lit(" GMT") && f.s.empty();
    if (ok) {
      const int64_t now_year = now.UTC().ToCivil().year;
      // With now_year 2024, y 94 becomes 2094, which is more than 50 years ahead, so it becomes
      // 1994; y 30 stays 2030.
      y += now_year - now_year % 100;
      if (y > now_year + 50) y -= 100;
    }
  } else if (f = r; f.Weekday(false) && f.Lit(" ")) {
    // asctime: the day padded with a space.
    ok = f.Month(mo) && f.Lit(" ") && (f.Lit(" ") ? f.Digits(1, d) : f.Digits(2, d)) && f.Lit(" ") &&
         f.Clock(h, mi, se) && f.Lit(" ") && f.Digits(4, y) && f.s.empty();
  }
  // !ok is tested first: after a failed read, mo may still be 0, which DaysIn cannot index. Second
  // 60 is allowed here.
  if (!ok || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 60) return bad();
  // A leap second is the second before the next minute.
  return FromCivil(y, mo, static_cast<int>(d), static_cast<int>(h), static_cast<int>(mi),
                   static_cast<int>(std::min<int64_t>(se, 59)), 0, 0);
}

Result<Time> Time::ParseRFC3339(std::string_view s) { return Parse(s, false); }
Result<Time> Time::ParseLoose(std::string_view s) { return Parse(s, true); }

namespace {

// Seconds to the millisecond, without trailing zeros: "45", "1.5", "0.25".
std::string SecondsText(int64_t ms) {
  // Whole seconds return early, so a nonzero fraction digit always remains and trimming never
  // reaches the dot: 1500 gives "1.500", trimmed to "1.5".
  if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  return text;
}

}  // namespace

std::string SpanText(Nanos d) {
  using std::chrono::duration_cast;
  // The cast truncates toward zero, so negative spans fall into the milliseconds case.
  const int64_t ms = duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  // 750500 ms gives hours 0, minutes 12 and rest 30500, printed as "12 min 30.5 s"; 3900000 ms
  // gives "1 h 5 min".
  const int64_t hours = ms / 3'600'000, minutes = ms / 60'000 % 60, rest = ms % 60'000;
  if (hours > 0) return minutes > 0 ? fmt::format("{} h {} min", hours, minutes) : fmt::format("{} h", hours);
  if (minutes == 0) return SecondsText(rest) + " s";
  return rest > 0 ? fmt::format("{} min {} s", minutes, SecondsText(rest)) : fmt::format("{} min", minutes);
}

}  // namespace parlox::base
