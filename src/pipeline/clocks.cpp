/*
 * Reads the system's three clocks through one shared Clocks object, and compares two readings:
 * boot time gaining on monotonic time means the computer slept, and wall time drifting from boot
 * time means the wall clock was set.
 */
#include "pipeline/clocks.h"

#include <time.h>

namespace parlox::pipeline {
namespace {

int64_t Nanos(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class System final : public Clocks {
 public:
  ClockReading Read() const override {
    return ClockReading{Nanos(CLOCK_REALTIME), Nanos(CLOCK_BOOTTIME), Nanos(CLOCK_MONOTONIC)};
  }
};

}  // namespace

std::shared_ptr<Clocks> SystemClocks() {
  static const auto kSystem = std::make_shared<System>();
  return kSystem;
}

ClockJump Between(const ClockReading& before, const ClockReading& after) {
  const std::chrono::nanoseconds boot(after.boot - before.boot), mono(after.mono - before.mono),
      wall(after.wall - before.wall);
  ClockJump j;
  // Example: boot advanced 10 s and mono 3 s, so slept is 7 s.
  if (boot - mono >= kClockJump) j.slept = boot - mono;
  if (wall - boot >= kClockJump || boot - wall >= kClockJump) j.moved = wall - boot;
  return j;
}

}  // namespace parlox::pipeline
