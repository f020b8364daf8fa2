// Finding process flows in a meeting's transcript with a language model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "summarize/analysis.h"
#include "summarize/extract.h"
#include "summarize/prompts.h"

namespace parlox::summarize {

inline constexpr std::string_view kUnusableFlows =
    "The model didn't return usable flows. Try again, or pick a different model.";

// The flows reply schema; strict lists every property as required.
Ordered FlowSchema(bool strict);
// "meeting_flows" with both schemas, built once.
const ReplyFormat& FlowsFormat();
// The system prompt of every flow request (no final line feed).
std::string_view FlowsPrompt();

// People and topics of the analysis as the model's context.
std::string FlowsContext(const Analysis& a);
std::string FlowsUser(std::string_view context, std::string_view part, int part_no, int parts, const Input& in);
// A flow reply: a bare list, or an object with flows under one of the
// accepted names (null counts as none).
base::Result<List<Flow>> ParseFlows(std::string_view reply);
// Flows of several parts united by name (the one with more steps wins,
// evidence united), ids f1, f2, ...
List<Flow> ConcatFlows(const std::vector<List<Flow>>& parts);
// The issues without the notes of the flow validation.
List<std::string> WithoutFlowIssues(const List<std::string>& issues);

// One request (two attempts at most) per part of the transcript.
base::Result<List<Flow>> RunFlows(const base::Ctx& ctx, Completer& client, int64_t budget, const Input& in,
                                  const Analysis& a);

}  // namespace parlox::summarize
