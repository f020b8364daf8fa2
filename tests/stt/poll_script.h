// The status answers a fake speech service gives while a batch job is
// polled, for the tests of how long and how far an engine polls.
#pragma once

#include "support/sanitizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fakes/fake_server.h"
#include "meeting/meeting.h"
#include "stt/job_poll.h"

namespace parlox::stt::testing {

// After this many polls the fake answers 500 "polled on and on": an engine
// that would poll for ever ends there instead of holding up the test.
inline constexpr size_t kPollCap = 400;

// One answer per poll in order, the last one repeating, until kPollCap.
inline fakes::Handler PollScript(std::vector<fakes::Reply> replies) {
  auto count = std::make_shared<std::atomic<size_t>>(0);
  return [replies = std::move(replies), count](const fakes::RecordedRequest&) {
    const size_t n = (*count)++;
    if (n >= kPollCap) return fakes::Reply::Text("polled on and on", 500);
    return replies[std::min(n, replies.size() - 1)];
  };
}

// A 429 answer with this Retry-After, or without one.
inline fakes::Reply Throttled(std::optional<std::string> retry_after) {
  auto r = fakes::Reply::JSON(R"({"message":"slow down"})", 429);
  if (retry_after) r.headers.emplace_back("Retry-After", std::move(*retry_after));
  return r;
}

// A case of how far a batch job is polled: the status answers in order, the
// limits, and how the transcription ends.
struct PollCase {
  std::string name;
  std::vector<fakes::Reply> polls;
  JobPollLimits limits;
  std::string want;       // the failure's text begins so; empty: the lines come
  size_t polls_made = 0;  // 0: not counted
  std::string recording;  // empty: the test's own short recording
  Duration poll{0};       // the poll interval; zero: the test's own
  size_t most_polls = 0;  // polls made at most; 0: not bounded
};

// A service's status answers for a job that runs, one that is done, and one
// in a state the engine does not know; `vendor` begins its errors.
struct JobAnswers {
  std::string vendor;
  fakes::Reply running, done, unknown;
};

// The cases every batch service meets alike.
inline std::vector<PollCase> CommonPollCases(const JobAnswers& a) {
  using namespace std::chrono_literals;
  const std::string unreadable = a.vendor + ": the job's status could not be read (3 answers in a row; the last: ";
  const std::string unfinished = a.vendor + ": the transcription job did not finish within 200 ms";
  return {
      {"a job that never finishes", {a.running}, {.base = 200ms, .per_recording = 0}, unfinished},
      {"an unknown status", {a.unknown}, {.base = 200ms, .per_recording = 0}, unfinished},
      {"a page instead of JSON", {fakes::Reply::Text("<html>busy</html>")}, {.base = 1min}, unreadable, 3},
      {"a 429 with Retry-After is waited out",
       {Throttled("0"), a.running, Throttled("Wed, 21 Oct 2015 07:28:00 GMT"), a.done},
       {.base = 1min},
       "",
       4},
      {"a Retry-After past the limit",
       {Throttled("3600")},
       {.base = 1min},
       a.vendor + ": the service asks to wait 1 h before the next poll, past the job's limit of 1 min",
       1},
      {"a 429 without Retry-After is waited out",
       {Throttled(std::nullopt), Throttled(std::nullopt), a.running, Throttled(std::nullopt), a.done},
       {.base = 1min},
       "",
       5},
      // Pauses of 5, 10, 20, 40, 80 and 160 ms: the seventh poll would come
      // after the limit. Pauses that did not grow would poll sixty times.
      {"429s without Retry-After until the limit, each pause twice the last",
       {Throttled(std::nullopt)},
       {.base = 300ms, .per_recording = 0},
       a.vendor + ": the transcription job did not finish within 300 ms; the service was still limiting requests",
       0,
       "",
       5ms,
       6},
      // A Retry-After of 0 waits the poll interval, as a running job does.
      {"a Retry-After shorter than the poll interval",
       {Throttled("0")},
       {.base = 450ms, .per_recording = 0},
       a.vendor + ": the transcription job did not finish within 450 ms; the service was still limiting requests",
       0,
       "",
       100ms,
       5},
  };
}

// How a case ended: its one line "Hi", or the failure it wants.
inline void ExpectPollEnd(const PollCase& c, const base::Result<std::vector<meeting::Utterance>>& lines) {
  if (c.want.empty()) {
    ASSERT_TRUE(lines) << lines.error().Message();
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ((*lines)[0].text, "Hi");
  } else {
    ASSERT_FALSE(lines);
    // Under ThreadSanitizer a poll may not be answered before a short limit,
    // so what the last answer was is not told.
    constexpr std::string_view kThrottledTail = "; the service was still limiting requests";
    const size_t tail = c.want.find(kThrottledTail);
    const std::string want = test::kUnderThreadSanitizer && tail != std::string::npos ? c.want.substr(0, tail) : c.want;
    EXPECT_TRUE(lines.error().Message().starts_with(want)) << lines.error().Message();
  }
}

}  // namespace parlox::stt::testing
