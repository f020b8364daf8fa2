/*
 * Turns mixer ticks into 100 ms level rows, keeps them in memory, appends them as JSON lines to
 * the level file, reads such files back and attributes a span of time to one source. Observe sums
 * squared levels for each row of 5 ticks. A tick of a different row makes FlushRowLocked close the
 * previous row as an RMS, buffer its line and write the buffer every 10 rows. WriteBufferLocked
 * writes after the whole lines already in the file. Read and Attribute work on rows alone, so the
 * same rule serves live recordings and files read back.
 */
#include "levels/levels.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/fs.h"
#include "base/json.h"

namespace parlox::levels {
namespace {

constexpr size_t kBufferSize = 16 * 1024;
constexpr size_t kMaxLine = 64 * 1024;
constexpr int kTicksPerRow = 5;
constexpr int64_t kRowMillis = 100;
// Rows written between flushes: one second of audio, so a process that dies
// loses at most the last second of rows (the recording's header is kept
// current at the same pace).
constexpr int64_t kRowsPerFlush = 10;

// Rounds to 5 decimals, the precision AppendLevel prints: 0.0123456 becomes 0.01235.
double Round5(double v) { return std::round(v * 100000) / 100000; }

void AppendLevel(std::string& out, double v) {
  // NaN and infinities have no JSON number form, so they are written as 0.
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.5f", v);
  std::string_view s(buf, n > 0 ? size_t(n) : 0);
  // Trailing zeros are trimmed after the point: 0.01200 prints as 0.012 and 1.00000 as 1.
  if (s.find('.') != std::string_view::npos) {
    while (!s.empty() && s.back() == '0') s.remove_suffix(1);
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  }
  // A tiny negative value prints as "-0.00000", which trims to "-0"; it is written as 0.
  if (s == "-0") s = "0";
  out += s;
}

// Missing or null gives nullopt; a value of any other non-number type sets bad, so the whole row
// is refused rather than the field dropped.
std::optional<double> Level(const base::JSON& obj, const char* key, bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<double>();
}

}  // namespace

std::string FormatRow(const Row& r) {
  std::string out = "{\"t\":" + std::to_string(r.t);
  if (r.mic) {
    out += ",\"m\":";
    AppendLevel(out, *r.mic);
  }
  if (r.system) {
    out += ",\"s\":";
    AppendLevel(out, *r.system);
  }
  out += '}';
  return out;
}

std::optional<Row> ParseRow(std::string_view line) {
  auto j = base::ParseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  Row r;
  // A missing or null "t" leaves 0. A float, or an unsigned value above INT64_MAX, rejects the
  // row.
  if (auto it = j->find("t"); it != j->end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      if (u > uint64_t(INT64_MAX)) return std::nullopt;
      r.t = int64_t(u);
    } else if (it->is_number_integer()) {
      r.t = it->get<int64_t>();
    } else {
      return std::nullopt;
    }
  }
  bool bad = false;
  r.mic = Level(*j, "m", bad);
  r.system = Level(*j, "s", bad);
  if (bad) return std::nullopt;
  return r;
}

Recorder::Recorder(base::fs::File file) : file_(std::move(file)) { buf_.reserve(kBufferSize); }

Recorder::~Recorder() { (void)Close(); }

base::Result<std::shared_ptr<Recorder>> Recorder::Create(const std::string& path) {
  auto file = PARLOX_TRY(base::fs::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC));
  return std::shared_ptr<Recorder>(new Recorder(std::move(file)));
}

void Recorder::Observe(uint64_t tick, const audio::TickLevels& lv) {
  std::lock_guard l(mu_);
  // Five ticks make a row: ticks 0-4 are row 0, and tick 12 is row 2 (t = 200 ms).
  const int64_t row = int64_t(tick / kTicksPerRow);
  // A tick of any other row, earlier or later, closes the current row first.
  if (row != row_) {
    FlushRowLocked();
    row_ = row;
  }
  ++ticks_;
  // A negative level is left out of both the sum and the count for that source.
  if (lv.mic >= 0) {
    mic_sum_ += lv.mic * lv.mic;
    ++mic_n_;
  }
  if (lv.system >= 0) {
    sys_sum_ += lv.system * lv.system;
    ++sys_n_;
  }
}

