/*
 * Core of the meeting store: per-meeting locking, cached loading of meeting.md, whole-file and
 * two-step saves, meeting start, end and updates, and finding the recording. Writers first call
 * Impl::Lock, which takes the in-process mutex of a shared per-id state, then the folder's
 * DirLock, then settles an owed document change. Load answers from the cache while the FileKey
 * from Stat matches, else Read parses the file and caches it. Save and CommitSave both finish in
 * Saved, which re-parses the written text so the cache holds what a later read would give.
 */
#include "meeting/store.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/scope_guard.h"
#include "base/unicode.h"
#include "meeting/store_internal.h"

namespace parlox::meeting {

// States are made on first use and never erased here, so every caller for one id shares one mutex;
// states_mu guards only the map.
std::shared_ptr<MeetingState> Store::Impl::State(std::string_view id) {
  std::lock_guard g(states_mu);
  auto& s = states[std::string(id)];
  if (!s) s = std::make_shared<MeetingState>();
  return s;
}

base::Result<Store::Impl::Held> Store::Impl::Lock(std::string_view id) {
  Held h;
  h.state = State(id);
  // The in-process mutex is taken before the folder lock, and both stay held in the returned Held.
  h.lock = std::unique_lock(h.state->mu);
  h.dir_lock = PARLOX_TRY(OnDisk(id, base::fs::DirLock::Acquire(DirOf(id))));
  // A document change that a crash left owed is made before any other
  // change (one that cannot be made now stays owed, and is tried again).
  (void)SettleDoc(id);
  return h;
}

// Gives nullopt only when the file is absent and the meeting's document loads, so a missing file
// of a meeting reads as none while a missing meeting fails through Load.
base::Result<std::optional<base::fs::File>> Store::Impl::OpenRead(std::string_view id, std::string_view name) {
  if (!ValidID(id)) return base::Fail(kErrNotFound);
  auto f = base::fs::File::OpenRead(FileOf(id, name));
  if (f) return std::optional<base::fs::File>(std::move(*f));
  if (!base::fs::IsNotExist(f.error())) return base::Fail(f.error());
  PARLOX_TRY(Load(id));
  return std::nullopt;
}

void Store::Impl::Forget(std::string_view id) {
  std::lock_guard g(cache_mu);
  docs.erase(std::string(id));
}

std::shared_ptr<const Meeting> Store::Impl::Cached(const std::string& id, const FileKey& key) {
  std::lock_guard g(cache_mu);
  auto it = docs.find(id);
  // Any key other than the one stored means the entry is stale and the caller re-reads.
  if (it != docs.end() && it->second.key == key) return it->second.doc;
  return nullptr;
}

void Store::Impl::Remember(const std::string& id, const FileKey& key, std::shared_ptr<const Meeting> doc) {
  std::lock_guard g(cache_mu);
  docs[id] = CachedDoc{key, std::move(doc)};
}

base::Result<std::shared_ptr<const Meeting>> Store::Impl::Load(std::string_view id_view) {
  if (!ValidID(id_view)) return base::Fail(kErrNotFound);
  std::string id(id_view);
  const auto key = PARLOX_TRY(OnDisk(id, base::fs::Stat(FileOf(id, kDocFile))));
  if (auto doc = Cached(id, key)) return doc;
  // Read takes its own key from ReadFile, so the entry cached is keyed by the bytes actually
  // parsed, not by this Stat.
  return Read(id);
}

base::Result<std::shared_ptr<const Meeting>> Store::Impl::Read(const std::string& id, std::string* why) {
  FileKey key;
  auto text = OnDisk(id, base::fs::ReadFile(FileOf(id, kDocFile), &key));
  if (!text) {
    // A meeting that is gone returns as is; other read or parse failures drop the cached entry so
    // an old document is never served, and `why` gets the reason (for a non-regular file, only the
    // fixed message).
    if (base::IsError(text.error(), kErrNotFound)) return base::Fail(text.error());
    Forget(id);
    if (why)
      *why = base::IsError(text.error(), base::fs::kErrNotRegular) ? std::string(base::fs::kErrNotRegular.Message())
                                                                   : text.error().Message();
    return base::Fail(text.error());
  }
  auto parsed = ParseDoc(*text);
  if (!parsed) {
    Forget(id);
    if (why) *why = parsed.error().Message();
    return base::Fail(base::Wrap(parsed.error(), fmt::format("parse meeting {}", id)));
  }
  Meeting m = std::move(*parsed);
  // The folder's name is the meeting's id, whatever the document says (a
  // copied folder, a document without id).
  m.id = id;
  auto doc = std::make_shared<const Meeting>(std::move(m));
  Remember(id, key, doc);
  return doc;
}

base::Status Store::Impl::Save(const Meeting& m) {
  auto text = PARLOX_TRY(EncodeDoc(m));
  // Written whole with mode 0600; an encoding failure returns before any file is touched.
  return Saved(m, text, base::fs::WriteFileAtomic(FileOf(m.id, kDocFile), text, 0600));
}

base::Result<Store::Impl::PreparedSave> Store::Impl::PrepareSave(const Meeting& m) {
  auto text = PARLOX_TRY(EncodeDoc(m));
  auto file = OnDisk(m.id, base::fs::PreparedWrite::Prepare(FileOf(m.id, kDocFile), text, 0600));
  // A failure to prepare is marked DocNotWritten, as a failed commit is in Saved.
  if (!file) return base::Fail(NotWritten(file.error()));
  return PreparedSave{m, std::move(text), std::move(*file)};
}
base::Status Store::Impl::CommitSave(PreparedSave& p) { return Saved(p.doc, p.text, p.file.Commit()); }

base::Error Store::Impl::NotWritten(const base::Error& err) {
  // A meeting that is gone keeps its own error and carries no DocNotWritten payload.
  if (base::IsError(err, kErrNotFound)) return err;
  return base::Error::Typed(DocNotWritten{}, err.Message(), err);
}

base::Status Store::Impl::Saved(const Meeting& m, const std::string& text, base::Result<base::fs::FileKey> result) {
  auto written = OnDisk(m.id, std::move(result));
  if (!written) return base::Fail(NotWritten(written.error()));
  const auto key = *written;
  // The cache gets the parse of the written text rather than m, so it matches a fresh read; text
  // that does not parse back drops the entry and the next Load reads the file.
  if (auto parsed = ParseDoc(text)) {
    parsed->id = m.id;
    Remember(m.id, key, std::make_shared<const Meeting>(std::move(*parsed)));
  } else {
    Forget(m.id);
  }
  return {};
}

// True when this call made the folder, false when it already existed; other failures fail.
base::Result<bool> Store::Impl::MakeMeetingDir(const std::string& dir) {
  auto made = base::fs::MkdirExclusive(dir);
  if (!made && base::fs::IsNotExist(made.error())) {
    // The meetings root removed by hand: made again first.
    PARLOX_TRY_WRAP(base::fs::MkdirAll(root), "create meetings dir");
    made = base::fs::MkdirExclusive(dir);
  }
  if (made) return true;
  if (base::fs::IsExist(made.error())) return false;
  return base::Fail(made.error());
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

base::Result<std::shared_ptr<Store>> NewStore(std::string root, Freshness freshness) {
  // An empty root means the current directory.
  if (root.empty()) root = ".";
  PARLOX_TRY_WRAP(base::fs::MkdirAll(root), "create meetings dir");
  auto impl = std::make_unique<Store::Impl>();
  impl->root = std::move(root);
  impl->freshness = freshness;
  // What deletes of an earlier run left aside goes now, and so do the
  // imports it staged and never placed; a document change it left owed to a
  // refined transcript is made.
  if (auto entries = base::fs::ReadDir(impl->root)) {
    std::set<std::string> none;
    impl->SweepDeleted(*entries, none);
    impl->SweepStaged();
    for (const auto& e : *entries) {
      // ValidWriteID refuses names with a leading ".", so the staging folder and folders moved
      // aside by deletes are never settled as meetings.
      if (e.is_dir && ValidWriteID(e.name)) impl->SettleAtStart(e.name);
    }
  }
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

const std::string& Store::Root() const { return impl_->root; }

std::string Store::Dir(std::string_view id) const { return impl_->DirOf(id); }

void Store::SetSelf(SelfProvider provider) {
  std::shared_ptr<const SelfProvider> p;
  // An empty provider is stored as none, so Self gives an empty identity.
  if (provider) p = std::make_shared<const SelfProvider>(std::move(provider));
  std::lock_guard g(impl_->self_mu);
  impl_->self = std::move(p);
}

meeting::Self Store::Self() const {
  std::shared_ptr<const SelfProvider> p;
  {
    std::lock_guard g(impl_->self_mu);
    // The provider is copied out under the mutex and called after it is let go; the shared pointer
    // keeps a replaced provider alive for a call already running.
    p = impl_->self;
  }
  if (!p) return {};
  return (*p)();
}

base::Result<Meeting> Store::Start(std::string_view title, base::Time started_at, const StartOptions& opts) {
  Meeting m;
  m.schema_version = 1;
  m.id = NewID();
  m.title = std::string(title);
  m.started_at = started_at;
  m.engine = opts.engine;
  m.lang = opts.lang;
  m.translate_to = opts.translate_to;
  m.two_way = opts.two_way;
  m.tags = opts.tags;
  const std::string dir = impl_->DirOf(m.id);
  const bool made = PARLOX_TRY(impl_->MakeMeetingDir(dir));
  // A start that fails (a full disk) leaves no folder behind.
  base::ScopeGuard undo([&] {
    // Only a folder this call made is removed.
    if (made) (void)base::fs::RemoveAll(dir);
  });
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard g(impl_->hook_mu);
    // The hook is copied under hook_mu and called without it, and before the meeting's lock is
    // taken.
    hook = impl_->start_hook;
  }
  if (hook) hook(m.id);
  auto held = PARLOX_TRY(impl_->Lock(m.id));
  PARLOX_TRY(impl_->Save(m));
  // Dismissed only once the document is written, so any failure above removes the new folder.
  undo.Dismiss();
  return m;
}

base::Result<Meeting> Store::Get(std::string_view id) {
  auto doc = PARLOX_TRY(impl_->Load(id));
  return *doc;
}

base::Result<bool> Store::Active(std::string_view id) {
  auto doc = PARLOX_TRY(impl_->Load(id));
  return !doc->ended_at.has_value();
}

base::Status Store::End(std::string_view id, base::Time ended_at) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto doc = PARLOX_TRY(impl_->Load(id));
  // An ended meeting keeps its first end and nothing is written.
  if (doc->ended_at) return {};
  Meeting m = *doc;
  // A wall clock set back since the start never makes a meeting end before it began.
  m.ended_at = ended_at.Before(m.started_at) ? m.started_at : ended_at;
  // Save writes to the folder named by m.id, so the id is set from the argument.
  m.id = std::string(id);
  return impl_->Save(m);
}

void Store::OnStart(std::function<void(std::string_view id)> hook) {
  std::lock_guard g(impl_->hook_mu);
  impl_->start_hook = std::move(hook);
}

base::Status Store::WriteDoc(const Meeting& m) {
  if (!ValidWriteID(m.id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(m.id));
  return impl_->Save(m);
}

void Store::OnUpdateDoc(std::function<void(std::string_view id)> hook) {
  std::lock_guard g(impl_->hook_mu);
  impl_->update_hook = std::move(hook);
}

base::Status Store::UpdateDoc(std::string_view id, const std::function<base::Status(Meeting&)>& change) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard g(impl_->hook_mu);
    hook = impl_->update_hook;
  }
  if (hook) hook(id);
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto doc = PARLOX_TRY(impl_->Load(id));
  Meeting m = *doc;
  // The change works on a copy; when it fails the file and the cached document are untouched.
  PARLOX_TRY(change(m));
  // Reset after the change so a change to m.id can never move the write to another folder.
  m.id = std::string(id);
  return impl_->Save(m);
}

