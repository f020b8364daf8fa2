// The meeting store: one directory per meeting under the meetings root with
// meeting.md (YAML front matter and Markdown body), the live transcript
// utterances.jsonl, the refined transcript utterances.v2.jsonl, analysis.json
// and the recording.
//
// Every read-modify-write and every append of one meeting is serialised
// within the process (a mutex per meeting) and across processes (flock on the
// meeting's directory), so the desktop program and `parlox mcp` can work on
// the same root. Whole files are written to a unique ".tmp" file in the same
// directory, synced and renamed over the target.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "meeting/meeting.h"

namespace parlox::meeting {

// Lines read from a transcript by cursor and the new cursor.
struct TranscriptPage {
  std::vector<Utterance> lines;
  int64_t cursor = 0;
};

// What ReadSinceJSON wrote: how many lines and the new cursor.
struct EncodedPage {
  size_t lines = 0;
  int64_t cursor = 0;
};

// What ReadSinceShared gives: the lines' JSON as ReadSinceJSON writes it,
// in two parts, how many lines and the new cursor.
struct SharedPage {
  std::shared_ptr<const std::string> kept;  // holds the bytes `json` views; never changed while held
  std::string_view json;                    // the lines the store keeps encoded
  std::string more;                         // what follows them: an unterminated last line (comma first)
  size_t lines = 0;
  int64_t cursor = 0;
};

// What ReadBatchShared gives: the refined transcript's lines whose seq is
// above the cursor, in file order, as a shared page (its cursor the seq of
// the last of them, or the cursor asked for when there are none), and how
// many lines the transcript holds in all.
struct BatchPage : SharedPage {
  size_t all_lines = 0;
};

// Which of a meeting's transcripts a read gave.
enum class TranscriptKind { kLive, kRefined };

// A meeting's transcript as it stands: the refined lines, else the live ones.
struct BestTranscript {
  std::vector<Utterance> lines;
  TranscriptKind kind = TranscriptKind::kLive;
};

// How many lines a read of the refined transcript found.
inline size_t LineCount(const std::vector<Utterance>& lines) { return lines.size(); }
inline size_t LineCount(const BatchPage& page) { return page.all_lines; }

// The one rule of which transcript stands for a meeting where a reader wants
// "the transcript": the refined one when it holds lines, else the live one.
// `refined` is what reading the refined transcript gave; one that cannot be
// read counts as none (and a meeting that is not there fails the live read
// as well).
template <class T>
bool RefinedStands(const base::Result<T>& refined) {
  return refined.has_value() && LineCount(*refined) > 0;
}

using SelfProvider = std::function<meeting::Self()>;

class StagedMeeting;

enum class LeftoverKind {
  kDeleted,     // a folder a delete took out of the library
  kUnreadable,  // a meeting whose meeting.md cannot be read or parsed
  kNoDocument,  // a meeting folder whose meeting.md is gone while the meeting's files stay
};

// What the library holds that the user must see to: a folder that a delete
// took out of the library and that could not be removed since (its path, and
// why, naming the entry that would not go from the meetings root), or a
// meeting whose document cannot be read, or is gone while its transcript,
// recording or analysis stay, which the list leaves out until it reads again
// (the path of its meeting.md, and why).
struct Leftover {
  std::string path;
  std::string error;
  // A delete's own that removed nothing: its first step failed and the
  // folder could not go back in place either.
  bool nothing_removed = false;
  LeftoverKind kind = LeftoverKind::kDeleted;
  std::string id;  // kUnreadable, kNoDocument: the meeting's id (its folder's name)
};

// What a delete refused before anything moved carries when the meeting's
// files cannot be removed as they are (their modes, owners or marks): trying
// again changes nothing until the user changes them.
struct NotRemovable {};
inline bool IsNotRemovable(const base::Error& err) { return base::AsError<NotRemovable>(err) != nullptr; }

inline constexpr std::string_view kDocFile = "meeting.md";
inline constexpr std::string_view kLiveTranscriptFile = "utterances.jsonl";
inline constexpr std::string_view kBatchTranscriptFile = "utterances.v2.jsonl";
inline constexpr std::string_view kAnalysisFile = "analysis.json";
// The analysis of a replace whose document change is not written yet
// (Store::ReplaceAnalysis); there only after a replace that stopped part way.
inline constexpr std::string_view kPendingAnalysisFile = "analysis.json.pending";
// What the document still owes to a refined transcript that a write put in
// place (Store::WriteBatchTranscript): there only after a write that stopped
// between the two files, and settled by the next start of a store on the
// root, or under the meeting's lock before its next change.
inline constexpr std::string_view kPendingDocFile = "meeting.md.pending";
// The folder of the meetings root where imports are made (StagedMeeting)
// and uploads staged: it has no meeting.md, so it is never a meeting.
inline constexpr std::string_view kImportStaging = ".import-tmp";
// The directory every invalid id maps to (never created).
inline constexpr std::string_view kInvalidIDDir = ".invalid-id";
// The fixed comment line that follows the front matter.
inline constexpr std::string_view kDocComment = "<!-- parlox meeting document; frontmatter is the query surface -->";

// The analysis that stands when a replace begins: its bytes (none when the
// meeting has no analysis) and whether they are those of an earlier replace
// whose document change was never written (a crash, a failed write).
struct StoredAnalysis {
  std::optional<std::string> bytes;
  bool pending = false;
};
// What a replace writes: the bytes of analysis.json and the change of the
// document that goes with them (none: the document stays as it is).
struct AnalysisUpdate {
  std::string bytes;
  std::function<base::Status(Meeting&)> change;
};

// How a listing learns that a meeting changed. kWatch has the system report
// changes in the library's folders, so an unchanged meeting costs nothing
// (where the system cannot, it falls back to kStat); kStat looks at every
// meeting.md on every listing. Either way an edit finished before a listing
// shows in it.
enum class Freshness { kWatch, kStat };

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The root as given.
  const std::string& Root() const;
  // The meeting's directory (root/".invalid-id" for an invalid id).
  std::string Dir(std::string_view id) const;

