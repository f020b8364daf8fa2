// Bytes of WAV files as recorders write them, built chunk by chunk, for tests
// that put a real file where a recording or an upload goes (header only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parlox::test {

// A little-endian 32-bit number.
inline std::string LE32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
  return s;
}

// A chunk: its id, its size and its body, then a pad byte after a body of
// odd size unless `pad` is false (a file cut at its very end).
inline std::string WavChunk(std::string_view id, std::string_view body, bool pad = true) {
  std::string c = std::string(id) + LE32(uint32_t(body.size())) + std::string(body);
  if (pad && body.size() % 2) c.push_back('\0');
  return c;
}

// The body of a "fmt " chunk: PCM, 16 bits a sample.
inline std::string WavFormat(uint16_t channels, uint32_t rate) {
  std::string f;
  auto put16 = [&](uint16_t v) { f += {char(v & 0xFF), char(v >> 8)}; };
  put16(1);
  put16(channels);
  f += LE32(rate) + LE32(rate * channels * 2);
  put16(uint16_t(channels * 2));
  put16(16);
  return f;
}

// "RIFF", the size of what follows, "WAVE" and the chunks.
inline std::string Riff(const std::string& chunks) {
  return "RIFF" + LE32(uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}

// `n` bytes of samples of a tone.
inline std::string Tone(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 37 + i / 64) & 0xFF);
  return s;
}

// The LIST/INFO chunk many recorders write after the samples: the program
// that wrote the file and a title.
inline std::string InfoChunk() {
  return WavChunk("LIST",
                  "INFO" + WavChunk("ISFT", std::string("Lavf58.76.100\0", 14)) + WavChunk("INAM", "Weekly sync"));
}

// A whole 16 kHz mono recording of `samples` bytes with the LIST/INFO chunk
// after its samples.
inline std::string WavWithInfo(size_t samples) {
  return Riff(WavChunk("fmt ", WavFormat(1, 16000)) + WavChunk("data", Tone(samples)) + InfoChunk());
}

}  // namespace parlox::test
