// The web front end carried inside the program.
//
// The build embeds every file of the built front end (web/dist) in the binary.
// Paths are relative to that tree, use "/" as separator and have no leading
// "/" (for example "index.html", "favicon.png", "assets/index-3f2a.js").
// When the program was built without a front end the tree is empty.
#pragma once

#include <span>
#include <string_view>

namespace parlox::webui {

struct Asset {
  std::string_view path;        // relative path inside the tree
  std::string_view data;        // the file's bytes
  std::string_view media_type;  // Content-Type to serve it with
};

// The file at `path`, or nullptr. One leading "/" is ignored.
const Asset* Find(std::string_view path);

// True when `path` names a directory of the tree ("" and "." name the root).
// One leading "/" and one trailing "/" are ignored.
bool IsDir(std::string_view path);

// Every file of the tree, sorted by path.
std::span<const Asset> All();

// The media type for a file name, chosen by its extension
// ("application/octet-stream" when unknown).
std::string_view MediaTypeFor(std::string_view path);

}  // namespace parlox::webui
