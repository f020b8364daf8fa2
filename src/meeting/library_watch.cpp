/*
 * Keeps per-folder knowledge of the meetings root between listings, based on a DirWatch. Refresh
 * opens the watch once, rechecks the root's identity and turns drained events into raised Check
 * levels. SetNames, Prepare and Checked then update the folder map as a listing reads the root and
 * each meeting. Listed decides whether Unchanged may return that listing next time. folders_ and
 * by_wd_ mirror each other, mapping names to watch descriptors and back.
 */
#include "meeting/library_watch.h"

#include <algorithm>

namespace parlox::meeting {
namespace {

// Only raises, following the enum order kNone < kStat < kRead.
void Raise(Check& check, Check to) {
  if (to > check) check = to;
}

}  // namespace

void LibraryWatch::Refresh(const std::string& root, Freshness freshness) {
  // tried_ makes opening a one-time attempt, so after Stop the watch stays closed.
  if (!tried_) {
    tried_ = true;
    if (freshness == Freshness::kWatch) {
      if (auto w = base::fs::DirWatch::Open(root)) watch_ = std::move(*w);
    }
  }
  if (!watch_) return;
  // The root may have been replaced (renamed, or a link to it changed)
  // without a report from the old one.
  auto key = base::fs::Stat(root);
  if (!key) {
    StartOver();
    return;
  }
  // Compared by device and inode, so a root replaced under the same path is watched anew.
  if (root_wd_ < 0 || key->dev != root_key_.dev || key->ino != root_key_.ino) {
    StartOver();
    auto wd = watch_->Add(root);
    if (!wd) return Stop();
    root_wd_ = *wd;
    root_key_ = *key;
  }
  auto events = watch_->Drain();
  if (!events) return Stop();
  if (!events->empty()) quiet_ = false;
  for (const auto& e : *events) {
    using Kind = base::fs::DirWatch::Kind;
    if (e.kind == Kind::kOverflow) {
      names_known_ = false;
      // Events were lost: every folder is stat'ed and the names are read again.
      for (auto& f : folders_) Raise(f.second.check, Check::kStat);
      continue;
    }
    if (e.wd == root_wd_) {
      if (e.kind != Kind::kEntry) {
        // The root itself was moved, removed or changed: begin again.
        StartOver();
        return Refresh(root, freshness);
      }
      // A folder came, went or changed: the names are read again, and
      // the folder there now is watched anew.
      names_known_ = false;
      // Unwatch resets the folder's entry to its defaults, so the next Prepare watches it again
      // and stats it.
      if (auto it = folders_.find(e.name); it != folders_.end()) Unwatch(it->second);
      continue;
    }
    auto w = by_wd_.find(e.wd);
    // Events for descriptors already removed are ignored.
    if (w == by_wd_.end()) continue;
    Folder& f = folders_[w->second];
    switch (e.kind) {
      case Kind::kEntry:
        if (e.name == kDocFile) Raise(f.check, Check::kRead);
        break;
      case Kind::kGone:
        by_wd_.erase(w);
        f.wd = -1;
        Raise(f.check, Check::kStat);
        break;
      default: Raise(f.check, Check::kStat);
    }
  }
}

void LibraryWatch::SetNames(const std::vector<std::string>& names) {
  if (!watch_) return;
  names_ = names;
  names_known_ = true;
  for (auto it = folders_.begin(); it != folders_.end();) {
    // binary_search requires names to be sorted.
    if (std::binary_search(names.begin(), names.end(), it->first)) {
      ++it;
    } else {
      Unwatch(it->second);
      it = folders_.erase(it);
    }
  }
}

Check LibraryWatch::Prepare(const std::string& root, const std::string& name) {
  Folder& f = folders_[name];
  // watch_ is used without a check, so Prepare is only for calls while Watching() is true. A
  // folder that does not exist is marked neither watched nor unwatched, so a later Prepare tries
  // again.
  if (f.wd < 0 && !f.unwatched) {
    auto wd = watch_->Add(base::fs::JoinPath(root, name));
    if (wd && !by_wd_.contains(*wd)) {
      f.wd = *wd;
      by_wd_[*wd] = name;
    } else if (wd || !base::fs::IsNotExist(wd.error())) {
      // Out of watches, not allowed, or the same folder as another name's.
      f.unwatched = true;
    }
    // A newly watched folder is stat'ed once, because changes made before the watch was added were
    // not reported.
    Raise(f.check, Check::kStat);
  }
  Check c = f.check;
  // Unwatched and linked folders are raised only in the returned value, so they are looked at on
  // every listing.
  if (f.wd < 0 || f.linked) Raise(c, Check::kStat);
  return c;
}

void LibraryWatch::Listed(const std::vector<std::shared_ptr<const Meeting>>& out) {
  // Also true when the folder map is empty.
  quiet_ = std::all_of(folders_.begin(), folders_.end(), [](const auto& f) {
    return f.second.check == Check::kNone && f.second.wd >= 0 && !f.second.linked;
  });
  if (quiet_) {
    last_ = out;
  } else {
    last_.clear();
  }
}

void LibraryWatch::Checked(const std::string& name, std::optional<bool> linked, bool again) {
  auto it = folders_.find(name);
  if (it == folders_.end()) return;
  it->second.check = again ? Check::kStat : Check::kNone;
  if (linked) it->second.linked = *linked;
}

void LibraryWatch::Unwatch(Folder& f) {
  if (f.wd >= 0) {
    watch_->Remove(f.wd);
    by_wd_.erase(f.wd);
  }
  f = Folder{};
}

void LibraryWatch::StartOver() {
  if (watch_) {
    for (const auto& w : by_wd_) watch_->Remove(w.first);
    if (root_wd_ >= 0) watch_->Remove(root_wd_);
  }
  root_wd_ = -1;
  names_known_ = false;
  folders_.clear();
  by_wd_.clear();
  quiet_ = false;
  last_.clear();
}

void LibraryWatch::Stop() {
  StartOver();
  watch_.reset();
}

}  // namespace parlox::meeting
