#include "cloudsync/sync.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/digest.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/number.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/url.h"
#include "cloudsync/bundle.h"
#include "e2ee/e2ee.h"
#include "meeting/meeting.h"

namespace parlox::cloudsync {

namespace files = base::fs;

namespace {

// The files that travel, in ascending name order (the order they are written).
constexpr std::string_view kTravelling[] = {meeting::kAnalysisFile, meeting::kDocFile, meeting::kLiveTranscriptFile,
                                            meeting::kBatchTranscriptFile};

// Conflict copies: the local file and the suffix of its copy, in copy order.
struct CopyName {
  std::string_view file;
  std::string_view suffix;
};
constexpr CopyName kCopies[] = {{meeting::kDocFile, ".md"},
                                {meeting::kLiveTranscriptFile, ".jsonl"},
                                {meeting::kBatchTranscriptFile, ".v2.jsonl"},
                                {meeting::kAnalysisFile, ".analysis.json"}};

// Marks the error of a meeting the pass leaves out (reported in the pass
// result with its reason) while it goes on with the others.
struct MeetingSkipped {};

base::Error Skip(std::string message, std::optional<base::Error> cause = std::nullopt) {
  return base::Error::Typed(MeetingSkipped{}, std::move(message), std::move(cause));
}

// What this machine knows of a meeting's blob. The digests of the blobs it
// pushed or pulled (oldest first, the last one being the blob of
// remote_version when it is known) recognise a blob the service hands out
// again under another version: the version lies outside the sealed bundle,
// so a replayed blob opens as well as a new one. An upload whose answer never
// came (the connection lost, a stall, an error answer) leaves its blob's
// digest and content checksum as unconfirmed: the service may have stored it,
// and when it gives that blob later it is this machine's own, not a conflict.
struct Entry {
  int64_t remote_version = 0;
  std::string pushed_checksum;
  std::vector<std::string> seen_blobs;
  std::string unconfirmed_blob;
  std::string unconfirmed_checksum;
};
using State = std::map<std::string, Entry, std::less<>>;

// The digests kept per meeting. Each push or pull seals or brings a blob
// under a fresh nonce, so the list would grow with every edit; a replay is
// the service giving an old blob as a newer version, and the blobs of the
// last versions are the ones a stale cache or a rolled-back store gives. A
// blob older than these still opens; the state file stays small.
constexpr size_t kSeenBlobsKept = 16;

// Without a save in between, the state is saved once this long has passed
// since the last save, so that a pass killed part-way does not lose a long
// run of transfers; otherwise it is saved once, at the end of the pass.
constexpr auto kStateCheckpoint = std::chrono::seconds(10);

// A blob's digest as the state keeps it: 128 bits of its SHA-256, enough to
// tell blobs apart, since each is sealed under a fresh random nonce.
std::string BlobDigest(std::string_view blob) { return base::SHA256Hex(blob).substr(0, 32); }

// A blob this machine pushed or pulled before, given again as anything but
// the version it has now: a replay.
bool IsReplay(const Entry& e, const std::string& digest, int64_t version) {
  if (std::find(e.seen_blobs.begin(), e.seen_blobs.end(), digest) == e.seen_blobs.end()) return false;
  return digest != e.seen_blobs.back() || version != e.remote_version;
}

base::Result<State> LoadState(const std::string& path) {
  auto text = files::ReadFile(path);
  if (!text) {
    if (files::IsNotExist(text.error())) return State{};
    return base::Fail(text.error());
  }
  const auto j = PARLOX_TRY_WRAP(base::ParseJSON(*text), fmt::format("parse {}", path));
  State state;
  if (j.is_null()) return state;
  if (!j.is_object()) return base::Fail(base::Errorf("parse {}: not a JSON object", path));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const base::JSON& v = it.value();
    if (!v.is_object()) return base::Fail(base::Errorf("parse {}: entry {} is not an object", path, it.key()));
    Entry e{base::JSONInt(v, "remote_version"), base::JSONString(v, "pushed_checksum"), {}, {}, {}};
    if (const auto seen = v.find("seen_blobs"); seen != v.end() && seen->is_array()) {
      for (const auto& d : *seen) {
        if (d.is_string()) e.seen_blobs.push_back(d.get<std::string>());
      }
      // A file written before the list was bounded holds every blob since.
      if (e.seen_blobs.size() > kSeenBlobsKept) {
        e.seen_blobs.erase(e.seen_blobs.begin(), e.seen_blobs.end() - kSeenBlobsKept);
      }
    }
    e.unconfirmed_blob = base::JSONString(v, "unconfirmed_blob");
    e.unconfirmed_checksum = base::JSONString(v, "unconfirmed_checksum");
    state[it.key()] = std::move(e);
  }
  return state;
}

base::Status SaveState(const std::string& home, const std::string& path, const State& state) {
  base::JSON j = base::JSON::object();
  for (const auto& [id, e] : state) {
    j[id] = base::JSON{{"remote_version", e.remote_version}, {"pushed_checksum", e.pushed_checksum}};
    if (!e.seen_blobs.empty()) j[id]["seen_blobs"] = e.seen_blobs;
    if (!e.unconfirmed_blob.empty()) {
      j[id]["unconfirmed_blob"] = e.unconfirmed_blob;
      j[id]["unconfirmed_checksum"] = e.unconfirmed_checksum;
    }
  }
  PARLOX_TRY(files::MkdirAll(home));
  PARLOX_TRY(files::WriteFileAtomic(path, base::DumpJSON(j, 2) + "\n", 0600));
  return {};
}

// The state file's lock, one pass at a time in this process and across
// processes: waits for it until the context ends.
base::Result<files::FileLock> LockPass(const base::Ctx& ctx, const std::string& path) {
  for (;;) {
    if (auto held = PARLOX_TRY(files::FileLock::TryAcquire(path))) return std::move(*held);
    if (ctx && ctx->WaitFor(std::chrono::milliseconds(20))) return base::Fail(*ctx->Err());
    if (!ctx) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The synchronised files of a meeting's directory.
base::Result<Files> ReadLocal(const std::string& dir) {
  Files f;
  f.emplace(meeting::kDocFile, PARLOX_TRY(files::ReadFile(files::JoinPath(dir, meeting::kDocFile))));
  auto live = files::ReadFile(files::JoinPath(dir, meeting::kLiveTranscriptFile));
  if (live) {
    f.emplace(meeting::kLiveTranscriptFile, std::move(*live));
  } else if (files::IsNotExist(live.error())) {
    f.emplace(meeting::kLiveTranscriptFile, "");
  } else {
    return base::Fail(live.error());
  }
  auto batch = files::ReadFile(files::JoinPath(dir, meeting::kBatchTranscriptFile));
  if (batch) {
    f.emplace(meeting::kBatchTranscriptFile, std::move(*batch));
  } else if (!files::IsNotExist(batch.error())) {
    return base::Fail(batch.error());
  }
  return f;
}

// The part of a pulled bundle that a push would carry: what the state compares.
std::string PushedChecksum(const Files& remote) {
  Files f;
  for (std::string_view name : {meeting::kDocFile, meeting::kLiveTranscriptFile, meeting::kBatchTranscriptFile}) {
    auto it = remote.find(name);
    if (it != remote.end()) {
      f.emplace(name, it->second);
    } else if (name == meeting::kLiveTranscriptFile) {
      f.emplace(name, "");
    }
  }
  return ContentChecksum(f);
}

// Removes temporary files that a killed pass left beside the files it writes.
void SweepTemporaries(const std::string& dir) {
  auto entries = files::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".tmp")) continue;
    bool ours = e.name.starts_with("conflict-");
    for (std::string_view t : kTravelling) ours = ours || e.name.starts_with(std::string(t) + ".");
    if (ours) (void)files::Remove(files::JoinPath(dir, e.name));
  }
}

