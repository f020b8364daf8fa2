// The parlox executable: `parlox mcp` serves the MCP tools on standard
// input/output; `parlox desktop-entry` alone prints the launcher entry that
// starts this program where it lies (the installer writes it); any other start
// runs the desktop application (the window over the local API service, with
// the tray and the global shortcuts).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "autostart/autostart.h"
#include "base/context.h"
#include "desktop/platform.h"
#include "mcpserver/mcpserver.h"
#include "shell/app.h"
#include "shell/log.h"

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
  if (argc == 2 && std::strcmp(argv[1], "desktop-entry") == 0) {
    auto program = parlox::autostart::RunningProgramPath();
    auto entry = program ? parlox::autostart::LauncherEntryText(*program) : parlox::base::Fail(program.error());
    if (!entry) {
      std::fprintf(stderr, "parlox desktop-entry: %s\n", entry.error().Message().c_str());
      return 1;
    }
    std::fputs(entry->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // A page or peer that goes away mid-answer must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  parlox::shell::RunOptions opts;
  opts.args.assign(argv + 1, argv + argc);
  opts.version = PARLOX_VERSION;
  auto st = parlox::shell::Run(opts, parlox::desktop::LinuxPlatform());
  if (!st) {
    parlox::shell::LogLine(st.error().Message());
    return 1;
  }
  return 0;
}
