// The level file (levels.jsonl): one row per 100 ms of recording with the
// loudness of the microphone and of the computer's audio, and the rule that
// attributes a stretch of time to "mic" or "system" from those rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/tick.h"
#include "base/error.h"
#include "base/fs.h"

namespace parlox::levels {

using Duration = std::chrono::nanoseconds;

// One line of levels.jsonl: {"t":1200,"m":0.01234,"s":0.0005}.
struct Row {
  int64_t t = 0;                 // "t": start in ms from the first window (row index * 100)
  std::optional<double> mic;     // "m": left out when absent
  std::optional<double> system;  // "s": left out when absent
  bool operator==(const Row&) const = default;
};

// The compact JSON line of a row, without the line feed.
std::string FormatRow(const Row& r);
// Parses one line; nullopt when it is not a JSON object of a row.
std::optional<Row> ParseRow(std::string_view line);

// Gathers the mixer's ticks into 100 ms rows, writes them to the level file
// (flushed every second of rows, so a crash loses at most the last second)
// and keeps them in memory for attribution. The file only ever holds whole
// lines: rows whose write fails (a full disk) are taken back out of it and
// kept for the next flush. Safe for concurrent use.
class Recorder {
 public:
  // Creates or truncates the file (mode 0600).
  static base::Result<std::shared_ptr<Recorder>> Create(const std::string& path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Takes the levels of one mixer tick.
  void Observe(uint64_t tick, const audio::TickLevels& levels);
  // "mic", "system" or "" for a stretch measured from the first window,
  // from the rows completed so far.
  std::string Source(Duration start, Duration end) const;
  // Writes the pending row, flushes and closes. A second call gives no error.
  base::Status Close();

  // The rows completed so far.
  std::vector<Row> Rows() const;
  // Why the latest write to the file failed, or nullopt when it succeeded.
  std::optional<base::Error> WriteError() const;

 private:
  explicit Recorder(base::fs::File file);
  void FlushRowLocked();
  // Writes the buffered lines after the ones the file holds; on a failure
  // the file is cut back to its whole lines and the lines stay buffered.
  void WriteBufferLocked();

  mutable std::mutex mu_;
  base::fs::File file_;
  int64_t written_ = 0;        // bytes of whole lines in the file
  std::string buf_;            // lines not yet written
  base::Status write_status_;  // of the latest write
  std::vector<Row> rows_;
  int64_t row_ = -1;
  int64_t unflushed_rows_ = 0;  // rows written since the last flush
  int ticks_ = 0;
  double mic_sum_ = 0, sys_sum_ = 0;
  int mic_n_ = 0, sys_n_ = 0;
};

inline base::Result<std::shared_ptr<Recorder>> Create(const std::string& path) { return Recorder::Create(path); }

inline const base::Error kErrLineTooLong = base::Error::Fixed("read levels: line longer than 64 KiB");

// The rows of a level file. A missing file gives no rows and no error; lines
// that are not rows are skipped; a line over 64 KiB stops the reading and
// gives the rows before it together with kErrLineTooLong (see ReadResult).
struct ReadResult {
  std::vector<Row> rows;
  std::optional<base::Error> err;
};
ReadResult Read(const std::string& path);

// "mic", "system" or "" for the stretch [start, end) over rows in increasing
// T, each covering 100 ms.
std::string Attribute(const std::vector<Row>& rows, Duration start, Duration end);

}  // namespace parlox::levels
