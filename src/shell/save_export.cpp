/*
 * Renders a meeting through the exporter, asks the save dialog for a place and writes the file
 * there. FilterNameOf gives the dialog's label for the format, and ExtensionOf decides whether the
 * chosen name already carries the format's extension.
 */
#include "shell/save_export.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/unicode.h"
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
  // A dot before the last separator belongs to a folder name: for "/a.b/c" the dot is at 2 and the
  // separator at 4, so the path has no extension.
  if (sep != std::string_view::npos && sep > dot) return {};
  return path.substr(dot);
}

}  // namespace

base::Result<std::string> SaveExport(const Exporter& render, const SaveDialog& dialog, std::string_view id,
                                     std::string_view format, std::string_view lang) {
  const exporter::ExportFile file = PARLOX_TRY(render(id, format, lang));
  SaveDialogOptions opts;
  opts.default_name = file.filename;
  opts.filter_name = FilterNameOf(format);
  opts.filter_pattern = fmt::format("*.{}", format);
  // With no dialog set the path stays empty, which is treated below like a cancel.
  std::string path = dialog ? PARLOX_TRY(dialog(opts)) : std::string();
  if (path.empty()) return std::string();
  const std::string want = fmt::format(".{}", format);
  // For format "md", "notes.MD" is kept as it is, while "notes" becomes "notes.md" and "notes.txt"
  // becomes "notes.txt.md".
  if (!base::ASCIIEqualFold(ExtensionOf(path), want)) path += want;
  path = base::fs::CleanPath(path);
  // Replaced whole: a failed write leaves an existing file as it was.
  PARLOX_TRY(base::fs::WriteFileAtomic(path, file.body, 0644));
  return path;
}

}  // namespace parlox::shell
