// The part of an analysis that is copied into the meeting document (also the
// shape of the cloud summary service's reply).
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "meeting/meeting.h"

namespace parlox::summarize {

struct Extraction {
  std::string summary;
  std::vector<std::string> participants;
  std::vector<meeting::Decision> decisions;
  std::vector<meeting::ActionItem> action_items;
  bool operator==(const Extraction&) const = default;
};

// {"summary", "participants", "decisions", "action_items"}, none left out.
base::JSON ToJSON(const Extraction& e);

}  // namespace parlox::summarize