  base::Result<Meeting> Start(std::string_view title, base::Time started_at, const StartOptions& opts);
  // Where a start calls the hook tests set: once the meeting's folder is
  // made, before its lock is taken and its document written, so that a
  // listing runs right there. A staging (StageMeeting) calls it there too,
  // once its folder is made and before it is locked.
  void OnStart(std::function<void(std::string_view id)> hook);
  base::Result<Meeting> Get(std::string_view id);
  // Every readable meeting, newest first (equal start times in directory-name
  // order). A meeting whose meeting.md is there but cannot be read or parsed,
  // or is gone while the folder holds the meeting's other files, is left out
  // and kept as a leftover (Leftovers) until it reads again. A folder being
  // made by a start (no files yet) or written under the meeting's lock is not
  // such a leftover.
  base::Result<std::vector<Meeting>> List();
  // The same without copying the documents (they are shared with the
  // store's cache and never change).
  base::Result<std::vector<std::shared_ptr<const Meeting>>> ListShared();
  base::Result<bool> Active(std::string_view id);
  // Records the meeting's end (one that has ended keeps its end), never
  // before its start (an earlier end is its start). A document
  // that could not be written back fails with DocNotWritten; one that cannot
  // be read or parsed fails with that reason.
  base::Status End(std::string_view id, base::Time ended_at);
  // Removes the meeting's folder with everything in it, following no
  // symbolic link and crossing into no other mount: a meeting folder that
  // is a link loses the link alone, and what is mounted inside it (another
  // disk, a folder bound there) is never entered. Whole where it can be
  // known beforehand: a folder this process cannot empty (made read-only,
  // or holding a folder that is), a file or folder marked immutable or
  // append-only, another user's in a shared (sticky) folder, or one where
  // something is mounted is refused with the reason (NotRemovable) before
  // anything moves. Otherwise the folder leaves the library in one rename,
  // under the lock that keeps every sweep off it, and is emptied, its
  // document last. When a removal fails at its first step the folder goes
  // back in place, whole, and the delete fails with the reason; one that
  // fails later (a mount made meanwhile stays, with what is mounted) goes
  // on with everything else it can remove and gives what stays aside as a
  // leftover (Leftovers): the meeting is gone from the library either way.
  // Reasons name paths from the meetings root.
  base::Result<std::optional<Leftover>> Delete(std::string_view id);
  // Where a delete calls the hook tests set, so that a listing, another
  // process or the user acts right there.
  enum class DeleteStep {
    kMovedAside,  // the folder has left the library; path: its name now
    kRemoving,    // an entry of it is about to be removed; path: the entry's
  };
  // Paths are named from the meetings root.
  void OnDeleteStep(std::function<void(DeleteStep, std::string_view path)> hook);
  // What deletes left in the meetings root and what was found there at start
  // or by a listing that could not be removed (a delete that failed part
  // way, or one cut short and then kept from finishing): each is tried again
  // now, unless a delete is emptying it right now, and those that stay are
  // given, by path. Then the meetings the last listing left out (their
  // document unreadable, or missing), by id.
  std::vector<Leftover> Leftovers();
  // Calls report for each leftover once, when it is first found (for those
  // found already, at once); none stops the reports. A meeting left out of
  // the list is reported again only once it was listed in between, or its
  // reason changed.
  void OnLeftover(std::function<void(const Leftover&)> report);
  // Writes meeting.md of the directory named by m.ID (which must exist).
  base::Status WriteDoc(const Meeting& m);
  // Reads the document, calls change and, when it succeeds, writes it back,
  // all under the meeting's lock.
  base::Status UpdateDoc(std::string_view id, const std::function<base::Status(Meeting&)>& change);
  // Where an update of the document calls the hook tests set: before it
  // takes the meeting's lock, so that another writer acts right there.
  void OnUpdateDoc(std::function<void(std::string_view id)> hook);
  base::Status SetActionItemStatus(std::string_view id, int64_t index, std::string_view status);

