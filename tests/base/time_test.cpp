#include "base/time.h"

#include <gtest/gtest.h>

#include <optional>

namespace parlox::base {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  auto p = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
}

TEST(Time, FormatTable) {
  struct Case {
    Time t;
    const char* nano;
    const char* plain;
  } cases[] = {
      {Time::FromCivil(2024, 3, 5, 9, 7, 1, 0, 0), "2024-03-05T09:07:01Z", "2024-03-05T09:07:01Z"},
      {Time::FromCivil(2024, 3, 5, 9, 7, 1, 120000000, 0), "2024-03-05T09:07:01.12Z", "2024-03-05T09:07:01Z"},
      {Time::FromCivil(2024, 3, 5, 9, 7, 1, 1, 7 * 3600), "2024-03-05T09:07:01.000000001+07:00",
       "2024-03-05T09:07:01+07:00"},
      {Time::FromCivil(1969, 12, 31, 23, 59, 59, 500000000, -(5 * 3600 + 30 * 60)), "1969-12-31T23:59:59.5-05:30",
       "1969-12-31T23:59:59-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.plain);
    auto back = Time::ParseRFC3339(c.nano);
    ASSERT_TRUE(back) << c.nano;
    EXPECT_EQ(*back, c.t) << c.nano;
  }
}

TEST(Time, OffsetKeptAndInstantCompared) {
  auto a = Time::ParseRFC3339("2024-01-01T07:00:00+07:00");
  auto b = Time::ParseRFC3339("2024-01-01T00:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_NE(*a, *b) << "offsets differ";
  EXPECT_EQ(a->Offset(), 7 * 3600);
  EXPECT_EQ(a->UTC().FormatRFC3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(a->Add(std::chrono::milliseconds(1500)).FormatRFC3339Nano(), "2024-01-01T07:00:01.5+07:00");
  EXPECT_EQ(a->Add(std::chrono::seconds(90)).Sub(*b), std::chrono::seconds(90));
}

TEST(Time, ParseRejectsAndLooseAccepts) {
  for (const char* bad :
       {"", "2024-01-01", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T24:00:00Z",
        "2024-01-01T00:00:00+0700", "2024-01-01T00:00:00Zjunk", "2024-01-01T00:00:00.Z"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
  }
  struct {
    const char* in;
    const char* want;
  } loose[] = {
      {"2024-01-01", "2024-01-01T00:00:00Z"},
      {"2024-1-2 3:04:05", "2024-01-02T03:04:05Z"},
      {"2024-01-02 03:04:05.5 +07:00", "2024-01-02T03:04:05.5+07:00"},
      {"2024-01-02t03:04:05z", "2024-01-02T03:04:05Z"},
  };
  for (const auto& c : loose) {
    auto t = Time::ParseLoose(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.want) << c.in;
  }
}

TEST(Time, CivilFields) {
  auto t = Time::ParseRFC3339("2026-12-13T23:30:00-01:00");
  ASSERT_TRUE(t);
  Civil c = t->ToCivil();
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.day, 13);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.weekday, 0);  // a Sunday
  EXPECT_EQ(t->UTC().ToCivil().day, 14);
}

TEST(Time, SpanText) {
  using namespace std::chrono_literals;
  struct Case {
    Nanos d;
    std::string want;
  } spans[] = {{200ms, "200 ms"},         {999ms, "999 ms"}, {1s, "1 s"},          {1500ms, "1.5 s"},
               {1250ms, "1.25 s"},        {45s, "45 s"},     {10min, "10 min"},    {750s, "12 min 30 s"},
               {90500ms, "1 min 30.5 s"}, {1h, "1 h"},       {65min, "1 h 5 min"}, {3725s, "1 h 2 min"}};
  for (const auto& c : spans) EXPECT_EQ(SpanText(c.d), c.want) << c.want;
}

// HTTP dates (RFC 9110): the IMF-fixdate and the two obsolete forms, a
// two-digit year within 50 years ahead of now, and nothing else.
TEST(Time, ParseHTTPDate) {
  const Time now = Time::FromCivil(2026, 12, 16, 12, 0, 0, 0, 0);
  const Time when = Time::FromCivil(1994, 11, 6, 8, 49, 37, 0, 0);
  struct Case {
    std::string_view text;
    std::optional<Time> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", when},
      {"Sunday, 06-Nov-94 08:49:37 GMT", when},
      {"Sun Nov  6 08:49:37 1994", when},
      {"Thu, 31 Dec 2026 23:59:60 GMT", Time::FromCivil(2026, 12, 31, 23, 59, 59, 0, 0)},
      {"Monday, 01-Jan-76 00:00:00 GMT", Time::FromCivil(2076, 1, 1, 0, 0, 0, 0, 0)},
      {"Thursday, 01-Jan-77 00:00:00 GMT", Time::FromCivil(1977, 1, 1, 0, 0, 0, 0, 0)},
      {"Wed Dec 16 12:00:00 2026", now},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"120", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = Time::ParseHTTPDate(c.text, now);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_TRUE(got->Equal(*c.want)) << c.text << ": " << got->FormatRFC3339();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), "parsing time \"" + std::string(c.text) + "\": not an HTTP date");
    }
  }
}

}  // namespace
}  // namespace parlox::base
