#include "meeting/transcript_index.h"

#include <algorithm>

#include "base/unicode.h"
#include "meeting/transcript.h"

namespace parlox::meeting {
namespace {

constexpr size_t kPrintBytes = 64;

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

// Makes room for n more bytes of encoded lines, growing by half at least.
void Room(EncodedLines& e, size_t n) {
  const std::string& json = *e.json;
  if (json.size() + n <= json.capacity()) return;
  auto bigger = std::make_shared<std::string>();
  bigger->reserve(std::max(json.size() + n, json.capacity() + json.capacity() / 2));
  bigger->append(json);
  e.json = std::move(bigger);
}

}  // namespace

bool SettledAt(const base::fs::FileKey& key, int64_t start_ns) {
  return key.ctime_ns > 0 && key.ctime_ns < start_ns - kSettleNanos;
}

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

size_t FirstAbove(const TxIndex& ix, int64_t cursor) {
  return static_cast<size_t>(
      std::upper_bound(ix.rises.begin(), ix.rises.end(), cursor,
                       [](int64_t c, const std::pair<int64_t, int64_t>& r) { return c < r.second; }) -
      ix.rises.begin());
}

base::Error TooLong() { return base::Error::New("transcript line too long (over 4 MiB)"); }

base::Status ValidateIndex(TxIndex& ix, const base::fs::File& f, const base::fs::FileKey& key) {
  if (!ix.valid || ix.dev != key.dev || ix.ino != key.ino || key.size < ix.indexed) {
    ix.Reset(key);
  } else if (!ix.tail_print.empty()) {
    auto check = PARLOX_TRY(f.ReadAt(ix.indexed - static_cast<int64_t>(ix.tail_print.size()), ix.tail_print.size()));
    if (check != ix.tail_print) ix.Reset(key);
  }
  return {};
}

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

base::Status Rewind(TxIndex& ix, size_t k, const base::fs::File& f) {
  const int64_t from = ix.rises[k].first;
  const int64_t print_from = std::max<int64_t>(0, from - static_cast<int64_t>(kPrintBytes));
  ix.tail_print = PARLOX_TRY(f.ReadAt(print_from, static_cast<size_t>(from - print_from)));
  ix.rises.resize(k);
  if (ix.kind == TxKind::kLive) {
    ix.max_seq = k ? ix.rises[k - 1].second : LLONG_MIN;
  } else {
    ix.max_seq = LLONG_MIN;
    ix.rising = true;
    for (const auto& r : ix.rises) {
      if (r.second <= ix.max_seq) ix.rising = false;
      ix.max_seq = std::max(ix.max_seq, r.second);
    }
  }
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

base::Result<Tail> ScanNew(TxIndex& ix, const base::fs::File& f, const base::fs::FileKey& key, const LineSink* sink) {
  // A line too long stops the checking at its start; look at it again, the
  // file may have been replaced since.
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
      // A damaged line (torn by a crash, edited by hand) is skipped like a
      // blank one: the lines around it still count.
      std::optional<Utterance> u;
      if (!trimmed.empty()) {
        if (auto decoded = DecodeUtterance(trimmed)) u = std::move(*decoded);
      }
      const bool rise = u && (ix.kind == TxKind::kRefined || u->seq > ix.max_seq);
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
        if (u->seq <= ix.max_seq) ix.rising = false;
        ix.max_seq = std::max(ix.max_seq, u->seq);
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

base::Result<Tail> ReadEncoded(TxIndex& ix, const base::fs::File& f, const base::fs::FileKey& key, int64_t start_ns,
                               const std::function<size_t(const TxIndex&)>& first_needed) {
  // The encoded lines cover the file from its start: an index built without
  // them is built again.
  if (!ix.encoded) {
    ix.Reset(key);
    ix.encoded = std::make_unique<EncodedLines>();
  }
  // The kept lines an answer is written from must still be the file's (a
  // reader of the plain lines reads the file again instead). Bytes not kept
  // (the file had settled before this change) are read again from the first
  // line needed.
  int64_t checked_from = 0;  // the kept lines from here on are the file's as it is now
  if (ix.encoded->settled != key) {
    ix.encoded->settled.reset();
    const size_t k = first_needed(ix);
    checked_from = k < ix.rises.size() ? ix.rises[k].first : ix.indexed;
    if (k < ix.rises.size()) {
      const auto& e = *ix.encoded;
      if (checked_from < e.raw_at) {
        PARLOX_TRY(Rewind(ix, k, f));
      } else if (!(e.verbatim ? PARLOX_TRY(HoldsLinesAt(f, checked_from, e, k))
                              : PARLOX_TRY(HoldsAt(
                                    f, checked_from,
                                    std::string_view(e.raw).substr(static_cast<size_t>(checked_from - e.raw_at)))))) {
        ix.Reset(key);
        ix.encoded = std::make_unique<EncodedLines>();
        checked_from = 0;
      }
    }
  }
  // Once the file has settled, its key shows every later change: with all
  // the kept lines known to be the file's, the bytes need not be kept.
  if (checked_from == 0 && !ix.encoded->settled && SettledAt(key, start_ns)) {
    ix.encoded->Settle(key, ix.indexed);
  }
  auto tail = PARLOX_TRY(ScanNew(ix, f, key, nullptr));
  if (ix.bad) return base::Fail(*ix.bad);
  return tail;
}

base::Result<std::vector<Utterance>> ParseLines(std::string_view text) {
  std::vector<Utterance> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.size() > kMaxLineBytes) return base::Fail(TooLong());
    std::string_view trimmed = base::TrimASCII(line, " \t\r\n");
    // Blank and damaged lines are skipped.
    if (!trimmed.empty()) {
      if (auto u = DecodeUtterance(trimmed)) out.push_back(std::move(*u));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace parlox::meeting
