// The analysis document of a meeting (analysis.json) and its records.
//
// The document is read by the exporter, the local API and the front end; it
// is JSON (see analysis_json.h for reading and writing, EncodeAnalysis for the
// stored bytes). Lists remember whether they were absent (List<T>, present
// and empty unless set otherwise), evidence lists are transcript line numbers
// (the seq of transcript lines).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "summarize/list.h"

namespace parlox::summarize {

using Seqs = List<int64_t>;

// Transcript line numbers that evidence may cite: the seq of every transcript
// line whose text is not blank.
using LineSet = std::unordered_set<int64_t>;

struct GeneratedInfo {
  std::string at;             // UTC, YYYY-MM-DDTHH:MM:SSZ
  std::string provider;       // "ollama", "openai", "parlox-cloud"
  std::string model;          // empty for the cloud provider
  std::string transcript;     // "v2" or "live"
  std::string analysis_lang;  // meeting language or "auto"
  bool operator==(const GeneratedInfo&) const = default;
};

struct Topic {
  std::string id;
  std::string title;
  std::string key;
  Seqs evidence{std::in_place};
  bool operator==(const Topic&) const = default;
};

struct AnalysisDecision {
  std::string id;
  std::string text;
  std::string topic;  // id of its topic
  std::string scope;
  Seqs evidence{std::in_place};
  bool operator==(const AnalysisDecision&) const = default;
};

struct AnalysisAction {
  std::string id;
  std::string text;
  std::string topic;     // id of its topic
  std::string owner;     // a person key, or a name as said
  std::string due;       // YYYY-MM-DD
  std::string due_text;  // a due time that is no date, as said
  Seqs evidence{std::in_place};
  bool operator==(const AnalysisAction&) const = default;
};

struct Person {
  std::string key;  // person:slug
  std::string name;
  List<std::string> aliases{std::in_place};
  std::string speaker;  // transcript speaker label
  bool operator==(const Person&) const = default;
};

struct Entity {
  std::string key;
  std::string name;
  std::string kind;
  Seqs evidence{std::in_place};
  bool operator==(const Entity&) const = default;
};

struct FlowNext {
  std::string to;  // id of a step of the same flow
  std::string condition;
  bool operator==(const FlowNext&) const = default;
};

struct FlowStep {
  std::string id;
  int64_t order = 0;
  std::string text;
  std::string actor;
  Seqs evidence{std::in_place};
  List<FlowNext> next{std::in_place};
  bool operator==(const FlowStep&) const = default;
};

struct Flow {
  std::string id;
  std::string name;
  std::string actor;
  std::string trigger;
  Seqs evidence{std::in_place};
  List<FlowStep> steps{std::in_place};
  bool operator==(const Flow&) const = default;
};

struct Analysis {
  int64_t version = 0;
  GeneratedInfo generated;
  std::string summary;
  List<Topic> topics{std::in_place};
  List<AnalysisDecision> decisions{std::in_place};
  List<AnalysisAction> actions{std::in_place};
  List<Person> people{std::in_place};
  List<Entity> entities{std::in_place};
  List<Flow> flows{std::in_place};
  List<std::string> issues{std::in_place};
  bool operator==(const Analysis&) const = default;
};

// What a summariser is given.
struct Input {
  std::string title;
  std::string language;    // meeting language code, possibly empty
  std::string transcript;  // numbered transcript text
  std::vector<std::string> guests;
  std::string me;
  std::vector<std::string> me_aliases;
};

// One node of the mind-map tree.
struct MindNode {
  std::string label;
  std::string ref;  // "topic:", "decision:" or "action:" and the item id
  std::vector<MindNode> children;
  bool operator==(const MindNode&) const = default;
};

// The mind map of an analysis: topics under the root (a blank title gives
// "Meeting"), each with its decisions and then its actions; items without a
// known topic under a last child "Other".
MindNode BuildMindMap(std::string_view title, const Analysis& a);

// An analysis with every list absent and nothing else set.
Analysis AbsentAnalysis();

// analysis.json bytes: two-space indented JSON, HTML-safe escaping, invalid
// UTF-8 as U+FFFD, one trailing line feed.
std::string EncodeAnalysis(const Analysis& a);
// Reads analysis.json leniently (unknown members ignored, keys matched exactly
// or else ignoring case). A wrong value type is an error.
base::Result<Analysis> DecodeAnalysis(std::string_view bytes);

}  // namespace parlox::summarize
