/*
 * Writes a shell state file through an atomic replace, first creating its parent directory unless
 * the path has no slash or sits directly under root.
 */
#include "shell/state_file.h"

#include "base/fs.h"

namespace parlox::shell {

base::Status WriteStateFile(const std::string& path, std::string_view data) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) PARLOX_TRY(base::fs::MkdirAll(path.substr(0, slash), 0755));
  PARLOX_TRY(base::fs::WriteFileAtomic(path, data, 0644));
  return base::Ok();
}

}  // namespace parlox::shell
