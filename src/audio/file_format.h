// What a recording file is, read from its first bytes: whether a file handed
// in under a name (talk.wav, talk.mp3) is of the format that name says, and
// for a WAV how its samples are stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::audio {

inline const base::Error kErrNotFormat = base::Error::Fixed("file is not of the format its name says");

// How the samples of a WAV (RIFF or RF64) are stored: its format tag, or the
// sub-format of a WAVE_FORMAT_EXTENSIBLE one.
enum class WAVEncoding { kPCM, kFloat, kALaw, kMuLaw, kMSADPCM, kIMAADPCM, kGSM610, kMPEG, kMP3 };

// The name users know the encoding by ("PCM", "IMA ADPCM", "GSM 6.10").
std::string_view EncodingName(WAVEncoding encoding);
// Whether the samples are plain numbers (integer PCM or floating point),
// which every reader of WAV files takes; the others are compressed and need
// a decoder of their codec.
bool PlainSamples(WAVEncoding encoding);

// What CheckFormat found.
struct FileFormat {
  // A WAV's encoding; none for the other formats.
  std::optional<WAVEncoding> wav_encoding;
};

// Whether the file at `path` reads as a recording in the format its
// extension names (wav, mp3, m4a, mp4, ogg, webm, flac or aac, in lower
// case): the marks each format's files begin with, after the ID3v2 tags an
// MP3, FLAC or AAC file may begin with; for a WAV its chunks: a RIFF/WAVE or
// RF64/WAVE header, a format chunk in an encoding this program knows and a
// data chunk after it. Fails with kErrNotFormat wrapped in a plain sentence
// for the user ("The file is named .wav but is not a WAV recording: ..."),
// or with the error of reading the file. A regular file only: anything else
// fails to open (base::fs::kErrNotRegular) without blocking.
base::Result<FileFormat> CheckFormat(const std::string& path, std::string_view ext);

// The encoding of the WAV at `path`, or none when it does not read as one
// (CheckFormat with "wav" says why).
std::optional<WAVEncoding> WAVEncodingOf(const std::string& path);

}  // namespace parlox::audio
