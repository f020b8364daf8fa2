// Reading numbers from text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace parlox::base {

// A whole decimal number in the signed 64-bit range: an optional "+" or "-"
// and one or more ASCII digits ("007" and "-0" included), nothing else, no
// blanks. nullopt for any other text and for a value out of range.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace parlox::base
