// The parlox executable: `parlox mcp` serves the MCP tools on standard
// input/output; `parlox desktop-entry` alone prints the launcher entry that
// starts this program where it lies (the installer writes it); `parlox
// --exchange-trees <installed> <staged>` swaps an installed tree with a new
// one in one step (an update's hand-over runs the new tree's program so);
// --help and --version print the usage and the version; any other start
// runs the desktop application (the window over the local API service, with
// the tray and the global shortcuts). The command line is read first: the
// usage, the version and an unknown option touch neither the application
// directory nor a running program.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "autostart/autostart.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "desktop/platform.h"
#include "desktop/start_failure.h"
#include "mcpserver/mcpserver.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/log.h"
#include "shell/start_failure_text.h"
#include "update/handover.h"

#ifndef PARLOX_VERSION
#define PARLOX_VERSION "dev"
#endif

namespace {

// Writes `text` to standard output; the exit status tells whether it got there.
int Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// Both the desktop program (its loopback MCP endpoint) and `parlox mcp`
// serve clients: they run at the hard limit of open descriptors rather than
// the desktop's usual soft limit. Without it they run with what they have.
void RaiseDescriptorLimit() { (void)parlox::base::fs::RaiseDescriptorLimit(); }

}  // namespace

int main(int argc, char** argv) {
  using parlox::shell::Command;
  // The program's own path is read before anything else: the log-in entry, the
  // MCP command and the update name the installed program even when a
  // reinstall swaps its tree while it runs.
  (void)parlox::base::fs::RunningProgramPath();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto command_line = parlox::shell::ParseCommandLine(args);
  switch (command_line.command) {
    case Command::kMCP: {
      RaiseDescriptorLimit();
      auto st = parlox::mcpserver::RunStdio(parlox::base::Background(), PARLOX_VERSION);
      if (!st) {
        std::fprintf(stderr, "parlox mcp: %s\n", st.error().Message().c_str());
        return 1;
      }
      return 0;
    }
    case Command::kDesktopEntry: {
      auto program = parlox::base::fs::RunningProgramPath();
      auto entry = program ? parlox::autostart::LauncherEntryText(*program) : parlox::base::Fail(program.error());
      if (!entry) {
        std::fprintf(stderr, "parlox desktop-entry: %s\n", entry.error().Message().c_str());
        return 1;
      }
      return Print(*entry);
    }
    case Command::kExchangeTrees:
      return parlox::update::ExchangeTreesCommand(command_line.directories[0], command_line.directories[1]);
    case Command::kHelp: return Print(parlox::shell::UsageText());
    case Command::kVersion: return Print(std::string("parlox ") + PARLOX_VERSION + "\n");
    case Command::kBadOption: {
      const std::string message = "parlox: unknown option " + parlox::base::Quote(command_line.bad_option) + "\n" +
                                  std::string(parlox::shell::UsageText());
      std::fputs(message.c_str(), stderr);
      return 2;
    }
    case Command::kApp: break;
  }
  RaiseDescriptorLimit();
  // A page or peer that goes away mid-answer must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  parlox::shell::RunOptions opts;
  opts.args = args;
  opts.version = PARLOX_VERSION;
  auto st = parlox::shell::Run(opts, parlox::desktop::LinuxPlatform());
  if (!st) {
    parlox::shell::LogLine(st.error().Message());
    // What is wrong with the application directory, and what to do, in plain words.
    const auto text = parlox::shell::DescribeStartFailure(st.error());
    if (!text.detail.empty()) {
      std::string line = text.message;
      for (size_t at; (at = line.find("\n\n")) != std::string::npos;) line.replace(at, 2, " ");
      parlox::shell::LogLine(line);
    }
    // Started from a launcher, the lines above reach nobody.
    parlox::desktop::ShowStartFailure(text.message, text.detail);
    return 1;
  }
  return 0;
}
