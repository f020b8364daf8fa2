/*
 * Sorts the texts after the program path into one Command by their position and spelling alone, so
 * the caller can answer help, version or a bad option before any other start-up work.
 */
#include "shell/command_line.h"

#include "update/handover.h"

namespace parlox::shell {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "mcp") return {Command::kMCP, ""};
  if (args.size() == 1 && args[0] == "desktop-entry") return {Command::kDesktopEntry, ""};
  if (args.size() == 3 && args[0] == update::kExchangeTreesOption)
    return {Command::kExchangeTrees, "", {args[1], args[2]}};
  for (const auto& a : args) {
    if (a.empty() || a[0] != '-' || a == kAutostartOption) continue;
    if (a == "--help" || a == "-h") return {Command::kHelp, ""};
    if (a == "--version") return {Command::kVersion, ""};
    return {Command::kBadOption, a};
  }
  return {Command::kApp, ""};
}

std::string_view UsageText() {
  return "Usage:\n"
         "  parlox [--autostart]          start Parlox (in the background with --autostart), or show the running one\n"
         "  parlox parlox://meeting/<id>  open that meeting in Parlox\n"
         "  parlox mcp                    serve the MCP tools on standard input and output\n"
         "  parlox desktop-entry          print the launcher entry that starts this program\n"
         "  parlox --version              print the version\n"
         "  parlox --help, -h             print this usage\n";
}

}  // namespace parlox::shell
