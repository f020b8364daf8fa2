// A refined transcript and the change of the document that names it, put in
// place one after the other so that a crash between them leaves a meeting
// that the next start can make whole: the mark kPendingDocFile holds the
// document's change from before the transcript lands until the document is
// written.
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "meeting/store.h"
#include "meeting/store_internal.h"

namespace parlox::meeting {
namespace {

constexpr std::string_view kTranscriptDigest = "transcript_sha256";
constexpr std::string_view kDocumentChange = "document";

// The mark's text: the digest of the transcript it was written for, and the
// document's keys that the change sets (null for those it leaves out), so
// that settling it changes only them, whatever else changed meanwhile.
std::string MarkText(const Meeting& before, const Meeting& after, std::string_view transcript) {
  const base::JSON was = ToJSON(before);
  const base::JSON now = ToJSON(after);
  base::JSON change = base::JSON::object();
  for (const auto& [key, value] : now.items()) {
    if (!was.contains(key) || was[key] != value) change[key] = value;
  }
  for (const auto& [key, value] : was.items()) {
    if (!now.contains(key)) change[key] = nullptr;
  }
  return base::DumpJSON(
             base::JSON{{kTranscriptDigest, base::SHA256Hex(transcript)}, {kDocumentChange, std::move(change)}}) +
         "\n";
}

// A mark's digest and change; none for a text that is no mark of ours.
struct Owed {
  std::string digest;
  base::JSON change;
};
std::optional<Owed> ParseMark(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  const base::JSON* change = base::JSONMember(*j, kDocumentChange);
  const std::string digest = base::JSONString(*j, kTranscriptDigest);
  if (!change || !change->is_object() || digest.empty()) return std::nullopt;
  return Owed{digest, *change};
}

// Writes the mark in place, synced with its folder: no temporary file of it
// is ever left, and one that a crash cut short reads as no mark (ParseMark),
// which the settle removes. A failure removes it again.
base::Status WriteMark(const std::string& path, std::string_view text) {
  PARLOX_TRY(base::fs::Remove(path));  // an earlier mark, or whatever took its name, goes
  auto file = PARLOX_TRY(base::fs::File::CreateExclusive(path, 0600));
  base::Status written = file.Write(text);
  if (written) written = file.Sync();
  if (auto closed = file.Close(); written && !closed) written = closed;
  if (written) written = base::fs::SyncDir(base::fs::DirName(path));
  if (!written) (void)base::fs::Remove(path);
  return written;
}

}  // namespace

base::Status Store::Impl::WriteBatchAndDoc(std::string_view id, const Meeting& before, const Meeting& after,
                                           const std::string& data) {
  const std::string transcript_path = FileOf(id, kBatchTranscriptFile);
  const std::string mark_path = FileOf(id, kPendingDocFile);
  // What goes back should the document not follow: the transcript as it is.
  std::optional<std::string> earlier;
  if (auto t = base::fs::ReadFile(transcript_path)) {
    earlier = std::move(*t);
  } else if (!base::fs::IsNotExist(t.error())) {
    return base::Fail(t.error());
  }
  // The mark first: a crash from here on leaves it for the settle, which
  // finishes the change once the transcript is the new one, and takes it
  // back (with the new files written so far) while it is not.
  PARLOX_TRY(WriteMark(mark_path, MarkText(before, after, data)));
  // A failure that is reported takes the mark away: a change said to have
  // failed never becomes the meeting's later.
  base::ScopeGuard unmark([&] { (void)base::fs::Remove(mark_path); });
  // Both files are written whole before either is in place, so that a full
  // disk stops the change before it; each goes in place in a rename, which
  // needs no room.
  auto transcript = PARLOX_TRY(base::fs::PreparedWrite::Prepare(transcript_path, data, 0600));
  auto save = PARLOX_TRY(PrepareSave(after));
  PARLOX_TRY(transcript.Commit());
  std::function<base::Status(std::string_view)> hook;
  {
    std::lock_guard g(hook_mu);
    hook = batch_hook;
  }
  if (hook) {
    if (auto st = hook(id); !st) {
      unmark.Dismiss();  // as a crash would: the mark stays for the settle
      return st;
    }
  }
  if (auto saved = CommitSave(save); !saved) {
    // The document did not follow: the transcript goes back as it was.
    base::Status back = base::Ok();
    if (earlier) {
      if (auto put = base::fs::WriteFileAtomic(transcript_path, *earlier, 0600); !put) back = base::Fail(put.error());
    } else {
      back = base::fs::Remove(transcript_path);
    }
    if (back) return saved;
    return base::Fail(base::Error::WithCause(
        fmt::format("{}; the new refined transcript stays in place, as the earlier one could not be put back: {}",
                    saved.error().Message(), back.error().Message()),
        saved.error()));
  }
  return {};
}

base::Status Store::Impl::SettleDoc(std::string_view id) {
  const std::string mark_path = FileOf(id, kPendingDocFile);
  auto text = base::fs::ReadFile(mark_path);
  if (!text) {
    if (base::fs::IsNotExist(text.error())) return {};
    return base::Fail(text.error());
  }
  if (const std::optional<Owed> owed = ParseMark(*text)) {
    auto transcript = base::fs::ReadFile(FileOf(id, kBatchTranscriptFile));
    if (!transcript && !base::fs::IsNotExist(transcript.error())) return base::Fail(transcript.error());
    if (transcript && base::SHA256Hex(*transcript) == owed->digest) {
      // The transcript landed: the document gets what it owes, over what
      // it says now.
      auto doc = PARLOX_TRY(Load(id));
      base::JSON j = ToJSON(*doc);
      for (const auto& [key, value] : owed->change.items()) {
        if (value.is_null()) {
          j.erase(key);
        } else {
          j[key] = value;
        }
      }
      Meeting m = PARLOX_TRY(MeetingFromJSON(j));
      m.id = std::string(id);
      if (m != *doc) PARLOX_TRY(Save(m));
    }
  }
  // What the write the mark belonged to left beside the files goes with it.
  for (std::string_view name : {kBatchTranscriptFile, kDocFile}) {
    base::fs::RemoveStaleTemps(FileOf(id, name));
  }
  return base::fs::Remove(mark_path);
}

void Store::Impl::SettleAtStart(const std::string& id) {
  if (!base::fs::Lstat(FileOf(id, kPendingDocFile))) return;
  auto state = State(id);
  std::lock_guard g(state->mu);
  auto folder = base::fs::DirHandle::OpenNoFollow(DirOf(id));
  if (!folder) return;
  // A process that holds the meeting's lock settled the mark as it took it.
  auto free = folder->TryLock();
  if (!free || !*free) return;
  (void)SettleDoc(id);
}

}  // namespace parlox::meeting
