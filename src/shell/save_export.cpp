#include "shell/save_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "export/export.h"

namespace parlox::shell {

std::string FilterNameOf(std::string_view format) {
  if (format == "txt") return "Text";
  if (format == "md") return "Markdown";
  if (format == "docx") return "Word document";
  return "";
}

namespace {

// The text from the last "." when that "." follows the last "/" or backslash.
std::string_view ExtensionOf(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const auto sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return {};
  return path.substr(dot);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Writes the file next to its final name and renames it over: a failed write
// leaves an existing file whole.
base::Status WriteFile(const std::string& path, std::string_view body) {
  const std::string tmp = fmt::format("{}.tmp-{}", path, ::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  ::fchmod(fd, 0644);  // the mode whatever the umask
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::Errorf("write {}: {}", path, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("write {}: {}", path, std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("write {}: {}", path, std::strerror(e)));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> SaveExport(const Exporter& exporter, const SaveDialog& dialog, std::string_view id,
                                     std::string_view format, std::string_view lang) {
  auto file = exporter(id, format, lang);
  if (!file) return base::Fail(file.error());
  SaveDialogOptions opts;
  opts.default_name = file->filename;
  opts.filter_name = FilterNameOf(format);
  opts.filter_pattern = fmt::format("*.{}", format);
  auto chosen = dialog ? dialog(opts) : base::Result<std::string>(std::string());
  if (!chosen) return base::Fail(chosen.error());
  if (chosen->empty()) return std::string();
  std::string path = *chosen;
  const std::string want = fmt::format(".{}", format);
  if (!EqualFold(ExtensionOf(path), want)) path += want;
  path = std::filesystem::path(path).lexically_normal().string();
  auto st = WriteFile(path, file->body);
  if (!st) return base::Fail(st.error());
  return path;
}

}  // namespace parlox::shell