  // Appends a live transcript line with the next sequence number (and the
  // current UTC time when its time is zero); returns the stored line. An
  // ended meeting refuses it (kErrNotActive) unless `accept_after_end`,
  // asked under the meeting's lock, says yes: only the live pipeline of a
  // meeting whose end is being made does, so the last words spoken before
  // the end are kept. Being asked under the lock, it answers for the end as
  // it stands, never for one recorded a moment after it was asked.
  base::Result<Utterance> Append(std::string_view id, Utterance u, const std::function<bool()>& accept_after_end = {});
  // Where an append calls the hook tests set: before it takes the meeting's
  // lock, so that an end (or another writer) acts right there.
  void OnAppend(std::function<void(std::string_view id)> hook);
  // Live transcript lines whose seq rises above the cursor; a cursor below 1
  // gives the whole transcript.
  base::Result<TranscriptPage> ReadSince(std::string_view id, int64_t cursor);
  // The same lines in their JSON form (AppendUtterance), joined by commas,
  // appended to out. The encoded lines of the last few transcripts read this
  // way are kept while the file's bytes stay the same, so such a read costs
  // a read of the file and a copy.
  base::Result<EncodedPage> ReadSinceJSON(std::string_view id, int64_t cursor, std::string& out);
  // The same without copying the kept lines: the page shares them with the
  // store, so an answer can be written from them after the meeting's lock
  // is let go.
  base::Result<SharedPage> ReadSinceShared(std::string_view id, int64_t cursor);
  // Replaces the refined transcript and, when `change` is given, changes the
  // document with it under one hold of the meeting's lock: both are written,
  // or neither (a failure leaves both files as they were). The transcript is
  // put in place before the document that names it, and a mark
  // (kPendingDocFile) holds the document's change meanwhile: a write that a
  // crash stopped there is finished by the next start (or the next change of
  // the meeting), one stopped before its transcript landed is taken back.
  base::Status WriteBatchTranscript(std::string_view id, const std::vector<Utterance>& lines,
                                    const std::function<base::Status(Meeting&)>& change = {});
  // Where a write of the refined transcript with a change of the document
  // calls the hook tests set: once the transcript is in place and before the
  // document is written; an error stops the write there, as a crash would.
  void OnBatchTranscriptPlaced(std::function<base::Status(std::string_view id)> hook);
  base::Result<std::vector<Utterance>> ReadBatchTranscript(std::string_view id);
  // The refined transcript's lines above the cursor in the JSON form
  // (AppendUtterance) of ReadSinceShared, from lines the store keeps encoded
  // while the file's bytes stay the same, as it keeps the live ones; no
  // lines when there is no refined transcript. Its failures are those of
  // ReadBatchTranscript.
  base::Result<BatchPage> ReadBatchShared(std::string_view id, int64_t cursor);
  // The transcript that stands for the meeting (RefinedStands), whole.
  base::Result<BestTranscript> ReadBestTranscript(std::string_view id);
  base::Status WriteAnalysis(std::string_view id, std::string_view bytes);
  base::Result<std::string> ReadAnalysis(std::string_view id);
  // Replaces analysis.json and changes the document to match, under one
  // hold of the meeting's lock, so that no other writer of either file comes
  // between them. `make` is given the analysis that stands (a pending one
  // first) and gives what to write, or nothing to leave both files as they
  // are; when it or the change fails nothing is written. A replace that
  // changes the document first keeps the new analysis in
  // kPendingAnalysisFile, then writes analysis.json, then the document, and
  // removes the pending file last: one stopped part way leaves it, and the
  // next replace is given it as pending and owes its document change.
  base::Status ReplaceAnalysis(
      std::string_view id,
      const std::function<base::Result<std::optional<AnalysisUpdate>>(const StoredAnalysis&)>& make);
  // Whether a replace of the meeting's analysis stopped before its
  // document change was written.
  bool AnalysisPending(std::string_view id) const;
  // Where a replace calls the hook tests set: after analysis.json is
  // written and before the document is; an error stops the replace there,
  // as a crash would.
  void OnAnalysisWritten(std::function<base::Status(std::string_view id)> hook);
  // Path of the recording: the first audio.* name in sorted order whose
  // extension is ".wav", else the first audio.* name.
  base::Result<std::string> AudioPath(std::string_view id);

