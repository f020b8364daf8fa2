// The store's state, shared by the files of the store (store*.cpp). Not a
// public API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "meeting/library_watch.h"
#include "meeting/meeting.h"
#include "meeting/store.h"
#include "meeting/transcript_index.h"

namespace parlox::meeting {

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

struct CachedDoc {
  FileKey key;
  std::shared_ptr<const Meeting> doc;
};

struct ListEntry;

// The refined transcript's text: each line encoded, numbered from 1 in the
// order given, and a line feed.
base::Result<std::string> EncodeBatch(const std::vector<Utterance>& lines);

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

  std::mutex leftovers_mu;                       // guards `leftovers`, `unlisted` and `report_leftover`
  std::map<std::string, std::string> leftovers;  // path: why it stays
  // Meeting id: why it is left out of the list (meeting.md unreadable, or
  // gone while the meeting's files stay), as last listed.
  std::map<std::string, Damage> unlisted;
  std::function<void(const Leftover&)> report_leftover;

  using DeleteHook = std::function<void(Store::DeleteStep, std::string_view)>;
  std::mutex hook_mu;  // guards the hooks below
  DeleteHook delete_hook;
  std::function<void(std::string_view id)> start_hook;
  std::function<void(std::string_view id)> append_hook;
  std::function<void(std::string_view id)> update_hook;
  std::function<base::Status(std::string_view id)> analysis_hook;
  std::function<base::Status(std::string_view id)> batch_hook;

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

  std::shared_ptr<MeetingState> State(std::string_view id);

  base::Result<Held> Lock(std::string_view id);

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
  base::Result<std::optional<base::fs::File>> OpenRead(std::string_view id, std::string_view name);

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
  base::Result<TranscriptRead> OpenTranscript(std::string_view id, std::string_view name, TxIndex MeetingState::*index);

  // Notes that id's transcript was just read encoded (the caller holds its
  // state's lock) and drops the encoded lines of meetings read longest ago.
  // Another meeting's lock is only tried, never waited for: one in use
  // keeps its lines until a later read.
  void KeepEncoded(const std::string& id, const std::shared_ptr<MeetingState>& state);

  void Forget(std::string_view id);

  std::shared_ptr<const Meeting> Cached(const std::string& id, const FileKey& key);

  void Remember(const std::string& id, const FileKey& key, std::shared_ptr<const Meeting> doc);

  // The document, from the cache while meeting.md is unchanged.
  base::Result<std::shared_ptr<const Meeting>> Load(std::string_view id_view);

  // Reads and parses meeting.md and caches it under the open file's key. A
  // document that is there but cannot be read or parsed drops what was
  // cached of it, and `why` (when given) gets the reason without the path.
  base::Result<std::shared_ptr<const Meeting>> Read(const std::string& id, std::string* why = nullptr);

  // Writes meeting.md (the caller holds the meeting's lock); a write that
  // fails carries DocNotWritten.
  base::Status Save(const Meeting& m);

  // A save of the document in two steps: written whole beside meeting.md
  // (where a full disk stops it), then put in place by CommitSave.
  struct PreparedSave {
    Meeting doc;
    std::string text;
    base::fs::PreparedWrite file;
  };
  base::Result<PreparedSave> PrepareSave(const Meeting& m);
  base::Status CommitSave(PreparedSave& p);

  static base::Error NotWritten(const base::Error& err);

  // What follows the write of m's document as `text`.
  base::Status Saved(const Meeting& m, const std::string& text, base::Result<base::fs::FileKey> result);

  // Puts the refined transcript `data` in place, then the document `after`
  // (`before` changed), the caller holding the meeting's lock: a mark
  // (kPendingDocFile) holds what the document owes to the transcript from
  // before the transcript lands until the document is written, and is taken
  // away again by a failure, which leaves both files as they were.
  base::Status WriteBatchAndDoc(std::string_view id, const Meeting& before, const Meeting& after,
                                const std::string& data);

  // Settles the meeting's mark (kPendingDocFile), the caller holding its
  // lock: when the refined transcript in place is the one the mark was
  // written for, the document gets the change it owes; either way the mark
  // goes, with the temporary files the write it belonged to left. None
  // when there is no mark; a failure leaves it for the next settle.
  base::Status SettleDoc(std::string_view id);

  // At the start, settles the mark of the meeting `id` if it has one and no
  // other process holds the meeting's lock (one that does settles it).
  void SettleAtStart(const std::string& id);

  // Removes the imports in the staging folder that no live import holds
  // (those a crash stopped): what cannot be removed is a leftover.
  void SweepStaged();

