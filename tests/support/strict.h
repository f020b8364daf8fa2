// Tests that need a daemon or program outside the process (a PulseAudio
// daemon, an X server, a browser). Where it is missing such a test is skipped
// on a developer's machine but fails in a strict run: under CI (the
// environment variable CI set and not empty) or ./dev test, which sets
// PARLOX_STRICT_TESTS=1. PARLOX_STRICT_TESTS, when set, decides alone
// ("1" strict, anything else lenient).
#pragma once

#include <gtest/gtest.h>

namespace parlox::test {

bool StrictRun();

}  // namespace parlox::test

// Ends the current test (or its SetUp) for want of a daemon: a skip, or a
// failure in a strict run. The arguments are streamed into the message.
//   if (!daemon.Ready()) PARLOX_SKIP_OR_FAIL("no PulseAudio daemon: " << daemon.Log());
#define PARLOX_SKIP_OR_FAIL(...)                                           \
  do {                                                                     \
    if (::parlox::test::StrictRun()) {                                     \
      GTEST_FAIL() << "missing in a strict run: " << __VA_ARGS__;          \
    } else {                                                               \
      GTEST_SKIP() << __VA_ARGS__ << " (a strict run fails here instead)"; \
    }                                                                      \
  } while (false)
