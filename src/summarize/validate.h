// Validation of an analysis against its transcript.
//
// A model's analysis is repaired in place so that what is stored is
// consistent: texts trimmed, unusable items dropped, ids unique, keys in
// normal form, duplicates merged, topic references and owners resolved,
// evidence limited to real transcript lines, due dates that are no dates moved
// to due_text, flows put in order. Every repair is one note, "auto-corrected: "
// or "dropped: " followed by the item's label and a fixed sentence; the notes
// are appended to the analysis's issues. Validation never fails.
#pragma once

#include <string>
#include <vector>

#include "summarize/analysis.h"

namespace parlox::summarize {

// Validates a in place against the citable transcript lines; gives the notes
// of this run (also appended to a.issues).
std::vector<std::string> Validate(Analysis& a, const LineSet& lines);

struct ValidatedFlows {
  std::vector<Flow> flows;
  std::vector<std::string> notes;
};
// The flow step of Validate on its own: the flows with the given people and
// lines; every note begins, after its prefix, with "flows[".
ValidatedFlows ValidateFlows(const List<Flow>& flows, const List<Person>& people, const LineSet& lines);

}  // namespace parlox::summarize