  // The folder `name` that a delete moved aside in the root, opened without
  // following a link, with the root it is in; with `within`, the folder of
  // that name in the root's folder `within` (itself not followed either:
  // a link there holds nothing to open).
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
  base::Result<Aside> OpenAside(const std::string& name, std::string_view within = {});

  // Empties the folder a delete moved aside as `name` in the root and
  // removes it: the folders in it first (what the user put there), then the
  // files, meeting.md last, following no link and entering no other mount:
  // not even the folder itself when something was mounted on it since it
  // moved, which fails (EBUSY) before anything goes. Once something went it
  // goes on past a failure, so that everything that can go goes; a failure
  // at the first step stops it, so that the folder can go back whole. The
  // result's paths are below the folder.
  base::fs::Removal Empty(const std::string& name, const DeleteHook& hook);

  // A meeting left out of the list, as a leftover.
  Leftover UnlistedLeftover(const std::string& id, const Damage& damage) const;

  // Keeps the meetings a listing left out in place of those of the last
  // one, and reports each that is new or has a new reason.
  void NoteUnlisted(std::map<std::string, Damage> found);

  // Notes a folder that could not be removed and reports it when it is new.
  void NoteLeftover(const std::string& path, const base::Error& why);

  enum class Swept { kGone, kBusy, kLeft };

  // Removes the folder `name` that a delete left aside in the root, unless
  // a delete is emptying it right now, in this process or another: a delete
  // holds the folder's lock from before it takes that name until it is
  // done, and one that died holds it no more. A link by that name is not a
  // delete's and is left alone, and a folder on which something is mounted
  // is never entered: it stays. Why the folder stays is set in `why`, named
  // from the root. With `within`, the folder `name` of the root's folder
  // `within` instead (a staged import, which its import holds locked).
  Swept Sweep(const std::string& name, std::optional<base::Error>& why, std::string_view within = {});

  // Removes what deletes left aside in the root (folders whose removal
  // failed, or was cut short when the program ended), skipping the names in
  // `skip` and those a delete is emptying now; each removed or tried name is
  // added to `skip`. What cannot be removed is a leftover.
  void SweepDeleted(const std::vector<base::fs::DirEntry>& entries, std::set<std::string>& skip);

  // The meetings root opened for a listing. One removed by hand is made again,
  // empty, as at start, so that the library works on without a restart.
  base::Result<base::fs::DirHandle> OpenRoot();

  // Creates a new meeting's folder; false when the name was taken already
  // (the folder is then not this meeting's own to remove on a failure).
  base::Result<bool> MakeMeetingDir(const std::string& dir);

  // Why the meeting folder `name`, whose meeting.md was found missing, is
  // left out of the list: the meeting's files it still holds ("meeting.md is
  // missing; the folder still holds audio.wav, utterances.jsonl"). None for
  // a folder that holds none of them (one a start has just made, before its
  // document), for a name no meeting has (".import-tmp"), once meeting.md is
  // there again, and while a writer holds the meeting's lock (a start, or a
  // sync writing the meeting's files one by one), which sets `busy`.
  std::optional<Damage> Orphaned(const base::fs::DirHandle& dir, const std::string& name, bool& busy) const;

  // The steps of a listing (the caller holds list_mu). While watching, each
  // meeting looked at is also asked whether its meeting.md is a link (or has
  // other names), which no report covers.

  // The meeting folders, sorted by name: those the watch knows, else the
  // root's; each with what the listing must look at.
  base::Result<std::vector<ListEntry>> ListFolders(const base::fs::DirHandle& dir);

  // Takes the cached document of each meeting that needs no look, and marks
  // for a read each one with no cached document to compare a stat with.
  void TakeCached(std::vector<ListEntry>& list);

  // Stats meeting.md of the meetings marked for a stat (system calls and
  // nothing else: many spread over a few threads), keeps the cached document
  // where the key is unchanged and marks the others for a read, a missing
  // one too (which tells whether its folder is left without it).
  void StatDocs(const base::fs::DirHandle& dir, std::vector<ListEntry>& list);

  // Reads the documents marked for a read (all of them on the first
  // listing, and those that could not be read at the last, which are never
  // cached), spread over the machine's cores; an unreadable or damaged one
  // is left out, with its reason, and so is a missing one whose folder
  // still holds the meeting's files.
  void ReadDocs(const base::fs::DirHandle& dir, std::vector<ListEntry>& list);
};

}  // namespace parlox::meeting
