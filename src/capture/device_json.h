// The JSON form of a capture device, as the device list is sent: exactly the
// keys "ID", "Name" and "IsDefault".
#pragma once

#include "base/json.h"
#include "capture/capture.h"

namespace parlox::capture {

inline void to_json(base::JSON& j, const Device& d) {
  j = base::JSON::object();
  j["ID"] = d.id;
  j["Name"] = d.name;
  j["IsDefault"] = d.is_default;
}

}  // namespace parlox::capture
