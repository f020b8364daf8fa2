/*
 * Table tests for ParseVersion, which turns text into a three-number Version or an error message,
 * and for IsNewer, which compares two version strings.
 */
#include <gtest/gtest.h>

#include "update/version.h"

namespace parlox::update {
namespace {

// One leading "v" is dropped and anything from the first '-' or '+' is ignored. What remains must
// have exactly three dot-separated parts, each a plain decimal with no leading zero that fits the
// number type. The error quotes the trimmed text: "vv1.2.3" reports "v1.2.3", and "1.+2.3" is cut
// at '+' to "1.", which splits into only two parts.
TEST(Version, Parse) {
  struct Case {
    std::string_view text;
    std::optional<Version> want;
    std::string_view error;
  } cases[] = {
      {"1.2.3", Version{1, 2, 3}, ""},
      {"v1.2.3", Version{1, 2, 3}, ""},
      {"1.2.3-rc.1", Version{1, 2, 3}, ""},
      {"1.2.3+build.7", Version{1, 2, 3}, ""},
      {"v0.10.0-beta+x", Version{0, 10, 0}, ""},
      {"0.0.0", Version{0, 0, 0}, ""},
      {"1.2", std::nullopt, "version \"1.2\": want x.y.z"},
      {"1.2.3.4", std::nullopt, "version \"1.2.3.4\": want x.y.z"},
      {"", std::nullopt, "version \"\": want x.y.z"},
      {"vv1.2.3", std::nullopt, "version \"v1.2.3\": part \"v1\" is not a plain number"},
      {"01.2.3", std::nullopt, "version \"01.2.3\": part \"01\" is not a plain number"},
      {"1.02.3", std::nullopt, "version \"1.02.3\": part \"02\" is not a plain number"},
      {"1.2.x", std::nullopt, "version \"1.2.x\": part \"x\" is not a plain number"},
      {"1.+2.3", std::nullopt, "version \"1.\": want x.y.z"},
      {"1..3", std::nullopt, "version \"1..3\": part \"\" is not a plain number"},
      {"1.2.99999999999999999999", std::nullopt,
       "version \"1.2.99999999999999999999\": part \"99999999999999999999\" is not a plain number"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    if (c.want) {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
      EXPECT_EQ(*v, *c.want) << c.text;
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error().Message(), c.error) << c.text;
    }
  }
}

// The result is true only when both sides parse and latest is greater, comparing major, minor and
// patch as numbers, so 0.10.0 beats 0.9.9. Pre-release text is ignored, so 1.2.3-rc.1 is not newer
// than 1.2.3. Text that does not parse on either side, such as "dev", gives false.
TEST(Version, IsNewer) {
  struct Case {
    std::string_view current, latest;
    bool newer;
  } cases[] = {
      {"0.9.9", "0.10.0", true},   {"1.2.3", "v1.2.4", true},      {"1.2.3", "2.0.0", true},
      {"1.2.3", "1.2.3", false},   {"1.2.3", "1.2.3-rc.1", false}, {"1.3.0", "1.2.9", false},
      {"2.0.0", "1.99.99", false}, {"dev", "9.9.9", false},        {"1.2.3", "latest", false},
      {"garbage", "1.0.0", false}, {"v1.0.0", "1.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewer(c.current, c.latest), c.newer) << c.current << " → " << c.latest;
}

}  // namespace
}  // namespace parlox::update
