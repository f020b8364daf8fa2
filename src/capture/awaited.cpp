// A source that waits for its device: it opens the device as soon as it can
// and hands the device's chunks on into a queue of its own, which the mixer
// reads from the start.
#include <atomic>
#include <mutex>
#include <thread>

#include "capture/capture.h"

namespace parlox::capture {
namespace {

class AwaitedSource final : public Source {
 public:
  AwaitedSource(SourceOpener open, SourceFault missing, std::chrono::nanoseconds retry_every)
      : open_(std::move(open)), missing_(std::move(missing)), retry_every_(retry_every) {}
  ~AwaitedSource() override { (void)Close(); }

  void Start() {
    task_ = std::jthread([this] { Run(); });
  }

  ChunkQueue Chunks() override { return q_; }

  std::optional<uint64_t> DroppedChunks() const override {
    std::shared_ptr<Source> opened;
    uint64_t past = 0;
    {
      std::lock_guard l(mu_);
      opened = opened_;
      past = past_dropped_;
    }
    uint64_t n = dropped_.load(std::memory_order_relaxed) + past;
    if (opened) n += opened->DroppedChunks().value_or(0);
    return n;
  }
  bool NoSignal() const override {
    auto opened = Opened();
    return opened && opened->NoSignal();
  }
  std::optional<SourceFault> Fault() const override {
    if (auto opened = Opened()) return opened->Fault();
    return missing_;
  }

  base::Status Close() override {
    std::lock_guard cl(close_mu_);
    if (closed_) return {};
    closed_ = true;
    stop_->Cancel();
    if (task_.joinable()) task_.join();
    // The task has ended: what it opened last is still held here.
    if (auto opened = Opened()) (void)opened->Close();
    q_->Close();
    return {};
  }

 private:
  std::shared_ptr<Source> Opened() const {
    std::lock_guard l(mu_);
    return opened_;
  }

  // Tries to open the device every retry_every; hands an opened one's chunks
  // on until its queue ends or the source closes.
  void Run() {
    while (!stop_->WaitFor(retry_every_)) {
      auto src = open_();
      if (!src || !*src) continue;
      {
        std::lock_guard l(mu_);
        opened_ = *src;
      }
      ChunkQueue in = (*src)->Chunks();
      while (in) {
        auto chunk = in->Recv(stop_);
        if (!chunk) break;
        if (!q_->TrySend(std::move(*chunk))) dropped_.fetch_add(1, std::memory_order_relaxed);
      }
      if (stop_->Done()) return;  // Close closes it
      // Its queue ended on its own: the device is gone again.
      (void)(*src)->Close();
      std::lock_guard l(mu_);
      past_dropped_ += (*src)->DroppedChunks().value_or(0);
      opened_.reset();
    }
  }

  const SourceOpener open_;
  const SourceFault missing_;
  const std::chrono::nanoseconds retry_every_;
  ChunkQueue q_ = std::make_shared<base::Channel<audio::PCM>>(kSourceQueue);
  std::atomic<uint64_t> dropped_{0};  // chunks this queue had no room for
  base::Ctx stop_ = base::WithCancel(base::Background());
  mutable std::mutex mu_;
  std::shared_ptr<Source> opened_;  // the device's source, once opened
  uint64_t past_dropped_ = 0;       // what sources opened before it dropped
  std::mutex close_mu_;
  bool closed_ = false;
  std::jthread task_;  // last: it uses everything above
};

}  // namespace

std::shared_ptr<Source> AwaitSource(SourceOpener open, SourceFault missing, std::chrono::nanoseconds retry_every) {
  auto src = std::make_shared<AwaitedSource>(std::move(open), std::move(missing), retry_every);
  src->Start();
  return src;
}

SourceFault MicrophoneMissing(const base::Error& why, bool chosen) {
  SourceFault f;
  f.cause = SourceFault::Cause::kDeviceLost;
  if (base::IsError(why, kErrNoMicrophone)) {
    f.message = "no microphone found on this computer — waiting for one to be connected…";
  } else if (chosen) {
    f.message = "the chosen microphone isn't connected — waiting for it…";
  } else {
    f.message = "the microphone can't be opened — trying again…";
  }
  return f;
}

}  // namespace parlox::capture