void Recorder::FlushRowLocked() {
  // There is nothing to close before the first tick (row_ is -1) or right after a flush (ticks_ is
  // 0).
  if (row_ < 0 || ticks_ == 0) return;
  Row r;
  r.t = row_ * kRowMillis;
  // RMS over the ticks that had the source: levels 0.3 and 0.4 give sqrt((0.09+0.16)/2), which
  // rounds to 0.35355.
  if (mic_n_ > 0) r.mic = Round5(std::sqrt(mic_sum_ / mic_n_));
  if (sys_n_ > 0) r.system = Round5(std::sqrt(sys_sum_ / sys_n_));
  rows_.push_back(r);
  if (file_.IsOpen()) {
    buf_ += FormatRow(r);
    buf_ += '\n';
    // A file that refuses writes is tried again once a second of rows, however much waits.
    if (++unflushed_rows_ >= kRowsPerFlush || (write_status_ && buf_.size() >= kBufferSize)) {
      WriteBufferLocked();
      // The count restarts even when the write failed; the lines stay in buf_ for the next try.
      unflushed_rows_ = 0;
    }
  }
  ticks_ = 0;
  mic_sum_ = sys_sum_ = 0;
  mic_n_ = sys_n_ = 0;
}

std::string Recorder::Source(Duration start, Duration end) const {
  std::lock_guard l(mu_);
  return Attribute(rows_, start, end);
}

std::vector<Row> Recorder::Rows() const {
  std::lock_guard l(mu_);
  return rows_;
}

void Recorder::WriteBufferLocked() {
  if (buf_.empty()) return;
  size_t done = 0;
  // Writing at written_, the end of the whole lines, makes a retry replace any partial bytes
  // instead of following them.
  write_status_ = file_.WriteAt(written_, buf_, &done);
  if (write_status_) {
    written_ += int64_t(buf_.size());
    buf_.clear();
    return;
  }
  // Never keep a torn line: what reached the file goes again with the rest.
  if (done > 0) (void)file_.Truncate(written_);
}

std::optional<base::Error> Recorder::WriteError() const {
  std::lock_guard l(mu_);
  if (write_status_) return std::nullopt;
  return write_status_.error();
}

base::Status Recorder::Close() {
  std::lock_guard l(mu_);
  FlushRowLocked();
  if (!file_.IsOpen()) return {};
  WriteBufferLocked();
  auto closed = file_.Close();
  // A write error takes precedence over the result of closing.
  if (!write_status_) return write_status_;
  return closed;
}

ReadResult Read(const std::string& path) {
  ReadResult res;
  // Opened without waiting: a FIFO in the file's place is refused, not waited on.
  auto file = base::fs::File::OpenRead(path);
  if (!file) {
    if (!base::fs::IsNotExist(file.error())) res.err = file.error();
    return res;
  }
  constexpr size_t kPiece = 64 * 1024;
  std::string line;
  int64_t off = 0;
  for (;;) {
    // The file is read in 64 KiB pieces at explicit offsets; a short piece is taken as the end of
    // the file.
    auto piece = file->ReadAt(off, kPiece);
    if (!piece) {
      res.err = piece.error();
      return res;
    }
    off += int64_t(piece->size());
    for (char c : *piece) {
      if (c != '\n') {
        // The limit counts the bytes before the line feed; the rows parsed so far stay in res
        // alongside the error.
        if (line.size() >= kMaxLine) {
          res.err = kErrLineTooLong;
          return res;
        }
        line.push_back(c);
        continue;
      }
      // CRLF line ends are accepted, and lines that do not parse as rows are skipped silently.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto r = ParseRow(line)) res.rows.push_back(*r);
      line.clear();
    }
    if (piece->size() < kPiece) break;
  }
  // A last line without a line feed still counts.
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    if (auto r = ParseRow(line)) res.rows.push_back(*r);
  }
  return res;
}

std::string Attribute(const std::vector<Row>& rows, Duration start, Duration end) {
  if (end <= start || rows.empty()) return "";
  const int64_t s = std::chrono::duration_cast<std::chrono::milliseconds>(start).count();
  const int64_t e = std::chrono::duration_cast<std::chrono::milliseconds>(end).count();
  // Rows must be sorted by t. This skips rows that end at or before start: with start at 250 ms,
  // the row t=100 (covering 100-200) is skipped and t=200 comes first.
  auto it = std::partition_point(rows.begin(), rows.end(), [&](const Row& r) { return r.t + kRowMillis <= s; });
  double mic = 0, sys = 0;
  int64_t count = 0;
  for (; it != rows.end() && it->t < e; ++it) {
    // A row missing either level makes the whole span unattributable.
    if (!it->mic || !it->system) return "";
    mic += *it->mic * *it->mic;
    sys += *it->system * *it->system;
    ++count;
  }
  // At least one row is needed for each 200 ms of span: a 1 s span needs 5 rows.
  if (count == 0 || count * 200 < e - s) return "";
  const double m = std::sqrt(mic / double(count)), y = std::sqrt(sys / double(count));
  // Both sources below 0.002 RMS count as silence.
  if (m < 0.002 && y < 0.002) return "";
  // A source wins only at twice the other's RMS: m 0.02 and y 0.01 give "mic", while m 0.015 and y
  // 0.01 give "".
  if (m >= 2 * y) return "mic";
  if (y >= 2 * m) return "system";
  return "";
}

}  // namespace parlox::levels
