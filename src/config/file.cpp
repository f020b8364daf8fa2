// Loading and saving config.yaml.
//
// A save never leaves a half-written settings file behind: the document
// replaces config.yaml in one rename (a config.yaml kept as a symbolic link
// stays one: the file it points to is replaced), and only while config.yaml
// still holds what the document was made from, so an editor's save that
// lands meanwhile is never half overwritten. A new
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

namespace {

// Writes cfg over the settings file at path. With `read` (what the file held
// when it was read), the file's unknown keys are taken from it and the file
// is replaced only while it still holds it; without, the file is replaced
// whatever it holds. Gives the text written.
base::Result<std::string> Replace(const std::string& path, const Config& cfg, const std::optional<std::string>* read) {
  // The application directory (never the working directory of a bare file
  // name) is created when missing; each new directory gets mode 0700.
  if (const std::string dir = base::fs::DirName(path); !dir.empty()) PARLOX_TRY(base::fs::MkdirAll(dir, 0700));
  // What the replaced file held decides only which unknown keys are kept: a
  // file that cannot be parsed gives none.
  auto text = PARLOX_TRY(Encode(cfg, read && *read ? std::string_view(**read) : std::string_view()));
  mode_t mode = 0600;
  if (auto info = base::fs::StatInfo(path); info && info->type == base::fs::FileType::kRegular) mode = info->perm;
  if (read) {
    PARLOX_TRY(base::fs::ReplaceFileIf(path, *read, text, mode));
  } else {
    PARLOX_TRY(base::fs::WriteFileAtomic(path, text, mode));
  }
  return text;
}

}  // namespace

base::Result<std::string> SaveFileIf(const std::string& path, const Config& cfg,
                                     const std::optional<std::string>& read) {
  return Replace(path, cfg, &read);
}

base::Status SaveFile(const std::string& path, const Config& cfg) {
  // Another writer's save between the read and the write is kept whole: the
  // document is written again over what that writer left.
  for (int attempt = 1;; ++attempt) {
    const auto read = ReadFileText(path);
    // A file that cannot be read is replaced whatever it holds.
    auto saved = Replace(path, cfg, read ? &*read : nullptr);
    if (!saved && base::IsError(saved.error(), base::fs::kErrChanged) && attempt < kSaveAttempts) continue;
    PARLOX_TRY(std::move(saved));
    return base::Ok();
  }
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
