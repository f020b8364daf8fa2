// The parlox executable: `parlox mcp` serves the MCP tools on standard
// input/output; any other start prints a usage line (this build has no
// desktop window yet).
#include <cstdio>
#include <cstring>
#include <string>

#include "base/context.h"
#include "mcpserver/mcpserver.h"

#ifndef PARLOX_VERSION
#define PARLOX_VERSION "dev"
#endif

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "mcp") == 0) {
    auto st = parlox::mcpserver::RunStdio(parlox::base::Background(), PARLOX_VERSION);
    if (!st) {
      std::fprintf(stderr, "parlox mcp: %s\n", st.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: parlox mcp (the desktop window is not part of this build)\n");
  return 1;
}
