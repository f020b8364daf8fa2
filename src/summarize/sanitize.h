// Repair of a model's analysis reply before typed decoding.
//
// Models answer with JSON that is almost right: collections and fields under
// other names, single values where lists are expected, bare texts where item
// objects are expected, numbers as texts, "12-14" as line numbers, nulls.
// SanitizeReply renames, unwraps, wraps and coerces the generic object in
// place and never fails. Nesting is capped: objects nested deeper than any
// reply shape needs are dropped and counted.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace parlox::summarize {

// Repairs the reply object in place; gives one note per rename and, last, one
// note with the count of coerced values (nothing when nothing was repaired).
// A value that is not an object is left alone.
std::vector<std::string> SanitizeReply(base::JSON& reply);

// Text form of a scalar: "" for null, numbers in shortest decimal form without
// exponent (3 for 3.0), texts as they are, true/false, and a bracketed form for
// lists and objects.
std::string ScalarString(const base::JSON& v);

// Shortest decimal form of d without exponent ("3", "2.5", "-0.001").
std::string FormatDecimal(double d);

}  // namespace parlox::summarize
