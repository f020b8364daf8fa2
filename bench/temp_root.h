// A temporary directory for one benchmark run, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace parlox::bench {

struct TempRoot {
  std::filesystem::path dir;
  TempRoot() {
    char tmpl[] = "/tmp/parlox-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace parlox::bench
