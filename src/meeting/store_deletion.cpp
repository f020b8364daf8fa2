#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/random.h"
#include "meeting/store.h"
#include "meeting/store_internal.h"

namespace parlox::meeting {

base::Result<Store::Impl::Aside> Store::Impl::OpenAside(const std::string& name, std::string_view within) {
  Aside aside;
  auto dir = base::fs::DirHandle::Open(root);
  if (!dir) {
    if (base::fs::IsNotExist(dir.error())) return aside;
    return base::Fail(dir.error());
  }
  aside.root = std::move(*dir);
  const std::string shown = within.empty() ? name : base::fs::JoinPath(within, name);
  if (!within.empty()) {
    auto in = aside.root->OpenAt(within);
    if (!in) {
      const int err = base::fs::ErrnoOf(in.error());
      if (err == ENOENT || err == ELOOP || err == ENOTDIR) return Aside{};
      return base::Fail(base::fs::Errno("remove", shown, err));
    }
    aside.root = std::move(*in);
  }
  auto folder = aside.root->OpenAt(name);
  if (folder) {
    // Asked of the folder as opened, which is what is listed and emptied.
    auto top = folder->IsMountRoot();
    if (!top) return base::Fail(base::fs::Errno("remove", shown, base::fs::ErrnoOf(top.error())));
    aside.mounted = *top;
    aside.folder = std::move(*folder);
    return aside;
  }
  const int err = base::fs::ErrnoOf(folder.error());
  aside.link = err == ELOOP || err == ENOTDIR;
  if (!aside.link && err != ENOENT) return base::Fail(base::fs::Errno("remove", shown, err));
  return aside;
}

base::fs::Removal Store::Impl::Empty(const std::string& name, const DeleteHook& hook) {
  base::fs::Removal all;
  const auto stop = [&](const base::Error& err) {
    all.failures = 1;
    all.err = base::fs::ErrnoOf(err) ? base::fs::ErrnoOf(err) : EIO;
    return all;
  };
  auto aside = OpenAside(name);
  if (!aside) return stop(aside.error());
  // Below the folder, from a path below the root.
  const auto below = [&](base::fs::Removal r) {
    r.failed = r.failed == name ? "" : r.failed.substr(std::min(r.failed.size(), name.size() + 1));
    return r;
  };
  const auto before = [&](std::string_view rel) {
    if (hook) hook(Store::DeleteStep::kRemoving, rel);
  };
  if (!aside->folder) {
    // A link put in the folder's place before it moved: the link goes.
    if (aside->link) return below(aside->root->RemoveAt(name, before));
    ++all.gone;  // removed by another program meanwhile
    return all;
  }
  if (aside->mounted) {
    all.failures = 1;
    all.err = EBUSY;
    return all;
  }
  auto entries = aside->folder->Entries();
  if (!entries) return stop(entries.error());
  const auto rank = [](const base::fs::DirEntry& e) { return e.is_dir ? 0 : e.name == kDocFile ? 2 : 1; };
  std::stable_sort(entries->begin(), entries->end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  const auto inside = [&](std::string_view rel) { before(base::fs::JoinPath(name, rel)); };
  for (const auto& e : *entries) {
    all.Add(aside->folder->RemoveAt(e.name, inside));
    if (!all.Done() && all.removed == 0) return all;
  }
  if (!all.Done()) return all;
  all.Add(below(aside->root->RemoveAt(name, before)));
  return all;
}

Store::Impl::Swept Store::Impl::Sweep(const std::string& name, std::optional<base::Error>& why,
                                      std::string_view within) {
  auto aside = OpenAside(name, within);
  if (!aside) {
    why = aside.error();
    return Swept::kLeft;
  }
  if (!aside->folder) return Swept::kGone;
  const std::string shown = within.empty() ? name : base::fs::JoinPath(within, name);
  if (aside->mounted) {
    why = base::fs::Errno("remove", shown, EBUSY);
    return Swept::kLeft;
  }
  auto free = aside->folder->TryLock();
  if (!free) {
    why = base::fs::Errno("lock", shown, base::fs::ErrnoOf(free.error()));
    return Swept::kLeft;
  }
  if (!*free) return Swept::kBusy;
  const auto removed = aside->root->RemoveAt(name);
  if (removed.Done()) return Swept::kGone;
  why = removed.ErrorAt(within);
  return Swept::kLeft;
}

void Store::Impl::SweepDeleted(const std::vector<base::fs::DirEntry>& entries, std::set<std::string>& skip) {
  for (const auto& e : entries) {
    if (!e.is_dir || !e.name.starts_with(kDeletedPrefix) || skip.contains(e.name)) continue;
    std::optional<base::Error> why;
    const Swept swept = Sweep(e.name, why);
    if (swept == Swept::kBusy) continue;  // its delete runs: swept once it is over
    skip.insert(e.name);
    if (swept == Swept::kLeft) NoteLeftover(base::fs::JoinPath(root, e.name), *why);
  }
}

void Store::OnDeleteStep(std::function<void(DeleteStep, std::string_view path)> hook) {
  std::lock_guard g(impl_->hook_mu);
  impl_->delete_hook = std::move(hook);
}

base::Result<std::optional<Leftover>> Store::Delete(std::string_view id_view) {
  if (!ValidWriteID(id_view)) return base::Fail(kErrNotFound);
  const std::string id(id_view);
  const std::string dir = impl_->DirOf(id);
  PARLOX_TRY(impl_->OnDisk(id, base::fs::Lstat(dir)));
  auto held = PARLOX_TRY(impl_->Lock(id));
  Impl::DeleteHook hook;
  {
    std::lock_guard g(impl_->hook_mu);
    hook = impl_->delete_hook;
  }
  // "delete meeting <id>: <reason>"; a reason that trying again does not
  // change (a mode, an owner, a mark, a read-only disk, a mount) is a
  // refusal.
  const auto failed = [&](const base::Error& err) {
    std::string text = fmt::format("delete meeting {}: {}", id, err.Message());
    const int code = base::fs::ErrnoOf(err);
    if (code == EACCES || code == EPERM || code == EROFS || code == EBUSY) {
      return base::Fail(base::Error::Typed(NotRemovable{}, std::move(text), err));
    }
    return base::Fail(base::Error::WithCause(std::move(text), err));
  };
  // Looked at again now that no other delete can change it.
  const auto info = PARLOX_TRY(impl_->OnDisk(id, base::fs::Lstat(dir)));
  if (info.type == base::fs::FileType::kSymlink) {
    // A meeting folder that is a link (moved to another drive and linked
    // back): the link goes, what it points to stays.
    if (auto removed = base::fs::Remove(dir); !removed) {
      return failed(base::fs::Errno("remove", id, base::fs::ErrnoOf(removed.error())));
    }
    impl_->Forget(id);
    held.state->Forget();
    return std::nullopt;
  }
  // Whole where it can be known: what cannot be removed is refused before
  // anything moves.
  if (auto removable = base::fs::CheckRemovable(dir, id); !removable) return failed(removable.error());
  // The folder leaves the library in one rename (a failure loses nothing),
  // still locked: no sweep takes it while it is emptied.
  const std::string aside_name = std::string(kDeletedPrefix) + PARLOX_TRY(base::RandomHex(8));
  const std::string aside = base::fs::JoinPath(impl_->root, aside_name);
  if (auto moved = base::fs::Rename(dir, aside); !moved) {
    if (base::fs::IsNotExist(moved.error())) {
      impl_->Forget(id);
      return base::Fail(kErrNotFound);
    }
    return failed(base::fs::Errno("rename", fmt::format("{} {}", id, aside_name), base::fs::ErrnoOf(moved.error())));
  }
  impl_->Forget(id);
  held.state->Forget();
  if (hook) hook(DeleteStep::kMovedAside, aside_name);
  const base::fs::Removal removal = impl_->Empty(aside_name, hook);
  if (removal.Done()) return std::nullopt;
  // Nothing went: the folder goes back, whole, and the meeting with it.
  if (removal.removed == 0 && base::fs::RenameNoReplace(aside, dir)) return failed(removal.ErrorAt(id));
  // Part of it went (or none, when it could not go back): never a meeting
  // with files missing. What stays is a leftover, shown until it goes.
  const base::Error why = removal.ErrorAt(aside_name);
  impl_->NoteLeftover(aside, why);
  return Leftover{aside, why.Message(), removal.removed == 0};
}

}  // namespace parlox::meeting
