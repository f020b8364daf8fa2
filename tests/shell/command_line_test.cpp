/*
 * Tests ParseCommandLine, which turns the program's arguments into a Command. It also returns the
 * rejected option, if any, and for --exchange-trees the two directories. The table shows that
 * --help and --version win over --autostart and meeting links. An unknown option wins only when it
 * comes before them. Plain texts such as links leave the command as kApp. A second test checks
 * that UsageText lists every way to start the program.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

namespace parlox::shell {
namespace {

// Options are matched exactly, so "--autostart=yes", "--Help" and a lone "-" are bad options.
// --exchange-trees needs exactly two directories: one or three is reported as a bad
// --exchange-trees.
TEST(CommandLine, TheFirstOptionDecidesAndOtherTextsGoToTheApplication) {
  struct Case {
    std::vector<std::string> args;
    Command want;
    std::string bad_option;
  } cases[] = {
      {{}, Command::kApp, ""},
      {{"--autostart"}, Command::kApp, ""},
      {{"parlox://meeting/ab12"}, Command::kApp, ""},
      {{"--autostart", "parlox://meeting/ab12"}, Command::kApp, ""},
      {{"mcp"}, Command::kMCP, ""},
      {{"mcp", "--help"}, Command::kMCP, ""},
      {{"desktop-entry"}, Command::kDesktopEntry, ""},
      {{"--exchange-trees", "/opt/parlox", "/opt/.parlox-staging-x/parlox"}, Command::kExchangeTrees, ""},
      {{"--exchange-trees", "/opt/parlox"}, Command::kBadOption, "--exchange-trees"},
      {{"--exchange-trees", "/a", "/b", "/c"}, Command::kBadOption, "--exchange-trees"},
      {{"--help"}, Command::kHelp, ""},
      {{"-h"}, Command::kHelp, ""},
      {{"--version"}, Command::kVersion, ""},
      {{"--autostart", "--version"}, Command::kVersion, ""},
      {{"parlox://meeting/ab12", "--help"}, Command::kHelp, ""},
      {{"desktop-entry", "--help"}, Command::kHelp, ""},
      {{"--bogus"}, Command::kBadOption, "--bogus"},
      {{"-x", "--help"}, Command::kBadOption, "-x"},
      {{"--help", "-x"}, Command::kHelp, ""},
      {{"-"}, Command::kBadOption, "-"},
      {{"--autostart=yes"}, Command::kBadOption, "--autostart=yes"},
      {{"--Help"}, Command::kBadOption, "--Help"},
      {{"parlox://meeting/ab12", "--nope"}, Command::kBadOption, "--nope"},
  };
  for (const auto& c : cases) {
    std::string name;
    // Case has no name field, so a label such as "[-x][--help]" is built from the arguments for
    // failure messages.
    for (const auto& a : c.args) name += "[" + a + "]";
    const CommandLine got = ParseCommandLine(c.args);
    EXPECT_EQ(got.command, c.want) << name;
    EXPECT_EQ(got.bad_option, c.bad_option) << name;
    if (c.want == Command::kExchangeTrees) {
      // For an exchange, the directories are every argument after the option, which here is
      // exactly the two paths.
      EXPECT_EQ(got.directories, std::vector<std::string>(c.args.begin() + 1, c.args.end())) << name;
    }
  }
}

TEST(CommandLine, TheUsageNamesEveryWayToStartTheProgram) {
  const std::string usage(UsageText());
  for (const char* line : {"parlox [--autostart]", "parlox parlox://meeting/<id>", "parlox mcp", "parlox desktop-entry",
                           "parlox --version", "parlox --help, -h"}) {
    // Each form must begin an indented line ("\n  ") and be followed by a space. This way a form
    // is not matched inside a longer one.
    EXPECT_NE(usage.find(std::string("\n  ") + line + " "), std::string::npos) << line << " in:\n" << usage;
  }
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace parlox::shell