// Writes the travelling files of a bundle into dir, all or none (a full disk
// leaves the meeting as it was); other names are ignored.
base::Status WriteFiles(const std::string& dir, const Files& remote) {
  std::vector<files::FileWrite> writes;
  for (std::string_view name : kTravelling) {
    auto it = remote.find(name);
    if (it != remote.end()) writes.push_back({files::JoinPath(dir, name), it->second});
  }
  return files::WriteFilesAtomic(writes, 0600);
}

// True when writing the bundle would change no local file.
bool SameAsLocal(const std::string& dir, const Files& remote) {
  for (std::string_view name : kTravelling) {
    auto it = remote.find(name);
    if (it == remote.end()) continue;
    auto local = files::ReadFile(files::JoinPath(dir, name));
    if (!local || *local != it->second) return false;
  }
  return true;
}

std::string CopyPath(const std::string& dir, int64_t stamp, std::string_view suffix) {
  return files::JoinPath(dir, fmt::format("conflict-{}{}", stamp, suffix));
}

// Keeps the local files as conflict copies sharing one millisecond stamp. Copies
// of exactly these files left by an interrupted pass are kept instead of made
// again, and no copy replaces an existing file. `made` receives the copies
// written now.
base::Status WriteConflictCopies(const std::string& dir, int64_t now_ms, std::vector<std::string>& made) {
  std::vector<std::pair<CopyName, std::string>> local;
  for (const CopyName& c : kCopies) {
    if (auto data = files::ReadFile(files::JoinPath(dir, c.file))) local.emplace_back(c, std::move(*data));
  }
  if (local.empty()) return {};
  if (auto entries = files::ReadDir(dir)) {
    for (const auto& e : *entries) {
      if (!e.name.starts_with("conflict-") || !e.name.ends_with(".md")) continue;
      // A name whose number is not a stamp (no digits, a sign, out of range) is no copy of ours.
      const std::string digits = e.name.substr(9, e.name.size() - 12);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::optional<int64_t> parsed = base::ParseInt64(digits);
      if (!parsed) continue;
      const int64_t stamp = *parsed;
      bool same = true;
      for (const auto& [c, data] : local) {
        auto copy = files::ReadFile(CopyPath(dir, stamp, c.suffix));
        same = same && copy && *copy == data;
      }
      if (same) return {};
    }
  }
  int64_t stamp = now_ms;
  auto taken = [&](int64_t s) {
    for (const CopyName& c : kCopies) {
      if (files::Stat(CopyPath(dir, s, c.suffix))) return true;
    }
    return false;
  };
  while (taken(stamp)) ++stamp;
  for (const auto& [c, data] : local) {
    std::string path = CopyPath(dir, stamp, c.suffix);
    PARLOX_TRY(files::WriteFileAtomic(path, data, 0600));
    made.push_back(std::move(path));
  }
  return {};
}

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a meeting the pass did not come to is reported with, once two
// transfers in a row stalled: every further one would likely cost its stall
// limit as well.
constexpr std::string_view kNotTried = "not tried: two transfers in a row stalled, so the pass ended";

