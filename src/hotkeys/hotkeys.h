// Global shortcut texts: their grammar, canonical form and the validation of
// a set of bindings, with nothing of the desktop that registers them.
//
// A shortcut is written as parts joined by "+": one or more modifiers (Ctrl,
// Alt, Shift, Win and their aliases, in any case and order) and exactly one
// key (Space, Return, Escape, Delete, Tab, the arrows, a letter, a digit, a
// digit of the keypad, Numpad0 to Numpad9, or F1 to F20): "ctrl+alt+c",
// "Control + Super + Enter", "Ctrl+Alt+Numpad5". A keypad digit is a key of
// its own: Ctrl+Alt+5 is not Ctrl+Alt+Numpad5.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace parlox::hotkeys {

// The actions a shortcut can be bound to, in the order they are validated
// and registered.
inline constexpr std::string_view kShowHide = "show_hide";
inline constexpr std::string_view kStartStopMeeting = "start_stop_meeting";
inline constexpr std::string_view kToggleCompact = "toggle_compact";
inline constexpr std::array<std::string_view, 3> kAllActions = {kShowHide, kStartStopMeeting, kToggleCompact};

enum class Modifier { kCtrl, kAlt, kShift, kWin };
// "Ctrl", "Alt", "Shift" or "Win".
std::string_view ModifierName(Modifier m);

struct Combo {
  // The modifiers in the order written.
  std::vector<Modifier> mods;
  // The canonical key name: "Escape", "Return", "A", "7", "Numpad7", "F12", "Space".
  std::string key;

  // The canonical text: the modifiers present in the order Ctrl, Alt, Shift,
  // Win, then the key, joined with "+" ("Ctrl+Alt+M").
  std::string String() const;
  bool Has(Modifier m) const;
};

// Action to shortcut text as the user wrote it. Keys beyond the three actions
// are kept but never validated or registered.
using Bindings = std::map<std::string, std::string, std::less<>>;
// Action to the message of what is wrong with its shortcut.
using Errors = std::map<std::string, std::string, std::less<>>;

inline const base::Error kErrEmptyCombo = base::Error::Fixed("hotkeys: empty combo");

// Parses a shortcut text; the error's message says what is wrong, quoting
// the text.
base::Result<Combo> ParseCombo(std::string_view text);

// The modifier a name stands for ("control" is Ctrl, "super" is Win), if any.
std::optional<Modifier> ParseModifier(std::string_view name);
// The canonical name of a key ("esc" is Escape, "enter" is Return, "f12" is
// F12, "NUMPAD5" is Numpad5), if it is one.
std::optional<std::string> NormalizeKey(std::string_view name);

// The problems of the three actions' shortcuts: "no shortcut set" for a
// missing or empty text, the parser's message for one that does not parse,
// and "<canonical> is also bound to another shortcut" for every action that
// shares its combination with another. An action absent from the answer is
// fine.
Errors ValidateBindings(const Bindings& bindings);

// The shortcuts a fresh installation starts with.
Bindings DefaultBindings();

}  // namespace parlox::hotkeys
