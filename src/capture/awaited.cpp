// A source that waits for its device: it opens the device as soon as it can
// and hands the device's chunks on into a queue of its own, which the mixer
// reads from the start. Opening can take as long as the sound server lets it
// (a server that does not answer holds a connect for seconds): a close cuts
// such an open short, closes what it gives all the same, and joins the task.
#include <atomic>
#include <mutex>
#include <optional>

#include "capture/capture.h"
#include "capture/opening.h"

namespace parlox::capture {
namespace {

// What the waiting task works on and the source reads.
struct Waiting {
  Waiting(SourceOpener o, SourceFault m, std::chrono::nanoseconds every)
      : open(std::move(o)), missing(std::move(m)), retry_every(every) {}

  const SourceOpener open;
  const SourceFault missing;
  const std::chrono::nanoseconds retry_every;
  ChunkQueue q = std::make_shared<base::Channel<audio::PCM>>(kSourceQueue);
  std::atomic<uint64_t> dropped{0};  // chunks this queue had no room for

  mutable std::mutex mu;
  std::shared_ptr<Source> opened;  // the device's source, once opened
  uint64_t past_dropped = 0;       // what sources opened before it dropped
  // Why the waiting ended: an open found a device that can never be a
  // microphone.
  std::optional<SourceFault> unusable;

  // Declared last: destroyed (its task joined) before what the task uses.
  detail::OpeningTask task;

  std::shared_ptr<Source> Opened() const {
    std::lock_guard l(mu);
    return opened;
  }

  // Why the source hears nothing while no device is open.
  SourceFault Missing() const {
    std::lock_guard l(mu);
    return unusable ? *unusable : missing;
  }

  // Tries to open the device every retry_every; hands an opened one's chunks
  // on until its queue ends or the source closes. An open that finds a
  // device that can never be a microphone ends the waiting.
  void Run() {
    const base::Ctx& stop = task.Context();
    while (!stop->WaitFor(retry_every)) {
      auto src = open(stop);
      if (!src && NeverAMicrophone(src.error())) {
        std::lock_guard l(mu);
        unusable = MicrophoneUnusable(src.error());
        return;
      }
      if (!src || !*src) continue;
      if (stop->Done()) {
        // The source was closed during the open: nobody takes this device.
        (void)(*src)->Close();
        return;
      }
      {
        std::lock_guard l(mu);
        opened = *src;
      }
      ChunkQueue in = (*src)->Chunks();
      while (in) {
        auto chunk = in->Recv(stop);
        if (!chunk) break;
        if (!q->TrySend(std::move(*chunk))) dropped.fetch_add(1, std::memory_order_relaxed);
      }
      if (stop->Done()) return;  // Close closes it
      // Its queue ended on its own: the device is gone again.
      (void)(*src)->Close();
      std::lock_guard l(mu);
      past_dropped += (*src)->DroppedChunks().value_or(0);
      opened.reset();
    }
  }
};

class AwaitedSource final : public Source {
 public:
  AwaitedSource(SourceOpener open, SourceFault missing, std::chrono::nanoseconds retry_every)
      : w_(std::make_unique<Waiting>(std::move(open), std::move(missing), retry_every)) {}
  ~AwaitedSource() override { (void)Close(); }

  void Start() {
    w_->task.Start([w = w_.get()] { w->Run(); });
  }

  ChunkQueue Chunks() override { return w_->q; }

  std::optional<uint64_t> DroppedChunks() const override {
    std::shared_ptr<Source> opened;
    uint64_t past = 0;
    {
      std::lock_guard l(w_->mu);
      opened = w_->opened;
      past = w_->past_dropped;
    }
    uint64_t n = w_->dropped.load(std::memory_order_relaxed) + past;
    if (opened) n += opened->DroppedChunks().value_or(0);
    return n;
  }
  bool NoSignal() const override {
    auto opened = w_->Opened();
    return opened && opened->NoSignal();
  }
  std::optional<SourceFault> Fault() const override {
    if (auto opened = w_->Opened()) return opened->Fault();
    return w_->Missing();
  }

  // Stops the waiting task (an open in progress is cut short) and closes the
  // device it opened.
  base::Status Close() override {
    std::lock_guard cl(close_mu_);
    if (closed_) return {};
    closed_ = true;
    w_->task.Stop();
    if (auto opened = w_->Opened()) (void)opened->Close();
    w_->q->Close();
    return {};
  }

 private:
  const std::unique_ptr<Waiting> w_;
  std::mutex close_mu_;
  bool closed_ = false;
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

bool NeverAMicrophone(const base::Error& why) {
  return base::IsError(why, kErrInvalidDeviceID) || base::IsError(why, kErrNotAMicrophone);
}

SourceFault MicrophoneUnusable(const base::Error& why) {
  return SourceFault{SourceFault::Cause::kUnusable, "Couldn't open microphone: " + why.Message()};
}

namespace {

class Silent final : public Source {
 public:
  explicit Silent(SourceFault fault) : fault_(std::move(fault)) {}
  ChunkQueue Chunks() override { return q_; }
  base::Status Close() override {
    q_->Close();
    return {};
  }
  std::optional<uint64_t> DroppedChunks() const override { return 0; }
  std::optional<SourceFault> Fault() const override { return fault_; }

 private:
  const SourceFault fault_;
  const ChunkQueue q_ = std::make_shared<base::Channel<audio::PCM>>(kSourceQueue);
};

}  // namespace

std::shared_ptr<Source> SilentSource(SourceFault fault) { return std::make_shared<Silent>(std::move(fault)); }

}  // namespace parlox::capture