// The same once a transfer never reached the service (its name did not
// resolve, no connection opened, a web page answered in its place): every
// further one would fail alike.
std::string NotTriedUnreachable(std::string_view base_url) {
  return fmt::format("not tried: Parlox Cloud at {} could not be reached, so the pass ended",
                     base::URLForDisplay(base_url));
}

struct Pass {
  const base::Ctx& ctx;
  meeting::Store& store;
  const Client& client;
  std::string_view token;
  const e2ee::SecretBytes& master_key;
  const SyncOptions& opts;
  std::string state_path;
  std::string staging;
  State state;
  SyncResult result;
  // The state differs from the file; when it was last saved.
  bool changed = false;
  std::chrono::steady_clock::time_point saved_at = std::chrono::steady_clock::now();
  // Blob transfers that stalled one after the other.
  int stalled_in_row = 0;
  // Why the pass tries no more transfers (the "not tried" text), once it does not.
  std::string ended_why;

  bool Recording(std::string_view id) const { return opts.recording && opts.recording(id); }
  int64_t NowMs() const { return opts.now_ms ? opts.now_ms() : SystemNowMs(); }

  base::Status Save() {
    if (!changed) return {};
    PARLOX_TRY(SaveState(opts.home, state_path, state));
    changed = false;
    saved_at = std::chrono::steady_clock::now();
    return {};
  }

  // Saves the state when a checkpoint is due.
  base::Status Checkpoint() {
    if (std::chrono::steady_clock::now() - saved_at < kStateCheckpoint) return {};
    return Save();
  }

