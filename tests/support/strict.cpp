/*
 * Decides whether a missing prerequisite fails or skips a test, and records each skip. StrictRun
 * reads the environment, NoteSkip appends one line per skip to the log file, and RootForCase
 * combines the two for one case of a table.
 */
#include "support/strict.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace parlox::test {

bool StrictRun() {
  // When the variable is set, only the exact value "1" is strict, so "0" or "true" is lenient and
  // CI is not consulted.
  if (const char* strict = std::getenv("PARLOX_STRICT_TESTS")) return std::string_view(strict) == "1";
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

void NoteSkip(std::string_view why, std::string_view case_name) {
  const char* log = std::getenv("PARLOX_SKIPPED_LOG");
  if (log == nullptr || *log == '\0') return;
  std::string line;
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    line = std::string(info->test_suite_name()) + "." + info->name();
  }
  // With both a test and a case the line reads "Suite.Test (case): why"; with only a case it reads
  // "(case): why".
  if (!case_name.empty()) line += std::string(line.empty() ? "" : " ") + "(" + std::string(case_name) + ")";
  line += ": ";
  for (const char c : why) line += c == '\n' ? ' ' : c;  // one line a skip
  line += '\n';
  // Appended in one write: test programs that run at once each add whole lines.
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // If the log cannot be opened, the skip goes unrecorded and no error is raised.
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

bool RootForCase(std::string_view case_name, std::string_view why) {
  if (::geteuid() == 0) return true;
  if (StrictRun()) {
    ADD_FAILURE() << "missing in a strict run: " << why << " (case " << case_name << ")";
  } else {
    NoteSkip(why, case_name);
    // %.*s takes the length first because the data of a string_view need not end in a NUL.
    std::printf("case skipped: %.*s: %.*s (a strict run fails here instead)\n", static_cast<int>(case_name.size()),
                case_name.data(), static_cast<int>(why.size()), why.data());
  }
  return false;
}

}  // namespace parlox::test
