#include "audio/file_format.h"

#include <algorithm>
#include <cstdint>

#include "base/fs.h"

namespace parlox::audio {
namespace {

// Chunks a WAV's walk looks at before its data at most; real files have a
// handful (format, a fact or list chunk, perhaps padding).
constexpr int kMaxWAVChunks = 256;
// The first bytes read for the marks of every format but WAV.
constexpr size_t kHeadBytes = 16;
// ID3v2 tags looked past at most before the audio, and the zero bytes some
// taggers leave after the last one.
constexpr int kMaxTags = 4;
constexpr uint64_t kMaxTagPadding = 64 * 1024;

uint32_t Get32(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Get16(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return uint16_t(p[0] | p[1] << 8);
}

unsigned char Byte(std::string_view s, size_t at) { return at < s.size() ? static_cast<unsigned char>(s[at]) : 0; }

// An ID3v2 tag header, which MP3, AAC and FLAC files may begin with: "ID3",
// a version, flags and a size of four 7-bit bytes.
bool ID3(std::string_view head) {
  if (head.size() < 10 || !head.starts_with("ID3") || Byte(head, 3) == 0xFF || Byte(head, 4) == 0xFF) return false;
  for (size_t i = 6; i < 10; ++i) {
    if (Byte(head, i) & 0x80) return false;
  }
  return true;
}

// The whole length of the ID3v2 tag whose header `head` is: header, body
// and footer.
uint64_t ID3Length(std::string_view head) {
  const uint64_t body = uint64_t(Byte(head, 6)) << 21 | uint64_t(Byte(head, 7)) << 14 | uint64_t(Byte(head, 8)) << 7 |
                        uint64_t(Byte(head, 9));
  return 10 + body + ((Byte(head, 5) & 0x10) ? 10 : 0);
}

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

bool FLACStream(std::string_view head) { return head.starts_with("fLaC"); }
bool AACStream(std::string_view head) { return head.starts_with("ADIF") || ADTSFrame(head); }

// An ISO base media file (MP4, M4A): a box of a top-level kind first.
bool ISOMedia(std::string_view head) {
  if (head.size() < 8) return false;
  const std::string_view box = head.substr(4, 4);
  for (std::string_view kind : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"}) {
    if (box == kind) return true;
  }
  return false;
}

// The audio streams that may follow ID3v2 tags, by the name of their audio.
struct TaggedAudio {
  std::string_view name;
  bool (*reads)(std::string_view head);
};
constexpr TaggedAudio kTaggedAudio[] = {{"MP3", MPEGFrame}, {"FLAC", FLACStream}, {"AAC", AACStream}};

// Where the audio of a file that may begin with ID3v2 tags starts: past the
// tags and the zero bytes after them; 0 when it has none.
base::Result<uint64_t> AfterTags(const base::fs::File& file, uint64_t size) {
  uint64_t off = 0;
  for (int i = 0; i < kMaxTags && off < size; ++i) {
    const std::string head = PARLOX_TRY(file.ReadAt(int64_t(off), 10));
    if (!ID3(head)) break;
    off += ID3Length(head);
  }
  if (off == 0) return off;
  const uint64_t padding_end = std::min(size, off + kMaxTagPadding);
  while (off < padding_end) {
    const std::string piece =
        PARLOX_TRY(file.ReadAt(int64_t(off), size_t(std::min<uint64_t>(4096, padding_end - off))));
    if (piece.empty()) break;
    const size_t first = piece.find_first_not_of('\0');
    if (first != std::string::npos) return off + first;
    off += piece.size();
  }
  return off;
}

// The encodings of a WAV's format tag this program knows; any other tag is
// not taken.
struct Encoding {
  uint16_t tag;
  WAVEncoding encoding;
  std::string_view name;
  bool plain;
};
// clang-format off
constexpr Encoding kEncodings[] = {
    {0x0001, WAVEncoding::kPCM,      "PCM",                true},
    {0x0003, WAVEncoding::kFloat,    "floating-point PCM", true},
    {0x0006, WAVEncoding::kALaw,     "A-law",              false},
    {0x0007, WAVEncoding::kMuLaw,    "µ-law",              false},
    {0x0002, WAVEncoding::kMSADPCM,  "Microsoft ADPCM",    false},
    {0x0011, WAVEncoding::kIMAADPCM, "IMA ADPCM",          false},
    {0x0031, WAVEncoding::kGSM610,   "GSM 6.10",           false},
    {0x0050, WAVEncoding::kMPEG,     "MPEG audio",         false},
    {0x0055, WAVEncoding::kMP3,      "MP3",                false},
};
// clang-format on
// The format tag that says the encoding is in the sub-format.
constexpr uint16_t kExtensible = 0xFFFE;

const Encoding* EncodingOfTag(uint16_t tag) {
  for (const auto& e : kEncodings) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

const Encoding& EncodingRow(WAVEncoding encoding) {
  for (const auto& e : kEncodings) {
    if (e.encoding == encoding) return e;
  }
  return kEncodings[0];
}

// A WAV as its chunks read: its encoding, or why it is not a WAV.
struct WAVRead {
  std::optional<WAVEncoding> encoding;
  std::string problem;
};

WAVRead Problem(std::string text) { return WAVRead{std::nullopt, std::move(text)}; }

// The encoding its format chunk (of `body` bytes, at `at`) names, or why it
// describes no sound this program can read.
base::Result<WAVRead> ReadFormatChunk(const base::fs::File& file, uint64_t at, uint64_t body, uint64_t size) {
  if (body < 16 || at + 16 > size) return Problem("its header is cut short");
  const std::string read = PARLOX_TRY(file.ReadAt(int64_t(at), body >= 40 ? 40 : 16));
  if (read.size() < 16) return Problem("its header is cut short");
  // The fields, copied out of the bytes read (a sub-format's only when there).
  unsigned char fmt[40] = {};
  std::copy_n(read.begin(), std::min<size_t>(read.size(), sizeof fmt), fmt);
  const std::string_view f(reinterpret_cast<const char*>(fmt), sizeof fmt);
  uint16_t tag = Get16(f, 0);
  const uint16_t channels = Get16(f, 2), bits = Get16(f, 14);
  const uint32_t rate = Get32(f, 4);
  // An extensible format names its encoding in the first two bytes of its
  // sub-format's GUID.
  if (tag == kExtensible) tag = read.size() >= 40 ? Get16(f, 24) : 0;
  const Encoding* e = EncodingOfTag(tag);
  // Compressed encodings may give 0 bits a sample.
  if (!e || channels == 0 || rate == 0 || (e->plain && bits == 0)) {
    return Problem("its format chunk does not describe sound this program can read");
  }
  return WAVRead{e->encoding, ""};
}

// The WAV's encoding, or why it is not a WAV the way it reads.
base::Result<WAVRead> ReadWAV(const base::fs::File& file, uint64_t size) {
  if (size == 0) return Problem("it is empty");
  const std::string head = PARLOX_TRY(file.ReadAt(0, 12));
  // RF64 is RIFF with 64-bit sizes (in a ds64 chunk) for files past 4 GiB.
  const auto begins = [&head](std::string_view magic) {
    return !head.empty() && head.compare(0, magic.size(), magic, 0, head.size()) == 0;
  };
  if (head.size() < 12) {
    return Problem(begins("RIFF") || begins("RF64") ? "its header is cut short"
                                                    : "it does not begin with a RIFF/WAVE header");
  }
  const std::string_view magic = std::string_view(head).substr(0, 4);
  if ((magic != "RIFF" && magic != "RF64") || std::string_view(head).substr(8, 4) != "WAVE") {
    return Problem("it does not begin with a RIFF/WAVE header");
  }
  std::optional<WAVEncoding> encoding;
  uint64_t off = 12;
  for (int walked = 0; walked < kMaxWAVChunks; ++walked) {
    if (off >= size) break;
    const std::string chunk = PARLOX_TRY(file.ReadAt(int64_t(off), 8));
    if (chunk.size() < 8) return Problem("its header is cut short");
    const std::string_view id = std::string_view(chunk).substr(0, 4);
    const uint64_t body = Get32(chunk, 4);
    if (id == "data") {
      if (!encoding) return Problem("it has no format chunk before its audio");
      return WAVRead{encoding, ""};
    }
    if (id == "fmt ") {
      const WAVRead format = PARLOX_TRY(ReadFormatChunk(file, off + 8, body, size));
      if (!format.encoding) return format;
      encoding = format.encoding;
    }
    off += 8 + body + (body & 1);
  }
  return Problem(encoding ? "it holds no audio data" : "it has no format chunk");
}

}  // namespace

std::string_view EncodingName(WAVEncoding encoding) { return EncodingRow(encoding).name; }

bool PlainSamples(WAVEncoding encoding) { return EncodingRow(encoding).plain; }

base::Result<FileFormat> CheckFormat(const std::string& path, std::string_view ext) {
  struct Format {
    std::string_view ext, name, audio;
    bool (*reads)(std::string_view head);  // null for a WAV, whose chunks are walked
    bool tagged;                           // may begin with ID3v2 tags
  };
  // clang-format off
  static constexpr Format kFormats[] = {
      {"wav",  "a WAV",   "WAV",  nullptr,  false},
      {"mp3",  "an MP3",  "MP3",  MPEGFrame, true},
      {"m4a",  "an M4A",  "M4A",  ISOMedia,  false},
      {"mp4",  "an MP4",  "MP4",  ISOMedia,  false},
      {"ogg",  "an Ogg",  "Ogg",  [](std::string_view h) { return h.starts_with("OggS"); }, false},
      {"webm", "a WebM",  "WebM", [](std::string_view h) { return h.starts_with("\x1A\x45\xDF\xA3"); }, false},
      {"flac", "a FLAC",  "FLAC", FLACStream, true},
      {"aac",  "an AAC",  "AAC",  AACStream,  true},
  };
  // clang-format on
  const Format* format = nullptr;
  for (const auto& f : kFormats) {
    if (f.ext == ext) format = &f;
  }
  if (!format) return base::Fail(base::Wrapf(kErrNotFormat, "Files named .{} cannot be read as a recording.", ext));
  auto file = PARLOX_TRY(base::fs::File::OpenRead(path));
  const auto key = PARLOX_TRY(file.Stat());
  const uint64_t size = uint64_t(key.size);
  FileFormat found;
  std::string problem;
  if (!format->reads) {
    const WAVRead wav = PARLOX_TRY(ReadWAV(file, size));
    found.wav_encoding = wav.encoding;
    problem = wav.problem;
  } else {
    const uint64_t start = format->tagged ? PARLOX_TRY(AfterTags(file, size)) : 0;
    const std::string head = PARLOX_TRY(file.ReadAt(int64_t(start), kHeadBytes));
    if (start == 0 && !format->reads(head)) {
      problem = head.empty() ? "it is empty" : "it does not begin the way such files do";
    } else if (start > 0 && !format->reads(head)) {
      // Say what the tag is in front of, when it is audio of another kind.
      problem = head.empty() ? "it holds an ID3 tag and no audio"
                             : fmt::format("what follows its ID3 tag is not {} audio", format->audio);
      for (const auto& other : kTaggedAudio) {
        if (!head.empty() && other.reads(head)) {
          problem = fmt::format("what follows its ID3 tag is {} audio", other.name);
        }
      }
    }
  }
  if (problem.empty()) return found;
  return base::Fail(
      base::Wrapf(kErrNotFormat, "The file is named .{} but is not {} recording: {}.", ext, format->name, problem));
}

std::optional<WAVEncoding> WAVEncodingOf(const std::string& path) {
  auto file = base::fs::File::OpenRead(path);
  if (!file) return std::nullopt;
  auto key = file->Stat();
  if (!key) return std::nullopt;
  auto wav = ReadWAV(*file, uint64_t(key->size));
  if (!wav) return std::nullopt;
  return wav->encoding;
}

}  // namespace parlox::audio
