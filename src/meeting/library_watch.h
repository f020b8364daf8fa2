// The library watch: what listings know of the meetings root between calls
// from the system's reports of changes in its folders (inotify), so that a
// listing looks only at meetings whose folders changed. Not a public API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/dir_watch.h"
#include "base/fs.h"
#include "meeting/meeting.h"
#include "meeting/store.h"

namespace parlox::meeting {

// What a listing must look at for a meeting, from least to most.
enum class Check { kNone, kStat, kRead };

// What listings know of the library between calls while the system reports
// the changes in its folders: the meeting folders' names and what the next
// listing must look at for each (nothing, for a meeting whose folder saw no
// change since its document was read). Without reports (none on this
// system or file system, the limit of watches reached, or the reports could
// not be read) every listing reads the root and stats every meeting.md;
// after lost reports (an overflow) it does so once. A meeting.md that is a
// link, or a file with more than one name, can change without a report in
// its folder and is stat'ed on every listing.
class LibraryWatch {
 public:
  bool Watching() const { return watch_.has_value(); }
  bool NamesKnown() const { return names_known_; }
  const std::vector<std::string>& Names() const { return names_; }

  // Opens the watch on first use and takes in the changes reported since.
  void Refresh(const std::string& root, Freshness freshness);

  // Keeps the meeting folders' names (sorted) read from the root and stops
  // watching folders no longer there.
  void SetNames(const std::vector<std::string>& names);

  // Watches the meeting's folder, unless it is already, before anything in
  // it is read, and says what the listing must look at.
  Check Prepare(const std::string& root, const std::string& name);

  // The last listing, while nothing was reported since and no meeting needs
  // a look: the next listing is the same.
  const std::vector<std::shared_ptr<const Meeting>>* Unchanged() const { return quiet_ ? &last_ : nullptr; }

  // Keeps a listing for Unchanged when no meeting needs a look next time.
  void Listed(const std::vector<std::shared_ptr<const Meeting>>& out);

  // The listing has looked at the meeting; `linked` says, when it read the
  // document, whether meeting.md was a link or had other names. `again`: it
  // could not tell (a writer held the meeting), so the next listing looks
  // at the meeting again, whatever is reported.
  void Checked(const std::string& name, std::optional<bool> linked, bool again = false);

 private:
  struct Folder {
    int wd = -1;
    Check check = Check::kStat;
    bool unwatched = false;  // could not be watched: stat'ed on every listing
    bool linked = false;
  };

  void Unwatch(Folder& f);
  void StartOver();
  void Stop();

  bool tried_ = false;
  std::optional<base::fs::DirWatch> watch_;
  int root_wd_ = -1;
  base::fs::FileKey root_key_;
  bool names_known_ = false;
  std::vector<std::string> names_;
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<int, std::string> by_wd_;
  bool quiet_ = false;
  std::vector<std::shared_ptr<const Meeting>> last_;
};

}  // namespace parlox::meeting
