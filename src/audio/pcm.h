// Raw audio as it travels from capture to the recording and the engines:
// signed 16-bit little-endian samples, mono, 16 kHz, no header.
#pragma once

#include <cstdint>
#include <vector>

namespace parlox::audio {

// One chunk of audio. The mixer gives 640-byte (20 ms) chunks; engines take
// any length.
using PCM = std::vector<uint8_t>;

}  // namespace parlox::audio
