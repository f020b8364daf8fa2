#include "summarize/analysis_store.h"

#include "meeting/store.h"

namespace parlox::summarize {

base::Result<Analysis> LoadAnalysis(meeting::Store& store, std::string_view id) {
  auto bytes = store.ReadAnalysis(id);
  if (!bytes) return base::Fail(bytes.error());
  auto a = DecodeAnalysis(*bytes);
  if (!a) return base::Fail(base::Wrapf(a.error(), "read {}: {}", meeting::kAnalysisFile, a.error().Message()));
  return a;
}

base::Status WriteAnalysis(meeting::Store& store, std::string_view id, const Analysis& a) {
  return store.WriteAnalysis(id, EncodeAnalysis(a));
}

}  // namespace parlox::summarize
