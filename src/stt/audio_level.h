// The level analysis of a live Whisper stream's audio: where a request is cut,
// and whether it holds sound against the meeting's noise floor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace parlox::stt::detail {

// Live requests end where the speaker pauses, so that no word is split
// between two of them: in 20 ms windows measured by their level (root mean
// square of sample/32768, as the mixer measures its windows), the cut falls in
// the middle of the quietest stretch of 100 to 200 ms from half the longest
// request on. Without a stretch clearly quieter than the request as a whole
// (a quarter of its mean level), the request is cut at its longest.
inline constexpr size_t kWindowBytes = 640;

float WindowLevel(const uint8_t* p);

// The window at which a request of max_windows windows (the first of
// `levels`) ends. Equally quiet stretches: the longest, then the latest.
size_t CutAt(const std::vector<float>& levels, size_t max_windows);

// Silence is not sent: a Whisper server answers it with a marker or with
// words nobody said. A window holds sound when its level is above near
// silence (-60 dBFS) and clearly above the meeting's noise floor (2.5 times
// it); a request with less than 100 ms of such windows (a shorter request:
// without any) is silent, and so is one shorter than a window. The noise
// floor is the level that the quietest tenth of the meeting's windows so far
// stay under, but at most -48 dBFS: a meeting that starts with talk and no
// pause still has its talk heard, and a room's hum never counts as talk.
inline constexpr size_t kMinSoundWindows = 5;

// The levels of a meeting's windows so far, in steps of 1 dB from -100 dBFS
// (below it: the first step) to 0 dBFS.
class NoiseFloor {
 public:
  void Add(float level);
  // The level the quietest tenth of the windows stay under; no windows: near silence.
  float Level() const;

 private:
  static constexpr size_t kSteps = 100;
  std::array<uint64_t, kSteps> counts_{};
  uint64_t total_ = 0;
};

// The level above which a window holds sound.
float SoundLevel(float floor);

// Whether a request whose windows have these levels is silent against the floor.
bool Silent(std::span<const float> levels, float floor);

}  // namespace parlox::stt::detail
