#include "support/strict.h"

#include <cstdlib>
#include <string_view>

namespace parlox::test {

bool StrictRun() {
  if (const char* strict = std::getenv("PARLOX_STRICT_TESTS")) return std::string_view(strict) == "1";
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace parlox::test
