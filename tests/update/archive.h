// Release archives made in tests: gzip-compressed tar files with exactly the
// entries given, hostile ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace parlox::update {

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  mode_t perm = 0644;
  std::string link;  // symlink target or hard-link source
  bool hardlink = false;
};

// Writes a gzip-compressed tar archive holding exactly these entries.
inline void WriteArchive(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& en : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, en.name.c_str());
    archive_entry_set_filetype(e, en.type);
    archive_entry_set_perm(e, en.perm);
    if (en.hardlink) {
      archive_entry_set_hardlink(e, en.link.c_str());
    } else if (!en.link.empty()) {
      archive_entry_set_symlink(e, en.link.c_str());
    }
    archive_entry_set_size(e, en.type == AE_IFREG ? la_int64_t(en.data.size()) : 0);
    archive_write_header(a, e);
    if (en.type == AE_IFREG && !en.hardlink) archive_write_data(a, en.data.data(), en.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

inline std::vector<Entry> GoodTree() {
  return {{"parlox/", AE_IFDIR, "", 0755},
          {"parlox/parlox", AE_IFREG, "#!/bin/sh\nexit 0\n", 0755},
          {"parlox/.parlox-install", AE_IFREG, ""},
          {"parlox/share/icons/parlox.png", AE_IFREG, "png"},
          {"./parlox/parlox.desktop", AE_IFREG, "[Desktop Entry]\n"}};
}

// A journal of install.sh that records one step (how to take it back): what a
// run cut short leaves in its state folder.
inline std::string JournalOfAStep() {
  return std::string("run\0install\0/nowhere/parlox\0"
                     "1\0\0",
                     31) +
         std::string("undo\0remove\0/nowhere/.parlox-new-1-parlox~\0\0", 44);
}

}  // namespace parlox::update
