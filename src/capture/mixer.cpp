/*
 * Mixes up to two capture sources, microphone and system, into one paced stream of fixed windows
 * of 16-bit little-endian PCM. Each source gets a pump thread that decodes its chunks into a
 * MixerInput buffer. A runner thread wakes every kTick, takes one window from each active input,
 * sums them, encodes the bytes and offers them to the output channel without waiting, then calls
 * the tick observer, if any. SetInputs swaps inputs under mu_ and stops the old pumps outside it.
 * Close cancels the pumps and the runner, then closes the output and both sources.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/capture.h"

namespace parlox::capture {
namespace detail {

void MixerInput::Feed(const audio::PCM& chunk) {
  const size_t n = chunk.size() / 2;  // a trailing odd byte is ignored
  std::lock_guard l(mu_);
  const size_t old = buf_.size();
  buf_.resize(old + n);
  // Each pair of bytes is one sample, low byte first: bytes 0x34, 0x12 give 0x1234.
  for (size_t i = 0; i < n; ++i) buf_[old + i] = int16_t(uint16_t(chunk[2 * i]) | uint16_t(chunk[2 * i + 1]) << 8);
  const size_t held = buf_.size() - head_;
  // Keeps at most kMaxBufferedSamples unread by skipping the oldest ones, which are counted as
  // dropped.
  if (held > kMaxBufferedSamples) {
    const size_t drop = held - kMaxBufferedSamples;
    head_ += drop;
    dropped_.fetch_add(drop, std::memory_order_relaxed);
  }
  // Consumed samples are erased only once head_ reaches the bound, so the erase cost is spread
  // over many feeds.
  if (head_ >= kMaxBufferedSamples) {
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
}

double MixerInput::TakeWindow(int16_t* out, size_t n) {
  std::lock_guard l(mu_);
  // k is the number of real samples available; the rest of the window is zero-filled.
  const size_t k = std::min(n, buf_.size() - head_);
  double sum = 0, peak = 0;
  for (size_t i = 0; i < k; ++i) {
    const int16_t s = buf_[head_ + i];
    out[i] = s;
    const double x = double(s) / 32768.0;
    sum += x * x;
    peak = std::max(peak, std::abs(x));
  }
  if (k < n) std::memset(out + k, 0, (n - k) * sizeof(int16_t));
  head_ += k;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
  // rms_ and peak_ cover only the real samples.
  rms_ = k > 0 ? std::sqrt(sum / double(k)) : 0;
  peak_ = k > 0 ? peak : 0;
  // The returned level is the RMS over the whole window with the missing samples taken as silence.
  // For example, k = n/4 gives rms_ * 0.5.
  if (k > 0 && k < n) return rms_ * std::sqrt(double(k) / double(n));
  return rms_;
}

size_t MixerInput::Buffered() const {
  std::lock_guard l(mu_);
  return buf_.size() - head_;
}

void MixerInput::Snapshot(InputStats& st) const {
  std::lock_guard l(mu_);
  st.rms = rms_;
  st.peak = peak_;
  st.dropped_samples = dropped_.load(std::memory_order_relaxed);
}

}  // namespace detail

Mixer::Mixer(Private, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      out_(std::make_shared<base::Channel<audio::PCM>>(kOutputQueue)),
      done_(base::WithCancel(base::Background())),
      mix_(kWindowSamples) {}

Mixer::~Mixer() {
  (void)Close();
  // Joins here only when Close skipped the join because it ran on the runner thread.
  if (runner_.joinable()) runner_.join();  // Close was called from the tick callback
}

base::Result<std::shared_ptr<Mixer>> Mixer::New(std::shared_ptr<Clock> clock, std::shared_ptr<Source> mic,
                                                std::shared_ptr<Source> system) {
  if (!mic && !system) return base::Fail(kErrNoInputs);
  if (!clock) clock = std::make_shared<RealClock>();
  auto m = std::make_shared<Mixer>(Private{}, std::move(clock));
  {
    std::lock_guard l(m->mu_);
    m->mic_ = std::make_shared<detail::MixerInput>(mic);
    m->sys_ = std::make_shared<detail::MixerInput>(system);
    m->mic_src_ = mic;
    m->sys_src_ = system;
    m->StartPumpLocked(mic, m->mic_);
    m->StartPumpLocked(system, m->sys_);
  }
  // Warm-up: give the sources up to 100 ms to deliver their first samples,
  // so the first windows are not needlessly silent.
  const auto until = std::chrono::steady_clock::now() + kWarmup;
  while (std::chrono::steady_clock::now() < until) {
    // Warm-up ends as soon as any active input holds a sample.
    if ((m->mic_->Active() && m->mic_->Buffered() > 0) || (m->sys_->Active() && m->sys_->Buffered() > 0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The thread holds a raw pointer; both Close and the destructor join it before the Mixer goes.
  m->runner_ = std::jthread([mp = m.get()] { mp->Run(); });
  return m;
}

void Mixer::StartPumpLocked(const std::shared_ptr<Source>& src, const std::shared_ptr<detail::MixerInput>& in) {
  if (!src) return;
  // Each stop is a child of done_, so cancelling done_ ends every pump. The per-pump stops let
  // SetInputs end only the old ones.
  base::Ctx stop = base::WithCancel(done_);
  pump_stops_.push_back(stop);
  // The pump feeds chunks until Recv returns nothing, which happens on its stop or a closed source
  // queue.
  pumps_.emplace_back([src, in, stop] {
    ChunkQueue q = src->Chunks();
    if (!q) return;
    while (auto chunk = q->Recv(stop)) in->Feed(*chunk);
  });
}

void Mixer::JoinPumps(std::vector<std::jthread> pumps) {
  for (auto& t : pumps)
    if (t.joinable()) t.join();
}

audio::TickLevels Mixer::MixTick(int16_t* out) {
  std::memset(out, 0, kWindowSamples * sizeof(int16_t));
  std::shared_ptr<detail::MixerInput> ins[2];
  {
    std::lock_guard l(mu_);
    ins[0] = mic_;
    ins[1] = sys_;
  }
  audio::TickLevels lv;
  int16_t win[kWindowSamples];
  for (int i = 0; i < 2; ++i) {
    if (!ins[i] || !ins[i]->Active()) continue;
    const double level = ins[i]->TakeWindow(win, kWindowSamples);
    for (size_t j = 0; j < kWindowSamples; ++j) out[j] = SaturateAdd(out[j], win[j]);
    (i == 0 ? lv.mic : lv.system) = level;
  }
  return lv;
}

void Mixer::Run() {
  {
    std::lock_guard l(obs_mu_);
    runner_id_ = std::this_thread::get_id();
  }
  // The deadline advances by kTick from the start, not from each wake-up. After a late tick the
  // sleep is shorter or skipped, so ticks catch up instead of drifting.
  auto deadline = clock_->Now();
  while (true) {
    deadline += kTick;
    const auto now = clock_->Now();
    if (deadline > now) clock_->Sleep(done_, deadline - now);
    if (done_->Done()) return;
    const audio::TickLevels lv = MixTick(mix_.data());
    audio::PCM chunk(kWindowBytes);
    for (size_t i = 0; i < kWindowSamples; ++i) {
      const uint16_t u = uint16_t(mix_[i]);
      chunk[2 * i] = uint8_t(u & 0xFF);
      chunk[2 * i + 1] = uint8_t(u >> 8);
    }
    if (done_->Done()) return;
    // On a full output the window is lost and counted; no tick index is used and no observer is
    // called.
    if (!out_->TrySend(std::move(chunk))) {
      dropped_ticks_.fetch_add(1);
      continue;
    }
    const uint64_t index = sent_.fetch_add(1);
    std::shared_ptr<const audio::TickObserver> obs;
    {
      std::lock_guard l(obs_mu_);
      obs = observer_;
      // The count is raised under the same lock that reads observer_, so SetTickObserver sees
      // every call to the old callback.
      if (obs) ++obs_calls_started_;
    }
    if (!obs) continue;
    if (*obs) (*obs)(index, lv);
    obs.reset();  // a replaced callback is let go before SetTickObserver returns
    {
      std::lock_guard l(obs_mu_);
      ++obs_calls_ended_;
    }
    obs_cv_.notify_all();
  }
}

base::Result<std::vector<std::shared_ptr<Source>>> Mixer::SetInputs(std::shared_ptr<Source> mic,
                                                                    std::shared_ptr<Source> system) {
  std::vector<std::shared_ptr<Source>> replaced;
  std::vector<base::Ctx> old_stops;
  std::vector<std::jthread> old_pumps;
  {
    std::lock_guard l(mu_);
    if (closed_) return base::Fail(kErrMixerClosed);
    // The old pumps are cancelled and joined only after mu_ is released. Their MixerInputs are no
    // longer read by MixTick.
    old_stops = std::exchange(pump_stops_, {});
    old_pumps = std::exchange(pumps_, {});
    if (mic_src_) replaced.push_back(mic_src_);
    if (sys_src_) replaced.push_back(sys_src_);
    mic_src_ = mic;
    sys_src_ = system;
    mic_ = std::make_shared<detail::MixerInput>(mic);
    sys_ = std::make_shared<detail::MixerInput>(system);
    StartPumpLocked(mic, mic_);
    StartPumpLocked(system, sys_);
  }
  for (auto& s : old_stops) s->Cancel();
  JoinPumps(std::move(old_pumps));
  return replaced;
}

void Mixer::SetTickObserver(audio::TickObserver obs) {
  auto p = obs ? std::make_shared<const audio::TickObserver>(std::move(obs)) : nullptr;
  std::shared_ptr<const audio::TickObserver> old;
  {
    std::unique_lock l(obs_mu_);
    old = std::exchange(observer_, std::move(p));
    // Wait for a call that may still use the old callback, unless this is that call.
    if (std::this_thread::get_id() != runner_id_) {
      const uint64_t started = obs_calls_started_;
      // Waits only for calls that started before the swap; later calls see the new callback.
      obs_cv_.wait(l, [&] { return obs_calls_ended_ >= started; });
    }
  }
}

bool Mixer::HasInput(bool system) const {
  std::lock_guard l(mu_);
  const auto& in = system ? sys_ : mic_;
  return in && in->Active();
}

MixerStats Mixer::Stats() const {
  std::shared_ptr<detail::MixerInput> ins[2];
  {
    std::lock_guard l(mu_);
    ins[0] = mic_;
    ins[1] = sys_;
  }
  MixerStats st;
  InputStats* outs[2] = {&st.mic, &st.system};
  for (int i = 0; i < 2; ++i) {
    if (!ins[i]) continue;
    ins[i]->Snapshot(*outs[i]);
    const auto& src = ins[i]->GetSource();
    if (!src) continue;
    // dropped_chunks is left unchanged when the source does not report a count.
    if (auto dropped = src->DroppedChunks()) outs[i]->dropped_chunks = *dropped;
    outs[i]->no_signal = src->NoSignal();
    outs[i]->fault = src->Fault();
  }
  st.dropped_ticks = dropped_ticks_.load();
  return st;
}

base::Status Mixer::Close() {
  std::vector<base::Ctx> stops;
  std::vector<std::jthread> pumps;
  std::shared_ptr<Source> mic, sys;
  {
    std::lock_guard l(mu_);
    // A second Close does nothing and succeeds.
    if (closed_) return {};
    closed_ = true;
    stops = std::exchange(pump_stops_, {});
    pumps = std::exchange(pumps_, {});
    mic = std::exchange(mic_src_, nullptr);
    sys = std::exchange(sys_src_, nullptr);
  }
  for (auto& s : stops) s->Cancel();
  // Cancelling done_ wakes the runner's Sleep and ends all pumps through their child stops.
  done_->Cancel();
  // Closed from the tick callback, the mixing task ends on its own right
  // after it and the destructor joins it.
  if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) runner_.join();
  JoinPumps(std::move(pumps));
  // The output is closed after the runner is joined, so no send follows the close. The sources are
  // closed last, once nothing reads them.
  out_->Close();
  if (mic) (void)mic->Close();
  if (sys) (void)sys->Close();
  return {};
}

}  // namespace parlox::capture
