// The per-tick report of the mixer: the level of each input in one 20 ms
// window. Kept apart from the capture sources so that readers of levels need
// no sound-server library.
#pragma once

#include <cstdint>
#include <functional>

namespace parlox::audio {

// Levels from 0 to 1 (root mean square of sample/32768), -1 when that input
// is absent.
struct TickLevels {
  double mic = -1;
  double system = -1;
};

// Called by the mixer's task for every window it sends: the window's index
// among the sent windows (0 for the first) and its levels. Must return quickly.
using TickObserver = std::function<void(uint64_t tick, const TickLevels& levels)>;

}  // namespace parlox::audio
