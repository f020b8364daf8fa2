#include "meeting/store.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/tasks.h"
#include "base/unicode.h"
#include "meeting/library_watch.h"
#include "meeting/transcript.h"
#include "meeting/transcript_index.h"

namespace parlox::meeting {
namespace {

using base::fs::FileKey;

struct MeetingState {
  std::mutex mu;  // serialises this process's work on the meeting's files
  TxIndex live{TxKind::kLive};
  TxIndex refined{TxKind::kRefined};

  // Drops what is known about the transcripts.
  void Forget() {
    live = TxIndex(TxKind::kLive);
    refined = TxIndex(TxKind::kRefined);
  }
};

// Why a meeting folder is left out of the list: its meeting.md cannot be
// read, or is gone while the meeting's files stay.
struct Damage {
  LeftoverKind kind = LeftoverKind::kUnreadable;
  std::string why;
  bool operator==(const Damage&) const = default;
};

// The files of a meeting besides its document, whose presence tells a
// meeting folder that has lost its meeting.md from a folder being made.
bool IsMeetingFile(std::string_view name) {
  for (std::string_view file : {kLiveTranscriptFile, kBatchTranscriptFile, kAnalysisFile, kPendingAnalysisFile}) {
    if (name == file) return true;
  }
  return name == "levels.jsonl" || (name.starts_with("audio.") && !name.ends_with(".tmp"));
}

struct CachedDoc {
  FileKey key;
  std::shared_ptr<const Meeting> doc;
};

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
  std::optional<Damage> unreadable;
  bool busy = false;  // meeting.md is gone and a writer held the meeting's lock: looked at again next time
};

}  // namespace

struct Store::Impl {
  std::string root;
  Freshness freshness = Freshness::kWatch;
  // The identity provider, replaced as a whole (a short lock rather than
  // std::atomic<shared_ptr>, which thread checkers cannot see through).
  mutable std::mutex self_mu;
  std::shared_ptr<const SelfProvider> self;

  std::mutex states_mu;
  std::unordered_map<std::string, std::shared_ptr<MeetingState>> states;

  std::mutex cache_mu;
  std::unordered_map<std::string, CachedDoc> docs;

  std::mutex list_mu;  // one listing at a time; guards `library` and `sweep_tried`
  LibraryWatch library;
  // Folders a delete left aside that a listing already tried to remove:
  // tried again by Leftovers and at the next start only.
  std::set<std::string> sweep_tried;

  std::mutex leftovers_mu;                       // guards `leftovers`, `unreadable` and `report_leftover`
  std::map<std::string, std::string> leftovers;  // path: why it stays
  // Meeting id: why it is left out of the list (meeting.md unreadable, or
  // gone while the meeting's files stay), as last listed.
  std::map<std::string, Damage> unreadable;
  std::function<void(const Leftover&)> report_leftover;

  using DeleteHook = std::function<void(Store::DeleteStep, std::string_view)>;
  std::mutex hook_mu;  // guards delete_hook, start_hook, append_hook and update_hook
  DeleteHook delete_hook;
  std::function<void(std::string_view id)> start_hook;
  std::function<void(std::string_view id)> append_hook;
  std::function<void(std::string_view id)> update_hook;
  std::function<base::Status(std::string_view id)> analysis_hook;

  // Meetings whose transcripts are kept encoded, the most recently read
  // first: only the last few keep theirs, so memory follows what is open.
  static constexpr size_t kEncodedMeetings = 4;
  std::mutex encoded_mu;
  std::vector<std::pair<std::string, std::weak_ptr<MeetingState>>> encoded_recent;

  // The meeting's lock: the in-process mutex, then the directory's flock.
  struct Held {
    std::shared_ptr<MeetingState> state;
    std::unique_lock<std::mutex> lock;
    base::fs::DirLock dir_lock;
  };

  std::string DirOf(std::string_view id) const { return base::fs::JoinPath(root, ValidID(id) ? id : kInvalidIDDir); }
  std::string FileOf(std::string_view id, std::string_view name) const { return base::fs::JoinPath(DirOf(id), name); }

  std::shared_ptr<MeetingState> State(std::string_view id) {
    std::lock_guard g(states_mu);
    auto& s = states[std::string(id)];
    if (!s) s = std::make_shared<MeetingState>();
    return s;
  }

  base::Result<Held> Lock(std::string_view id) {
    Held h;
    h.state = State(id);
    h.lock = std::unique_lock(h.state->mu);
    h.dir_lock = PARLOX_TRY(OnDisk(id, base::fs::DirLock::Acquire(DirOf(id))));
    return h;
  }

  // The result of reaching the meeting's folder or one of its files as it
  // is, except that one not on disk means there is no such meeting:
  // kErrNotFound, and no document of it stays cached.
  template <class T>
  base::Result<T> OnDisk(std::string_view id, base::Result<T> r) {
    if (r || !base::fs::IsNotExist(r.error())) return r;
    Forget(id);
    return base::Fail(kErrNotFound);
  }

