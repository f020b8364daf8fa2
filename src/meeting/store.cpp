#include "meeting/store.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/dir_watch.h"
#include "base/fs.h"
#include "base/tasks.h"
#include "base/unicode.h"
#include "meeting/transcript.h"

namespace parlox::meeting {
namespace {

using base::fs::FileKey;

// How long a file's times may still read as those of the change before:
// writes within one tick of the file system's clock (a second or two on
// some) can leave them as they were. A file whose status last changed longer
// ago than this when a read starts cannot change again without a new key,
// since the next change sets its change time to that tick or a later one.
constexpr int64_t kSettleNanos = 2'000'000'000;

// Whether a file with this key, taken after start_ns (the system clock, in
// nanoseconds since the epoch), had settled then.
bool SettledAt(const FileKey& key, int64_t start_ns) {
  return key.ctime_ns > 0 && key.ctime_ns < start_ns - kSettleNanos;
}

// The checked part of a live transcript in the form answers are written in:
// the lines kept from it (those whose seq rises above every earlier one) in
// their JSON form, joined by commas, with where each starts, and what shows
// on each read that they are still the file's: the file's key, once it was
// read settled, or else the bytes checked since it last was.
struct EncodedLines {
  // The kept lines, encoded, joined by ','. Answers hold on to the buffer
  // while they are written (ReadSinceShared), so it only ever grows in
  // place within its capacity; a larger one, or a shorter one, takes its
  // place instead (Room, Rewind).
  std::shared_ptr<std::string> json = std::make_shared<std::string>();
  std::vector<size_t> at;  // start in json of each kept line (parallel to TxIndex::rises)
  // The key of a file read settled: while the file has it, nothing in it
  // changed. Without one, bytes [raw_at, indexed) of the file are kept to
  // compare: while every line there is a kept line exactly as it encodes
  // (as this store writes them: `verbatim`), they are the kept lines each
  // followed by a line feed and need no copy; else `raw` holds them.
  std::optional<FileKey> settled;
  int64_t raw_at = 0;
  bool verbatim = true;
  std::string raw;

  // The bytes to compare no longer kept (the key shows every change).
  void Settle(const FileKey& key, int64_t indexed) {
    settled = key;
    std::string().swap(raw);
    raw_at = indexed;
    verbatim = true;
  }
};

// Copies the kept lines since raw_at into raw, each followed by a line feed,
// when a line that is not written as it encodes ends the verbatim stretch.
void KeepRaw(EncodedLines& e, const std::vector<std::pair<int64_t, int64_t>>& rises) {
  auto j = static_cast<size_t>(
      std::lower_bound(rises.begin(), rises.end(), e.raw_at, [](const auto& r, int64_t at) { return r.first < at; }) -
      rises.begin());
  const std::string& json = *e.json;
  e.raw.clear();
  for (; j < e.at.size(); ++j) {
    const size_t end = j + 1 < e.at.size() ? e.at[j + 1] - 1 : json.size();
    e.raw.append(json, e.at[j], end - e.at[j]);
    e.raw.push_back('\n');
  }
  e.verbatim = false;
}

// Whether the file holds, from the k-th kept line's start, the kept lines
// from there on, each followed by a line feed (the bytes of a verbatim
// stretch), compared a piece at a time.
base::Result<bool> HoldsLinesAt(const base::fs::File& f, int64_t at, const EncodedLines& e, size_t k) {
  constexpr size_t kPiece = 256 * 1024;
  const std::string& json = *e.json;
  std::string want;
  for (size_t j = k; j < e.at.size(); ++j) {
    const size_t end = j + 1 < e.at.size() ? e.at[j + 1] - 1 : json.size();
    want.append(json, e.at[j], end - e.at[j]);
    want.push_back('\n');
    if (want.size() >= kPiece || j + 1 == e.at.size()) {
      auto got = PARLOX_TRY(f.ReadAt(at, want.size()));
      if (got != want) return false;
      at += static_cast<int64_t>(want.size());
      want.clear();
    }
  }
  return true;
}

// What the store knows about a live transcript between calls: how far it has
// checked the file and where the running maximum of seq rises, so appends
// need not re-read the file and reads by cursor start near the cursor.
struct TxIndex {
  bool valid = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t indexed = 0;     // bytes checked; ends right after a line feed (or 0)
  std::string tail_print;  // the last bytes before `indexed`, to notice a replaced file
  int64_t max_seq = LLONG_MIN;
  std::vector<std::pair<int64_t, int64_t>> rises;  // (offset, seq) where the running max rises
  std::optional<base::Error> bad;                  // a bad line right after the checked part
  // Kept up to date by every scan once a read asks for it (from the start
  // of the file); dropped with the rest of the index.
  std::unique_ptr<EncodedLines> encoded;

