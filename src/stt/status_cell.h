// An engine's status record: written by its streams, read by EngineStatus.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "stt/stt.h"

namespace parlox::stt {

// The engine's current status. The state and its error text are stored and
// read together under one lock, so a reader always sees a pair that belongs
// together. (GCC 12's std::atomic<std::shared_ptr> releases its lock after a
// load with a relaxed order, which leaves the next store racing that load.)
class StatusCell {
 public:
  // A new state and error; how far the stream is behind stays as it was.
  void Set(EngineState state, std::string err) {
    std::lock_guard l(mu_);
    cur_.state = std::move(state);
    cur_.err = std::move(err);
  }
  void SetBehind(Duration behind) {
    std::lock_guard l(mu_);
    cur_.behind = behind;
  }
  // The sender's write of `audio` begins, or has ended (written or failed).
  // While a write waits, its audio is behind; once it has waited
  // kUnsentAfter, the audio is not reaching the service, and `unsent` tells
  // for how long it has not.
  void WriteBegun(Duration audio) {
    std::lock_guard l(mu_);
    writing_ = audio;
    write_since_ = base::Clock::now();
  }
  void WriteEnded() {
    std::lock_guard l(mu_);
    writing_.reset();
  }
  EngineStatusInfo Get() const {
    std::lock_guard l(mu_);
    EngineStatusInfo info = cur_;
    if (writing_) {
      info.behind += *writing_;
      const Duration waited = base::Clock::now() - write_since_;
      if (waited >= kUnsentAfter) info.unsent = std::max(info.unsent, waited);
    }
    return info;
  }

  // How long a write may wait before its audio counts as not reaching the
  // service: longer than any write to a service that reads takes.
  static constexpr Duration kUnsentAfter = std::chrono::seconds(2);

 private:
  mutable std::mutex mu_;
  EngineStatusInfo cur_;
  std::optional<Duration> writing_;
  base::Clock::time_point write_since_{};
};

}  // namespace parlox::stt
