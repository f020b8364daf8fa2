/*
 * Looks up the front-end files the build embedded: Find binary-searches the path-sorted table,
 * IsDir scans it for a file below a prefix, and MediaTypeFor picks a Content-Type from a name's
 * last extension.
 */
#include "webui/webui.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/unicode.h"
#include "webui/assets_table.h"

namespace parlox::webui {

namespace {

std::string_view StripLeadingSlash(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

}  // namespace

std::span<const Asset> All() { return detail::EmbeddedAssets(); }

const Asset* Find(std::string_view path) {
  path = StripLeadingSlash(path);
  auto all = All();
  // lower_bound needs the table sorted by path; if it were not, Find could return nullptr for a
  // file that is there.
  auto it =
      std::lower_bound(all.begin(), all.end(), path, [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it != all.end() && it->path == path) return &*it;
  return nullptr;
}

bool IsDir(std::string_view path) {
  path = StripLeadingSlash(path);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/", "" and "./" all arrive here empty or as "." and name the root, even when the tree is
  // empty.
  if (path.empty() || path == ".") return true;
  for (const Asset& a : All()) {
    // The "/" right after the prefix keeps "assets" from matching "assets-old.js", while
    // "assets/index.js" makes it a directory.
    if (a.path.size() > path.size() && a.path.starts_with(path) && a.path[path.size()] == '/') return true;
  }
  return false;
}

std::string_view MediaTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  size_t slash = path.rfind('/');
  // The extension comes from the last path component, so a dot in a directory name, as in
  // "v1.2/LICENSE", gives no match; "app.min.JS" matches ".js" case-insensitively.
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (base::ASCIIEqualFold(e, ext)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace parlox::webui
