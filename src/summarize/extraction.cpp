#include "summarize/extraction.h"

namespace parlox::summarize {

base::Json ToJson(const Extraction& e) {
  base::Json o = base::Json::object();
  o["summary"] = e.summary;
  o["participants"] = base::Json::array();
  for (const auto& p : e.participants) o["participants"].push_back(p);
  o["decisions"] = base::Json::array();
  for (const auto& d : e.decisions) o["decisions"].push_back(meeting::ToJson(d));
  o["action_items"] = base::Json::array();
  for (const auto& a : e.action_items) o["action_items"].push_back(meeting::ToJson(a));
  return o;
}

}  // namespace parlox::summarize