  // The meeting's entry once this machine pushed or pulled the blob of that digest.
  void Record(const std::string& id, int64_t version, std::string checksum, const std::string& digest) {
    Entry& e = state[id];
    e.remote_version = version;
    e.pushed_checksum = std::move(checksum);
    std::erase(e.seen_blobs, digest);
    e.seen_blobs.push_back(digest);
    if (e.seen_blobs.size() > kSeenBlobsKept) e.seen_blobs.erase(e.seen_blobs.begin());
    e.unconfirmed_blob.clear();
    e.unconfirmed_checksum.clear();
    changed = true;
  }

  base::Status Cancelled() const {
    if (ctx) {
      if (auto err = ctx->Err()) return base::Fail(*err);
    }
    return {};
  }

  // True once two transfers in a row stalled, or one never reached the
  // service: the pass tries no more.
  bool Ended() const { return !ended_why.empty(); }

  // Counts a blob transfer's outcome towards the stalls in a row, and ends
  // the transfers once the service cannot be reached.
  void Transferred(const base::Error* err) {
    if (err != nullptr && base::IsError(*err, base::http::kErrStalled)) {
      ++stalled_in_row;
    } else {
      stalled_in_row = 0;
    }
    if (!ended_why.empty()) return;
    if (err != nullptr && (err->As<base::http::NotSent>() || err->As<base::http::PageAnswered>())) {
      ended_why = NotTriedUnreachable(client.BaseURL());
    } else if (stalled_in_row >= 2) {
      ended_why = kNotTried;
    }
  }

  // A failed transfer: a token the service refuses, a service that asks for
  // fewer requests (every next transfer would be refused too) and the end of
  // the pass's context end the pass; any other failure (an error answer, a
  // connection lost, a body cut short, a stall) leaves this meeting out until
  // the next pass, and one that never reached the service (a name that does
  // not resolve, a connection that does not open, a network's sign-in page
  // in its place) also leaves every meeting after it out, as not tried. `in`
  // puts the meeting's context around the error.
  template <class In>
  base::Error TransferFailed(const base::Error& err, In in) {
    Transferred(&err);
    if (base::IsError(err, kErrUnauthorized) || base::IsError(err, kErrRateLimited)) return in(err);
    if (auto cancelled = Cancelled(); !cancelled) return cancelled.error();
    return in(Skip(err.Message(), err));
  }

  struct Fetched {
    Files files;
    int64_t version = 0;
    std::string digest;  // of the sealed blob
  };

  // Fetches, opens and checks a blob; nothing is written yet. For an
  // adoption the errors come without context (the caller names the conflict).
  base::Result<Fetched> Fetch(const std::string& id, bool adopting) {
    auto context = [&](std::string_view step) {
      return adopting ? std::string() : fmt::format("{} meeting {}", step, id);
    };
    auto in = [&](const base::Error& err, std::string_view step) {
      return adopting ? err : base::Wrap(err, context(step));
    };
    if (Ended()) return base::Fail(in(Skip(ended_why), "fetch"));
    auto blob = client.GetBlob(ctx, token, id);
    if (!blob) return base::Fail(TransferFailed(blob.error(), [&](const base::Error& e) { return in(e, "fetch"); }));
    Transferred(nullptr);
    std::string digest = BlobDigest(blob->data);
    if (auto it = state.find(id); it != state.end() && IsReplay(it->second, digest, blob->version)) {
      return base::Fail(in(Skip(fmt::format("the cloud gives as version {} a blob this computer already pushed or "
                                            "pulled (a replay); nothing was replaced",
                                            blob->version)),
                           "fetch"));
    }
    auto remote = DecryptMeetingBundle(master_key, id, blob->data);
    if (!remote) return base::Fail(in(Skip(remote.error().Message(), remote.error()), "decrypt"));
    auto doc = remote->find(meeting::kDocFile);
    if (doc == remote->end()) {
      return base::Fail(in(Skip(fmt::format("the bundle holds no {}", meeting::kDocFile)), "materialize"));
    }
    if (auto parsed = meeting::ParseDoc(doc->second); !parsed) {
      return base::Fail(
          in(Skip(fmt::format("{}: {}", meeting::kDocFile, parsed.error().Message()), parsed.error()), "materialize"));
    }
    return Fetched{std::move(*remote), blob->version, std::move(digest)};
  }

