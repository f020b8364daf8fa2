// Reading and writing a meeting's analysis.json through the meeting store.
#pragma once

#include <string_view>

#include "base/error.h"
#include "summarize/analysis.h"

namespace parlox::meeting {
class Store;
}

namespace parlox::summarize {

// The stored analysis. The store's errors come back as they are (so "meeting
// has no analysis" stays recognisable); bytes that do not decode give
// "read analysis.json: ...".
base::Result<Analysis> LoadAnalysis(meeting::Store& store, std::string_view id);
// Writes the analysis as analysis.json (EncodeAnalysis bytes).
base::Status WriteAnalysis(meeting::Store& store, std::string_view id, const Analysis& a);

}  // namespace parlox::summarize
