// The parlox command line: what a start asks for, read before anything else
// happens, so that asking for the usage or the version, or a mistyped option,
// neither touches the application directory nor reaches a running program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlox::shell {

// Starts the window hidden in the tray, or minimised where no tray shows (the
// log-in start passes it).
inline constexpr std::string_view kAutostartOption = "--autostart";

enum class Command {
  kApp,            // the desktop application, with the texts as they are (--autostart, a launch link)
  kMCP,            // "mcp" first: the MCP tools on standard input and output
  kDesktopEntry,   // "desktop-entry" alone: print the launcher entry
  kExchangeTrees,  // "--exchange-trees" and two directories: the update's swap (update::ExchangeTrees)
  kHelp,           // --help or -h: print the usage
  kVersion,        // --version: print the version
  kBadOption,      // an option the program does not know
};

struct CommandLine {
  Command command = Command::kApp;
  std::string bad_option;                // with kBadOption: the word as given
  std::vector<std::string> directories;  // with kExchangeTrees: the installed tree's and the staged one's
};

// Reads the texts after the program's path. "mcp" as the first text,
// "desktop-entry" alone, and "--exchange-trees" followed by exactly two
// directories (which the update's hand-over runs), are commands; otherwise the first text that begins
// with "-" decides: --help (or -h), --version, --autostart (the application's
// own), or any other, which is an unknown option. Other texts, such as a
// launch link, go to the application.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The short usage that --help prints (and an unknown option after its error).
std::string_view UsageText();

}  // namespace parlox::shell