  // Under the meeting's lock: writes the remote files when the local ones are
  // still those of the last sync, else keeps conflict copies first (none when
  // the remote files equal the local ones). Records the outcome. A write that
  // fails (a full disk) leaves the meeting as it was, without the copies made
  // for it, and the meeting out of the pass.
  base::Status Apply(const std::string& id, const Fetched& fetched, const std::string* last_checksum) {
    const Files& remote = fetched.files;
    const std::string dir = store.Dir(id);
    enum class Outcome { kPulled, kConflicted, kSame } outcome = Outcome::kPulled;
    auto st = store.WithLock(id, [&]() -> base::Status {
      SweepTemporaries(dir);
      if (last_checksum != nullptr) {
        auto local = ReadLocal(dir);
        if (local && ContentChecksum(*local) == *last_checksum) return WriteFiles(dir, remote);
      }
      if (SameAsLocal(dir, remote)) {
        outcome = Outcome::kSame;
        return {};
      }
      outcome = Outcome::kConflicted;
      std::vector<std::string> copies;
      base::ScopeGuard undo([&] {
        for (const std::string& path : copies) (void)files::Remove(path);
      });
      PARLOX_TRY(WriteConflictCopies(dir, NowMs(), copies));
      PARLOX_TRY(WriteFiles(dir, remote));
      undo.Dismiss();
      return {};
    });
    if (!st) return base::Fail(Skip(st.error().Message(), st.error()));
    Record(id, fetched.version, PushedChecksum(remote), fetched.digest);
    if (outcome == Outcome::kPulled) result.pulled.push_back(id);
    if (outcome == Outcome::kConflicted) result.conflicted.push_back(id);
    return Checkpoint();
  }

  // A meeting with no directory here: assembled in the staging directory and
  // renamed into place, so that it is listed whole or not at all.
  base::Status Materialize(const std::string& id, const Fetched& fetched) {
    const Files& remote = fetched.files;
    const std::string target = store.Dir(id);
    if (!files::Stat(target)) {
      const std::string parent = files::JoinPath(staging, PARLOX_TRY(base::RandomHex(8)));
      const std::string dir = files::JoinPath(parent, id);
      base::ScopeGuard sweep([&] { (void)files::RemoveAll(staging); });
      auto staged = [&]() -> base::Status {
        PARLOX_TRY(files::MkdirAll(dir));
        return WriteFiles(dir, remote);
      }();
      if (!staged) return base::Fail(Skip(staged.error().Message(), staged.error()));
      const base::Status moved = files::RenameNoReplace(dir, target);
      if (moved) {
        Record(id, fetched.version, PushedChecksum(remote), fetched.digest);
        result.pulled.push_back(id);
        return Checkpoint();
      }
      if (const int err = files::ErrnoOf(moved.error()); err != EEXIST && err != ENOTEMPTY) {
        return base::Fail(Skip(moved.error().Message(), moved.error()));
      }
    }
    // The directory exists (without a readable document, or made meanwhile).
    return Apply(id, fetched, nullptr);
  }

  // The fetched blob is the one this machine uploaded without hearing the
  // answer.
  bool Ours(const std::string& id, const Fetched& fetched) const {
    auto it = state.find(id);
    return it != state.end() && !it->second.unconfirmed_blob.empty() && it->second.unconfirmed_blob == fetched.digest;
  }

  // Takes the remote version of a meeting changed on both sides; every
  // failure is "conflict on meeting <id>: " and its cause. The blob of an
  // upload whose answer was lost is this machine's own: it is recorded as
  // pushed, and what changed here since is pushed over it.
  base::Status Adopt(const std::string& id, std::set<std::string>& local) {
    const auto context = [&] { return fmt::format("conflict on meeting {}", id); };
    auto fetched = PARLOX_TRY_WRAP(Fetch(id, true), context());
    if (Ours(id, fetched)) {
      const Entry& e = state[id];
      const std::string sum = e.unconfirmed_checksum;
      Record(id, fetched.version, sum, fetched.digest);
      auto now = LocalChecksum(id);
      if (now && *now == sum) {
        result.pushed.push_back(id);
        return Checkpoint();
      }
      return Push(id, local);
    }
    PARLOX_TRY_WRAP(Apply(id, fetched, nullptr), context());
    return {};
  }

