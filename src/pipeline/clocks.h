// The clocks a live meeting reads, and what comparing them tells: a computer
// that slept, or a wall clock that was set (by hand, or by a time service
// after a wrong clock). The recording runs on the audio it holds, which
// neither changes; the meeting names both where they happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace parlox::pipeline {

// Three readings of the time, in nanoseconds: the wall clock (since 1970,
// UTC), the time since boot counting suspend (CLOCK_BOOTTIME), and the time
// since boot not counting it (CLOCK_MONOTONIC).
struct ClockReading {
  int64_t wall = 0;
  int64_t boot = 0;
  int64_t mono = 0;
};

class Clocks {
 public:
  virtual ~Clocks() = default;
  virtual ClockReading Read() const = 0;
};

// The system's clocks.
std::shared_ptr<Clocks> SystemClocks();

// A sleep or a step of the clock shorter than this is none: the clocks are
// read a window apart, and a busy computer reads them late.
inline constexpr std::chrono::seconds kClockJump{2};

// What happened between two readings, each zero unless at least kClockJump:
// how long the computer slept, and how far the wall clock was set (forward
// when positive) beyond the time that passed.
struct ClockJump {
  std::chrono::nanoseconds slept{0};
  std::chrono::nanoseconds moved{0};
};
ClockJump Between(const ClockReading& before, const ClockReading& after);

}  // namespace parlox::pipeline
