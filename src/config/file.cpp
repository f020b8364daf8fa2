// Loading and saving config.yaml.
//
// A save never leaves a half-written settings file behind: the document
// replaces config.yaml through base::fs::WriteFileAtomic (a config.yaml kept
// as a symbolic link stays one: the file it points to is replaced). A new
// file gets mode 0600 and a missing directory is created with mode 0700; a
// file or directory that exists keeps the mode its owner gave it. Keys of the
// replaced file that the document does not know (added by hand, or by a newer
// version of the program) are written back after the document's own.
#include <cerrno>
#include <optional>
#include <string>

#include "base/fs.h"
#include "config/config.h"

namespace parlox::config {

base::Result<std::optional<std::string>> ReadFileText(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (base::fs::ErrnoOf(text.error()) == ENOENT) return std::optional<std::string>();
  return base::Fail(text.error());
}

base::Result<Config> FromFileText(const std::optional<std::string>& text) {
  if (!text) return Defaults();
  return Parse(*text);
}

base::Result<Config> LoadFile(const std::string& path) {
  auto text = PARLOX_TRY(ReadFileText(path));
  return FromFileText(text);
}

base::Status SaveFile(const std::string& path, const Config& cfg) {
  // The application directory (never the working directory of a bare file
  // name) is created when missing; each new directory gets mode 0700.
  if (const std::string dir = base::fs::DirName(path); !dir.empty()) PARLOX_TRY(base::fs::MkdirAll(dir, 0700));
  // What the replaced file held decides only which unknown keys are kept: a
  // file that cannot be read or parsed gives none.
  const auto old = ReadFileText(path);
  const std::string_view kept_from = old && *old ? std::string_view(**old) : std::string_view();
  auto text = PARLOX_TRY(Encode(cfg, kept_from));
  mode_t mode = 0600;
  if (auto info = base::fs::StatInfo(path); info && info->type == base::fs::FileType::kRegular) mode = info->perm;
  PARLOX_TRY(base::fs::WriteFileAtomic(path, text, mode));
  return base::Ok();
}

base::Result<Config> Load() {
  auto path = PARLOX_TRY(Path());
  return LoadFile(path);
}

base::Status Save(const Config& cfg) {
  auto path = PARLOX_TRY(Path());
  return SaveFile(path, cfg);
}

}  // namespace parlox::config
