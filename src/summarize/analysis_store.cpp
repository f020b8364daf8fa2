/*
 * Loads and saves a meeting's analysis through the meeting store: reading decodes the stored
 * bytes, and writing encodes the record before storing it.
 */
#include "summarize/analysis_store.h"

#include "meeting/store.h"

namespace parlox::summarize {

base::Result<Analysis> LoadAnalysis(meeting::Store& store, std::string_view id) {
  auto bytes = PARLOX_TRY(store.ReadAnalysis(id));
  auto a = PARLOX_TRY_WRAP(DecodeAnalysis(bytes), fmt::format("read {}", meeting::kAnalysisFile));
  return a;
}

base::Status WriteAnalysis(meeting::Store& store, std::string_view id, const Analysis& a) {
  return store.WriteAnalysis(id, EncodeAnalysis(a));
}

}  // namespace parlox::summarize