  // A new meeting made outside the library, to be put in it whole
  // (StagedMeeting).
  base::Result<StagedMeeting> StageMeeting();

  // Runs fn while holding the meeting's lock (in-process mutex and the
  // directory flock), for callers that change a meeting's files themselves.
  base::Status WithLock(std::string_view id, const std::function<base::Status()>& fn);

  // The user's identity: the provider is replaced and read atomically; Self
  // calls it on every use and gives an empty identity while none is set.
  void SetSelf(SelfProvider provider);
  meeting::Self Self() const;

  // Speakers and guests (meeting/speakers.cpp, meeting/guests.cpp).
  SpeakerNamer Namer(const Meeting& m) const;
  base::Status SetSpeakerNames(std::string_view id, const std::map<std::string, std::string>& names);
  base::Status SetMeSpeaker(std::string_view id, std::string_view key);
  base::Status SetGuests(std::string_view id, const std::vector<Guest>& guests);

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<Store>> NewStore(std::string root, Freshness freshness);
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A meeting made outside the library and put in it whole: an import. Its
// folder lies in the root's kImportStaging, which no listing looks into,
// locked while this lives, and Place moves it into the library in one
// rename, so that the meeting is listed with all its files or not at all.
// One dropped before it is placed is removed with everything in it; one that
// a crash left is removed by the next start of a store on the root (its lock
// went with the process). What cannot be removed is a leftover
// (Store::Leftovers), named by its path. The store outlives it.
class StagedMeeting {
 public:
  StagedMeeting(StagedMeeting&&) noexcept;
  StagedMeeting& operator=(StagedMeeting&&) noexcept;
  ~StagedMeeting();

  // The id the meeting has once placed.
  const std::string& ID() const;
  // The staged folder, where the caller puts the recording (synced).
  const std::string& Dir() const;
  // Writes the folder's meeting.md, for the id ID().
  base::Status WriteDoc(const Meeting& m);
  // Writes the folder's refined transcript, numbered from 1.
  base::Status WriteBatchTranscript(const std::vector<Utterance>& lines);
  // Moves the folder into the library as the meeting ID(), in one rename
  // that lasts through a power cut; once placed, dropping this removes
  // nothing. On a failure the folder stays staged (and goes with this).
  base::Status Place();

 private:
  friend class Store;
  struct State;
  explicit StagedMeeting(std::unique_ptr<State> s);
  void Drop();
  std::unique_ptr<State> s_;
};

// Opens the store on root, creating it (and missing parents) with mode 0700;
// failure: "create meetings dir: ...". What an earlier run left half done is
// seen to: folders its deletes left aside and imports it staged go, and
// document changes owed to refined transcripts it wrote are made.
base::Result<std::shared_ptr<Store>> NewStore(std::string root, Freshness freshness = Freshness::kWatch);

// meeting.md text of a document and its reader (exposed for tests and tools).
base::Result<std::string> EncodeDoc(const Meeting& m);
base::Result<Meeting> ParseDoc(std::string_view text);

}  // namespace parlox::meeting