  // Uploads a sealed bundle; a failure leaves the blob as unconfirmed.
  base::Result<PutResult> Upload(const std::string& id, const SealedBundle& sealed, const std::string& sum,
                                 int64_t expected, std::string_view step) {
    auto put = client.PutBlob(ctx, token, id, sealed.blob, expected);
    if (!put) {
      Entry& entry = state[id];
      entry.unconfirmed_blob = BlobDigest(sealed.blob);
      entry.unconfirmed_checksum = sum;
      changed = true;
      return base::Fail(TransferFailed(
          put.error(), [&](const base::Error& e) { return base::Wrap(e, fmt::format("{} meeting {}", step, id)); }));
    }
    Transferred(nullptr);
    return put;
  }

  base::Status Push(const std::string& id, std::set<std::string>& local) {
    Files f;
    auto read = store.WithLock(id, [&]() -> base::Status {
      f = PARLOX_TRY(ReadLocal(store.Dir(id)));
      return {};
    });
    if (!read) {
      // Deleted since it was listed: nothing to push, and the pull sees it as not local.
      if (base::IsError(read.error(), meeting::kErrNotFound) || files::IsNotExist(read.error())) return {};
      return base::Fail(base::Wrapf(read.error(), "read meeting {}: {}", id, read.error().Message()));
    }
    local.insert(id);
    const std::string plain = MarshalBundle(f);
    if (const size_t sealed_size = plain.size() + e2ee::kNonceLen + e2ee::kTagLen; sealed_size > kMaxBlobSize) {
      return base::Fail(
          Skip(fmt::format("push meeting {}: its files take {} bytes sealed, more than the {} a blob may hold", id,
                           sealed_size, kMaxBlobSize)));
    }
    const std::string sum = base::SHA256Hex(plain);
    Entry entry;
    if (auto it = state.find(id); it != state.end()) entry = it->second;
    if (entry.remote_version > 0 && entry.pushed_checksum == sum) return {};
    if (Ended()) return base::Fail(Skip(fmt::format("push meeting {}: {}", id, ended_why)));
    const auto sealed =
        PARLOX_TRY_WRAP(EncryptMeetingBundle(master_key, id, f, opts.random ? *opts.random : e2ee::SystemRandom()),
                        fmt::format("encrypt meeting {}", id));
    auto put = PARLOX_TRY(Upload(id, sealed, sum, entry.remote_version, "push"));
    if (put.conflict && put.conflict->version == 0) {
      // The service lost the blob the state expected: store it afresh.
      put = PARLOX_TRY(Upload(id, sealed, sum, 0, "re-push"));
      if (put.conflict) {
        const BlobMeta& m = *put.conflict;
        return base::Fail(base::Errorf(
            "push meeting {}: unexpected conflict on fresh blob: {{ID:{} Version:{} Checksum:{} SizeBytes:{} "
            "UpdatedAt:{}}}",
            id, m.id, m.version, m.checksum, m.size_bytes, m.updated_at));
      }
    }
    if (!put.conflict) {
      Record(id, put.version, sum, BlobDigest(sealed.blob));
      result.pushed.push_back(id);
      return Checkpoint();
    }
    if (Recording(id)) return {};  // never overwritten while recorded; the next pass settles it
    return Adopt(id, local);
  }

  // The checksum of a local meeting's synchronised files, read under its lock.
  base::Result<std::string> LocalChecksum(const std::string& id) {
    std::string sum;
    PARLOX_TRY(store.WithLock(id, [&]() -> base::Status {
      sum = ContentChecksum(PARLOX_TRY(ReadLocal(store.Dir(id))));
      return {};
    }));
    return sum;
  }