base::Status Store::SetActionItemStatus(std::string_view id, int64_t index, std::string_view status) {
  return UpdateDoc(id, [&](Meeting& m) -> base::Status {
    int64_t n = static_cast<int64_t>(m.action_items.size());
    // Checked inside the change, against the document as read under the lock: with 3 items, index
    // 3 fails and the message ends "(meeting "x" has 3 action items)".
    if (index < 0 || index >= n) {
      return base::Fail(base::Wrapf(kErrActionItemIndex, "{}: {} (meeting {} has {} action items)",
                                    kErrActionItemIndex.Message(), index, base::Quote(id), n));
    }
    m.action_items[static_cast<size_t>(index)].status = std::string(status);
    return {};
  });
}

base::Result<std::string> Store::AudioPath(std::string_view id) {
  // Takes no lock; an invalid id maps to the never-created kInvalidIDDir, so it fails with
  // kErrNoAudio.
  std::string dir = impl_->DirOf(id);
  auto entries = base::fs::ReadDir(dir);
  if (!entries) {
    if (base::fs::IsNotExist(entries.error())) return base::Fail(kErrNoAudio);
    return base::Fail(entries.error());
  }
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (!e.is_dir && e.name.starts_with("audio.")) names.push_back(std::move(e.name));
  }
  if (names.empty()) return base::Fail(kErrNoAudio);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // After sorting, "audio.wav" wins over "audio.mp3"; with no ".wav" name (the match is
    // case-sensitive) the first sorted name is given.
    if (n.ends_with(".wav") && n.rfind('.') == n.size() - 4) return base::fs::JoinPath(dir, n);
  }
  return base::fs::JoinPath(dir, names.front());
}

base::Status Store::WithLock(std::string_view id, const std::function<base::Status()>& fn) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  base::Status s = fn();
  // The caller may have changed any file: drop what is known about them.
  held.state->Forget();
  impl_->Forget(id);
  return s;
}

}  // namespace parlox::meeting
