// Loading and saving config.yaml.
//
// A save never leaves a half-written settings file behind: the document
// replaces config.yaml through base::fs::WriteFileAtomic with mode 0600 (a
// config.yaml kept as a symbolic link stays one: the file it points to is
// replaced), and the directory is created when missing and forced to mode
// 0700 on every save.
#include <cerrno>
#include <string>

#include "base/fs.h"
#include "config/config.h"

namespace parlox::config {

namespace {

base::Status EnsurePrivateDir(const std::string& dir) {
  // Missing parents are created too; each new directory gets mode 0700.
  PARLOX_TRY(base::fs::MkdirAll(dir, 0700));
  return base::fs::Chmod(dir, 0700);
}

}  // namespace

base::Result<Config> LoadFile(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) {
    if (base::fs::ErrnoOf(text.error()) == ENOENT) return Defaults();
    return base::Fail(text.error());
  }
  return Parse(*text);
}

base::Status SaveFile(const std::string& path, const Config& cfg) {
  // The application directory (never the working directory of a bare file
  // name) is created when missing and kept private to the user.
  if (const std::string dir = base::fs::DirName(path); !dir.empty()) PARLOX_TRY(EnsurePrivateDir(dir));
  auto text = PARLOX_TRY(Encode(cfg));
  PARLOX_TRY(base::fs::WriteFileAtomic(path, text, 0600));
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
