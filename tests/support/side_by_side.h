// Cases of a table that spend their time waiting (on a stall limit, a redial
// pause, a service that never answers) run side by side instead of one after
// another.
#pragma once

#include <thread>
#include <vector>

#include "support/sanitizer.h"

namespace parlox::test {

// Runs `each(item)` for every item of `items`, each on a thread of its own,
// and returns once every one has ended. Each case must have its own fakes,
// files and meeting; a failure is reported under the running test as from the
// test's own thread (SCOPED_TRACE names the case), and a failed ASSERT ends
// only its own case. Under ThreadSanitizer, where every step takes several
// times the processor, cases side by side would take each other's time within
// the limits they check: there they run one after another.
template <class Items, class Each>
void SideBySide(const Items& items, const Each& each) {
  if constexpr (kUnderThreadSanitizer) {
    for (const auto& item : items) each(item);
  } else {
    std::vector<std::jthread> cases;
    for (const auto& item : items) cases.emplace_back([&each, &item] { each(item); });
    // The threads are joined as `cases` goes.
  }
}

}  // namespace parlox::test
