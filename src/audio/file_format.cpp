#include "audio/file_format.h"

#include <cstdint>

#include "base/fs.h"

namespace parlox::audio {
namespace {

// Chunks a WAV's walk looks at before its data at most; real files have a
// handful (format, a fact or list chunk, perhaps padding).
constexpr int kMaxWAVChunks = 256;
// The first bytes read for the marks of every format but WAV.
constexpr size_t kHeadBytes = 16;

uint32_t Get32(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Get16(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return uint16_t(p[0] | p[1] << 8);
}

unsigned char Byte(std::string_view s, size_t at) { return at < s.size() ? static_cast<unsigned char>(s[at]) : 0; }

// An ID3v2 tag, which MP3, AAC and FLAC files may begin with.
bool ID3(std::string_view head) { return head.size() >= 10 && head.starts_with("ID3") && Byte(head, 3) != 0xFF; }

// An MPEG audio frame header (MP3): the sync bits, a layer, a bit rate and a
// sample rate that are not the reserved values.
bool MPEGFrame(std::string_view head) {
  if (head.size() < 4 || Byte(head, 0) != 0xFF || (Byte(head, 1) & 0xE0) != 0xE0) return false;
  const unsigned layer = (Byte(head, 1) >> 1) & 3, bitrate = Byte(head, 2) >> 4, rate = (Byte(head, 2) >> 2) & 3;
  return layer != 0 && bitrate != 0xF && rate != 3;
}

// An ADTS frame header (AAC): the sync bits with layer 0, and a sampling
// frequency index in use.
bool ADTSFrame(std::string_view head) {
  return head.size() >= 7 && Byte(head, 0) == 0xFF && (Byte(head, 1) & 0xF6) == 0xF0 &&
         ((Byte(head, 2) >> 2) & 0xF) < 13;
}

// An ISO base media file (MP4, M4A): a box of a top-level kind first.
bool ISOMedia(std::string_view head) {
  if (head.size() < 8) return false;
  const std::string_view box = head.substr(4, 4);
  for (std::string_view kind : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"}) {
    if (box == kind) return true;
  }
  return false;
}

// Why the file is not a WAV the way it reads, or nothing when it is one.
base::Result<std::string> WAVProblem(const base::fs::File& file, uint64_t size) {
  const std::string head = PARLOX_TRY(file.ReadAt(0, 12));
  if (head.size() < 12) {
    return std::string(std::string_view("RIFF").starts_with(head.substr(0, 4)) && !head.empty()
                           ? "its header is cut short"
                           : "it does not begin with a RIFF/WAVE header");
  }
  if (!head.starts_with("RIFF") || head.substr(8, 4) != "WAVE") {
    return std::string("it does not begin with a RIFF/WAVE header");
  }
  bool format = false;
  uint64_t off = 12;
  for (int walked = 0; walked < kMaxWAVChunks; ++walked) {
    if (off >= size) break;
    const std::string chunk = PARLOX_TRY(file.ReadAt(int64_t(off), 8));
    if (chunk.size() < 8) return std::string("its header is cut short");
    const std::string_view id = std::string_view(chunk).substr(0, 4);
    const uint64_t body = Get32(chunk, 4);
    if (id == "data") {
      if (!format) return std::string("it has no format chunk before its audio");
      return std::string();
    }
    if (id == "fmt ") {
      if (body < 16 || off + 8 + 16 > size) return std::string("its header is cut short");
      const std::string fmt = PARLOX_TRY(file.ReadAt(int64_t(off + 8), 16));
      if (fmt.size() < 16) return std::string("its header is cut short");
      const uint16_t tag = Get16(fmt, 0), channels = Get16(fmt, 2), bits = Get16(fmt, 14);
      const uint32_t rate = Get32(fmt, 4);
      const bool known = tag == 1 || tag == 3 || tag == 6 || tag == 7 || tag == 0xFFFE;
      if (!known || channels == 0 || rate == 0 || bits == 0) {
        return std::string("its format chunk does not describe sound this program can read");
      }
      format = true;
    }
    off += 8 + body + (body & 1);
  }
  return std::string(format ? "it holds no audio data" : "it has no format chunk");
}

}  // namespace

base::Status CheckFormat(const std::string& path, std::string_view ext) {
  struct Format {
    std::string_view ext, name;
    bool (*reads)(std::string_view head);
  };
  static constexpr Format kFormats[] = {
      {"wav", "a WAV", nullptr},
      {"mp3", "an MP3", [](std::string_view h) { return ID3(h) || MPEGFrame(h); }},
      {"m4a", "an M4A", ISOMedia},
      {"mp4", "an MP4", ISOMedia},
      {"ogg", "an Ogg", [](std::string_view h) { return h.starts_with("OggS"); }},
      {"webm", "a WebM", [](std::string_view h) { return h.starts_with("\x1A\x45\xDF\xA3"); }},
      {"flac", "a FLAC", [](std::string_view h) { return h.starts_with("fLaC") || ID3(h); }},
      {"aac", "an AAC", [](std::string_view h) { return h.starts_with("ADIF") || ADTSFrame(h) || ID3(h); }},
  };
  const Format* format = nullptr;
  for (const auto& f : kFormats) {
    if (f.ext == ext) format = &f;
  }
  if (!format) return base::Fail(base::Wrapf(kErrNotFormat, "Files named .{} cannot be read as a recording.", ext));
  auto file = PARLOX_TRY(base::fs::File::OpenRead(path));
  const auto key = PARLOX_TRY(file.Stat());
  const uint64_t size = uint64_t(key.size);
  std::string problem;
  if (format->reads) {
    const std::string head = PARLOX_TRY(file.ReadAt(0, kHeadBytes));
    if (!format->reads(head)) problem = head.empty() ? "it is empty" : "it does not begin the way such files do";
  } else if (size == 0) {
    problem = "it is empty";
  } else {
    problem = PARLOX_TRY(WAVProblem(file, size));
  }
  if (problem.empty()) return base::Ok();
  return base::Fail(
      base::Wrapf(kErrNotFormat, "The file is named .{} but is not {} recording: {}.", ext, format->name, problem));
}

}  // namespace parlox::audio
