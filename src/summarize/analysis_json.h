// JSON forms of the analysis records (the keys and omissions of analysis.json).
//
// Writers build base::JSON values in record key order; readers accept what
// the writers give and any document that differs only in unknown members, in
// the letter case of keys or in null/missing members.
#pragma once

#include "base/json.h"
#include "summarize/analysis.h"

namespace parlox::summarize {

base::JSON ToJSON(const Analysis& a);
base::JSON ToJSON(const GeneratedInfo& g);
base::JSON ToJSON(const Topic& t);
base::JSON ToJSON(const AnalysisDecision& d);
base::JSON ToJSON(const AnalysisAction& a);
base::JSON ToJSON(const Person& p);
base::JSON ToJSON(const Entity& e);
base::JSON ToJSON(const Flow& f);
base::JSON ToJSON(const FlowStep& s);
base::JSON ToJSON(const FlowNext& n);
base::JSON ToJSON(const MindNode& n);
// An evidence list: [] or the numbers; null when absent.
base::JSON SeqsJSON(const Seqs& s);

// Typed decoding of a generic value. Members are matched to fields by exact
// key, else by key ignoring case; unknown members are ignored; null leaves a
// field empty (lists absent). A value of the wrong type is an error.
base::Result<Analysis> AnalysisFromJSON(const base::JSON& v);
base::Result<List<Flow>> FlowsFromJSON(const base::JSON& v);
base::Result<Person> PersonFromJSON(const base::JSON& v);
base::Result<Entity> EntityFromJSON(const base::JSON& v);

}  // namespace parlox::summarize
