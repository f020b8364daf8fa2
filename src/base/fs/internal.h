// What the pieces of the file layer share; not for use outside base/fs/.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs/dir.h"
#include "base/fs/files.h"

namespace parlox::base::fs::detail {

FileKey KeyOf(const struct stat& st);
FileType TypeOf(mode_t mode);
FileInfo InfoOf(const struct stat& st);

// The directory and the last component of path.
std::pair<std::string, std::string_view> SplitPath(std::string_view path);
// The path whose file a write of path replaces (links in the last component followed).
Result<std::string> FollowLinks(std::string path);
bool AllDigits(std::string_view s, std::string_view digits = "0123456789");
bool SameFile(const struct stat& st, uint64_t dev, uint64_t ino);
// Whether path names the file (dev, ino) now, without following a link.
bool Names(const std::string& path, uint64_t dev, uint64_t ino);
// Removes path when it still names the file (dev, ino).
void RemoveIfSame(const std::string& path, uint64_t dev, uint64_t ino);

// A new file written beside the file it is to replace, synced and still
// locked (see SweepStaleTemps), waiting to take that file's place.
struct Prepared {
  int fd = -1;
  std::string tmp;  // its name now
  std::string dir;
  std::string name;  // of the file to replace
  struct stat st {};
};

// Gives up a prepared file: removes it and closes its descriptor.
void Discard(const Prepared& p);

// The owner and group a new file takes over from the file it replaces.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// A new file for target with data and mode, written and synced beside it;
// `like`, when given, the owner and group it takes over.
Result<Prepared> Prepare(const std::string& target, std::string_view data, mode_t mode,
                         const std::optional<Owner>& like = std::nullopt);
// What follows once the prepared file has been renamed to target: gives the
// key of the new file.
FileKey Finish(const Prepared& p, const std::string& target);
// rename(2) with flags; errno as the system left it.
bool RenameWith(const std::string& from, const std::string& to, unsigned flags);

// The entries of the folder open as fd (which stays open and unmoved),
// without "." and ".."; failures name path.
Result<std::vector<DirEntry>> EntriesOf(int fd, const std::string& path);

}  // namespace parlox::base::fs::detail
