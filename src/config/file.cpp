// Loading and saving config.yaml.
//
// A save never leaves a half-written settings file behind: the document goes
// to a unique temporary file in the same directory, is synced, gets mode 0600
// and replaces config.yaml by a rename; the directory is synced after it and
// forced to mode 0700 on every save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/config.h"

namespace parlox::config {

namespace {

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Reads a whole file; *missing is set when it does not exist.
base::Result<std::string> ReadFile(const std::string& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      *missing = true;
      return std::string();
    }
    return base::Fail(SysError("open", path, e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(SysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status EnsurePrivateDir(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    // Missing parents are created too; each new directory gets mode 0700.
    std::filesystem::path p(dir);
    std::filesystem::path built;
    for (const auto& part : p) {
      built /= part;
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(SysError("mkdir", built, errno));
    }
  }
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(SysError("chmod", dir, errno));
  return base::Ok();
}

// Replaces path with data: a unique temporary file in the same directory,
// fsync, mode, rename, then fsync of the directory.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::filesystem::path target(path);
  std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::string tmpl = (std::filesystem::path(dir) / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("create temporary file in", dir, errno));
  auto fail = [&](base::Error e) -> base::Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(SysError("chmod", tmpl, errno));
  if (auto st = WriteAll(fd, data, tmpl); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(SysError("sync", tmpl, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::Fail(SysError("close", tmpl, e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::Fail(SysError("rename", path, e));
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);  // best effort: the rename is already visible
    ::close(dfd);
  }
  return base::Ok();
}

}  // namespace

base::Result<Config> LoadFile(const std::string& path) {
  bool missing = false;
  auto text = ReadFile(path, &missing);
  if (!text) return base::Fail(text.error());
  if (missing) return Defaults();
  return Parse(*text);
}

base::Status SaveFile(const std::string& path, const Config& cfg) {
  // The application directory (never the working directory of a bare file
  // name) is created when missing and kept private to the user.
  std::filesystem::path target(path);
  if (target.has_parent_path()) {
    if (auto st = EnsurePrivateDir(target.parent_path().string()); !st) return st;
  }
  auto text = Encode(cfg);
  if (!text) return base::Fail(text.error());
  return WriteFileAtomic(path, *text, 0600);
}

base::Result<Config> Load() {
  auto path = Path();
  if (!path) return base::Fail(path.error());
  return LoadFile(*path);
}

base::Status Save(const Config& cfg) {
  auto path = Path();
  if (!path) return base::Fail(path.error());
  return SaveFile(*path, cfg);
}

}  // namespace parlox::config
