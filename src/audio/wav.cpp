#include "audio/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Writes all of buf at offset; gives the errno of a failure (0 on success).
int PWriteAll(int fd, const void* buf, size_t len, off_t off) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t w = ::pwrite(fd, p, len, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    len -= size_t(w);
    off += w;
  }
  return 0;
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
  const int fd = PARLOX_TRY(base::fs::OpenRegular(path, O_RDWR | O_CREAT | O_TRUNC, 0666));
  const std::string h = Header(0);
  if (int e = PWriteAll(fd, h.data(), h.size(), 0)) {
    ::close(fd);
    return base::Fail(base::fs::Errno("write", path, e));
  }
  return std::unique_ptr<Writer>(new Writer(fd, path));
}

Writer::~Writer() { (void)Close(); }

base::Result<size_t> Writer::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return base::Fail(base::Errorf("write {}: file already closed", path_));
  size_t want = bytes.size();
  bool full = false;
  if (n_ + want > kMaxDataSize) {
    want = static_cast<size_t>(kMaxDataSize - n_);
    full = true;
  }
  size_t done = 0;
  int err = 0;
  while (done < want) {
    ssize_t w = ::pwrite(fd_, bytes.data() + done, want - done, off_t(kHeaderSize + n_ + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (w == 0) {
      err = EIO;
      break;
    }
    done += size_t(w);
  }
  n_ += done;
  // Keep the header current about once a second of audio.
  if (n_ - header_n_ >= kBytesPerSecond) (void)WriteSizes();
  if (err) return base::Fail(base::fs::Errno("write", path_, err));
  if (full) return base::Fail(kErrRecordingFull);
  return done;
}

base::Status Writer::WriteSizes() {
  const uint32_t data = static_cast<uint32_t>(n_);
  const std::string riff = SizeField(data + 36), dsz = SizeField(data);
  if (int e = PWriteAll(fd_, riff.data(), 4, 4)) return base::Fail(base::fs::Errno("write header of", path_, e));
  if (int e = PWriteAll(fd_, dsz.data(), 4, 40)) return base::Fail(base::fs::Errno("write header of", path_, e));
  header_n_ = n_;
  return {};
}

base::Status Writer::Close() {
  if (fd_ < 0) return {};
  const std::string h = Header(static_cast<uint32_t>(n_));
  int e = PWriteAll(fd_, h.data(), h.size(), 0);
  int fd = std::exchange(fd_, -1);
  if (e) {
    ::close(fd);
    return base::Fail(base::fs::Errno("write header of", path_, e));
  }
  if (::close(fd) != 0) return base::Fail(base::fs::Errno("close", path_, errno));
  return {};
}

base::Result<Info> ReadInfo(const std::string& path) {
  const int fd = PARLOX_TRY(base::fs::OpenRegular(path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::fs::Errno("stat", path, e));
  }
  unsigned char h[kHeaderSize] = {};
  ssize_t r = ::pread(fd, h, sizeof h, 0);
  int e = errno;
  ::close(fd);
  if (r < 0) return base::Fail(base::fs::Errno("read", path, e));
  Info info;
  info.file_size = uint64_t(st.st_size);
  if (r < ssize_t(kHeaderSize)) return info;
  info.riff_size = Get32(h + 4);
  info.data_size = Get32(h + 40);
  info.canonical = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 && Get32(h + 16) == 16 &&
                   Get16(h + 20) == 1 && std::memcmp(h + 36, "data", 4) == 0;
  return info;
}

base::Result<bool> RepairHeader(const std::string& path) {
  auto info = PARLOX_TRY(ReadInfo(path));
  if (!info.canonical) return false;
  uint64_t data = info.file_size - kHeaderSize;
  if (data > kMaxDataSize) data = kMaxDataSize;
  data &= ~uint64_t{1};
  if (info.data_size == data && info.riff_size == data + 36) return false;
  const int fd = PARLOX_TRY(base::fs::OpenRegular(path, O_WRONLY));
  const std::string riff = SizeField(uint32_t(data + 36)), dsz = SizeField(uint32_t(data));
  int e = PWriteAll(fd, riff.data(), 4, 4);
  if (!e) e = PWriteAll(fd, dsz.data(), 4, 40);
  if (::close(fd) != 0 && !e) e = errno;
  if (e) return base::Fail(base::fs::Errno("repair header of", path, e));
  return true;
}

}  // namespace parlox::audio