  // One of the meeting's files opened for a read: none when it does not
  // exist while the meeting does, kErrNotFound when there is no meeting.
  base::Result<std::optional<base::fs::File>> OpenRead(std::string_view id, std::string_view name) {
    if (!ValidID(id)) return base::Fail(kErrNotFound);
    auto f = base::fs::File::OpenRead(FileOf(id, name));
    if (f) return std::optional<base::fs::File>(std::move(*f));
    if (!base::fs::IsNotExist(f.error())) return base::Fail(f.error());
    PARLOX_TRY(Load(id));
    return std::nullopt;
  }

  // A transcript opened for a read under the meeting's lock, its index
  // brought up to date with the file; no file (and no lock) when the
  // meeting has no such transcript, or kErrNotFound when there is no meeting.
  struct TranscriptRead {
    std::shared_ptr<MeetingState> state;
    std::unique_lock<std::mutex> lock;
    std::optional<base::fs::File> file;
    FileKey key;
    int64_t start_ns = 0;  // the system clock just before the key was taken
  };

  // Its index is the meeting state's member `index`.
  base::Result<TranscriptRead> OpenTranscript(std::string_view id, std::string_view name,
                                              TxIndex MeetingState::*index) {
    if (!ValidID(id)) return base::Fail(kErrNotFound);
    TranscriptRead read;
    read.state = State(id);
    read.lock = std::unique_lock(read.state->mu);
    auto f = PARLOX_TRY(OpenRead(id, name));
    if (!f) {
      read.lock.unlock();
      return read;
    }
    read.start_ns = base::Time::NowUTC().UnixNano();
    read.key = PARLOX_TRY(f->Stat());
    PARLOX_TRY(ValidateIndex((*read.state).*index, *f, read.key));
    read.file = std::move(*f);
    return read;
  }

