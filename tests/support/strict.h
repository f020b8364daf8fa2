// Tests that need something outside the process: a daemon or program (a
// PulseAudio daemon, an X server, a browser), or root (another user's files,
// a disk of its own, a device). Where it is missing such a test is skipped on
// a developer's machine but fails in a strict run: under CI (the environment
// variable CI set and not empty) or ./dev test, which sets
// PARLOX_STRICT_TESTS=1. PARLOX_STRICT_TESTS, when set, decides alone ("1"
// strict, anything else lenient).
//
// A skip is never silent: besides the test's own output, it is appended as a
// line to the file PARLOX_SKIPPED_LOG names, when set, which ./dev test reads
// back in its summary.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace parlox::test {

bool StrictRun();

// Appends "<test>: <why>" to the run's list of skips (PARLOX_SKIPPED_LOG),
// naming the current test, and the case of a table when `case_name` is given.
void NoteSkip(std::string_view why, std::string_view case_name = "");

// Whether this process runs as root, for a case of a table that needs root.
// When it does not, the case cannot run: a strict run fails the test (a
// non-fatal failure naming `why`, so that the other cases still run), any
// other run notes the case as skipped; either way the caller leaves it out.
// A whole test that needs root ends with PARLOX_SKIP_OR_FAIL instead.
//   if (c.needs_root && !test::RootForCase(c.name, "only root makes a device")) continue;
bool RootForCase(std::string_view case_name, std::string_view why);

namespace detail {
// The text streamed into a skip's message.
template <class Fn>
std::string Streamed(Fn&& fn) {
  std::ostringstream out;
  fn(out);
  return out.str();
}
}  // namespace detail

}  // namespace parlox::test

// Ends the current test (or its SetUp) for want of a daemon or of root: a
// skip, or a failure in a strict run. The arguments are streamed into the
// message.
//   if (!daemon.Ready()) PARLOX_SKIP_OR_FAIL("no PulseAudio daemon: " << daemon.Log());
//   if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("a disk of its own needs root");
#define PARLOX_SKIP_OR_FAIL(...)                                                                            \
  do {                                                                                                      \
    if (::parlox::test::StrictRun()) {                                                                      \
      GTEST_FAIL() << "missing in a strict run: " << __VA_ARGS__;                                           \
    } else {                                                                                                \
      const std::string parlox_skip_why_ =                                                                  \
          ::parlox::test::detail::Streamed([&](std::ostream& parlox_out_) { parlox_out_ << __VA_ARGS__; }); \
      ::parlox::test::NoteSkip(parlox_skip_why_);                                                           \
      GTEST_SKIP() << parlox_skip_why_ << " (a strict run fails here instead)";                             \
    }                                                                                                       \
  } while (false)
