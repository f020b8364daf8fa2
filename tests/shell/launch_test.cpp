#include "shell/launch.h"

#include <gtest/gtest.h>

namespace parlox::shell {
namespace {

TEST(LaunchLink, ParsesOnlyWellFormedMeetingLinks) {
  struct Case {
    const char* text;
    const char* id;
  } cases[] = {
      {"parlox://meeting/abc123", "abc123"},
      {"  parlox://meeting/ABCdef01/ \n", "abcdef01"},  // in lower case, as the program names its meetings
      {"parlox://meeting/abc123\u00a0", "abc123"},      // a trailing no-break space
      {"\u3000\u2028parlox://meeting/abc123/\u2003\u0085", "abc123"},  // ideographic, line separator, em space, NEL
      {"parlox://meeting/abc\u00a0123", ""},                           // inside the id it is no white space
      {"parlox://meeting/0123456789abcdef0123456789ABCDEF", "0123456789abcdef0123456789abcdef"},
      {"parlox://meeting/0123456789abcdef0123456789ABCDEF0", ""},  // 33 characters
      {"parlox://meeting/abcg", ""},                               // a letter beyond f
      {"PARLOX://meeting/abc", ""},                                // the prefix is compared exactly
      {"parlox://Meeting/abc", ""},
      {"parlox://meeting/abc//", ""},  // only one trailing slash is dropped
      {"parlox://meeting/", ""},
      {"parlox://meeting//", ""},
      {"parlox://meeting/ab cd", ""},
      {"parlox://meeting/abc?x=1", ""},
      {"", ""},
      {"https://example.com/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMeetingURI(c.text), c.id) << "link: " << c.text;
}

TEST(LaunchLink, TheFirstParloxArgumentIsTheLink) {
  EXPECT_EQ(MeetingArgFromArgs({"--autostart", "parlox://meeting/ab", "parlox://meeting/cd"}), "parlox://meeting/ab");
  EXPECT_EQ(MeetingArgFromArgs({"--autostart", "x"}), "");
  EXPECT_EQ(MeetingArgFromArgs({"parlox://other", "parlox://meeting/cd"}), "parlox://other");
}

}  // namespace
}  // namespace parlox::shell
