/*
 * Measures 20 ms windows of 16-bit PCM and decides where a live request ends and whether it holds
 * sound. WindowLevel turns each window into one RMS level. CutAt searches those levels for the
 * quietest stretch in a request's second half. NoiseFloor keeps a 1 dB histogram of the meeting's
 * levels, and its Level feeds SoundLevel and Silent.
 */
#include "stt/audio_level.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace parlox::stt::detail {
namespace {

constexpr size_t kPauseMinWindows = 5;
constexpr size_t kPauseMaxWindows = 10;
constexpr double kQuietShare = 0.25;

constexpr float kNearSilence = 0.001f;
constexpr float kMaxNoiseFloor = 0.004f;
constexpr float kAboveFloor = 2.5f;
constexpr double kFloorShare = 0.1;

double MeanOf(const std::vector<float>& levels, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += levels[i];
  return to > from ? sum / double(to - from) : 0;
}

}  // namespace

float WindowLevel(const uint8_t* p) {
  double sum = 0;
  for (size_t i = 0; i + 1 < kWindowBytes; i += 2) {
    // Each sample is little-endian signed 16-bit: 640 bytes give 320 samples, and `i + 1` keeps a
    // trailing odd byte out.
    const double x = double(int16_t(uint16_t(p[i]) | uint16_t(p[i + 1]) << 8)) / 32768.0;
    sum += x * x;
  }
  return float(std::sqrt(sum / double(kWindowBytes / 2)));
}

size_t CutAt(const std::vector<float>& levels, size_t max_windows) {
  const size_t from = max_windows / 2;
  double best = std::numeric_limits<double>::infinity();
  size_t cut = max_windows;
  // Lengths go up and starts go forward, and `<=` lets each later candidate replace an equal one.
  // For example, with max_windows 50 the search starts at window 25; a best stretch at s=40, k=6
  // gives a cut at 43. `levels` must hold at least max_windows entries.
  for (size_t k = kPauseMinWindows; k <= kPauseMaxWindows; ++k) {
    for (size_t s = from; s + k <= max_windows; ++s) {
      if (const double level = MeanOf(levels, s, s + k); level <= best) {
        best = level;
        cut = s + k / 2;
      }
    }
  }
  // When max_windows is too short to hold a 5-window stretch from its midpoint, best stays
  // infinite and the request is cut at its longest.
  return best <= kQuietShare * MeanOf(levels, 0, max_windows) ? cut : max_windows;
}

void NoiseFloor::Add(float level) {
  // A level of 0 maps to -200 dB and lands in step 0. A level of 0.01 is -40 dB, which is step 60.
  const double db = level > 0 ? 20 * std::log10(double(level)) : -200.0;
  const auto step = size_t(std::clamp(std::floor(db + 100), 0.0, double(kSteps - 1)));
  ++counts_[step];
  ++total_;
}

float NoiseFloor::Level() const {
  if (total_ == 0) return 0;
  // With 37 windows, want is ceil(3.7) = 4. The result is the upper edge of the step reached, so
  // step 60 gives 10^(-39/20), about 0.0112.
  const auto want = uint64_t(std::ceil(double(total_) * kFloorShare));
  uint64_t seen = 0;
  for (size_t i = 0; i < kSteps; ++i) {
    seen += counts_[i];
    if (seen >= want) return float(std::pow(10.0, (double(i) + 1 - 100) / 20));
  }
  return 1;
}

// The floor is capped at 0.004, so the threshold runs from 0.001 (floor 0) to at most 0.01.
float SoundLevel(float floor) { return std::max(kNearSilence, kAboveFloor * std::min(floor, kMaxNoiseFloor)); }

bool Silent(std::span<const float> levels, float floor) {
  if (levels.empty()) return true;
  const float above = SoundLevel(floor);
  const auto sound = size_t(std::count_if(levels.begin(), levels.end(), [&](float l) { return l > above; }));
  // A request of 3 windows needs all 3 above the threshold; one of 8 needs any 5.
  return sound < std::min(kMinSoundWindows, levels.size());
}

}  // namespace parlox::stt::detail
