// The transcript index and the encoded lines kept beside it: what the store
// knows about a transcript file between calls, so that appends need not
// re-read the file, reads by cursor start near the cursor, and answers are
// written from lines kept in their JSON form while the file's bytes stay the
// same (the store keeps them per meeting). Not a public API.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "meeting/meeting.h"

namespace parlox::meeting {

// How long a file's times may still read as those of the change before:
// writes within one tick of the file system's clock (a second or two on
// some) can leave them as they were. A file whose status last changed longer
// ago than this when a read starts cannot change again without a new key,
// since the next change sets its change time to that tick or a later one.
inline constexpr int64_t kSettleNanos = 2'000'000'000;

// Whether a file with this key, taken after start_ns (the system clock, in
// nanoseconds since the epoch), had settled then.
bool SettledAt(const base::fs::FileKey& key, int64_t start_ns);

// The checked part of a transcript in the form answers are written in: the
// lines kept from it (see TxIndex) in their JSON form, joined by commas, with where each starts, and what shows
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
  std::optional<base::fs::FileKey> settled;
  int64_t raw_at = 0;
  bool verbatim = true;
  std::string raw;

  // The bytes to compare no longer kept (the key shows every change).
  void Settle(const base::fs::FileKey& key, int64_t indexed) {
    settled = key;
    std::string().swap(raw);
    raw_at = indexed;
    verbatim = true;
  }
};

// Which transcript an index describes. The live transcript is read by
// cursor: the lines kept are those whose seq rises above every earlier one.
// The refined transcript is answered in file order: every line is kept.
enum class TxKind { kLive, kRefined };

// What the store knows about a transcript between calls: how far it has
// checked the file and where its kept lines start, so appends need not
// re-read the file and reads by cursor start near the cursor.
struct TxIndex {
  explicit TxIndex(TxKind k = TxKind::kLive) : kind(k) {}

  TxKind kind;
  bool valid = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t indexed = 0;     // bytes checked; ends right after a line feed (or 0)
  std::string tail_print;  // the last bytes before `indexed`, to notice a replaced file
  int64_t max_seq = LLONG_MIN;
  // (offset, seq) of each kept line: where the running max rises (kLive),
  // or every line (kRefined).
  std::vector<std::pair<int64_t, int64_t>> rises;
  bool rising = true;              // each kept line's seq is above the one before (always so for kLive)
  std::optional<base::Error> bad;  // a line too long to read right after the checked part
  // Kept up to date by every scan once a read asks for it (from the start
  // of the file); dropped with the rest of the index.
  std::unique_ptr<EncodedLines> encoded;

  void Reset(const base::fs::FileKey& k) {
    *this = TxIndex(kind);
    valid = true;
    dev = k.dev;
    ino = k.ino;
  }
};

// Where the kept lines whose seq is above the cursor start (the number of
// kept lines when there are none); the kept lines must be numbered in
// order (`rising`).
size_t FirstAbove(const TxIndex& ix, int64_t cursor);

// The unterminated end of a transcript file (a line being written, or torn).
struct Tail {
  int64_t offset = 0;
  std::string bytes;
  std::optional<Utterance> line;  // when it decodes
};

// The error of a line over kMaxLineBytes.
base::Error TooLong();

// Starts the index afresh when the open file is not the one it describes
// (another file, a shorter one, or other bytes before the checked end).
base::Status ValidateIndex(TxIndex& ix, const base::fs::File& f, const base::fs::FileKey& key);

// Whether the file holds these bytes at this offset. Read a piece at a time,
// so checking a long transcript never holds a second copy of it.
base::Result<bool> HoldsAt(const base::fs::File& f, int64_t at, std::string_view want);

// Whether the file holds, from the k-th kept line's start, the kept lines
// from there on, each followed by a line feed (the bytes of a verbatim
// stretch), compared a piece at a time.
base::Result<bool> HoldsLinesAt(const base::fs::File& f, int64_t at, const EncodedLines& e, size_t k);

// Forgets the checked lines from the k-th rise on, so that the next scan
// reads them again from the file.
base::Status Rewind(TxIndex& ix, size_t k, const base::fs::File& f);

using LineSink = std::function<void(Utterance&&)>;

// Checks and indexes the lines written since the index was last brought up
// to date, handing each to sink (when given), and returns the file's tail.
// A line that does not decode is skipped; one too long to read stops the
// checking there (`bad`).
base::Result<Tail> ScanNew(TxIndex& ix, const base::fs::File& f, const base::fs::FileKey& key, const LineSink* sink);

// Makes the encoded lines kept in the index the open file's as it is now
// (starting them when the index has none) and returns the file's tail; a
// line too long to read fails. The kept lines an answer comes from, the first_needed-th
// on (given the index as it stands), are checked against the file: while
// the file keeps the key it had when it was read settled, nothing changed;
// otherwise the bytes they came from are compared with the file's, and a
// difference reads them again (or, when they are not kept, the whole file).
// A file read whole while it had settled keeps only its key from then on.
base::Result<Tail> ReadEncoded(TxIndex& ix, const base::fs::File& f, const base::fs::FileKey& key, int64_t start_ns,
                               const std::function<size_t(const TxIndex&)>& first_needed);

// Parses transcript text into lines; blank and damaged lines are skipped,
// a line too long to read fails.
base::Result<std::vector<Utterance>> ParseLines(std::string_view text);

}  // namespace parlox::meeting
