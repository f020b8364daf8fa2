/*
 * Checks the project tag helpers by their expected results. ProjectOf takes the first non-empty
 * value of a tag that, after leading blanks, starts with a case-insensitive "project:".
 * WithProject puts one normalized project tag first and drops the other project tags.
 * NormalizeProject collapses whitespace, including non-ASCII spaces, and ProjectKey also
 * lowercases.
 */
#include "meeting/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parlox::meeting {
namespace {

using ::testing::ElementsAre;

TEST(ProjectTags, ProjectOf) {
  struct Case {
    std::vector<std::string> tags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"  Project:  Alpha \t  Beta  ", "project:gamma"}, "Alpha Beta"},
      {{"project:", "PROJECT:x"}, "x"},
      {{"project:   ", "pRoJeCt:\u00a0Dự án\u3000Mekong "}, "Dự án Mekong"},  // NBSP and ideographic space
      {{"urgent", "projects"}, ""},
      {{"proj:x", "x project:y"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectOf(c.tags), c.want) << ::testing::PrintToString(c.tags);
}

TEST(ProjectTags, WithProject) {
  // The old, empty and padded project tags all go, and a blank project leaves no project tag at
  // all.
  std::vector<std::string> tags = {"a", "project:Old", "b", "project:", " PROJECT: other "};
  EXPECT_THAT(WithProject(tags, "  Dự   án  Sông Hồng "), ElementsAre("project:Dự án Sông Hồng", "a", "b"));
  EXPECT_THAT(WithProject(tags, ""), ElementsAre("a", "b"));
  EXPECT_THAT(WithProject(tags, " \t "), ElementsAre("a", "b"));
  // Other tags stay unchanged, blanks included.
  EXPECT_THAT(WithProject({" x ", "y"}, "P"), ElementsAre("project:P", " x ", "y"));
}

TEST(ProjectTags, NormalizeAndKey) {
  EXPECT_EQ(NormalizeProject("  Kế \t hoạch\n2026 "), "Kế hoạch 2026");
  EXPECT_EQ(ProjectKey("  ĐÀO Tạo   Nội Bộ "), "đào tạo nội bộ");
  EXPECT_EQ(ProjectKey("Alpha"), ProjectKey(" alpha "));
  EXPECT_NE(ProjectKey("Alpha Beta"), ProjectKey("AlphaBeta"));
}

}  // namespace
}  // namespace parlox::meeting
