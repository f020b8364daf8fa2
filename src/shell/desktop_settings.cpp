/*
 * Reads and writes the desktop settings file as JSON. Decode checks a parsed document's shape, and
 * LoadDesktopSettings falls back to the defaults when reading, parsing or that check fails.
 * EncodeDesktopSettings builds the bytes that SaveDesktopSettings writes in place of the old file.
 */
#include "shell/desktop_settings.h"

#include "base/fs.h"
#include "base/json.h"
#include "shell/state_file.h"

namespace parlox::shell {
namespace {

// The settings the file holds, or nothing when it is not a settings object
// (wrong types included).
std::optional<DesktopSettings> Decode(const base::JSON& doc) {
  DesktopSettings settings;
  // A document that is JSON null decodes to empty settings, which the loader then swaps for the
  // defaults because they hold no shortcuts.
  if (doc.is_null()) return settings;
  if (!doc.is_object()) return std::nullopt;
  // A null member leaves the field as it is.
  const base::JSON* shortcuts = base::JSONMember(doc, "shortcuts");
  if (shortcuts != nullptr && !shortcuts->is_null()) {
    if (!shortcuts->is_object()) return std::nullopt;
    // Each member becomes one binding; a value that is neither a string nor null rejects the whole
    // file, not just that entry.
    for (const auto& [action, text] : shortcuts->items()) {
      // A null text is an empty one.
      if (text.is_null()) {
        settings.shortcuts[action] = "";
      } else if (text.is_string()) {
        settings.shortcuts[action] = text.get<std::string>();
      } else {
        return std::nullopt;
      }
    }
  }
  const base::JSON* flag = base::JSONMember(doc, "notifications_enabled");
  if (flag != nullptr && !flag->is_null()) {
    if (!flag->is_boolean()) return std::nullopt;
    settings.notifications_enabled = flag->get<bool>();
  }
  return settings;
}

}  // namespace

DesktopSettings DefaultDesktopSettings() { return {hotkeys::DefaultBindings(), true}; }

DesktopSettings LoadDesktopSettings(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return DefaultDesktopSettings();
  auto doc = base::ParseJSON(*text);
  if (!doc) return DefaultDesktopSettings();
  auto settings = Decode(*doc);
  // A file that decodes but has no shortcuts, {"notifications_enabled": false} say, still gives
  // the defaults with notifications on: its flag is not kept.
  if (!settings || settings->shortcuts.empty()) return DefaultDesktopSettings();
  return std::move(*settings);
}

std::string EncodeDesktopSettings(const DesktopSettings& settings) {
  base::JSON shortcuts = base::JSON::object();
  for (const auto& [action, text] : settings.shortcuts) shortcuts[action] = text;
  base::JSON doc = base::JSON::object();
  doc["shortcuts"] = std::move(shortcuts);
  doc["notifications_enabled"] = settings.notifications_enabled;
  return base::DumpJSON(doc, 2);
}

base::Status SaveDesktopSettings(const std::string& path, const DesktopSettings& settings) {
  return WriteStateFile(path, EncodeDesktopSettings(settings));
}

}  // namespace parlox::shell
