// Audio capture: the capture devices, the microphone and system-audio
// sources (16 kHz, mono, signed 16-bit), and the two-input mixer that turns
// them into one 20 ms window per tick with the level of each input.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/pcm.h"
#include "audio/tick.h"
#include "base/context.h"
#include "base/error.h"

namespace parlox::capture {

inline constexpr int kSampleRate = 16000;
inline constexpr auto kTick = std::chrono::milliseconds(20);
inline constexpr size_t kWindowSamples = 320;
inline constexpr size_t kWindowBytes = 640;
inline constexpr size_t kMaxBufferedSamples = 6400;
inline constexpr size_t kOutputQueue = 25;
inline constexpr size_t kSourceQueue = 8;
inline constexpr auto kWarmup = std::chrono::milliseconds(100);
// How often a source that lost its device or the sound server tries to open it again.
inline constexpr auto kReconnectEvery = std::chrono::milliseconds(1500);

inline const base::Error kErrNoMicrophone = base::Error::Fixed("no microphone found on this computer");
inline const base::Error kErrChosenMicMissing = base::Error::Fixed("the chosen microphone isn't connected");
// A device id that does not decode, and a device that records an output (its
// monitor): neither is ever a microphone.
inline const base::Error kErrInvalidDeviceID = base::Error::Fixed("invalid device id");
inline const base::Error kErrNotAMicrophone = base::Error::Fixed("not a microphone");
inline const base::Error kErrNoInputs = base::Error::Fixed("mixer: no inputs");
inline const base::Error kErrMixerClosed = base::Error::Fixed("mixer: SetInputs on closed mixer");

using ChunkQueue = std::shared_ptr<base::Channel<audio::PCM>>;

// One capture device. JSON keys "ID", "Name", "IsDefault".
struct Device {
  std::string id;  // 512 lower-case hexadecimal characters: the 256-byte identifier
  std::string name;
  bool is_default = false;
  bool operator==(const Device&) const = default;
};

// Why a source hears nothing right now. A device source that loses its
// stream keeps its queue open, reports the fault and opens its device again
// as soon as it can; the fault goes when the stream is back.
struct SourceFault {
  enum class Cause {
    kSoundServer,  // the connection to the sound server failed
    kDeviceLost,   // the server is there, the device is not
    kUnusable,     // the device can never be opened as asked (the message says why)
  };
  Cause cause = Cause::kSoundServer;
  std::string message;  // whole words: "the sound server stopped — reconnecting…"
  bool operator==(const SourceFault&) const = default;
};

// An audio source. The source closes its chunk queue when it is closed.
class Source {
 public:
  virtual ~Source() = default;
  virtual ChunkQueue Chunks() = 0;
  // Stops the source. Safe to call more than once.
  virtual base::Status Close() = 0;
  // The chunks the source threw away, or nullopt when it does not count them.
  virtual std::optional<uint64_t> DroppedChunks() const { return std::nullopt; }
  // True when the source can tell that it hears nothing at all.
  virtual bool NoSignal() const { return false; }
  // What keeps the source from capturing right now, or nullopt while it works.
  virtual std::optional<SourceFault> Fault() const { return std::nullopt; }
};

// The mixer's time source. Now is monotonic; Sleep waits for `d` or until
// ctx is done, whichever comes first.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void Sleep(const base::Ctx& ctx, std::chrono::nanoseconds d) = 0;
};

// The steady clock (deadlines never jump with the wall clock).
class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(const base::Ctx& ctx, std::chrono::nanoseconds d) override { ctx->WaitFor(d); }
};

// A snapshot of one mixer input.
struct InputStats {
  double rms = 0;
  double peak = 0;
  uint64_t dropped_chunks = 0;
  uint64_t dropped_samples = 0;
  bool no_signal = false;
  std::optional<SourceFault> fault;  // the source's, while it cannot capture
};

struct MixerStats {
  InputStats mic;
  InputStats system;
  uint64_t dropped_ticks = 0;
};

