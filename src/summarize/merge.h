// Deterministic merge of the analyses of consecutive transcript parts.
#pragma once

#include <vector>

#include "summarize/analysis.h"

namespace parlox::summarize {

// Unites the parts' items by keys that do not depend on the model's ids
// (topics and people by item key, entities by key, decisions and actions by
// their normalised text), gives topics, decisions and actions new ids in
// order of first appearance and resolves each part's topic references within
// that part. Never fails; flows are not carried over.
Analysis MergeAnalyses(const std::vector<Analysis>& parts);

// The existing list unchanged, then each number of add that is in neither.
Seqs UnionSeqs(const Seqs& existing, const Seqs& add);

}  // namespace parlox::summarize
