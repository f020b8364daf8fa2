// The status answers a fake speech service gives while a batch job is
// polled, for the tests of how long and how far an engine polls.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_server.h"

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

// A 429 answer with this Retry-After.
inline fakes::Reply Throttled(std::string retry_after) {
  auto r = fakes::Reply::JSON(R"({"message":"slow down"})", 429);
  r.headers.emplace_back("Retry-After", std::move(retry_after));
  return r;
}

}  // namespace parlox::stt::testing
