// Transcript line helpers shared by the store's files (not a public API).
#pragma once

#include <string_view>

#include "base/error.h"
#include "meeting/meeting.h"

namespace parlox::meeting {

// Longest transcript line the readers accept.
inline constexpr size_t kMaxLineBytes = 4 << 20;

// True when text is exactly one JSON value (white space around it allowed).
bool ValidJSONValue(std::string_view text);
// Checks a line before it is written (its extra must be valid JSON).
base::Status CheckUtterance(const Utterance& u);

}  // namespace parlox::meeting
