#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/tasks.h"
#include "meeting/store.h"
#include "meeting/store_internal.h"

namespace parlox::meeting {

// A meeting folder in a listing: what the listing must look at (nothing,
// since nothing happened in the folder after its document was read; a stat,
// compared with the cached document's key; or a read) and what it found.
struct ListEntry {
  std::string name;
  Check check = Check::kStat;
  bool looked = false;                 // stat'ed or read, so `linked` is known
  bool linked = false;                 // meeting.md is a link or has other names
  std::optional<FileKey> key;          // meeting.md's, from the stat; none when it is missing
  std::shared_ptr<const Meeting> doc;  // none when missing, unreadable or damaged
  // Why the folder is left out: meeting.md, which is there, cannot be read,
  // or it is gone while the meeting's files stay.
  std::optional<Damage> unlisted;
  bool busy = false;  // meeting.md is gone and a writer held the meeting's lock: looked at again next time
};

base::Result<base::fs::DirHandle> Store::Impl::OpenRoot() {
  auto dir = base::fs::DirHandle::Open(root);
  if (dir || !base::fs::IsNotExist(dir.error())) return dir;
  PARLOX_TRY_WRAP(base::fs::MkdirAll(root), "create meetings dir");
  library.Refresh(root, freshness);
  return base::fs::DirHandle::Open(root);
}

base::Result<std::vector<ListEntry>> Store::Impl::ListFolders(const base::fs::DirHandle& dir) {
  std::vector<std::string> names;
  if (library.Watching() && library.NamesKnown()) {
    names = library.Names();
  } else {
    auto entries = PARLOX_TRY(dir.Entries());
    SweepDeleted(entries, sweep_tried);
    names.reserve(entries.size());
    for (auto& e : entries) {
      if (e.is_dir && ValidID(e.name)) names.push_back(std::move(e.name));
    }
    std::sort(names.begin(), names.end());
    library.SetNames(names);
  }
  std::vector<ListEntry> list(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    list[i].name = std::move(names[i]);
    if (library.Watching()) list[i].check = library.Prepare(root, list[i].name);
  }
  return list;
}

void Store::Impl::TakeCached(std::vector<ListEntry>& list) {
  std::lock_guard g(cache_mu);
  for (auto& e : list) {
    if (e.check != Check::kRead) {
      auto it = docs.find(e.name);
      if (it == docs.end()) {
        e.check = Check::kRead;
      } else if (e.check == Check::kNone) {
        e.doc = it->second.doc;
      }
    }
    e.looked = e.check != Check::kNone;
  }
}

void Store::Impl::StatDocs(const base::fs::DirHandle& dir, std::vector<ListEntry>& list) {
  std::vector<ListEntry*> to_stat;
  for (auto& e : list) {
    if (e.check == Check::kStat) to_stat.push_back(&e);
  }
  const bool watching = library.Watching();
  base::ParallelFor(to_stat.size(), 1024, 4, [&](size_t from, size_t to) {
    std::string rel;
    for (size_t j = from; j < to; ++j) {
      ListEntry& e = *to_stat[j];
      rel.assign(e.name).append("/").append(kDocFile);
      if (auto k = dir.StatAt(rel)) e.key = *k;
      if (watching) e.linked = dir.LinkedAt(rel).value_or(false);
    }
  });
  std::lock_guard g(cache_mu);
  for (ListEntry* e : to_stat) {
    e->check = Check::kNone;
    if (!e->key) {
      e->check = Check::kRead;
      continue;
    }
    auto it = docs.find(e->name);
    if (it != docs.end() && it->second.key == *e->key) {
      e->doc = it->second.doc;
    } else {
      e->check = Check::kRead;
    }
  }
}

void Store::Impl::ReadDocs(const base::fs::DirHandle& dir, std::vector<ListEntry>& list) {
  std::vector<ListEntry*> to_read;
  for (auto& e : list) {
    if (e.check == Check::kRead) to_read.push_back(&e);
  }
  const bool watching = library.Watching();
  base::ParallelFor(to_read.size(), 64, static_cast<size_t>(base::CPUCores()), [&](size_t from, size_t to) {
    std::string rel;
    for (size_t j = from; j < to; ++j) {
      ListEntry& e = *to_read[j];
      std::string why;
      if (auto d = Read(e.name, &why)) {
        e.doc = std::move(*d);
      } else if (!why.empty()) {
        e.unlisted = Damage{LeftoverKind::kUnreadable, std::move(why)};
      } else if (base::IsError(d.error(), kErrNotFound)) {
        e.unlisted = Orphaned(dir, e.name, e.busy);
      }
      if (watching) {
        rel.assign(e.name).append("/").append(kDocFile);
        e.linked = dir.LinkedAt(rel).value_or(false);
      }
    }
  });
}

base::Result<std::vector<std::shared_ptr<const Meeting>>> Store::ListShared() {
  std::lock_guard list_lock(impl_->list_mu);
  LibraryWatch& lw = impl_->library;
  lw.Refresh(impl_->root, impl_->freshness);
  if (const auto* same = lw.Unchanged()) return *same;
  auto dir = PARLOX_TRY(impl_->OpenRoot());
  auto list = PARLOX_TRY(impl_->ListFolders(dir));
  impl_->TakeCached(list);
  impl_->StatDocs(dir, list);
  impl_->ReadDocs(dir, list);
  std::vector<std::shared_ptr<const Meeting>> out;
  out.reserve(list.size());
  // Every meeting left out at the last listing is looked at again by this
  // one (its document is never cached), so these are all there are.
  std::map<std::string, Damage> unlisted;
  for (auto& e : list) {
    if (lw.Watching()) lw.Checked(e.name, e.looked ? std::optional<bool>(e.linked) : std::nullopt, e.busy);
    if (e.doc) {
      out.push_back(std::move(e.doc));
    } else if (e.unlisted) {
      unlisted.emplace(e.name, std::move(*e.unlisted));
    }
  }
  impl_->NoteUnlisted(std::move(unlisted));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->started_at > b->started_at; });
  if (lw.Watching()) lw.Listed(out);
  return out;
}

base::Result<std::vector<Meeting>> Store::List() {
  auto docs = PARLOX_TRY(ListShared());
  std::vector<Meeting> out;
  out.reserve(docs.size());
  for (const auto& d : docs) out.push_back(*d);
  return out;
}

}  // namespace parlox::meeting