  base::Status Pull(const BlobMeta& b, std::set<std::string>& local) {
    // Ids the store would not write under are never fetched; a meeting the
    // push step left out is not tried again.
    if (!meeting::ValidWriteID(b.id) || Failed(b.id)) return {};
    if (b.size_bytes > static_cast<int64_t>(kMaxBlobSize)) {
      return base::Fail(Skip(fmt::format("fetch meeting {}: its blob takes {} bytes, more than the {} a blob may hold",
                                         b.id, b.size_bytes, kMaxBlobSize)));
    }
    Entry entry;
    if (auto it = state.find(b.id); it != state.end()) entry = it->second;
    if (local.contains(b.id)) {
      if (b.version <= entry.remote_version || Recording(b.id)) return {};
      const std::string sum = PARLOX_TRY_WRAP(LocalChecksum(b.id), fmt::format("read meeting {}", b.id));
      // Changed here since the last sync as well: the remote version wins.
      if (sum != entry.pushed_checksum) return Adopt(b.id, local);
      auto fetched = PARLOX_TRY(Fetch(b.id, false));
      PARLOX_TRY_WRAP(Apply(b.id, fetched, &entry.pushed_checksum), fmt::format("materialize meeting {}", b.id));
      return {};
    }
    if (Recording(b.id)) return {};
    auto fetched = PARLOX_TRY(Fetch(b.id, false));
    PARLOX_TRY_WRAP(Materialize(b.id, fetched), fmt::format("materialize meeting {}", b.id));
    return {};
  }

  bool Failed(std::string_view id) const {
    return std::any_of(result.failed.begin(), result.failed.end(), [&](const SyncFailure& f) { return f.id == id; });
  }

  // A skipped meeting goes into the result; any other failure ends the pass.
  base::Status Settle(const std::string& id, base::Status st) {
    if (st || !base::AsError<MeetingSkipped>(st.error())) return st;
    result.failed.push_back(SyncFailure{id, st.error().Message()});
    return {};
  }

  // Once the transfers ended (two stalls in a row, a service that cannot be
  // reached), the meetings that would still be pushed are named as not
  // tried, and no blob is listed or pulled.
  base::Status Run() {
    state = PARLOX_TRY(LoadState(state_path));
    (void)files::RemoveAll(staging);  // what an interrupted pass left
    const auto listed = PARLOX_TRY(store.ListShared());
    std::set<std::string> local;
    for (const auto& m : listed) {
      PARLOX_TRY(Cancelled());
      PARLOX_TRY(Settle(m->id, Push(m->id, local)));
    }
    PARLOX_TRY(Cancelled());
    if (Ended()) return {};
    const auto blobs = PARLOX_TRY_WRAP(client.ListBlobs(ctx, token), "list blobs");
    for (const BlobMeta& b : blobs) {
      PARLOX_TRY(Cancelled());
      PARLOX_TRY(Settle(b.id, Pull(b, local)));
    }
    return {};
  }
};

}  // namespace

base::JSON SyncResultJSON(const SyncResult& r) {
  auto list = [](const std::vector<std::string>& ids) -> base::JSON {
    if (ids.empty()) return nullptr;
    return base::JSON(ids);
  };
  base::JSON j{{"pushed", list(r.pushed)}, {"pulled", list(r.pulled)}, {"conflicted", list(r.conflicted)}};
  if (!r.failed.empty()) {
    base::JSON failed = base::JSON::array();
    for (const SyncFailure& f : r.failed) failed.push_back(base::JSON{{"id", f.id}, {"error", f.error}});
    j["failed"] = std::move(failed);
  }
  return j;
}

std::string StatePath(std::string_view home, std::string_view base_url) {
  if (base_url.empty()) return files::JoinPath(home, "cloud-sync-state.json");
  return files::JoinPath(home, fmt::format("cloud-sync-state-{}.json", base::SHA256Hex(base_url).substr(0, 16)));
}

base::Result<SyncResult> Sync(const base::Ctx& ctx, meeting::Store& store, const Client& client, std::string_view token,
                              const e2ee::SecretBytes& master_key, const SyncOptions& opts) {
  if (opts.home.empty()) return base::Fail(base::Error::New("cloudsync: no application directory"));
  PARLOX_TRY(files::MkdirAll(opts.home));
  const std::string state_path = StatePath(opts.home, client.BaseURL());
  const auto lock = PARLOX_TRY(LockPass(ctx, state_path + ".lock"));
  const std::string staging =
      files::JoinPath(store.Root(), std::string(kStagingPrefix) + base::SHA256Hex(client.BaseURL()).substr(0, 16));
  Pass pass{ctx, store, client, token, master_key, opts, state_path, staging, {}, {}};
  // What the pass did (files written, uploads made) is recorded whether it
  // ended well or not.
  const base::Status ran = pass.Run();
  const base::Status saved = pass.Save();
  PARLOX_TRY(ran);
  PARLOX_TRY(saved);
  return std::move(pass.result);
}

}  // namespace parlox::cloudsync
