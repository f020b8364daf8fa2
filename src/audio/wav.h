// The recording format: a 44-byte RIFF/WAVE header followed by signed 16-bit
// little-endian samples, one channel, 16,000 samples a second.
//
// Writer keeps the header's two size fields current while recording (about
// once a second of audio), so a process that dies mid-meeting leaves a file
// that plays up to its last second; Close writes the final sizes. A RIFF file
// cannot describe more than 4 GiB, so the writer stops appending there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace parlox::audio {

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr uint32_t kBytesPerSecond = 32000;
inline constexpr size_t kHeaderSize = 44;
// The largest data size whose RIFF size (data + 36) still fits 32 bits,
// rounded down to whole 16-bit samples.
inline constexpr uint64_t kMaxDataSize = (uint64_t{0xFFFFFFFF} - 36) & ~uint64_t{1};

inline const base::Error kErrRecordingFull = base::Error::Fixed("recording reached the 4 GiB limit of the WAV format");

// The 44-byte header for `data_size` bytes of samples.
std::string Header(uint32_t data_size);

// Writes the header (data size = bytes.size()) then the bytes; gives the
// first error of the stream.
base::Status EncodeWAV(std::ostream& out, std::span<const uint8_t> bytes);
// The same into a new buffer.
std::vector<uint8_t> EncodeWAV(std::span<const uint8_t> bytes);

// Playing time of `bytes` bytes of samples: bytes * 1e9 / 32,000 ns.
std::chrono::nanoseconds Duration(uint64_t bytes);

// A recording being written. One user; not safe for concurrent use.
class Writer {
 public:
  // Creates (or truncates) the file with mode 0666 before the umask and
  // writes a header with a data size of 0.
  static base::Result<std::unique_ptr<Writer>> Create(const std::string& path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends the bytes; gives the number written and the file's error. At the
  // 4 GiB limit it writes what still fits and gives kErrRecordingFull.
  base::Result<size_t> Write(std::span<const uint8_t> bytes);
  // Appends silence until the recording holds `size` bytes of samples, so a
  // recording some of whose writes failed catches up with its clock; gives
  // the first failure.
  base::Status PadTo(uint64_t size);
  // Whether the open file is still the one at its path: false once the file
  // or its folder has been moved away or deleted.
  bool InPlace() const;
  // Writes the final sizes and closes the file. Only the first call acts.
  base::Status Close();

  uint64_t DataSize() const { return n_; }
  const std::string& Path() const { return path_; }

 private:
  friend struct WriterTestPeer;  // tests move a writer close to the 4 GiB limit
  explicit Writer(base::fs::File file) : file_(std::move(file)), path_(file_.Path()) {}
  base::Status WriteSizes();

  base::fs::File file_;
  std::string path_;
  uint64_t n_ = 0;         // data bytes written
  uint64_t header_n_ = 0;  // data size the header last recorded
};

inline base::Result<std::unique_ptr<Writer>> NewWriter(const std::string& path) { return Writer::Create(path); }

// What the header of a recording says next to what the file holds.
struct Info {
  uint64_t file_size = 0;
  uint32_t riff_size = 0;  // header field at offset 4
  uint32_t data_size = 0;  // header field at offset 40
  // The 44-byte layout this program writes, in its format (16 kHz mono
  // 16-bit PCM), whatever its two sizes say.
  bool canonical = false;
  // A recording of that layout whose writer never finished (its process
  // died): its data size falls short of the samples after the header, and
  // what follows the samples it counts is not chunks (with an ID3v1 tag
  // perhaps last) that fill the rest of the file.
  bool cut_short = false;
  // The samples a recording of that layout holds: for one cut short, every
  // whole sample after the header; else its data size, within the file.
  uint64_t audio_bytes = 0;
};

// Reads the header of a recording, and as many chunk headers after its
// samples as it takes to tell whether it was cut short.
base::Result<Info> ReadInfo(const std::string& path);

// Brings the size fields of a recording cut short (Info::cut_short) up to
// the samples it holds. Gives true when it changed the header; every other
// file is left as it is: a whole recording, also one with chunks after its
// samples (the LIST/INFO chunk many recorders write, an odd-sized chunk whose
// writer left out its pad byte) or an ID3v1 tag appended to it, a file of
// another layout or format, and one whose header counts more than it holds.
// `before_write` is called between the first look and the look through the
// descriptor that writes (tests put another file in place there).
base::Result<bool> RepairHeader(const std::string& path, const std::function<void()>& before_write = {});

}  // namespace parlox::audio
