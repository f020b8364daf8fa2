// JSON forms of the analysis records (the keys and omissions of analysis.json).
//
// Writers build base::Json values in record key order; readers accept what
// the writers give and any document that differs only in unknown members, in
// the letter case of keys or in null/missing members.
#pragma once

#include "base/json.h"
#include "summarize/analysis.h"

namespace parlox::summarize {

base::Json ToJson(const Analysis& a);
base::Json ToJson(const GeneratedInfo& g);
base::Json ToJson(const Topic& t);
base::Json ToJson(const AnalysisDecision& d);
base::Json ToJson(const AnalysisAction& a);
base::Json ToJson(const Person& p);
base::Json ToJson(const Entity& e);
base::Json ToJson(const Flow& f);
base::Json ToJson(const FlowStep& s);
base::Json ToJson(const FlowNext& n);
base::Json ToJson(const MindNode& n);
// An evidence list: [] or the numbers; null when absent.
base::Json SeqsJson(const Seqs& s);

// Typed decoding of a generic value. Members are matched to fields by exact
// key, else by key ignoring case; unknown members are ignored; null leaves a
// field empty (lists absent). A value of the wrong type is an error.
base::Result<Analysis> AnalysisFromJson(const base::Json& v);
base::Result<List<Flow>> FlowsFromJson(const base::Json& v);
base::Result<Person> PersonFromJson(const base::Json& v);
base::Result<Entity> EntityFromJson(const base::Json& v);

}  // namespace parlox::summarize
