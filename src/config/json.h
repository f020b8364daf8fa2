// The settings document as JSON, with the keys of config.yaml.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace parlox::config {

// Every key of the document (API keys and tokens included: callers that
// answer over the network leave them out), in file order; texts and lists
// are always present, summary.openai only when set.
base::JSON ToJSON(const Config& cfg);
// {"base_url", "fast_model", "strong_model"} as LLMConfig::Resolved gives them.
base::JSON ToJSON(const LLMResolved& r);

// Keys present in j replace the values of cfg; a null member counts as
// absent, unknown keys are ignored, a member of the wrong type is an error
// (and cfg is left unchanged).
base::Status MergeJSON(Config& cfg, const base::JSON& j);

}  // namespace parlox::config
