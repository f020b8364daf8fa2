/*
 * Produced text is compared with a golden file, or the file is rewritten when PARLOX_UPDATE_GOLDEN
 * is exactly "1". A mismatch fails with both the byte where the texts first part and a unified
 * line diff from GoogleTest's differ, fed the lines split here.
 */
#include "support/golden.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.h"

namespace parlox::test {
namespace {

// Splits on '\n' without keeping it, and a trailing newline adds no empty line: "a\nb\n" and
// "a\nb" both give {"a","b"}, which is why the byte difference is reported too.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Where the texts part, for differences a line diff hides (a final newline).
std::string ByteDifference(std::string_view want, std::string_view got) {
  // i stops at the first unequal byte or at the shorter length: "ab\n" against "ab" gives byte 2,
  // golden 3 bytes, produced 2.
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  return "first difference at byte " + std::to_string(i) + "; golden " + std::to_string(want.size()) +
         " bytes, produced " + std::to_string(got.size());
}

}  // namespace

bool UpdatingGoldens() {
  const char* v = std::getenv("PARLOX_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

::testing::AssertionResult MatchesGolden(const std::filesystem::path& golden, std::string_view got) {
  if (UpdatingGoldens()) {
    WriteFile(golden, got);
    // Reading back catches a write that failed, as WriteFile reports nothing.
    if (ReadFile(golden) != got) return ::testing::AssertionFailure() << "could not rewrite " << golden.string();
    return ::testing::AssertionSuccess() << "rewrote " << golden.string();
  }
  if (!std::filesystem::is_regular_file(golden)) {
    return ::testing::AssertionFailure() << "golden file " << golden.string()
                                         << " is missing; run with PARLOX_UPDATE_GOLDEN=1 to write it";
  }
  const std::string want = ReadFile(golden);
  if (want == got) return ::testing::AssertionSuccess();
  // GoogleTest's own line differ, the one EXPECT_EQ uses for text of several lines.
  const std::string diff =
      ::testing::internal::edit_distance::CreateUnifiedDiff(Lines(want), Lines(got), /*context=*/3);
  return ::testing::AssertionFailure() << "output differs from golden file " << golden.string() << " ("
                                       << ByteDifference(want, got) << ")\n"
                                       << "--- golden\n+++ produced\n"
                                       << diff << "Run with PARLOX_UPDATE_GOLDEN=1 to accept the new output.";
}

}  // namespace parlox::test
