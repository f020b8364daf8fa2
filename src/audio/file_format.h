// What a recording file is, read from its first bytes: whether a file handed
// in under a name (talk.wav, talk.mp3) is of the format that name says.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::audio {

inline const base::Error kErrNotFormat = base::Error::Fixed("file is not of the format its name says");

// Whether the file at `path` reads as a recording in the format its
// extension names (wav, mp3, m4a, mp4, ogg, webm, flac or aac, in lower
// case): the marks each format's files begin with, and for a WAV its
// chunks: a RIFF/WAVE header, a format chunk that describes sound and a
// data chunk after it. Fails with kErrNotFormat wrapped in a plain sentence
// for the user ("The file is named .wav but is not a WAV recording: ..."),
// or with the error of reading the file. A regular file only: anything else
// fails to open (base::fs::kErrNotRegular) without blocking.
base::Status CheckFormat(const std::string& path, std::string_view ext);

}  // namespace parlox::audio
