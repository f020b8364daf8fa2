// Desktop entries read the way the desktop reads them (GLib's key file), for
// the tests that link GLib.
#pragma once

#include <glib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace parlox::test {

// A string key of the entry's [Desktop Entry] group with the key file's
// escapes undone; "" when the entry or the key is missing.
inline std::string DesktopEntryString(const std::filesystem::path& entry, const char* key) {
  std::string out;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* value = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
    if (value != nullptr) out = value;
    g_free(value);
  }
  g_key_file_free(file);
  return out;
}

// The program and arguments the entry's Exec key stands for, read by the
// rules: the key file's string escapes, then the quoting (g_shell_parse_argv
// follows the same rules inside double quotes), then "%%" as a literal "%"
// (field codes such as %u stay as they are).
inline std::vector<std::string> DesktopEntryExecArgv(const std::filesystem::path& entry) {
  std::vector<std::string> out;
  const std::string exec = DesktopEntryString(entry, "Exec");
  gchar** argv = nullptr;
  if (!exec.empty() && g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a != nullptr; ++a) {
      std::string arg;
      for (const char* p = *a; *p != '\0'; ++p) {
        arg += *p;
        if (p[0] == '%' && p[1] == '%') ++p;
      }
      out.push_back(arg);
    }
    g_strfreev(argv);
  }
  return out;
}

}  // namespace parlox::test
