/*
 * Serializes an Extraction into a JSON object with all four keys, each list written as an array
 * even when empty, and decisions and action items written through meeting::ToJSON.
 */
#include "summarize/extraction.h"

namespace parlox::summarize {

base::JSON ToJSON(const Extraction& e) {
  base::JSON o = base::JSON::object();
  o["summary"] = e.summary;
  o["participants"] = base::JSON::array();
  for (const auto& p : e.participants) o["participants"].push_back(p);
  o["decisions"] = base::JSON::array();
  for (const auto& d : e.decisions) o["decisions"].push_back(meeting::ToJSON(d));
  o["action_items"] = base::JSON::array();
  for (const auto& a : e.action_items) o["action_items"].push_back(meeting::ToJSON(a));
  return o;
}

}  // namespace parlox::summarize