  // Notes that id's transcript was just read encoded (the caller holds its
  // state's lock) and drops the encoded lines of meetings read longest ago.
  // Another meeting's lock is only tried, never waited for: one in use
  // keeps its lines until a later read.
  void KeepEncoded(const std::string& id, const std::shared_ptr<MeetingState>& state) {
    std::lock_guard g(encoded_mu);
    std::erase_if(encoded_recent, [&](const auto& e) { return e.first == id; });
    encoded_recent.emplace(encoded_recent.begin(), id, state);
    for (size_t i = encoded_recent.size(); i-- > kEncodedMeetings;) {
      auto other = encoded_recent[i].second.lock();
      if (other) {
        std::unique_lock l(other->mu, std::try_to_lock);
        if (!l.owns_lock()) continue;
        other->live.encoded.reset();
        other->refined.encoded.reset();
      }
      encoded_recent.erase(encoded_recent.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  void Forget(std::string_view id) {
    std::lock_guard g(cache_mu);
    docs.erase(std::string(id));
  }

  std::shared_ptr<const Meeting> Cached(const std::string& id, const FileKey& key) {
    std::lock_guard g(cache_mu);
    auto it = docs.find(id);
    if (it != docs.end() && it->second.key == key) return it->second.doc;
    return nullptr;
  }

  void Remember(const std::string& id, const FileKey& key, std::shared_ptr<const Meeting> doc) {
    std::lock_guard g(cache_mu);
    docs[id] = CachedDoc{key, std::move(doc)};
  }

  // The document, from the cache while meeting.md is unchanged.
  base::Result<std::shared_ptr<const Meeting>> Load(std::string_view id_view) {
    if (!ValidID(id_view)) return base::Fail(kErrNotFound);
    std::string id(id_view);
    const auto key = PARLOX_TRY(OnDisk(id, base::fs::Stat(FileOf(id, kDocFile))));
    if (auto doc = Cached(id, key)) return doc;
    return Read(id);
  }

  // Reads and parses meeting.md and caches it under the open file's key. A
  // document that is there but cannot be read or parsed drops what was
  // cached of it, and `why` (when given) gets the reason without the path.
  base::Result<std::shared_ptr<const Meeting>> Read(const std::string& id, std::string* why = nullptr) {
    FileKey key;
    auto text = OnDisk(id, base::fs::ReadFile(FileOf(id, kDocFile), &key));
    if (!text) {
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

  // Writes meeting.md (the caller holds the meeting's lock); a write that
  // fails carries DocNotWritten.
  base::Status Save(const Meeting& m) {
    auto text = PARLOX_TRY(EncodeDoc(m));
    return Saved(m, text, base::fs::WriteFileAtomic(FileOf(m.id, kDocFile), text, 0600));
  }

  // A save of the document in two steps: written whole beside meeting.md
  // (where a full disk stops it), then put in place by CommitSave.
  struct PreparedSave {
    Meeting doc;
    std::string text;
    base::fs::PreparedWrite file;
  };
  base::Result<PreparedSave> PrepareSave(const Meeting& m) {
    auto text = PARLOX_TRY(EncodeDoc(m));
    auto file = OnDisk(m.id, base::fs::PreparedWrite::Prepare(FileOf(m.id, kDocFile), text, 0600));
    if (!file) return base::Fail(NotWritten(file.error()));
    return PreparedSave{m, std::move(text), std::move(*file)};
  }
  base::Status CommitSave(PreparedSave& p) { return Saved(p.doc, p.text, p.file.Commit()); }

  static base::Error NotWritten(const base::Error& err) {
    if (base::IsError(err, kErrNotFound)) return err;
    return base::Error::Typed(DocNotWritten{}, err.Message(), err);
  }

  // What follows the write of m's document as `text`.
  base::Status Saved(const Meeting& m, const std::string& text, base::Result<base::fs::FileKey> result) {
    auto written = OnDisk(m.id, std::move(result));
    if (!written) return base::Fail(NotWritten(written.error()));
    const auto key = *written;
    if (auto parsed = ParseDoc(text)) {
      parsed->id = m.id;
      Remember(m.id, key, std::make_shared<const Meeting>(std::move(*parsed)));
    } else {
      Forget(m.id);
    }
    return {};
  }

  // The folder `name` that a delete moved aside in the root, opened without
  // following a link, with the root it is in.
  struct Aside {
    std::optional<base::fs::DirHandle> root;    // none: the root is gone, and the folder with it
    std::optional<base::fs::DirHandle> folder;  // none: gone, or a link or a file has its name
    bool link = false;                          // a link or a file has its name
    // The folder opened is the top of a mount (a disk, or a folder from
    // elsewhere, mounted on it since it moved): what it shows is not the
    // meeting's, and it is never entered.
    bool mounted = false;
  };
  // Fails with why the root or the folder cannot be opened, other than for
  // being gone or not a folder; the folder's failure names it from the root.
  base::Result<Aside> OpenAside(const std::string& name) {
    Aside aside;
    auto dir = base::fs::DirHandle::Open(root);
    if (!dir) {
      if (base::fs::IsNotExist(dir.error())) return aside;
      return base::Fail(dir.error());
    }
    aside.root = std::move(*dir);
    auto folder = aside.root->OpenAt(name);
    if (folder) {
      // Asked of the folder as opened, which is what is listed and emptied.
      auto top = folder->IsMountRoot();
      if (!top) return base::Fail(base::fs::Errno("remove", name, base::fs::ErrnoOf(top.error())));
      aside.mounted = *top;
      aside.folder = std::move(*folder);
      return aside;
    }
    const int err = base::fs::ErrnoOf(folder.error());
    aside.link = err == ELOOP || err == ENOTDIR;
    if (!aside.link && err != ENOENT) return base::Fail(base::fs::Errno("remove", name, err));
    return aside;
  }

  // Empties the folder a delete moved aside as `name` in the root and
  // removes it: the folders in it first (what the user put there), then the
  // files, meeting.md last, following no link and entering no other mount:
  // not even the folder itself when something was mounted on it since it
  // moved, which fails (EBUSY) before anything goes. Once something went it
  // goes on past a failure, so that everything that can go goes; a failure
  // at the first step stops it, so that the folder can go back whole. The
  // result's paths are below the folder.
  base::fs::Removal Empty(const std::string& name, const DeleteHook& hook) {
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

  // A meeting left out of the list, as a leftover.
  Leftover UnreadableLeftover(const std::string& id, const Damage& damage) const {
    Leftover l{FileOf(id, kDocFile), damage.why};
    l.kind = damage.kind;
    l.id = id;
    return l;
  }

  // Keeps the meetings a listing left out in place of those of the last
  // one, and reports each that is new or has a new reason.
  void NoteUnreadable(std::map<std::string, Damage> found) {
    std::vector<Leftover> fresh;
    std::function<void(const Leftover&)> report;
    {
      std::lock_guard g(leftovers_mu);
      for (const auto& [id, why] : found) {
        auto it = unreadable.find(id);
        if (it == unreadable.end() || it->second != why) fresh.push_back(UnreadableLeftover(id, why));
      }
      unreadable = std::move(found);
      report = report_leftover;
    }
    if (report) {
      for (const auto& l : fresh) report(l);
    }
  }

  // Notes a folder that could not be removed and reports it when it is new.
  void NoteLeftover(const std::string& path, const base::Error& why) {
    std::function<void(const Leftover&)> report;
    {
      std::lock_guard g(leftovers_mu);
      const bool fresh = leftovers.insert_or_assign(path, why.Message()).second;
      if (fresh) report = report_leftover;
    }
    if (report) report(Leftover{path, why.Message()});
  }

  enum class Swept { kGone, kBusy, kLeft };

  // Removes the folder `name` that a delete left aside in the root, unless
  // a delete is emptying it right now, in this process or another: a delete
  // holds the folder's lock from before it takes that name until it is
  // done, and one that died holds it no more. A link by that name is not a
  // delete's and is left alone, and a folder on which something is mounted
  // is never entered: it stays. Why the folder stays is set in `why`, named
  // from the root.
  Swept Sweep(const std::string& name, std::optional<base::Error>& why) {
    auto aside = OpenAside(name);
    if (!aside) {
      why = aside.error();
      return Swept::kLeft;
    }
    if (!aside->folder) return Swept::kGone;
    if (aside->mounted) {
      why = base::fs::Errno("remove", name, EBUSY);
      return Swept::kLeft;
    }
    auto free = aside->folder->TryLock();
    if (!free) {
      why = base::fs::Errno("lock", name, base::fs::ErrnoOf(free.error()));
      return Swept::kLeft;
    }
    if (!*free) return Swept::kBusy;
    const auto removed = aside->root->RemoveAt(name);
    if (removed.Done()) return Swept::kGone;
    why = removed.ErrorAt("");
    return Swept::kLeft;
  }

  // Removes what deletes left aside in the root (folders whose removal
  // failed, or was cut short when the program ended), skipping the names in
  // `skip` and those a delete is emptying now; each removed or tried name is
  // added to `skip`. What cannot be removed is a leftover.
  void SweepDeleted(const std::vector<base::fs::DirEntry>& entries, std::set<std::string>& skip) {
    for (const auto& e : entries) {
      if (!e.is_dir || !e.name.starts_with(kDeletedPrefix) || skip.contains(e.name)) continue;
      std::optional<base::Error> why;
      const Swept swept = Sweep(e.name, why);
      if (swept == Swept::kBusy) continue;  // its delete runs: swept once it is over
      skip.insert(e.name);
      if (swept == Swept::kLeft) NoteLeftover(base::fs::JoinPath(root, e.name), *why);
    }
  }

  // The meetings root opened for a listing. One removed by hand is made again,
  // empty, as at start, so that the library works on without a restart.
  base::Result<base::fs::DirHandle> OpenRoot() {
    auto dir = base::fs::DirHandle::Open(root);
    if (dir || !base::fs::IsNotExist(dir.error())) return dir;
    PARLOX_TRY_WRAP(base::fs::MkdirAll(root), "create meetings dir");
    library.Refresh(root, freshness);
    return base::fs::DirHandle::Open(root);
  }

  // Creates a new meeting's folder; false when the name was taken already
  // (the folder is then not this meeting's own to remove on a failure).
  base::Result<bool> MakeMeetingDir(const std::string& dir) {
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

  // Why the meeting folder `name`, whose meeting.md was found missing, is
  // left out of the list: the meeting's files it still holds ("meeting.md is
  // missing; the folder still holds audio.wav, utterances.jsonl"). None for
  // a folder that holds none of them (one a start has just made, before its
  // document), for a name no meeting has (".import-tmp"), once meeting.md is
  // there again, and while a writer holds the meeting's lock (a start, or a
  // sync writing the meeting's files one by one), which sets `busy`.
  std::optional<Damage> Orphaned(const base::fs::DirHandle& dir, const std::string& name, bool& busy) const {
    if (!ValidWriteID(name)) return std::nullopt;
    auto folder = dir.OpenAt(name);
    if (!folder) return std::nullopt;
    auto free = folder->TryLock();
    if (!free) return std::nullopt;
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
    if (held.empty()) return std::nullopt;
    std::sort(held.begin(), held.end());
    return Damage{LeftoverKind::kNoDocument,
                  fmt::format("{} is missing; the folder still holds {}", kDocFile, fmt::join(held, ", "))};
  }

  // The steps of a listing (the caller holds list_mu). While watching, each
  // meeting looked at is also asked whether its meeting.md is a link (or has
  // other names), which no report covers.

  // The meeting folders, sorted by name: those the watch knows, else the
  // root's; each with what the listing must look at.
  base::Result<std::vector<ListEntry>> ListFolders(const base::fs::DirHandle& dir) {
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

  // Takes the cached document of each meeting that needs no look, and marks
  // for a read each one with no cached document to compare a stat with.
  void TakeCached(std::vector<ListEntry>& list) {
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

  // Stats meeting.md of the meetings marked for a stat (system calls and
  // nothing else: many spread over a few threads), keeps the cached document
  // where the key is unchanged and marks the others for a read, a missing
  // one too (which tells whether its folder is left without it).
  void StatDocs(const base::fs::DirHandle& dir, std::vector<ListEntry>& list) {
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

  // Reads the documents marked for a read (all of them on the first
  // listing, and those that could not be read at the last, which are never
  // cached), spread over the machine's cores; an unreadable or damaged one
  // is left out, with its reason, and so is a missing one whose folder
  // still holds the meeting's files.
  void ReadDocs(const base::fs::DirHandle& dir, std::vector<ListEntry>& list) {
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
          e.unreadable = Damage{LeftoverKind::kUnreadable, std::move(why)};
        } else if (base::IsError(d.error(), kErrNotFound)) {
          e.unreadable = Orphaned(dir, e.name, e.busy);
        }
        if (watching) {
          rel.assign(e.name).append("/").append(kDocFile);
          e.linked = dir.LinkedAt(rel).value_or(false);
        }
      }
    });
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

base::Result<std::shared_ptr<Store>> NewStore(std::string root, Freshness freshness) {
  if (root.empty()) root = ".";
  PARLOX_TRY_WRAP(base::fs::MkdirAll(root), "create meetings dir");
  auto impl = std::make_unique<Store::Impl>();
  impl->root = std::move(root);
  impl->freshness = freshness;
  // What deletes of an earlier run left aside goes now.
  if (auto entries = base::fs::ReadDir(impl->root)) {
    std::set<std::string> none;
    impl->SweepDeleted(*entries, none);
  }
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

const std::string& Store::Root() const { return impl_->root; }

std::string Store::Dir(std::string_view id) const { return impl_->DirOf(id); }

void Store::SetSelf(SelfProvider provider) {
  std::shared_ptr<const SelfProvider> p;
  if (provider) p = std::make_shared<const SelfProvider>(std::move(provider));
  std::lock_guard g(impl_->self_mu);
  impl_->self = std::move(p);
}

meeting::Self Store::Self() const {
  std::shared_ptr<const SelfProvider> p;
  {
    std::lock_guard g(impl_->self_mu);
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
    if (made) (void)base::fs::RemoveAll(dir);
  });
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard g(impl_->hook_mu);
    hook = impl_->start_hook;
  }
  if (hook) hook(m.id);
  auto held = PARLOX_TRY(impl_->Lock(m.id));
  PARLOX_TRY(impl_->Save(m));
  undo.Dismiss();
  return m;
}

base::Result<Meeting> Store::Get(std::string_view id) {
  auto doc = PARLOX_TRY(impl_->Load(id));
  return *doc;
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
  // Every meeting that could not be read at the last listing is read again
  // by this one (its document is never cached), so these are all there are.
  std::map<std::string, Damage> unreadable;
  for (auto& e : list) {
    if (lw.Watching()) lw.Checked(e.name, e.looked ? std::optional<bool>(e.linked) : std::nullopt, e.busy);
    if (e.doc) {
      out.push_back(std::move(e.doc));
    } else if (e.unreadable) {
      unreadable.emplace(e.name, std::move(*e.unreadable));
    }
  }
  impl_->NoteUnreadable(std::move(unreadable));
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

base::Result<bool> Store::Active(std::string_view id) {
  auto doc = PARLOX_TRY(impl_->Load(id));
  return !doc->ended_at.has_value();
}

base::Status Store::End(std::string_view id, base::Time ended_at) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto doc = PARLOX_TRY(impl_->Load(id));
  if (doc->ended_at) return {};
  Meeting m = *doc;
  // A wall clock set back since the start never makes a meeting end before it began.
  m.ended_at = ended_at.Before(m.started_at) ? m.started_at : ended_at;
  m.id = std::string(id);
  return impl_->Save(m);
}

void Store::OnStart(std::function<void(std::string_view id)> hook) {
  std::lock_guard g(impl_->hook_mu);
  impl_->start_hook = std::move(hook);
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

std::vector<Leftover> Store::Leftovers() {
  std::map<std::string, std::string> known;
  {
    std::lock_guard g(impl_->leftovers_mu);
    known = impl_->leftovers;
  }
  std::vector<Leftover> out;
  for (const auto& [path, why] : known) {
    std::optional<base::Error> left;
    const Impl::Swept swept = impl_->Sweep(base::fs::BaseName(path), left);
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
  for (const auto& [id, damage] : impl_->unreadable) out.push_back(impl_->UnreadableLeftover(id, damage));
  return out;
}

void Store::OnLeftover(std::function<void(const Leftover&)> report) {
  std::vector<Leftover> known;
  {
    std::lock_guard g(impl_->leftovers_mu);
    impl_->report_leftover = report;
    for (const auto& [path, why] : impl_->leftovers) known.push_back(Leftover{path, why});
    for (const auto& [id, damage] : impl_->unreadable) known.push_back(impl_->UnreadableLeftover(id, damage));
  }
  if (report) {
    for (const auto& l : known) report(l);
  }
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
  PARLOX_TRY(change(m));
  m.id = std::string(id);
  return impl_->Save(m);
}

base::Status Store::SetActionItemStatus(std::string_view id, int64_t index, std::string_view status) {
  return UpdateDoc(id, [&](Meeting& m) -> base::Status {
    int64_t n = static_cast<int64_t>(m.action_items.size());
    if (index < 0 || index >= n) {
      return base::Fail(base::Wrapf(kErrActionItemIndex, "{}: {} (meeting {} has {} action items)",
                                    kErrActionItemIndex.Message(), index, base::Quote(id), n));
    }
    m.action_items[static_cast<size_t>(index)].status = std::string(status);
    return {};
  });
}

void Store::OnAppend(std::function<void(std::string_view id)> hook) {
  std::lock_guard g(impl_->hook_mu);
  impl_->append_hook = std::move(hook);
}

base::Result<Utterance> Store::Append(std::string_view id, Utterance u, const std::function<bool()>& accept_after_end) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard g(impl_->hook_mu);
    hook = impl_->append_hook;
  }
  if (hook) hook(id);
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto doc = PARLOX_TRY(impl_->Load(id));
  if (doc->ended_at && !(accept_after_end && accept_after_end())) return base::Fail(kErrNotActive);
  PARLOX_TRY(CheckUtterance(u));

  auto f = PARLOX_TRY(base::fs::File::OpenAppend(impl_->FileOf(id, kLiveTranscriptFile)));
  auto key = PARLOX_TRY(f.Stat());
  TxIndex& ix = held.state->live;
  PARLOX_TRY(ValidateIndex(ix, f, key));
  auto tail = PARLOX_TRY(ScanNew(ix, f, key, nullptr));
  if (ix.bad) return base::Fail(*ix.bad);

  int64_t last = std::max<int64_t>(0, ix.max_seq);
  std::string data;
  if (!tail.bytes.empty()) {
    if (tail.line) {
      // A whole line that lost its line feed: end it and count it.
      last = std::max(last, tail.line->seq);
      data.push_back('\n');
    } else {
      // The torn end of an interrupted write: drop it so that it never
      // becomes a bad line in the middle of the transcript.
      PARLOX_TRY(f.Truncate(tail.offset));
    }
  }
  u.seq = last + 1;
  if (u.at.IsZero()) u.at = base::Time::NowUTC();
  AppendUtterance(data, u);
  data.push_back('\n');
  PARLOX_TRY(f.Write(data));
  return u;
}

base::Result<TranscriptPage> Store::ReadSince(std::string_view id, int64_t cursor) {
  TranscriptPage page;
  page.cursor = cursor;
  auto live = PARLOX_TRY(impl_->OpenTranscript(id, kLiveTranscriptFile, &MeetingState::live));
  if (!live.file) return page;
  const auto& f = live.file;
  const auto& key = live.key;
  TxIndex& ix = live.state->live;

  int64_t cur = cursor;
  auto keep = [&](Utterance&& u) {
    if (u.seq > cur) {
      cur = u.seq;
      page.lines.push_back(std::move(u));
    }
  };
  // Lines already checked: those before the first rise above the cursor are
  // never kept, so reading starts there.
  const size_t first = FirstAbove(ix, cursor);
  int64_t from = first < ix.rises.size() ? ix.rises[first].first : ix.indexed;
  if (from < ix.indexed) {
    auto buf = PARLOX_TRY(f->ReadAt(from, static_cast<size_t>(ix.indexed - from)));
    std::string_view b = buf;
    size_t start = 0;
    while (start < b.size()) {
      size_t nl = b.find('\n', start);
      if (nl == std::string_view::npos) nl = b.size();
      std::string_view trimmed = base::TrimASCII(b.substr(start, nl - start), " \t\r\n");
      start = nl + 1;
      if (trimmed.empty()) continue;
      // Damaged lines were skipped when the part was checked.
      if (auto u = DecodeUtterance(trimmed)) keep(std::move(*u));
    }
  }
  // Lines written since: checked and read in one pass.
  LineSink sink = keep;
  auto tail = PARLOX_TRY(ScanNew(ix, *f, key, &sink));
  if (ix.bad) return base::Fail(*ix.bad);
  // An unterminated last line counts when it decodes; a torn one is skipped.
  if (tail.line) keep(std::move(*tail.line));
  page.cursor = cur;
  return page;
}

base::Result<SharedPage> Store::ReadSinceShared(std::string_view id, int64_t cursor) {
  SharedPage page;
  page.cursor = cursor;
  auto live = PARLOX_TRY(impl_->OpenTranscript(id, kLiveTranscriptFile, &MeetingState::live));
  if (!live.file) return page;
  const auto& f = live.file;
  const auto& key = live.key;
  const auto& state = live.state;
  TxIndex& ix = state->live;
  auto first_above = [cursor](const TxIndex& index) { return FirstAbove(index, cursor); };
  auto tail = PARLOX_TRY(ReadEncoded(ix, *f, key, live.start_ns, first_above));
  impl_->KeepEncoded(std::string(id), state);

  const auto& e = *ix.encoded;
  const size_t k = first_above(ix);
  page.kept = e.json;
  if (k < e.at.size()) page.json = std::string_view(*e.json).substr(e.at[k]);
  page.lines = e.at.size() - k;
  page.cursor = std::max(cursor, ix.max_seq);
  // An unterminated last line counts when it decodes; a torn one is skipped.
  if (tail.line && tail.line->seq > page.cursor) {
    if (page.lines) page.more.push_back(',');
    AppendUtterance(page.more, *tail.line);
    page.cursor = tail.line->seq;
    ++page.lines;
  }
  return page;
}

base::Result<EncodedPage> Store::ReadSinceJSON(std::string_view id, int64_t cursor, std::string& out) {
  auto page = PARLOX_TRY(ReadSinceShared(id, cursor));
  // Room for the caller's closing bytes too.
  out.reserve(out.size() + page.json.size() + page.more.size() + 256);
  out += page.json;
  out += page.more;
  return EncodedPage{page.lines, page.cursor};
}

base::Status Store::WriteBatchTranscript(std::string_view id, const std::vector<Utterance>& lines,
                                         const std::function<base::Status(Meeting&)>& change) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto doc = PARLOX_TRY(impl_->Load(id));
  std::string data;
  int64_t seq = 0;
  for (const auto& line : lines) {
    PARLOX_TRY(CheckUtterance(line));
    Utterance u = line;
    u.seq = ++seq;
    AppendUtterance(data, u);
    data.push_back('\n');
  }
  // Written whole before anything changes; put in place last, in a rename
  // that needs no room, so a full disk stops the change before either file.
  auto transcript = PARLOX_TRY(base::fs::PreparedWrite::Prepare(impl_->FileOf(id, kBatchTranscriptFile), data, 0600));
  if (!change) {
    PARLOX_TRY(transcript.Commit());
    return {};
  }
  Meeting m = *doc;
  PARLOX_TRY(change(m));
  m.id = std::string(id);
  PARLOX_TRY(impl_->Save(m));
  if (auto placed = transcript.Commit(); !placed) {
    // The document went ahead of a transcript that did not follow: it goes back.
    (void)impl_->Save(*doc);
    return base::Fail(placed.error());
  }
  return {};
}

base::Result<std::vector<Utterance>> Store::ReadBatchTranscript(std::string_view id) {
  auto f = PARLOX_TRY(impl_->OpenRead(id, kBatchTranscriptFile));
  if (!f) return std::vector<Utterance>{};
  auto text = PARLOX_TRY(f->ReadAll());
  return ParseLines(text);
}

base::Result<BestTranscript> Store::ReadBestTranscript(std::string_view id) {
  auto refined = ReadBatchTranscript(id);
  if (RefinedStands(refined)) return BestTranscript{std::move(*refined), TranscriptKind::kRefined};
  auto live = PARLOX_TRY(ReadSince(id, -1));
  return BestTranscript{std::move(live.lines), TranscriptKind::kLive};
}

base::Result<BatchPage> Store::ReadBatchShared(std::string_view id, int64_t cursor) {
  BatchPage page;
  page.cursor = cursor;
  auto read = PARLOX_TRY(impl_->OpenTranscript(id, kBatchTranscriptFile, &MeetingState::refined));
  if (!read.file) return page;
  TxIndex& ix = read.state->refined;
  // Every line is kept, so an answer may need any of them.
  auto tail =
      PARLOX_TRY(ReadEncoded(ix, *read.file, read.key, read.start_ns, [](const TxIndex&) { return size_t{0}; }));
  // An unterminated last line is a line like the others: kept when it
  // decodes, skipped when it is damaged.
  std::optional<Utterance> last = std::move(tail.line);
  impl_->KeepEncoded(std::string(id), read.state);

  const auto& e = *ix.encoded;
  page.kept = e.json;
  page.all_lines = e.at.size() + (last ? 1 : 0);
  if (ix.rising && (!last || last->seq > ix.max_seq)) {
    // Numbered in order (as this store writes them): the lines above the
    // cursor are the kept lines from the first of them on.
    const size_t k = FirstAbove(ix, cursor);
    if (k < e.at.size()) {
      page.json = std::string_view(*e.json).substr(e.at[k]);
      page.lines = e.at.size() - k;
      page.cursor = ix.max_seq;
    }
  } else {
    // Numbered otherwise (written by hand): each line above the cursor, in
    // file order, copied.
    const std::string_view json = *e.json;
    for (size_t j = 0; j < e.at.size(); ++j) {
      if (ix.rises[j].second <= cursor) continue;
      const size_t end = j + 1 < e.at.size() ? e.at[j + 1] - 1 : json.size();
      if (page.lines++) page.more.push_back(',');
      page.more.append(json.substr(e.at[j], end - e.at[j]));
      page.cursor = ix.rises[j].second;
    }
  }
  if (last && last->seq > cursor) {
    if (page.lines++) page.more.push_back(',');
    AppendUtterance(page.more, *last);
    page.cursor = last->seq;
  }
  return page;
}

base::Status Store::WriteAnalysis(std::string_view id, std::string_view bytes) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  PARLOX_TRY(impl_->Load(id));
  PARLOX_TRY(base::fs::WriteFileAtomic(impl_->FileOf(id, kAnalysisFile), bytes, 0600));
  return {};
}

base::Status Store::ReplaceAnalysis(
    std::string_view id,
    const std::function<base::Result<std::optional<AnalysisUpdate>>(const StoredAnalysis&)>& make) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto doc = PARLOX_TRY(impl_->Load(id));
  const std::string pending_path = impl_->FileOf(id, kPendingAnalysisFile);
  StoredAnalysis stored;
  if (auto pending = base::fs::ReadFile(pending_path)) {
    stored.bytes = std::move(*pending);
    stored.pending = true;
  } else if (!base::fs::IsNotExist(pending.error())) {
    return base::Fail(pending.error());
  } else {
    auto f = PARLOX_TRY(impl_->OpenRead(id, kAnalysisFile));
    if (f) stored.bytes = PARLOX_TRY(f->ReadAll());
  }
  auto update = PARLOX_TRY(make(stored));
  if (!update) return {};
  std::optional<Meeting> changed;
  if (update->change) {
    changed = *doc;
    PARLOX_TRY(update->change(*changed));
    changed->id = std::string(id);
    PARLOX_TRY(EncodeDoc(*changed));  // a document that cannot be written stops the replace before it writes
  }
  // Every file the replace writes is written whole beside its name first,
  // so that a full disk stops it before anything changes; then each is put
  // in place by a rename, which needs no room. A document change still owed
  // (this one, or a pending one that this replace does not make) is kept
  // with the analysis it belongs to until it is written, so that a replace
  // cut short by a crash is finished by the next one; a replace that fails
  // and says so leaves no pending file of its own.
  const std::string analysis_path = impl_->FileOf(id, kAnalysisFile);
  auto analysis = PARLOX_TRY(base::fs::PreparedWrite::Prepare(analysis_path, update->bytes, 0600));
  std::optional<base::fs::PreparedWrite> pending;
  if (changed || stored.pending) {
    pending = PARLOX_TRY(base::fs::PreparedWrite::Prepare(pending_path, update->bytes, 0600));
  }
  std::optional<Impl::PreparedSave> save;
  if (changed) save = PARLOX_TRY(impl_->PrepareSave(*changed));
  if (pending) PARLOX_TRY(pending->Commit());
  // What this replace put in place is taken back on a failure. A pending
  // change of an earlier replace that was owed stays owed: its pending file
  // is put back, and makes analysis.json its own again when it is settled.
  auto take_back = [&](bool analysis_placed) {
    if (stored.pending) {
      (void)base::fs::WriteFileAtomic(pending_path, *stored.bytes, 0600);
      return;
    }
    if (analysis_placed) {
      if (stored.bytes) {
        (void)base::fs::WriteFileAtomic(analysis_path, *stored.bytes, 0600);
      } else {
        (void)base::fs::Remove(analysis_path);
      }
    }
    (void)base::fs::Remove(pending_path);
  };
  if (auto placed = analysis.Commit(); !placed) {
    take_back(false);
    return base::Fail(placed.error());
  }
  std::function<base::Status(std::string_view)> hook;
  {
    std::lock_guard g(impl_->hook_mu);
    hook = impl_->analysis_hook;
  }
  if (hook) PARLOX_TRY(hook(id));  // as a crash would: what was written stays
  if (!save) return {};
  if (auto st = impl_->CommitSave(*save); !st) {
    take_back(true);
    return st;
  }
  return base::fs::Remove(pending_path);
}

bool Store::AnalysisPending(std::string_view id) const {
  if (!ValidID(id)) return false;
  return base::fs::Stat(impl_->FileOf(id, kPendingAnalysisFile)).has_value();
}

void Store::OnAnalysisWritten(std::function<base::Status(std::string_view id)> hook) {
  std::lock_guard g(impl_->hook_mu);
  impl_->analysis_hook = std::move(hook);
}

base::Result<std::string> Store::ReadAnalysis(std::string_view id) {
  auto f = PARLOX_TRY(impl_->OpenRead(id, kAnalysisFile));
  if (!f) return base::Fail(kErrNoAnalysis);
  return f->ReadAll();
}

base::Result<std::string> Store::AudioPath(std::string_view id) {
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
