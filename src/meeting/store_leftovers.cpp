/*
 * Tracks what the store could not remove or could not list, and reports it. Removal leftovers are
 * keyed by path in `leftovers`, and folders left out of a listing are keyed by id in `unlisted`;
 * `leftovers_mu` guards both. NoteLeftover and NoteUnlisted report only entries that are new or
 * whose reason changed. The callback is copied under the lock and called after it is released.
 * Leftovers retries each removal through Sweep before answering, and OnLeftover replays everything
 * known to a newly set callback.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "meeting/store.h"
#include "meeting/store_internal.h"

namespace parlox::meeting {
namespace {

// The files of a meeting besides its document, whose presence tells a
// meeting folder that has lost its meeting.md from a folder being made.
bool IsMeetingFile(std::string_view name) {
  for (std::string_view file :
       {kLiveTranscriptFile, kBatchTranscriptFile, kAnalysisFile, kPendingAnalysisFile, kPendingDocFile}) {
    if (name == file) return true;
  }
  // A name such as audio.*.tmp is an unfinished write, so a folder holding only that does not
  // count as a lost meeting.
  return name == "levels.jsonl" || (name.starts_with("audio.") && !name.ends_with(".tmp"));
}

}  // namespace

std::optional<Damage> Store::Impl::Orphaned(const base::fs::DirHandle& dir, const std::string& name, bool& busy) const {
  if (!ValidWriteID(name)) return std::nullopt;
  auto folder = dir.OpenAt(name);
  if (!folder) return std::nullopt;
  auto free = folder->TryLock();
  if (!free) return std::nullopt;
  // Another holder has the lock, so the folder is marked busy rather than judged; the caller looks
  // again later.
  if (!*free) {
    busy = true;
    return std::nullopt;
  }
  // Under the lock, meeting.md is looked for again: a start or a sync
  // that held the lock a moment ago has written it by now.
  if (folder->HasAt(kDocFile)) return std::nullopt;
  auto entries = folder->Entries();
  if (!entries) return std::nullopt;
  std::vector<std::string> held;
  for (const auto& e : *entries) {
    if (!e.is_dir && IsMeetingFile(e.name)) held.push_back(e.name);
  }
  // A folder with none of the meeting's files, such as one still being made, is not damage.
  if (held.empty()) return std::nullopt;
  // Sorting keeps the message the same from one listing to the next, so NoteUnlisted does not
  // report the folder again as changed.
  std::sort(held.begin(), held.end());
  return Damage{LeftoverKind::kNoDocument,
                fmt::format("{} is missing; the folder still holds {}", kDocFile, fmt::join(held, ", "))};
}

Leftover Store::Impl::UnlistedLeftover(const std::string& id, const Damage& damage) const {
  Leftover l{FileOf(id, kDocFile), damage.why};
  l.kind = damage.kind;
  l.id = id;
  return l;
}

void Store::Impl::NoteUnlisted(std::map<std::string, Damage> found) {
  std::vector<Leftover> fresh;
  std::function<void(const Leftover&)> report;
  {
    std::lock_guard g(leftovers_mu);
    for (const auto& [id, why] : found) {
      auto it = unlisted.find(id);
      // Ids missing from `found` drop out when `unlisted` is replaced below.
      if (it == unlisted.end() || it->second != why) fresh.push_back(UnlistedLeftover(id, why));
    }
    unlisted = std::move(found);
    report = report_leftover;
  }
  // Calling outside the lock lets a callback call back into the store without deadlocking on
  // `leftovers_mu`.
  if (report) {
    for (const auto& l : fresh) report(l);
  }
}

void Store::Impl::NoteLeftover(const std::string& path, const base::Error& why) {
  std::function<void(const Leftover&)> report;
  {
    std::lock_guard g(leftovers_mu);
    // `.second` is true only for a path not yet present; a repeat only updates the stored message.
    const bool fresh = leftovers.insert_or_assign(path, why.Message()).second;
    if (fresh) report = report_leftover;
  }
  if (report) report(Leftover{path, why.Message()});
}

std::vector<Leftover> Store::Leftovers() {
  std::map<std::string, std::string> known;
  {
    std::lock_guard g(impl_->leftovers_mu);
    known = impl_->leftovers;
  }
  std::vector<Leftover> out;
  const std::string staging = base::fs::JoinPath(impl_->root, kImportStaging);
  for (const auto& [path, why] : known) {
    std::optional<base::Error> left;
    // A folder a delete left aside lies in the root, an import a crash
    // stopped in the staging folder.
    const std::string_view within = base::fs::DirName(path) == staging ? kImportStaging : "";
    // Sweep runs without the lock, and the lock is taken again for each entry to store the result.
    const Impl::Swept swept = impl_->Sweep(base::fs::BaseName(path), left, within);
    std::lock_guard g(impl_->leftovers_mu);
    if (swept == Impl::Swept::kGone) {
      impl_->leftovers.erase(path);
    } else if (swept == Impl::Swept::kBusy) {
      out.push_back(Leftover{path, why});  // being removed right now
    } else {
      impl_->leftovers[path] = left->Message();
      out.push_back(Leftover{path, left->Message()});
    }
  }
  std::lock_guard g(impl_->leftovers_mu);
  // Unlisted folders are not swept here; they are reported as found at the last listing.
  for (const auto& [id, damage] : impl_->unlisted) out.push_back(impl_->UnlistedLeftover(id, damage));
  return out;
}

void Store::OnLeftover(std::function<void(const Leftover&)> report) {
  std::vector<Leftover> known;
  {
    std::lock_guard g(impl_->leftovers_mu);
    // An empty function stops reports. Replaying the known entries lets a late subscriber miss
    // none.
    impl_->report_leftover = report;
    for (const auto& [path, why] : impl_->leftovers) known.push_back(Leftover{path, why});
    for (const auto& [id, damage] : impl_->unlisted) known.push_back(impl_->UnlistedLeftover(id, damage));
  }
  if (report) {
    for (const auto& l : known) report(l);
  }
}

}  // namespace parlox::meeting
