// The validator's state and steps, shared by the analysis and flow checks.
// Internal to the analysis; callers use validate.h.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "summarize/analysis.h"

namespace parlox::summarize {

// Name key -> person key; the first entry for a name key wins.
using PersonIndex = std::unordered_map<std::string, std::string>;
PersonIndex IndexPeople(const std::vector<Person>& people);

// The ids taken in one list. The smallest free number only grows while ids
// are added, so the search for it resumes where the last one stopped.
struct IDSet {
  std::unordered_set<std::string> ids;
  int64_t next_free = 1;

  bool Contains(const std::string& id) const { return ids.contains(id); }
  void Insert(const std::string& id) { ids.insert(id); }
  void Erase(const std::string& id) {
    ids.erase(id);
    next_free = 1;
  }
};

class Validator {
 public:
  explicit Validator(const LineSet& lines) : lines_(lines) {}

  std::vector<std::string> notes;

  Seqs Evidence(const std::string& label, const Seqs& in);
  std::string AssignID(const std::string& label, const std::string& id, std::string_view prefix, IDSet& used);

  // Each step takes the items as given (none for an absent list) and gives
  // the items kept.
  std::vector<Person> People(const std::vector<Person>& in);
  std::vector<Entity> Entities(const std::vector<Entity>& in, std::vector<Person>& people);
  std::vector<Topic> Topics(const std::vector<Topic>& in);
  std::string TopicRef(const std::string& label, std::string_view ref);
  std::vector<AnalysisDecision> Decisions(const std::vector<AnalysisDecision>& in);
  std::vector<AnalysisAction> Actions(const std::vector<AnalysisAction>& in, const std::vector<Person>& people);
  std::string Owner(const std::string& label, const std::string& text, const PersonIndex& index);

  std::vector<Flow> Flows(const std::vector<Flow>& in, const std::vector<Person>& people);
  std::vector<FlowStep> Steps(const std::string& flow_label, const std::vector<FlowStep>& in, const PersonIndex& index);
  std::string Actor(const std::string& label, std::string_view text, const PersonIndex& index);

 private:
  void Corrected(std::string note) { notes.push_back("auto-corrected: " + std::move(note)); }
  void Dropped(std::string note) { notes.push_back("dropped: " + std::move(note)); }
  void KeyNotes(const std::string& label, const std::string& given, const std::string& name, const std::string& key);

  const LineSet& lines_;
  std::unordered_map<std::string, std::string> topic_ids_;
  std::unordered_map<std::string, std::string> topic_keys_;
  std::unordered_map<std::string, std::string> topic_titles_;
};

}  // namespace parlox::summarize
