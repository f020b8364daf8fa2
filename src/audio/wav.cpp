#include "audio/wav.h"

#include <fcntl.h>

#include <algorithm>

#include "base/fs.h"

namespace parlox::audio {
namespace {

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
uint32_t Get32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string SizeField(uint32_t v) {
  std::string s;
  Put32(s, v);
  return s;
}

}  // namespace

std::string Header(uint32_t data_size) {
  std::string h;
  h.reserve(kHeaderSize);
  h += "RIFF";
  Put32(h, data_size + 36);
  h += "WAVE";
  h += "fmt ";
  Put32(h, 16);
  Put16(h, 1);
  Put16(h, 1);
  Put32(h, kSampleRate);
  Put32(h, kBytesPerSecond);
  Put16(h, 2);
  Put16(h, 16);
  h += "data";
  Put32(h, data_size);
  return h;
}

base::Status EncodeWAV(std::ostream& out, std::span<const uint8_t> bytes) {
  const std::string h = Header(static_cast<uint32_t>(bytes.size()));
  if (!out.write(h.data(), std::streamsize(h.size()))) return base::Fail(base::Errorf("write WAV header"));
  if (!bytes.empty() && !out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size())))
    return base::Fail(base::Errorf("write WAV samples"));
  return {};
}

std::vector<uint8_t> EncodeWAV(std::span<const uint8_t> bytes) {
  const std::string h = Header(static_cast<uint32_t>(bytes.size()));
  std::vector<uint8_t> out;
  out.reserve(h.size() + bytes.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::chrono::nanoseconds Duration(uint64_t bytes) {
  // bytes * 1e9 / 32000 = bytes * 31250, exact in whole numbers.
  return std::chrono::nanoseconds(static_cast<int64_t>(bytes * 31250));
}

base::Result<std::unique_ptr<Writer>> Writer::Create(const std::string& path) {
  auto file = PARLOX_TRY(base::fs::File::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666));
  PARLOX_TRY(file.WriteAt(0, Header(0)));
  return std::unique_ptr<Writer>(new Writer(std::move(file)));
}

Writer::~Writer() { (void)Close(); }

base::Result<size_t> Writer::Write(std::span<const uint8_t> bytes) {
  if (!file_.IsOpen()) return base::Fail(base::Errorf("write {}: file already closed", path_));
  size_t want = bytes.size();
  bool full = false;
  if (n_ + want > kMaxDataSize) {
    want = static_cast<size_t>(kMaxDataSize - n_);
    full = true;
  }
  size_t done = 0;
  auto written = file_.WriteAt(int64_t(kHeaderSize + n_),
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), want), &done);
  n_ += done;
  // Keep the header current about once a second of audio.
  if (n_ - header_n_ >= kBytesPerSecond) (void)WriteSizes();
  PARLOX_TRY(std::move(written));
  if (full) return base::Fail(kErrRecordingFull);
  return done;
}

base::Status Writer::PadTo(uint64_t size) {
  static const std::string kSilence(64 * 1024, '\0');
  while (n_ < size) {
    const auto piece = static_cast<size_t>(std::min<uint64_t>(size - n_, kSilence.size()));
    PARLOX_TRY(Write(std::span(reinterpret_cast<const uint8_t*>(kSilence.data()), piece)));
  }
  return {};
}

bool Writer::InPlace() const {
  if (!file_.IsOpen()) return false;
  auto mine = file_.Stat();
  auto there = base::fs::Stat(path_);
  return mine && there && mine->dev == there->dev && mine->ino == there->ino;
}

namespace {

// The sizes of a header for `data` bytes of samples written into the file at
// their places; a failure is named "<op> <path>: <reason>".
base::Status PutSizes(base::fs::File& file, uint32_t data, std::string_view op) {
  for (const auto& [off, value] : {std::pair{4, data + 36}, std::pair{40, data}}) {
    if (auto st = file.WriteAt(off, SizeField(value)); !st)
      return base::Fail(base::fs::Errno(fmt::format("{} {}", op, file.Path()), st.error()));
  }
  return {};
}

}  // namespace

base::Status Writer::WriteSizes() {
  PARLOX_TRY(PutSizes(file_, static_cast<uint32_t>(n_), "write header of"));
  header_n_ = n_;
  return {};
}

base::Status Writer::Close() {
  if (!file_.IsOpen()) return {};
  auto header = file_.WriteAt(0, Header(static_cast<uint32_t>(n_)));
  auto closed = file_.Close();
  if (!header) return base::Fail(base::fs::Errno("write header of " + path_, header.error()));
  return closed;
}

