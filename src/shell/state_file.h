// Writing the shell's small state files (desktop settings, window placement).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::shell {

// Replaces the file at `path` with `data`, mode 0644, creating a missing
// directory with mode 0755: a crash leaves the old file or the new one, whole.
base::Status WriteStateFile(const std::string& path, std::string_view data);

}  // namespace parlox::shell
