// A model client that answers from a script and records every call.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "summarize/extract.h"

namespace parlox::summarize::testing {

// One recorded request: the reply format's name plus copies of the system and user prompts, so
// they outlive the caller's views.
struct Call {
  std::string format;
  std::string system;
  std::string user;
};

class Scripted : public Completer {
 public:
  std::deque<base::Result<std::string>> replies;
  std::vector<Call> calls;

  // The call is recorded before the script is consulted, so failed attempts count too; replies are
  // used front first, and an empty queue yields a failure.
  base::Result<std::string> Complete(const base::Ctx&, const ReplyFormat& format, std::string_view system,
                                     std::string_view user) override {
    calls.push_back({format.name, std::string(system), std::string(user)});
    if (replies.empty()) return base::Fail(base::Errorf("script ran out"));
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  // Counts recorded calls whose system prompt equals the given text exactly.
  size_t Count(std::string_view system) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.system == system;
    return n;
  }
};

}  // namespace parlox::summarize::testing