// Capture devices (microphones; monitors of outputs are not offered). Once
// `stop` is done, a wait for the sound server's answer ends at once and the
// listing fails with base::kErrCanceled.
base::Result<std::vector<Device>> Devices(const base::Ctx& stop);
inline base::Result<std::vector<Device>> Devices() { return Devices(base::Background()); }
// Opens and starts a microphone: a device id from Devices, or "" for the default.
// With "" the source follows the default input: when the user or the system
// makes another microphone the default, the source moves to it, into the same
// queue. A chosen device stays the source's only one; one the sound server
// does not have gives kErrChosenMicMissing, an id that does not decode
// kErrInvalidDeviceID, an output's monitor kErrNotAMicrophone. When its
// stream or the sound server fails later, the source reports it
// (Source::Fault) and opens the microphone again every kReconnectEvery until
// it is back: the same device, or the default one as it is then (a source
// that follows the default moves to a new default without reporting the old
// one's loss). A chosen device whose name has meanwhile come to name an
// output's monitor is not waited for: the source reports that
// (MicrophoneUnusable) and opens nothing more. Closing it cuts short a
// stream being opened (a sound server that does not answer would hold it
// for seconds) and returns once its task has ended: nothing of the source
// runs after its close.
//
// `stop` cuts short the open itself: once it is done, a wait for the sound
// server's answer ends at once and the open fails with base::kErrCanceled.
base::Result<std::shared_ptr<Source>> NewMicSource(const base::Ctx& stop, const std::string& device_id);
inline base::Result<std::shared_ptr<Source>> NewMicSource(const std::string& device_id) {
  return NewMicSource(base::Background(), device_id);
}
// Opens and starts the capture of what the default output device plays. It
// follows the default output as the default microphone source follows the
// default input, and after a failure it reconnects as a microphone does, to
// the default output then. `stop` cuts the open short as it does a
// microphone's.
base::Result<std::shared_ptr<Source>> NewSystemSource(const base::Ctx& stop);
inline base::Result<std::shared_ptr<Source>> NewSystemSource() { return NewSystemSource(base::Background()); }
// Where a device source that lost its stream calls the hooks tests set,
// around each open of a new stream: `before` it, and `after` it with whether
// a stream opened. Empty functions call nothing.
struct ReopenHooks {
  std::function<void()> before;
  std::function<void(bool opened)> after;
};
void SetReopenHooks(ReopenHooks hooks);
// Where an open waits for the sound server's answer, it calls the hook tests
// set each time it starts such a wait, with the connection's loop locked (the
// hook must not call into capture). An empty function calls nothing. Once
// this returns, the hook it replaced is not running.
void SetAnswerWaitHook(std::function<void()> hook);
// Whether system audio can be captured, and when not, why. Once `stop` is
// done, a wait for the sound server's answer ends at once: the answer is no,
// with the sound server's "context canceled" as the reason.
std::pair<bool, std::string> SystemAudioSupported(const base::Ctx& stop);
inline std::pair<bool, std::string> SystemAudioSupported() { return SystemAudioSupported(base::Background()); }

// Opens a source (a microphone, say), or says why it cannot now. `stop` is
// done once the open is no longer wanted: the opener then returns at once
// (capture's own opens, given `stop`, do).
using SourceOpener = std::function<base::Result<std::shared_ptr<Source>>(const base::Ctx& stop)>;
// A source for a device that is not there yet (no microphone plugged in, or
// not the chosen one): until `open` gives a source it hears nothing and
// reports `missing` as its fault, and it calls `open` again every
// `retry_every`. Once one opens, its chunks go on into this source's queue
// and its faults are this source's. Should that source's queue end on its
// own, it is closed and the waiting starts again. An open that fails in a
// way no waiting mends (NeverAMicrophone: the chosen name has come as an
// output's monitor, say) ends the waiting: the source then reports that
// failure (MicrophoneUnusable) until it is closed. Closing this source cuts
// short a call of `open` in progress (through its `stop`), closes what that
// call gives all the same and the source it opened before, and returns once
// its task has ended: nothing calls `open` after the close.
std::shared_ptr<Source> AwaitSource(SourceOpener open, SourceFault missing,
                                    std::chrono::nanoseconds retry_every = kReconnectEvery);
// What an awaited microphone reports while it cannot be opened (`why`, the
// error of NewMicSource); `chosen` when the user named the device. A
// microphone that is not there (kErrNoMicrophone, kErrChosenMicMissing) is
// said in the same words when a meeting starts without it.
SourceFault MicrophoneMissing(const base::Error& why, bool chosen);
// Whether a microphone that failed to open with `why` (the error of
// NewMicSource) can never be opened as asked, however long one waits for it:
// its id does not decode, or it names an output's monitor. A microphone that
// is not there, or a sound server that failed, may still come.
bool NeverAMicrophone(const base::Error& why);
// What a microphone that can never be opened as asked reports (`why`, an
// error NeverAMicrophone holds for): "Couldn't open microphone: " and why,
// as the meeting's start says it.
SourceFault MicrophoneUnusable(const base::Error& why);
// A source that hears nothing and reports `fault` until it is closed: an
// input that cannot be opened, kept in place so that what records it says why.
std::shared_ptr<Source> SilentSource(SourceFault fault);

