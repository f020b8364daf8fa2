/*
 * Tests ParseCombo, which turns shortcut text into a combination whose mods keep the order written
 * and whose String() gives one canonical spelling, and ValidateBindings, which checks a bindings
 * map and reports problems per action. The canonical form puts modifiers in the order Ctrl, Alt,
 * Shift, Win and spells each alias (control, super, esc, enter) one way. A failed parse carries a
 * readable message and a kind that base::IsError can match. ValidateBindings parses each action's
 * text through ParseCombo and compares the canonical forms to find actions that clash.
 */
#include "hotkeys/hotkeys.h"

#include <gtest/gtest.h>

namespace parlox::hotkeys {
namespace {

// Segments are trimmed of blanks and tabs, matched in any case, and the modifiers are reordered:
// "Ctrl+Shift+Alt+Win+0" becomes "Ctrl+Alt+Shift+Win+0".
TEST(ParseCombo, AcceptsModifiersAndOneKeyInAnyCaseAndGivesTheCanonicalForm) {
  struct {
    std::string_view text;
    std::string_view canonical;
  } cases[] = {
      {"ctrl+alt+c", "Ctrl+Alt+C"},
      {"Ctrl+Alt+C", "Ctrl+Alt+C"},
      {"alt+CTRL+m", "Ctrl+Alt+M"},
      {"  alt + ctrl + m  ", "Ctrl+Alt+M"},
      {"control+super+enter", "Ctrl+Win+Return"},
      {"Ctrl+Esc", "Ctrl+Escape"},
      {"Ctrl+Escape", "Ctrl+Escape"},
      {"Ctrl+Enter", "Ctrl+Return"},
      {"shift+f20", "Shift+F20"},
      {"Win+F1", "Win+F1"},
      {"Shift+space", "Shift+Space"},
      {"SHIFT+DELETE", "Shift+Delete"},
      {"alt+tab", "Alt+Tab"},
      {"Ctrl+Shift+Alt+Win+0", "Ctrl+Alt+Shift+Win+0"},
      {"Alt+left", "Alt+Left"},
      {"alt+RIGHT", "Alt+Right"},
      {"alt+Up", "Alt+Up"},
      {"alt+down", "Alt+Down"},
      {"Ctrl+\t9", "Ctrl+9"},
      // The keypad's digits are keys of their own.
      {"Ctrl+Alt+Numpad5", "Ctrl+Alt+Numpad5"},
      {"ctrl+alt+numpad0", "Ctrl+Alt+Numpad0"},
      {"Shift+NUMPAD9", "Shift+Numpad9"},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the input text, so the failing case can be told apart.
    SCOPED_TRACE(c.text);
    auto combo = ParseCombo(c.text);
    // ASSERT_TRUE ends the whole test at the first case that fails to parse, and prints the
    // parser's own message.
    ASSERT_TRUE(combo) << combo.error().Message();
    EXPECT_EQ(combo->String(), c.canonical);
  }
}

// Only String() reorders the modifiers; the parsed mods vector keeps them in the order they were
// written.
TEST(ParseCombo, KeepsTheModifiersInTheOrderWritten) {
  auto combo = ParseCombo("shift+Win+ctrl+a");
  ASSERT_TRUE(combo);
  EXPECT_EQ(combo->mods, (std::vector{Modifier::kShift, Modifier::kWin, Modifier::kCtrl}));
  EXPECT_EQ(combo->key, "A");
}

// A message quotes the whole text with its outer blanks trimmed (" +A " is quoted as "+A"). An
// unknown key is reported alone. When two keys are given, the first is shown in canonical form and
// the second as written: "Escape and x".
TEST(ParseCombo, RefusesMalformedTextsWithAMessageNamingTheFault) {
  struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"", "hotkeys: empty combo"},
      {"   ", "hotkeys: empty combo"},
      {"A", "hotkeys: \"A\" needs at least one modifier (Ctrl/Alt/Shift/Win)"},
      {"F5", "hotkeys: \"F5\" needs at least one modifier (Ctrl/Alt/Shift/Win)"},
      {"Ctrl", "hotkeys: \"Ctrl\" has no key"},
      {"Ctrl+Shift", "hotkeys: \"Ctrl+Shift\" has no key"},
      {"Ctrl++A", "hotkeys: \"Ctrl++A\" has an empty segment"},
      {"Ctrl+A+", "hotkeys: \"Ctrl+A+\" has an empty segment"},
      {" +A ", "hotkeys: \"+A\" has an empty segment"},
      {"Ctrl+ +A", "hotkeys: \"Ctrl+ +A\" has an empty segment"},
      {"Ctrl+Ctrl+A", "hotkeys: \"Ctrl+Ctrl+A\" repeats modifier Ctrl"},
      {"control+CTRL+A", "hotkeys: \"control+CTRL+A\" repeats modifier Ctrl"},
      {"cmd+meta+x", "hotkeys: \"cmd+meta+x\" repeats modifier Win"},
      {"Ctrl+A+B", "hotkeys: \"Ctrl+A+B\" has more than one key (A and B)"},
      {"Ctrl+a+Foo", "hotkeys: \"Ctrl+a+Foo\" has more than one key (A and Foo)"},
      {"Ctrl+esc+x", "hotkeys: \"Ctrl+esc+x\" has more than one key (Escape and x)"},
      {"Ctrl+Foo", "hotkeys: \"Foo\" is not a recognized key"},
      {"Shift+F21", "hotkeys: \"F21\" is not a recognized key"},
      {"Shift+F0", "hotkeys: \"F0\" is not a recognized key"},
      {"Ctrl+10", "hotkeys: \"10\" is not a recognized key"},
      {"Ctrl+Numpad10", "hotkeys: \"Numpad10\" is not a recognized key"},
      {"Ctrl+NumpadAdd", "hotkeys: \"NumpadAdd\" is not a recognized key"},
      {"Ctrl+é", "hotkeys: \"é\" is not a recognized key"},
      // A word that is no modifier is read as the key.
      {"Foo", "hotkeys: \"Foo\" is not a recognized key"},
      // Quoting keeps a hostile text readable inside the message.
      {"Ctrl+\"x\\", "hotkeys: \"\\\"x\\\\\" is not a recognized key"},
      {"Ctrl+\x01", "hotkeys: \"\\x01\" is not a recognized key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto combo = ParseCombo(c.text);
    // The streamed String() is only evaluated when the assertion fails, and then combo does hold a
    // value.
    ASSERT_FALSE(combo) << combo->String();
    EXPECT_EQ(combo.error().Message(), c.message);
  }
  // Blank input fails with the kind kErrEmptyCombo, which a caller can test for without comparing
  // message text.
  EXPECT_TRUE(base::IsError(ParseCombo(" ").error(), kErrEmptyCombo));
}

// Only show_hide, start_stop_meeting and toggle_compact are checked. A missing action or an empty
// text gives "no shortcut set", while blank text goes through the parser. A clash is found on the
// canonical form and reported under every action involved. A text that fails to parse is reported
// with its own error and takes no part in clashes.
TEST(ValidateBindings, ReportsEachActionsProblemAndLeavesTheOthersClean) {
  struct {
    std::string_view name;
    Bindings bindings;
    Errors want;
  } cases[] = {
      {"defaults", DefaultBindings(), {}},
      {"written freely",
       {{"show_hide", "ctrl+alt+c"}, {"start_stop_meeting", "alt+ctrl+m"}, {"toggle_compact", "Ctrl+Shift+L"}},
       {}},
      {"nothing bound",
       {},
       {{"show_hide", "no shortcut set"},
        {"start_stop_meeting", "no shortcut set"},
        {"toggle_compact", "no shortcut set"}}},
      {"empty and blank texts",
       {{"show_hide", ""}, {"start_stop_meeting", "   "}, {"toggle_compact", "Ctrl+Alt+L"}},
       {{"show_hide", "no shortcut set"}, {"start_stop_meeting", "hotkeys: empty combo"}}},
      {"one combination written two ways",
       {{"show_hide", "Ctrl+Alt+c"}, {"start_stop_meeting", "alt+CTRL+C"}, {"toggle_compact", "Ctrl+Alt+L"}},
       {{"show_hide", "Ctrl+Alt+C is also bound to another shortcut"},
        {"start_stop_meeting", "Ctrl+Alt+C is also bound to another shortcut"}}},
      {"all three alike",
       {{"show_hide", "Ctrl+Esc"}, {"start_stop_meeting", "ctrl+escape"}, {"toggle_compact", "Control+ESC"}},
       {{"show_hide", "Ctrl+Escape is also bound to another shortcut"},
        {"start_stop_meeting", "Ctrl+Escape is also bound to another shortcut"},
        {"toggle_compact", "Ctrl+Escape is also bound to another shortcut"}}},
      {"a parse failure next to a clash",
       {{"show_hide", "A"}, {"start_stop_meeting", "Ctrl+Enter"}, {"toggle_compact", "ctrl+return"}},
       {{"show_hide", "hotkeys: \"A\" needs at least one modifier (Ctrl/Alt/Shift/Win)"},
        {"start_stop_meeting", "Ctrl+Return is also bound to another shortcut"},
        {"toggle_compact", "Ctrl+Return is also bound to another shortcut"}}},
      {"other keys are neither checked nor compared",
       {{"show_hide", "Ctrl+Alt+C"},
        {"start_stop_meeting", "Ctrl+Alt+M"},
        {"toggle_compact", "Ctrl+Alt+L"},
        {"future_action", "Ctrl+Alt+C"},
        {"junk", "not a shortcut"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole Errors value is compared, so an action without a problem must not appear in it at
    // all.
    EXPECT_EQ(ValidateBindings(c.bindings), c.want);
  }
}

}  // namespace
}  // namespace parlox::hotkeys
