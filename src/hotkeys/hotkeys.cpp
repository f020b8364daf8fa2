/*
 * Parses and checks global-shortcut texts. ParseCombo splits a text on "+", tries each trimmed
 * part as a modifier through ParseModifier and otherwise as a key through NormalizeKey, which
 * looks it up in a key set built on first use. Combo::String gives the canonical text used to
 * compare combinations whatever order or aliases were written. ValidateBindings parses the
 * shortcut of each action in kAllActions and groups the results by that text to find clashes.
 */
#include "hotkeys/hotkeys.h"

#include <algorithm>
#include <set>

#include "base/unicode.h"

namespace parlox::hotkeys {
namespace {

constexpr std::array<std::string_view, 11> kNamedKeys = {"SPACE", "RETURN", "ENTER", "ESCAPE", "ESC", "DELETE",
                                                         "TAB",   "LEFT",   "RIGHT", "UP",     "DOWN"};

// The recognised key names in upper case: the named keys, A to Z, 0 to 9,
// the keypad's digits NUMPAD0 to NUMPAD9 and F1 to F20.
const std::set<std::string, std::less<>>& ValidKeys() {
  // Built once on first use; the transparent std::less<> lets contains take the key without
  // building another string.
  static const std::set<std::string, std::less<>> kValidKeys = [] {
    std::set<std::string, std::less<>> keys(kNamedKeys.begin(), kNamedKeys.end());
    for (char c = 'A'; c <= 'Z'; ++c) keys.insert(std::string(1, c));
    for (char c = '0'; c <= '9'; ++c) {
      keys.insert(std::string(1, c));
      keys.insert(fmt::format("NUMPAD{}", c));
    }
    for (int i = 1; i <= 20; ++i) keys.insert(fmt::format("F{}", i));
    return keys;
  }();
  return kValidKeys;
}

}  // namespace

std::string_view ModifierName(Modifier m) {
  switch (m) {
    case Modifier::kCtrl: return "Ctrl";
    case Modifier::kAlt: return "Alt";
    case Modifier::kShift: return "Shift";
    case Modifier::kWin: return "Win";
  }
  // Reached only for a value outside the four enumerators, giving an empty name.
  return "";
}

bool Combo::Has(Modifier m) const { return std::find(mods.begin(), mods.end(), m) != mods.end(); }

std::string Combo::String() const {
  std::string out;
  // Fixed order, whatever the text's order: "alt+ctrl+c" and "Ctrl+Alt+C" both give "Ctrl+Alt+C".
  for (Modifier m : {Modifier::kCtrl, Modifier::kAlt, Modifier::kShift, Modifier::kWin}) {
    if (!Has(m)) continue;
    out += ModifierName(m);
    out += '+';
  }
  out += key;
  return out;
}

std::optional<Modifier> ParseModifier(std::string_view name) {
  const std::string upper = base::ToUpper(name);
  if (upper == "ALT") return Modifier::kAlt;
  if (upper == "CTRL" || upper == "CONTROL") return Modifier::kCtrl;
  if (upper == "SHIFT") return Modifier::kShift;
  if (upper == "WIN" || upper == "CMD" || upper == "META" || upper == "SUPER") return Modifier::kWin;
  return std::nullopt;
}

std::optional<std::string> NormalizeKey(std::string_view name) {
  const std::string upper = base::ToUpper(name);
  if (!ValidKeys().contains(upper)) return std::nullopt;
  if (upper == "ESC") return "Escape";
  if (upper == "ENTER") return "Return";
  // Every valid key is ASCII: the first letter stays, the rest goes to lower case.
  return upper.substr(0, 1) + base::ASCIILower(std::string_view(upper).substr(1));
}

base::Result<Combo> ParseCombo(std::string_view text) {
  const std::string_view whole = base::TrimSpace(text);
  if (whole.empty()) return base::Fail(kErrEmptyCombo);
  // Quoted once up front, as most error messages below name the whole text.
  const std::string quoted = base::Quote(whole);
  Combo combo;
  size_t start = 0;
  while (true) {
    const size_t plus = whole.find('+', start);
    const std::string_view raw = whole.substr(start, plus == std::string_view::npos ? whole.npos : plus - start);
    const std::string_view part = base::TrimSpace(raw);
    // Catches "Ctrl++A", a trailing "Ctrl+" and a leading "+A".
    if (part.empty()) return base::Fail(base::Errorf("hotkeys: {} has an empty segment", quoted));
    // Modifiers are tried first, so a part that names a modifier is never treated as a key.
    if (auto mod = ParseModifier(part)) {
      if (combo.Has(*mod)) {
        return base::Fail(base::Errorf("hotkeys: {} repeats modifier {}", quoted, ModifierName(*mod)));
      }
      combo.mods.push_back(*mod);
    } else if (!combo.key.empty()) {
      return base::Fail(base::Errorf("hotkeys: {} has more than one key ({} and {})", quoted, combo.key, part));
    } else if (auto key = NormalizeKey(part)) {
      combo.key = std::move(*key);
    } else {
      return base::Fail(base::Errorf("hotkeys: {} is not a recognized key", base::Quote(part)));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (combo.mods.empty()) {
    return base::Fail(base::Errorf("hotkeys: {} needs at least one modifier (Ctrl/Alt/Shift/Win)", quoted));
  }
  if (combo.key.empty()) return base::Fail(base::Errorf("hotkeys: {} has no key", quoted));
  return combo;
}

Errors ValidateBindings(const Bindings& bindings) {
  Errors errors;
  // Keyed by canonical text, so equivalent spellings of one combination land in the same bucket.
  std::map<std::string, std::vector<std::string_view>> by_combo;
  for (std::string_view action : kAllActions) {
    const auto it = bindings.find(action);
    if (it == bindings.end() || it->second.empty()) {
      errors.emplace(action, "no shortcut set");
      continue;
    }
    auto combo = ParseCombo(it->second);
    if (!combo) {
      // An action whose shortcut fails to parse takes the parser's message and stays out of the
      // clash check.
      errors.emplace(action, combo.error().Message());
      continue;
    }
    by_combo[combo->String()].push_back(action);
  }
  for (const auto& [canonical, actions] : by_combo) {
    if (actions.size() < 2) continue;
    for (std::string_view action : actions) {
      // Every action sharing a combination gets the message, not only the later ones; each action
      // appears once in kAllActions, so emplace never meets an existing key here.
      errors.emplace(action, fmt::format("{} is also bound to another shortcut", canonical));
    }
  }
  return errors;
}

Bindings DefaultBindings() {
  return {{std::string(kShowHide), "Ctrl+Alt+C"},
          {std::string(kStartStopMeeting), "Ctrl+Alt+M"},
          {std::string(kToggleCompact), "Ctrl+Alt+L"}};
}

}  // namespace parlox::hotkeys
