// The interfaces of the summarisers (Ollama, OpenAI-compatible, cloud).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "summarize/analysis.h"

namespace parlox::summarize {

class FlowFinder;

// What fills provider and model of an analysis's generated block.
struct Description {
  std::string provider;
  std::string model;
};

// Makes a meeting's analysis from its transcript. Failures are analysis
// errors (errors.h) or the context's own error.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual base::Result<Analysis> Summarize(const base::Ctx& ctx, const Input& in) = 0;
  // The provider and model of its analyses (both empty when it names none).
  virtual Description Describe() const { return {}; }
  // The summariser as a finder of process flows, or nullptr when it finds
  // none.
  virtual FlowFinder* AsFlowFinder() { return nullptr; }
};

// Finds process flows; offered by some summarisers only (AsFlowFinder).
class FlowFinder {
 public:
  virtual ~FlowFinder() = default;
  virtual base::Result<List<Flow>> FindFlows(const base::Ctx& ctx, const Input& in, const Analysis& stored) = 0;
};

}  // namespace parlox::summarize
