#include "meeting/store.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/fs.h"
#include "base/unicode.h"
#include "meeting/transcript.h"

namespace parlox::meeting {
namespace {

using base::fs::FileKey;

// The checked part of a live transcript in the form answers are written in:
// its bytes, to see on each read that they are still the file's, and the
// lines kept from it (those whose seq rises above every earlier one) in their
// JSON form, joined by commas, with where each starts.
struct EncodedLines {
  std::string raw;         // bytes [0, indexed) of the file
  std::string json;        // the kept lines, encoded, joined by ','
  std::vector<size_t> at;  // start in json of each kept line (parallel to TxIndex::rises)
};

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
  auto buf = PARLOX_TRY(f.ReadAt(ix.indexed, static_cast<size_t>(key.size - ix.indexed)));
  std::string_view b = buf;
  size_t start = 0;
  {
    while (true) {
      size_t nl = b.find('\n', start);
      if (nl == std::string_view::npos) break;
      std::string_view line = b.substr(start, nl - start);
      if (line.size() > kMaxLineBytes) {
        ix.bad = TooLong();
        break;
      }
      std::string_view trimmed = base::TrimASCII(line, " \t\r\n");
      if (!trimmed.empty()) {
        auto u = DecodeUtterance(trimmed);
        if (!u) {
          ix.bad = base::Wrapf(u.error(), "bad transcript line: {}", u.error().Message());
          break;
        }
        if (u->seq > ix.max_seq) {
          ix.max_seq = u->seq;
          ix.rises.emplace_back(ix.indexed + static_cast<int64_t>(start), u->seq);
          if (ix.encoded) {
            auto& e = *ix.encoded;
            if (!e.json.empty()) e.json.push_back(',');
            e.at.push_back(e.json.size());
            AppendUtterance(e.json, *u);
          }
        }
        if (sink) (*sink)(std::move(*u));
      }
      start = nl + 1;
    }
  }
  // Everything before `start` is checked (up to a bad line, if one was found).
  // Fingerprint of the checked part's end.
  if (start >= kPrintBytes) {
    ix.tail_print.assign(b.substr(start - kPrintBytes, kPrintBytes));
  } else {
    ix.tail_print.append(b.substr(0, start));
    if (ix.tail_print.size() > kPrintBytes) ix.tail_print.erase(0, ix.tail_print.size() - kPrintBytes);
  }
  if (ix.encoded) ix.encoded->raw.append(b.substr(0, start));
  ix.indexed += static_cast<int64_t>(start);
  tail.offset = ix.indexed;
  if (ix.bad) return tail;
  tail.bytes = std::string(b.substr(start));
  if (tail.bytes.size() > kMaxLineBytes) {
    ix.bad = TooLong();
    return tail;
  }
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

}  // namespace

struct Store::Impl {
  std::string root;
  // The identity provider, replaced as a whole (a short lock rather than
  // std::atomic<shared_ptr>, which thread checkers cannot see through).
  mutable std::mutex self_mu;
  std::shared_ptr<const SelfProvider> self;

  std::mutex states_mu;
  std::unordered_map<std::string, std::shared_ptr<MeetingState>> states;