// The device id text of a device name (hex of the name padded to 256 bytes)
// and back. ParseDeviceID gives the decoding error of an invalid text.
std::string FormatDeviceID(std::string_view name);
base::Result<std::string> ParseDeviceID(std::string_view id);

// Adds two samples, clamped to the 16-bit range.
inline int16_t SaturateAdd(int16_t a, int16_t b) {
  int32_t s = int32_t(a) + int32_t(b);
  if (s > 32767) return 32767;
  if (s < -32768) return -32768;
  return int16_t(s);
}

namespace detail {
// One input of the mixer.
class MixerInput {
 public:
  MixerInput(std::shared_ptr<Source> src) : source_(std::move(src)), active_(source_ != nullptr) {}
  // Appends a chunk of little-endian samples, keeping at most 400 ms.
  void Feed(const audio::PCM& chunk);
  // Takes up to n samples into `out` (n samples, silence after the taken
  // ones) and gives the window's level.
  double TakeWindow(int16_t* out, size_t n);
  bool Active() const { return active_; }
  size_t Buffered() const;
  const std::shared_ptr<Source>& GetSource() const { return source_; }
  void Snapshot(InputStats& st) const;

 private:
  mutable std::mutex mu_;
  std::vector<int16_t> buf_;
  size_t head_ = 0;  // first unread sample in buf_
  double rms_ = 0, peak_ = 0;
  const std::shared_ptr<Source> source_;
  const bool active_;
  std::atomic<uint64_t> dropped_{0};
};
}  // namespace detail

// Mixes a microphone and a system source into one window of 320 samples
// every 20 ms, on a mixing task the mixer owns: Close or the destructor stops
// and joins it. The tick callback runs on that task, so it must never drop the
// last reference to the mixer (a task cannot join itself).
class Mixer final : public Source, public std::enable_shared_from_this<Mixer> {
 public:
  // A running mixer over the given sources (either may be null, not both).
  static base::Result<std::shared_ptr<Mixer>> New(std::shared_ptr<Clock> clock, std::shared_ptr<Source> mic,
                                                  std::shared_ptr<Source> system);
  ~Mixer() override;

  // Mixed windows of 640 bytes; closed by Close.
  ChunkQueue Chunks() override { return out_; }
  // Puts new sources in place of the current ones and gives back the
  // replaced ones (microphone first) for the caller to close.
  base::Result<std::vector<std::shared_ptr<Source>>> SetInputs(std::shared_ptr<Source> mic,
                                                               std::shared_ptr<Source> system);
  // Installs the tick callback (an empty function removes it). Called from
  // outside the callback, it returns once a call of the old callback that was
  // in progress has returned, so what the old callback uses may go then.
  void SetTickObserver(audio::TickObserver obs);
  // Whether the system input (true) or the microphone input (false) has a source.
  bool HasInput(bool system) const;
  MixerStats Stats() const;
  uint64_t SentTicks() const { return sent_.load(); }
  // Stops mixing and the pumps, closes the output queue and the current
  // sources. Safe to call more than once, also from the tick callback (the
  // mixing task is then joined by the destructor).
  base::Status Close() override;

  // One tick's work, for benchmarks: mixes into `out` (320 samples).
  audio::TickLevels MixTick(int16_t* out);

  struct Private {};
  Mixer(Private, std::shared_ptr<Clock> clock);

 private:
  void Run();
  void StartPumpLocked(const std::shared_ptr<Source>& src, const std::shared_ptr<detail::MixerInput>& in);
  void JoinPumps(std::vector<std::jthread> pumps);

  std::shared_ptr<detail::MixerInput> mic_, sys_;
  std::shared_ptr<Clock> clock_;
  ChunkQueue out_;
  base::Ctx done_;
  std::jthread runner_;
  std::atomic<uint64_t> dropped_ticks_{0}, sent_{0};
  mutable std::mutex obs_mu_;
  std::condition_variable obs_cv_;
  std::shared_ptr<const audio::TickObserver> observer_;
  uint64_t obs_calls_started_ = 0, obs_calls_ended_ = 0;  // calls of the tick callback
  std::thread::id runner_id_;                             // the mixing task's thread
  mutable std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Source> mic_src_, sys_src_;
  std::vector<base::Ctx> pump_stops_;
  std::vector<std::jthread> pumps_;
  std::vector<int16_t> mix_;
};

inline base::Result<std::shared_ptr<Mixer>> NewMixer(std::shared_ptr<Clock> clock, std::shared_ptr<Source> mic,
                                                     std::shared_ptr<Source> system) {
  return Mixer::New(std::move(clock), std::move(mic), std::move(system));
}

}  // namespace parlox::capture