namespace {

// Chunks walked after the header at most: a recording cut short has its
// samples right after the data it counts, so its walk ends at once.
constexpr int kMaxChunks = 64;
// An ID3v1 tag: 128 bytes beginning "TAG", which taggers append to the end
// of any file, chunks or not.
constexpr uint64_t kID3v1Size = 128;

bool IsChunkID(std::string_view id) {
  for (const char c : id) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Whether what follows the samples fills the file to its end as a whole
// file's chunks do: each an id of four printable characters and a size, its
// body, and a pad byte after a body of odd size, which some writers leave
// out (before the next chunk, or at the very end of the file); an ID3v1 tag
// may end the file. `off` is where the next chunk begins, or its pad byte
// when the body before it was of odd size. A file with more chunks than
// kMaxChunks counts as filled: it is no recording of this program's.
class ChunkWalk {
 public:
  ChunkWalk(const base::fs::File& file, uint64_t file_size) : file_(file), size_(file_size) {}

  base::Result<bool> Fills(uint64_t off, bool odd) {
    if (--budget_ < 0) return true;
    // A pad byte first, else the next chunk at once.
    if (odd) return PARLOX_TRY(Fills(off + 1, false)) || PARLOX_TRY(Fills(off, false));
    if (off == size_) return true;
    if (off > size_) return false;
    if (size_ - off == kID3v1Size && PARLOX_TRY(file_.ReadAt(int64_t(off), 3)) == "TAG") return true;
    if (off + 8 > size_) return false;
    const std::string head = PARLOX_TRY(file_.ReadAt(int64_t(off), 8));
    if (head.size() < 8) return false;  // the file shrank meanwhile
    if (!IsChunkID(std::string_view(head).substr(0, 4))) return false;
    const uint64_t body = Get32(reinterpret_cast<const unsigned char*>(head.data()) + 4);
    return Fills(off + 8 + body, body & 1);
  }

 private:
  const base::fs::File& file_;
  uint64_t size_;
  int budget_ = kMaxChunks;
};

base::Result<Info> Examine(const base::fs::File& file) {
  const auto key = PARLOX_TRY(file.Stat());
  const std::string header = PARLOX_TRY(file.ReadAt(0, kHeaderSize));
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  Info info;
  info.file_size = uint64_t(key.size);
  if (header.size() < kHeaderSize) return info;
  info.riff_size = Get32(h + 4);
  info.data_size = Get32(h + 40);
  // Every byte but the two sizes as this program writes them.
  const std::string own = Header(0);
  info.canonical = header.compare(0, 4, own, 0, 4) == 0 && header.compare(8, 32, own, 8, 32) == 0;
  if (!info.canonical) return info;
  const uint64_t held = std::min(info.file_size - kHeaderSize, kMaxDataSize) & ~uint64_t{1};
  info.audio_bytes = std::min<uint64_t>(info.data_size, info.file_size - kHeaderSize);
  if (info.data_size >= held) return info;
  // Short of what follows the header: a whole file whose chunks after its
  // samples (and their pad byte) fill the rest of it, or a recording cut
  // short.
  if (PARLOX_TRY(ChunkWalk(file, info.file_size).Fills(kHeaderSize + info.data_size, info.data_size & 1))) return info;
  info.cut_short = true;
  info.audio_bytes = held;
  return info;
}

}  // namespace

base::Result<Info> ReadInfo(const std::string& path) {
  auto file = PARLOX_TRY(base::fs::File::OpenRead(path));
  return Examine(file);
}

base::Result<bool> RepairHeader(const std::string& path, const std::function<void()>& before_write) {
  if (!PARLOX_TRY(ReadInfo(path)).cut_short) return false;
  if (before_write) before_write();
  // Opened again to write, and looked at again through that descriptor: a
  // file put in its place meanwhile is judged on its own.
  auto file = PARLOX_TRY(base::fs::File::Open(path, O_RDWR));
  const Info info = PARLOX_TRY(Examine(file));
  if (!info.cut_short) return false;
  PARLOX_TRY(PutSizes(file, uint32_t(info.audio_bytes), "repair header of"));
  auto closed = file.Close();
  if (!closed) return base::Fail(base::fs::Errno("repair header of " + path, closed.error()));
  return true;
}

}  // namespace parlox::audio
