#include "autostart/autostart.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/fs.h"
#include "base/unicode.h"

namespace parlox::autostart {
namespace {

// One argument in double quotes, as the Exec key's quoting rules have it.
std::string QuoteArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '%': out += "%%"; break;  // field codes are expanded inside quotes too
      case '"':
      case '`':
      case '$':
      case '\\':
        out += '\\';
        out += c;
        break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// A string value of the key file: backslashes escaped (the value holds no
// control characters and never starts with a blank).
std::string EscapeKeyFileString(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

const char* AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

base::Result<std::string> ExecValueWith(std::string_view program, std::string_view args) {
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7f) return base::Fail(kErrControlCharacter);
  }
  if (!base::ValidUTF8(program)) return base::Fail(kErrNotUTF8);
  return EscapeKeyFileString(QuoteArgument(program) + " " + std::string(args));
}

base::Result<std::string> ExecValue(std::string_view program) { return ExecValueWith(program, "--autostart"); }

base::Result<std::string> LauncherEntryText(std::string_view program) {
  // A path of plain characters goes unquoted: xdg-open without a desktop
  // environment takes the Exec key's first word as the program, quotes and all.
  const bool plain = !program.empty() && std::all_of(program.begin(), program.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
  auto exec = plain ? std::string(program) + " %u" : PARLOX_TRY(ExecValueWith(program, "%u"));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Parlox\n"
      "GenericName=Meeting assistant\n"
      "Comment=Record, transcribe and summarise meetings\n"
      "Exec={}\n"
      "Icon=parlox\n"
      "Terminal=false\n"
      "Categories=Office;\n"
      "Keywords=meeting;transcript;summary;recording;\n"
      "MimeType=x-scheme-handler/parlox;\n"
      "StartupWMClass={}\n",
      exec, kWindowClass);
}

base::Result<std::string> EntryText(std::string_view program) {
  auto exec = PARLOX_TRY(ExecValue(program));
  // TryExec names the program as it is (it is no command line): a session
  // skips the entry once the program is gone, say after an uninstall.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Parlox\n"
      "Comment=Start Parlox when you log in\n"
      "TryExec={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      EscapeKeyFileString(program), exec);
}

base::Result<std::string> UserAutostartDir() {
  if (const char* config = AbsoluteEnv("XDG_CONFIG_HOME")) return base::fs::JoinPath(config, "autostart");
  if (const char* home = AbsoluteEnv("HOME")) return base::fs::JoinPath(home, ".config/autostart");
  return base::Fail(kErrNoConfigDir);
}

XdgStore::XdgStore(std::string entry_path, ProgramPath program)
    : entry_path_(std::move(entry_path)), program_(std::move(program)) {}

base::Result<bool> XdgStore::IsEnabled() {
  auto info = base::fs::StatInfo(entry_path_);
  return info && info->type != base::fs::FileType::kDirectory;
}

base::Status XdgStore::SetEnabled(bool on) {
  if (!on) {
    return base::fs::Remove(entry_path_);
  }
  const auto program = PARLOX_TRY(program_());
  const auto text = PARLOX_TRY(EntryText(program));
  const auto slash = entry_path_.rfind('/');
  if (slash != std::string::npos && slash > 0) PARLOX_TRY(base::fs::MkdirAll(entry_path_.substr(0, slash), 0700));
  PARLOX_TRY(base::fs::WriteFileAtomic(entry_path_, text, 0644));
  return base::Ok();
}

base::Result<std::unique_ptr<Store>> NewUserStore() {
  auto dir = PARLOX_TRY(UserAutostartDir());
  return std::make_unique<XdgStore>(base::fs::JoinPath(dir, kEntryName), base::fs::RunningProgramPath);
}

}  // namespace parlox::autostart