  std::mutex cache_mu;
  std::unordered_map<std::string, CachedDoc> docs;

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

base::Result<std::shared_ptr<Store>> NewStore(std::string root) {
  if (root.empty()) root = ".";
  PARLOX_TRY_WRAP(base::fs::MkdirAll(root), "create meetings dir");
  auto impl = std::make_unique<Store::Impl>();
  impl->root = std::move(root);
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
  auto root = PARLOX_TRY(base::fs::DirHandle::Open(impl_->root));
  auto entries = PARLOX_TRY(root.Entries());
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) {
    if (e.is_dir && ValidID(e.name)) names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());
  // One stat per meeting; documents whose file is unchanged come from the cache.
  // The stats are system calls and nothing else: large libraries spread
  // them over a few threads.
  std::vector<std::optional<FileKey>> keys(names.size());
  auto stat_range = [&](size_t from, size_t to) {
    std::string rel;
    for (size_t i = from; i < to; ++i) {
      rel.assign(names[i]).append("/").append(kDocFile);
      if (auto k = root.StatAt(rel)) keys[i] = *k;
    }
  };
  constexpr size_t kPerThread = 1024;
  size_t workers = std::min<size_t>(names.size() / kPerThread, 3);
  if (workers == 0) {
    stat_range(0, names.size());
  } else {
    size_t parts = workers + 1;
    size_t chunk = (names.size() + parts - 1) / parts;
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t w = 1; w < parts; ++w) {
      size_t from = std::min(names.size(), w * chunk), to = std::min(names.size(), (w + 1) * chunk);
      threads.emplace_back([&, from, to] { stat_range(from, to); });
    }
    stat_range(0, std::min(names.size(), chunk));
  }
  std::vector<std::shared_ptr<const Meeting>> docs(names.size());
  {
    std::lock_guard g(impl_->cache_mu);
    for (size_t i = 0; i < names.size(); ++i) {
      if (!keys[i]) continue;
      auto it = impl_->docs.find(names[i]);
      if (it != impl_->docs.end() && it->second.key == *keys[i]) docs[i] = it->second.doc;
    }
  }
  std::vector<std::shared_ptr<const Meeting>> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!keys[i]) continue;
    if (!docs[i]) {
      auto d = impl_->Read(names[i]);
      if (!d) continue;  // unreadable or damaged documents are left out
      docs[i] = std::move(*d);
    }
    out.push_back(std::move(docs[i]));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->started_at > b->started_at; });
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
  if (!ValidID(id)) return base::Fail(kErrNotFound);
  auto state = impl_->State(id);
  std::unique_lock lock(state->mu);
  auto f = base::fs::File::OpenRead(impl_->FileOf(id, kLiveTranscriptFile));
  if (!f) {
    lock.unlock();
    if (!base::fs::IsNotExist(f.error())) return base::Fail(f.error());
    PARLOX_TRY(impl_->Load(id));
    return page;
  }
  auto key = PARLOX_TRY(f->Stat());
  TxIndex& ix = state->live;
  PARLOX_TRY(ValidateIndex(ix, *f, key));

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

base::Result<EncodedPage> Store::ReadSinceJSON(std::string_view id, int64_t cursor, std::string& out) {
  EncodedPage page;
  page.cursor = cursor;
  if (!ValidID(id)) return base::Fail(kErrNotFound);
  auto state = impl_->State(id);
  std::unique_lock lock(state->mu);
  auto f = base::fs::File::OpenRead(impl_->FileOf(id, kLiveTranscriptFile));
  if (!f) {
    lock.unlock();
    if (!base::fs::IsNotExist(f.error())) return base::Fail(f.error());
    PARLOX_TRY(impl_->Load(id));
    return page;
  }
  auto key = PARLOX_TRY(f->Stat());
  TxIndex& ix = state->live;
  PARLOX_TRY(ValidateIndex(ix, *f, key));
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
  // The checked bytes the answer comes from must still be the file's (a
  // reader of the plain lines reads them again just as well): any change
  // there builds the lines again from the start.
  if (size_t k = first_above(); k < ix.rises.size()) {
    const int64_t from = ix.rises[k].first;
    auto now = PARLOX_TRY(f->ReadAt(from, static_cast<size_t>(ix.indexed - from)));
    if (now != std::string_view(ix.encoded->raw).substr(static_cast<size_t>(from))) {
      ix.Reset(key);
      ix.encoded = std::make_unique<EncodedLines>();
    }
  }
  auto tail = PARLOX_TRY(ScanNew(ix, *f, key, nullptr));
  if (ix.bad) return base::Fail(*ix.bad);
  impl_->KeepEncoded(std::string(id), state);

  const auto& e = *ix.encoded;
  const size_t k = first_above();
  const std::string_view kept = k < e.at.size() ? std::string_view(e.json).substr(e.at[k]) : std::string_view();
  // Room for an unterminated last line and the caller's closing bytes too.
  out.reserve(out.size() + kept.size() + tail.bytes.size() + 256);
  out += kept;
  page.lines = e.at.size() - k;
  page.cursor = std::max(cursor, ix.max_seq);
  // An unterminated last line counts when it decodes; a torn one is skipped.
  if (tail.line && tail.line->seq > page.cursor) {
    if (page.lines) out.push_back(',');
    AppendUtterance(out, *tail.line);
    page.cursor = tail.line->seq;
    ++page.lines;
  }
  return page;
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
