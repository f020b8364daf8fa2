/*
 * Creates a uniquely named directory with mkdtemp, which fills in the XXXXXX of the template in
 * place, and removes the directory recursively on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace parlox::test {

TempDir::TempDir(std::string_view prefix) {
  const auto base = std::filesystem::temp_directory_path();
  std::string tmpl = (base / ("parlox-" + std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::filesystem::filesystem_error("create temporary directory", base,
                                            std::error_code(errno, std::generic_category()));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps remove_all from throwing out of the destructor; a failed removal
  // passes silently.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace parlox::test
