// Release versions: "x.y.z" with an optional leading "v"; a pre-release or
// build suffix ("-rc.1", "+build.5") is ignored.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace parlox::update {

using Version = std::array<uint64_t, 3>;

base::Result<Version> ParseVersion(std::string_view text);

// Whether `latest` is a later release than `current`. A current version of
// "dev" (a developer build) never sees an update, and neither does a version
// that does not parse.
bool IsNewer(std::string_view current, std::string_view latest);

}  // namespace parlox::update
