// Fake clock and fake sources for mixer tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "capture/capture.h"
#include "support/wait.h"

namespace parlox::capture::testing {

// Time moves only when the test advances it; Sleep waits for that (or ctx).
class FakeClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  void Sleep(const base::Ctx& ctx, std::chrono::nanoseconds d) override {
    auto reg = ctx->OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    const TimePoint until = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(l, [&] { return now_ >= until || ctx->Done(); });
    --sleepers_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits until the mixer's task sleeps (it has finished the due ticks). Advance only
  // after this: a tick that lands between the mixer's reading of the time and its sleep
  // would be slept through.
  bool WaitSleeping(std::chrono::milliseconds limit = test::kPatience) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return sleepers_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{std::chrono::seconds(1000)};
  int sleepers_ = 0;
};

// A source whose chunks the test pushes. Push returns once the mixer's pump
// has fed the chunk into its input.
class FakeSource final : public Source {
 public:
  FakeSource() : q_(std::make_shared<base::Channel<audio::PCM>>(0)) {}
  ChunkQueue Chunks() override { return q_; }
  base::Status Close() override {
    closes_.fetch_add(1);
    q_->Close();
    return {};
  }
  std::optional<uint64_t> DroppedChunks() const override { return dropped; }
  std::optional<SourceFault> Fault() const override {
    std::lock_guard l(fault_mu_);
    return fault_;
  }
  // What the source reports as keeping it from capturing (nullopt: nothing).
  void SetFault(std::optional<SourceFault> fault) {
    std::lock_guard l(fault_mu_);
    fault_ = std::move(fault);
  }

  // Sends the samples, then an empty chunk: the pump takes one chunk at a
  // time, so when the empty one is taken the samples have been fed.
  bool Push(const std::vector<int16_t>& samples, std::chrono::milliseconds limit = test::kPatience) {
    audio::PCM pcm(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      pcm[2 * i] = uint8_t(uint16_t(samples[i]) & 0xFF);
      pcm[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
    }
    auto ctx = base::WithTimeout(base::Background(), limit);
    return q_->Send(ctx, std::move(pcm)) && q_->Send(ctx, audio::PCM{});
  }
  // Ends the queue as a source whose server went away.
  void EndQueue() { q_->Close(); }

  int Closes() const { return closes_.load(); }
  uint64_t dropped = 0;

 private:
  ChunkQueue q_;
  std::atomic<int> closes_{0};
  mutable std::mutex fault_mu_;
  std::optional<SourceFault> fault_;
};

inline std::vector<int16_t> Samples(const audio::PCM& pcm) {
  std::vector<int16_t> out(pcm.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(uint16_t(pcm[2 * i]) | uint16_t(pcm[2 * i + 1]) << 8);
  return out;
}

}  // namespace parlox::capture::testing