  void Reset(const FileKey& k) {
    *this = TxIndex();
    valid = true;
    dev = k.dev;
    ino = k.ino;
  }
};

// The unterminated end of a transcript file (a line being written, or torn).
struct Tail {
  int64_t offset = 0;
  std::string bytes;
  std::optional<Utterance> line;  // when it decodes
};

constexpr size_t kPrintBytes = 64;

base::Error TooLong() { return base::Error::New("transcript line too long (over 4 MiB)"); }

// Brings the index up to date with the open file and returns its tail.
// Starts the index afresh when the file is not the one it describes.
base::Status ValidateIndex(TxIndex& ix, const base::fs::File& f, const FileKey& key) {
  if (!ix.valid || ix.dev != key.dev || ix.ino != key.ino || key.size < ix.indexed) {
    ix.Reset(key);
  } else if (!ix.tail_print.empty()) {
    auto check = PARLOX_TRY(f.ReadAt(ix.indexed - static_cast<int64_t>(ix.tail_print.size()), ix.tail_print.size()));
    if (check != ix.tail_print) ix.Reset(key);
  }
  return {};
}

// Whether the file holds these bytes at this offset. Read a piece at a time,
// so checking a long transcript never holds a second copy of it.
base::Result<bool> HoldsAt(const base::fs::File& f, int64_t at, std::string_view want) {
  constexpr size_t kPiece = 256 * 1024;
  for (size_t done = 0; done < want.size();) {
    const size_t n = std::min(kPiece, want.size() - done);
    auto got = PARLOX_TRY(f.ReadAt(at + static_cast<int64_t>(done), n));
    if (got != want.substr(done, n)) return false;
    done += n;
  }
  return true;
}

// Makes room for n more bytes of encoded lines, growing by half at least.
void Room(EncodedLines& e, size_t n) {
  const std::string& json = *e.json;
  if (json.size() + n <= json.capacity()) return;
  auto bigger = std::make_shared<std::string>();
  bigger->reserve(std::max(json.size() + n, json.capacity() + json.capacity() / 2));
  bigger->append(json);
  e.json = std::move(bigger);
}

// Forgets the checked lines from the k-th rise on, so that the next scan
// reads them again from the file.
base::Status Rewind(TxIndex& ix, size_t k, const base::fs::File& f) {
  const int64_t from = ix.rises[k].first;
  const int64_t print_from = std::max<int64_t>(0, from - static_cast<int64_t>(kPrintBytes));
  ix.tail_print = PARLOX_TRY(f.ReadAt(print_from, static_cast<size_t>(from - print_from)));
  ix.max_seq = k ? ix.rises[k - 1].second : LLONG_MIN;
  ix.rises.resize(k);
  ix.indexed = from;
  ix.bad.reset();
  if (ix.encoded) {
    auto& e = *ix.encoded;
    e.json = std::make_shared<std::string>(std::string_view(*e.json).substr(0, k ? e.at[k] - 1 : 0));
    e.at.resize(k);
    e.settled.reset();
    e.raw.clear();
    e.raw_at = from;
    e.verbatim = true;
  }
  return {};
}

using LineSink = std::function<void(Utterance&&)>;

// Checks and indexes the lines written since the index was last brought up
// to date, handing each to sink (when given), and returns the file's tail.
base::Result<Tail> ScanNew(TxIndex& ix, const base::fs::File& f, const FileKey& key, const LineSink* sink) {
  // A bad line stops the checking at its start; look at it again, the file
  // may have been replaced since.
  ix.bad.reset();
  Tail tail;
  tail.offset = ix.indexed;
  if (key.size <= ix.indexed) return tail;
  if (ix.encoded) {
    // The lines are written in the form they are encoded in, so the new
    // bytes are about what their encoded form needs: a transcript read at
    // once gets one buffer of its size instead of doubling growth.
    auto& e = *ix.encoded;
    const auto n = static_cast<size_t>(key.size - ix.indexed);
    Room(e, n);
    if (!e.settled && !e.verbatim && e.raw.size() + n > e.raw.capacity()) {
      e.raw.reserve(std::max(e.raw.size() + n, e.raw.capacity() + e.raw.capacity() / 2));
    }
  }
  // The new bytes are read a piece at a time, so a long transcript read at
  // once is never held whole beside its encoded lines. `buf` holds the
  // bytes from `indexed` on that were read and not yet checked.
  constexpr size_t kPiece = 256 * 1024;
  std::string buf;
  std::string line_json;
  int64_t read_to = ix.indexed;
  bool at_end = false;
  while (!at_end && !ix.bad) {
    const auto want = static_cast<size_t>(std::min<int64_t>(kPiece, key.size - read_to));
    auto piece = PARLOX_TRY(f.ReadAt(read_to, want));
    read_to += static_cast<int64_t>(piece.size());
    at_end = piece.size() < want || read_to >= key.size;
    if (buf.empty()) {
      buf = std::move(piece);
    } else {
      buf += piece;
    }
    std::string_view b = buf;
    size_t start = 0;
    size_t raw_from = 0;  // where this piece's bytes start to go to raw (when not verbatim)
    while (true) {
      size_t nl = b.find('\n', start);
      if (nl == std::string_view::npos) break;
      std::string_view line = b.substr(start, nl - start);
      if (line.size() > kMaxLineBytes) {
        ix.bad = TooLong();
        break;
      }
      std::string_view trimmed = base::TrimASCII(line, " \t\r\n");
      std::optional<Utterance> u;
      if (!trimmed.empty()) {
        auto decoded = DecodeUtterance(trimmed);
        if (!decoded) {
          ix.bad = base::Wrapf(decoded.error(), "bad transcript line: {}", decoded.error().Message());
          break;
        }
        u = std::move(*decoded);
      }
      const bool rise = u && u->seq > ix.max_seq;
      if (rise && ix.encoded) {
        line_json.clear();
        AppendUtterance(line_json, *u);
      }
      // A line not written as it encodes (blank, left out, spaced, in
      // another form) ends the verbatim stretch: its bytes are kept.
      if (ix.encoded && !ix.encoded->settled && ix.encoded->verbatim && !(rise && line == line_json)) {
        KeepRaw(*ix.encoded, ix.rises);
        raw_from = start;
      }
      if (rise) {
        ix.max_seq = u->seq;
        ix.rises.emplace_back(ix.indexed + static_cast<int64_t>(start), u->seq);
        if (ix.encoded) {
          auto& e = *ix.encoded;
          Room(e, line_json.size() + 1);
          std::string& json = *e.json;
          if (!json.empty()) json.push_back(',');
          e.at.push_back(json.size());
          json += line_json;
        }
      }
      if (u && sink) (*sink)(std::move(*u));
      start = nl + 1;
    }
    // Everything before `start` is checked (up to a bad line, if one was
    // found). Fingerprint of the checked part's end.
    if (start >= kPrintBytes) {
      ix.tail_print.assign(b.substr(start - kPrintBytes, kPrintBytes));
    } else {
      ix.tail_print.append(b.substr(0, start));
      if (ix.tail_print.size() > kPrintBytes) ix.tail_print.erase(0, ix.tail_print.size() - kPrintBytes);
    }
    ix.indexed += static_cast<int64_t>(start);
    if (ix.encoded) {
      auto& e = *ix.encoded;
      if (e.settled) {
        e.raw_at = ix.indexed;  // the key shows whether these bytes change
      } else if (!e.verbatim && raw_from < start) {
        e.raw.append(b.substr(raw_from, start - raw_from));
      }
    }
    buf.erase(0, start);
    // An unterminated line this long is too long already.
    if (!ix.bad && buf.size() > kMaxLineBytes) ix.bad = TooLong();
  }
  tail.offset = ix.indexed;
  if (ix.bad) return tail;
  tail.bytes = std::move(buf);
  std::string_view trimmed = base::TrimASCII(tail.bytes, " \t\r\n");
  if (!trimmed.empty()) {
    if (auto u = DecodeUtterance(trimmed)) tail.line = std::move(*u);
  }
  return tail;
}

struct MeetingState {
  std::mutex mu;  // serialises this process's work on the meeting's files
  TxIndex live;
};

struct CachedDoc {
  FileKey key;
  std::shared_ptr<const Meeting> doc;
};

// Parses transcript text into lines; blank lines are skipped.
base::Result<std::vector<Utterance>> ParseLines(std::string_view text, std::string_view what) {
  std::vector<Utterance> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.size() > kMaxLineBytes) return base::Fail(TooLong());
    std::string_view trimmed = base::TrimASCII(line, " \t\r\n");
    if (!trimmed.empty()) {
      auto u = PARLOX_TRY_WRAP(DecodeUtterance(trimmed), what);
      out.push_back(std::move(u));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// What a listing must look at for a meeting, from least to most.
enum class Check { kNone, kStat, kRead };

void Raise(Check& check, Check to) {
  if (to > check) check = to;
}

// What listings know of the library between calls while the system reports
// the changes in its folders: the meeting folders' names and what the next
// listing must look at for each (nothing, for a meeting whose folder saw no
// change since its document was read). Without reports (none on this
// system or file system, the limit of watches reached, or the reports could
// not be read) every listing reads the root and stats every meeting.md;
// after lost reports (an overflow) it does so once. A meeting.md that is a
// link, or a file with more than one name, can change without a report in
// its folder and is stat'ed on every listing.
class LibraryWatch {
 public:
  bool Watching() const { return watch_.has_value(); }
  bool NamesKnown() const { return names_known_; }
  const std::vector<std::string>& Names() const { return names_; }

  // Opens the watch on first use and takes in the changes reported since.
  void Refresh(const std::string& root, Freshness freshness) {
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
        if (auto it = folders_.find(e.name); it != folders_.end()) Unwatch(it->second);
        continue;
      }
      auto w = by_wd_.find(e.wd);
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

  // Keeps the meeting folders' names (sorted) read from the root and stops
  // watching folders no longer there.
  void SetNames(const std::vector<std::string>& names) {
    if (!watch_) return;
    names_ = names;
    names_known_ = true;
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (std::binary_search(names.begin(), names.end(), it->first)) {
        ++it;
      } else {
        Unwatch(it->second);
        it = folders_.erase(it);
      }
    }
  }

  // Watches the meeting's folder, unless it is already, before anything in
  // it is read, and says what the listing must look at.
  Check Prepare(const std::string& root, const std::string& name) {
    Folder& f = folders_[name];
    if (f.wd < 0 && !f.unwatched) {
      auto wd = watch_->Add(base::fs::JoinPath(root, name));
      if (wd && !by_wd_.contains(*wd)) {
        f.wd = *wd;
        by_wd_[*wd] = name;
      } else if (wd || !base::fs::IsNotExist(wd.error())) {
        // Out of watches, not allowed, or the same folder as another name's.
        f.unwatched = true;
      }
      Raise(f.check, Check::kStat);
    }
    Check c = f.check;
    if (f.wd < 0 || f.linked) Raise(c, Check::kStat);
    return c;
  }

  // The last listing, while nothing was reported since and no meeting needs
  // a look: the next listing is the same.
  const std::vector<std::shared_ptr<const Meeting>>* Unchanged() const { return quiet_ ? &last_ : nullptr; }

  // Keeps a listing for Unchanged when no meeting needs a look next time.
  void Listed(const std::vector<std::shared_ptr<const Meeting>>& out) {
    quiet_ = std::all_of(folders_.begin(), folders_.end(), [](const auto& f) {
      return f.second.check == Check::kNone && f.second.wd >= 0 && !f.second.linked;
    });
    if (quiet_) {
      last_ = out;
    } else {
      last_.clear();
    }
  }

  // The listing has looked at the meeting; `linked` says, when it read the
  // document, whether meeting.md was a link or had other names.
  void Checked(const std::string& name, std::optional<bool> linked) {
    auto it = folders_.find(name);
    if (it == folders_.end()) return;
    it->second.check = Check::kNone;
    if (linked) it->second.linked = *linked;
  }

 private:
  struct Folder {
    int wd = -1;
    Check check = Check::kStat;
    bool unwatched = false;  // could not be watched: stat'ed on every listing
    bool linked = false;
  };

  void Unwatch(Folder& f) {
    if (f.wd >= 0) {
      watch_->Remove(f.wd);
      by_wd_.erase(f.wd);
    }
    f = Folder{};
  }

  void StartOver() {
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

  void Stop() {
    StartOver();
    watch_.reset();
  }

  bool tried_ = false;
  std::optional<base::fs::DirWatch> watch_;
  int root_wd_ = -1;
  FileKey root_key_;
  bool names_known_ = false;
  std::vector<std::string> names_;
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<int, std::string> by_wd_;
  bool quiet_ = false;
  std::vector<std::shared_ptr<const Meeting>> last_;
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

  std::mutex list_mu;  // one listing at a time; guards `library`
  LibraryWatch library;

  // Meetings whose live transcript is kept encoded, the most recently read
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
    auto dl = base::fs::DirLock::Acquire(DirOf(id));
    if (!dl) {
      if (base::fs::IsNotExist(dl.error())) return base::Fail(kErrNotFound);
      return base::Fail(dl.error());
    }
    h.dir_lock = std::move(*dl);
    return h;
  }

  // The live transcript opened for a read under the meeting's lock, its
  // index brought up to date with the file; no file (and no lock) when the
  // meeting has no transcript yet, or kErrNotFound when there is no meeting.
  struct LiveRead {
    std::shared_ptr<MeetingState> state;
    std::unique_lock<std::mutex> lock;
    std::optional<base::fs::File> file;
    FileKey key;
    int64_t start_ns = 0;  // the system clock just before the key was taken
  };

  base::Result<LiveRead> OpenLive(std::string_view id) {
    if (!ValidID(id)) return base::Fail(kErrNotFound);
    LiveRead live;
    live.state = State(id);
    live.lock = std::unique_lock(live.state->mu);
    auto f = base::fs::File::OpenRead(FileOf(id, kLiveTranscriptFile));
    if (!f) {
      live.lock.unlock();
      if (!base::fs::IsNotExist(f.error())) return base::Fail(f.error());
      PARLOX_TRY(Load(id));
      return live;
    }
    live.start_ns = base::Time::NowUTC().UnixNano();
    live.key = PARLOX_TRY(f->Stat());
    PARLOX_TRY(ValidateIndex(live.state->live, *f, live.key));
    live.file = std::move(*f);
    return live;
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
    auto st = base::fs::Stat(FileOf(id, kDocFile));
    if (!st) {
      if (base::fs::IsNotExist(st.error())) {
        Forget(id);
        return base::Fail(kErrNotFound);
      }
      return base::Fail(st.error());
    }
    if (auto doc = Cached(id, *st)) return doc;
    return Read(id);
  }

  // Reads and parses meeting.md and caches it under the open file's key.
  base::Result<std::shared_ptr<const Meeting>> Read(const std::string& id) {
    FileKey key;
    auto text = base::fs::ReadFile(FileOf(id, kDocFile), &key);
    if (!text) {
      if (base::fs::IsNotExist(text.error())) {
        Forget(id);
        return base::Fail(kErrNotFound);
      }
      return base::Fail(text.error());
    }
    auto m = PARLOX_TRY_WRAP(ParseDoc(*text), fmt::format("parse meeting {}", id));
    // The folder's name is the meeting's id, whatever the document says (a
    // copied folder, a document without id).
    m.id = id;
    auto doc = std::make_shared<const Meeting>(std::move(m));
    Remember(id, key, doc);
    return doc;
  }

  // Writes meeting.md (the caller holds the meeting's lock).
  base::Status Save(const Meeting& m) {
    auto text = PARLOX_TRY(EncodeDoc(m));
    auto key = base::fs::WriteFileAtomic(FileOf(m.id, kDocFile), text, 0600);
    if (!key) {
      if (base::fs::IsNotExist(key.error())) return base::Fail(kErrNotFound);
      return base::Fail(key.error());
    }
    if (auto parsed = ParseDoc(text)) {
      parsed->id = m.id;
      Remember(m.id, *key, std::make_shared<const Meeting>(std::move(*parsed)));
    } else {
      Forget(m.id);
    }
    return {};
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
  PARLOX_TRY(base::fs::Mkdir(impl_->DirOf(m.id)));
  auto held = PARLOX_TRY(impl_->Lock(m.id));
  PARLOX_TRY(impl_->Save(m));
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
  auto root = PARLOX_TRY(base::fs::DirHandle::Open(impl_->root));
  std::vector<std::string> names;
  if (lw.Watching() && lw.NamesKnown()) {
    names = lw.Names();
  } else {
    auto entries = PARLOX_TRY(root.Entries());
    names.reserve(entries.size());
    for (auto& e : entries) {
      if (e.is_dir && ValidID(e.name)) names.push_back(std::move(e.name));
    }
    std::sort(names.begin(), names.end());
    lw.SetNames(names);
  }
  // What each meeting needs: nothing (nothing happened in its folder since
  // the document was read), a stat (compared with the cached document's
  // key) or a read.
  std::vector<Check> checks(names.size(), Check::kStat);
  if (lw.Watching()) {
    for (size_t i = 0; i < names.size(); ++i) checks[i] = lw.Prepare(impl_->root, names[i]);
  }
  std::vector<std::shared_ptr<const Meeting>> docs(names.size());
  {
    std::lock_guard g(impl_->cache_mu);
    for (size_t i = 0; i < names.size(); ++i) {
      if (checks[i] == Check::kRead) continue;
      auto it = impl_->docs.find(names[i]);
      if (it == impl_->docs.end()) {
        checks[i] = Check::kRead;  // nothing to compare a stat with
      } else if (checks[i] == Check::kNone) {
        docs[i] = it->second.doc;
      }
    }
  }
  std::vector<char> looked(names.size());
  for (size_t i = 0; i < names.size(); ++i) looked[i] = checks[i] != Check::kNone;
  // The stats are system calls and nothing else: many spread over a few threads.
  std::vector<size_t> to_stat;
  for (size_t i = 0; i < names.size(); ++i) {
    if (checks[i] == Check::kStat) to_stat.push_back(i);
  }
  // While watching, each meeting looked at is also asked whether its
  // meeting.md is a link (or has other names), which no report covers.
  const bool watching = lw.Watching();
  std::vector<char> linked(names.size(), 0);
  std::vector<std::optional<FileKey>> keys(to_stat.size());
  base::ParallelFor(to_stat.size(), 1024, 4, [&](size_t from, size_t to) {
    std::string rel;
    for (size_t j = from; j < to; ++j) {
      rel.assign(names[to_stat[j]]).append("/").append(kDocFile);
      if (auto k = root.StatAt(rel)) keys[j] = *k;
      if (watching) linked[to_stat[j]] = root.LinkedAt(rel).value_or(false);
    }
  });
  {
    std::lock_guard g(impl_->cache_mu);
    for (size_t j = 0; j < to_stat.size(); ++j) {
      const size_t i = to_stat[j];
      checks[i] = Check::kNone;  // missing: left out
      if (!keys[j]) continue;
      auto it = impl_->docs.find(names[i]);
      if (it != impl_->docs.end() && it->second.key == *keys[j]) {
        docs[i] = it->second.doc;
      } else {
        checks[i] = Check::kRead;
      }
    }
  }
  // Documents to parse (all of them on the first listing) spread over the
  // machine's cores.
  std::vector<size_t> to_read;
  for (size_t i = 0; i < names.size(); ++i) {
    if (checks[i] == Check::kRead) to_read.push_back(i);
  }
  base::ParallelFor(to_read.size(), 64, static_cast<size_t>(base::CPUCores()), [&](size_t from, size_t to) {
    std::string rel;
    for (size_t j = from; j < to; ++j) {
      const size_t i = to_read[j];
      auto d = impl_->Read(names[i]);
      if (d) docs[i] = std::move(*d);  // unreadable or damaged documents are left out
      if (watching) {
        rel.assign(names[i]).append("/").append(kDocFile);
        linked[i] = root.LinkedAt(rel).value_or(false);
      }
    }
  });
  if (watching) {
    for (size_t i = 0; i < names.size(); ++i) {
      lw.Checked(names[i], looked[i] ? std::optional<bool>(linked[i] != 0) : std::nullopt);
    }
  }
  std::vector<std::shared_ptr<const Meeting>> out;
  out.reserve(names.size());
  for (auto& d : docs) {
    if (d) out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->started_at > b->started_at; });
  if (watching) lw.Listed(out);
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
  m.ended_at = ended_at;
  m.id = std::string(id);
  return impl_->Save(m);
}

base::Status Store::Delete(std::string_view id) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  std::string dir = impl_->DirOf(id);
  auto st = base::fs::Stat(dir);
  if (!st) {
    if (base::fs::IsNotExist(st.error())) return base::Fail(kErrNotFound);
    return base::Fail(st.error());
  }
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto s = base::fs::RemoveAll(dir);
  impl_->Forget(id);
  held.state->live = TxIndex();
  return s;
}

base::Status Store::WriteDoc(const Meeting& m) {
  if (!ValidWriteID(m.id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(m.id));
  return impl_->Save(m);
}

base::Status Store::UpdateDoc(std::string_view id, const std::function<base::Status(Meeting&)>& change) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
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

base::Result<Utterance> Store::Append(std::string_view id, Utterance u, AfterEnd after_end) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto doc = PARLOX_TRY(impl_->Load(id));
  if (doc->ended_at && after_end != AfterEnd::kAccept) return base::Fail(kErrNotActive);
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
  auto live = PARLOX_TRY(impl_->OpenLive(id));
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
  auto it = std::upper_bound(ix.rises.begin(), ix.rises.end(), cursor,
                             [](int64_t c, const std::pair<int64_t, int64_t>& r) { return c < r.second; });
  int64_t from = it == ix.rises.end() ? ix.indexed : it->first;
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
      auto u = PARLOX_TRY_WRAP(DecodeUtterance(trimmed), "bad transcript line");
      keep(std::move(u));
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
  auto live = PARLOX_TRY(impl_->OpenLive(id));
  if (!live.file) return page;
  const auto& f = live.file;
  const auto& key = live.key;
  const auto& state = live.state;
  TxIndex& ix = state->live;
  // The encoded lines cover the file from its start: an index built without
  // them is built again.
  if (!ix.encoded) {
    ix.Reset(key);
    ix.encoded = std::make_unique<EncodedLines>();
  }
  auto first_above = [&] {
    return static_cast<size_t>(
        std::upper_bound(ix.rises.begin(), ix.rises.end(), cursor,
                         [](int64_t c, const std::pair<int64_t, int64_t>& r) { return c < r.second; }) -
        ix.rises.begin());
  };
  // The checked lines the answer comes from must still be the file's (a
  // reader of the plain lines reads them again just as well). A file
  // unchanged since it was read settled still holds them all; otherwise the
  // bytes they came from are compared with the file's, and any change there
  // builds the lines again from the start. Bytes not kept (the file had
  // settled before this change) are read again from the first line needed.
  int64_t checked_from = 0;  // the kept lines from here on are the file's as it is now
  if (ix.encoded->settled != key) {
    ix.encoded->settled.reset();
    const size_t k = first_above();
    checked_from = k < ix.rises.size() ? ix.rises[k].first : ix.indexed;
    if (k < ix.rises.size()) {
      const auto& e = *ix.encoded;
      if (checked_from < e.raw_at) {
        PARLOX_TRY(Rewind(ix, k, *f));
      } else if (!(e.verbatim ? PARLOX_TRY(HoldsLinesAt(*f, checked_from, e, k))
                              : PARLOX_TRY(HoldsAt(
                                    *f, checked_from,
                                    std::string_view(e.raw).substr(static_cast<size_t>(checked_from - e.raw_at)))))) {
        ix.Reset(key);
        ix.encoded = std::make_unique<EncodedLines>();
        checked_from = 0;
      }
    }
  }
  // Once the file has settled, its key shows every later change: with all
  // the kept lines known to be the file's, the bytes need not be kept.
  if (checked_from == 0 && !ix.encoded->settled && SettledAt(key, live.start_ns)) {
    ix.encoded->Settle(key, ix.indexed);
  }
  auto tail = PARLOX_TRY(ScanNew(ix, *f, key, nullptr));
  if (ix.bad) return base::Fail(*ix.bad);
  impl_->KeepEncoded(std::string(id), state);

  const auto& e = *ix.encoded;
  const size_t k = first_above();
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

base::Status Store::WriteBatchTranscript(std::string_view id, const std::vector<Utterance>& lines) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  PARLOX_TRY(impl_->Load(id));
  std::string data;
  int64_t seq = 0;
  for (const auto& line : lines) {
    PARLOX_TRY(CheckUtterance(line));
    Utterance u = line;
    u.seq = ++seq;
    AppendUtterance(data, u);
    data.push_back('\n');
  }
  PARLOX_TRY(base::fs::WriteFileAtomic(impl_->FileOf(id, kBatchTranscriptFile), data, 0600));
  return {};
}

base::Result<std::vector<Utterance>> Store::ReadBatchTranscript(std::string_view id) {
  if (!ValidID(id)) return base::Fail(kErrNotFound);
  auto text = base::fs::ReadFile(impl_->FileOf(id, kBatchTranscriptFile));
  if (!text) {
    if (!base::fs::IsNotExist(text.error())) return base::Fail(text.error());
    PARLOX_TRY(impl_->Load(id));
    return std::vector<Utterance>{};
  }
  return ParseLines(*text, "bad batch transcript line");
}

base::Status Store::WriteAnalysis(std::string_view id, std::string_view bytes) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  PARLOX_TRY(impl_->Load(id));
  PARLOX_TRY(base::fs::WriteFileAtomic(impl_->FileOf(id, kAnalysisFile), bytes, 0600));
  return {};
}

base::Result<std::string> Store::ReadAnalysis(std::string_view id) {
  if (!ValidID(id)) return base::Fail(kErrNotFound);
  auto text = base::fs::ReadFile(impl_->FileOf(id, kAnalysisFile));
  if (!text) {
    if (!base::fs::IsNotExist(text.error())) return base::Fail(text.error());
    PARLOX_TRY(impl_->Load(id));
    return base::Fail(kErrNoAnalysis);
  }
  return std::move(*text);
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
  held.state->live = TxIndex();
  impl_->Forget(id);
  return s;
}

}  // namespace parlox::meeting
