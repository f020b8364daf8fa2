#include "base/number.h"

#include <gtest/gtest.h>

namespace parlox::base {
namespace {

TEST(ParseInt64, ReadsWholeDecimalNumbersInRange) {
  struct {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"+3", 3},
      {"-12", -12},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"١", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace parlox::base
