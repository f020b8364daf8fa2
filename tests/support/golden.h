// Golden files: text a test produces, compared byte for byte with a file kept
// in the source tree.
//
//   EXPECT_TRUE(test::MatchesGolden(kTestData / "meeting.en.md", rendered));
//
// With PARLOX_UPDATE_GOLDEN=1 in the environment the file is rewritten with
// what the test produced instead (review the change with git diff).
#pragma once

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace parlox::test {

// True when the environment asks for golden files to be rewritten.
bool UpdatingGoldens();

// Success when `got` equals the file's bytes; otherwise a failure naming the
// file, with a line diff from the golden text to `got`.
::testing::AssertionResult MatchesGolden(const std::filesystem::path& golden, std::string_view got);

}  // namespace parlox::test
