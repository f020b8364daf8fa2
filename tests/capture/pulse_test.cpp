// Capture against a real PulseAudio daemon that each test starts for itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <functional>
#include <span>
#include <thread>

#include "base/scope_guard.h"
#include "capture/answer_waits.h"
#include "capture/capture.h"
#include "capture/fakes.h"
#include "capture/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::capture {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;
using testing::Samples;
using testing::Tone;

// Amplitude (0..1) of the frequency `f` in the samples (Goertzel).
double Amplitude(const std::vector<int16_t>& s, double f) {
  std::complex<double> acc = 0;
  for (size_t i = 0; i < s.size(); ++i) acc += double(s[i]) * std::polar(1.0, -2 * M_PI * f * double(i) / 16000);
  return 2 * std::abs(acc) / double(s.size()) / 32768;
}

double Rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (auto v : s) sum += double(v) * v;
  return std::sqrt(sum / double(s.size())) / 32768;
}

// Reads the stream in blocks of 320 samples and keeps the blocks that carry
// the tone at full strength (RMS at least `min_rms`), until `n` are kept or
// the time limit passes. A busy machine can starve the test's players and
// leave gaps in the tone; blocks touched by a gap are left out.
std::vector<std::vector<int16_t>> CaptureBlocks(const ChunkQueue& q, double min_rms, size_t n,
                                                std::chrono::milliseconds limit = 8000ms) {
  std::vector<std::vector<int16_t>> out;
  std::vector<int16_t> cur;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    auto c = q->RecvFor(nullptr, 200ms);
    if (!c) {
      if (q->Drained()) break;
      continue;
    }
    for (int16_t v : Samples(*c)) {
      cur.push_back(v);
      if (cur.size() < 320) continue;
      if (Rms(cur) >= min_rms && out.size() < n) out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

double MeanAmplitude(const std::vector<std::vector<int16_t>>& blocks, double f) {
  double sum = 0;
  for (const auto& b : blocks) sum += Amplitude(b, f);
  return blocks.empty() ? 0 : sum / double(blocks.size());
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<PulseDaemon>(WithMic());
    ASSERT_TRUE(daemon_->Ready()) << daemon_->Log();
  }
  virtual bool WithMic() const { return true; }
  std::unique_ptr<PulseDaemon> daemon_;
};

TEST_F(PulseTest, ListsMicrophonesButNotMonitors) {
  auto devs = Devices();
  ASSERT_TRUE(devs.has_value()) << devs.error().Message();
  ASSERT_EQ(devs->size(), 1u);
  const Device& d = (*devs)[0];
  EXPECT_EQ(d.id, FormatDeviceID("testmic"));
  EXPECT_EQ(d.id.size(), 512u);
  EXPECT_FALSE(d.name.empty());
  EXPECT_TRUE(d.is_default);
  auto [ok, reason] = SystemAudioSupported();
  EXPECT_TRUE(ok) << reason;
  EXPECT_EQ(reason, "");
}

TEST_F(PulseTest, SystemToneIsCapturedThroughTheMonitor) {
  auto src = NewSystemSource();
  ASSERT_TRUE(src.has_value()) << src.error().Message();
  daemon_->Play(Tone(440, 0.5, 4));
  auto blocks = CaptureBlocks((*src)->Chunks(), 0.3, 25);
  ASSERT_EQ(blocks.size(), 25u) << daemon_->Log();
  double rms = 0;
  for (const auto& b : blocks) rms += Rms(b) / 25;
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.04);  // the level is kept
  EXPECT_NEAR(MeanAmplitude(blocks, 440), 0.5, 0.05);
  EXPECT_LT(MeanAmplitude(blocks, 880), 0.05);
  EXPECT_TRUE((*src)->Close().has_value());
  EXPECT_TRUE((*src)->Close().has_value());
  EXPECT_TRUE((*src)->Chunks()->Closed());
}

TEST_F(PulseTest, MicrophoneByIdAndByDefault) {
  daemon_->FeedMic(Tone(880, 0.4, 1));
  for (const std::string& id : {FormatDeviceID("testmic"), std::string()}) {
    auto src = NewMicSource(id);
    ASSERT_TRUE(src.has_value()) << src.error().Message();
    auto blocks = CaptureBlocks((*src)->Chunks(), 0.25, 15);
    ASSERT_EQ(blocks.size(), 15u);
    EXPECT_NEAR(MeanAmplitude(blocks, 880), 0.4, 0.05);
    EXPECT_LT(MeanAmplitude(blocks, 440), 0.05);
    ASSERT_TRUE((*src)->Close().has_value());
    EXPECT_TRUE((*src)->DroppedChunks().has_value());
  }
}

// A chosen device that cannot be opened says why, and whether it may still
// come: an id that does not decode and an output's monitor never will, a
// microphone not plugged in may.
TEST_F(PulseTest, BadDeviceIdsFailCleanly) {
  struct Case {
    std::string id;
    base::Error kind;
    const char* message;
    bool never;
  } cases[] = {
      {"xyz", kErrInvalidDeviceID, "invalid device id: invalid hexadecimal character 'x'", true},
      {"abc", kErrInvalidDeviceID, "invalid device id: odd length", true},
      {FormatDeviceID("testsink.monitor"), kErrNotAMicrophone, "sound server: testsink.monitor is not a microphone",
       true},
      {FormatDeviceID("nosuchmic"), kErrChosenMicMissing, "the chosen microphone isn't connected", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto mic = NewMicSource(c.id);
    ASSERT_FALSE(mic.has_value());
    EXPECT_EQ(mic.error().Message(), c.message);
    EXPECT_TRUE(base::IsError(mic.error(), c.kind));
    EXPECT_EQ(NeverAMicrophone(mic.error()), c.never);
  }
  EXPECT_EQ(daemon_->RecordingStreams(), 0);
}

TEST_F(PulseTest, BothInputsCarryBothTones) {
  auto mic = NewMicSource("");
  ASSERT_TRUE(mic.has_value()) << mic.error().Message();
  auto sys = NewSystemSource();
  ASSERT_TRUE(sys.has_value()) << sys.error().Message();
  daemon_->FeedMic(Tone(880, 0.25, 1));
  daemon_->Play(Tone(440, 0.25, 4));
  auto m = NewMixer(std::make_shared<RealClock>(), *mic, *sys);
  ASSERT_TRUE(m.has_value());
  std::mutex mu;
  std::vector<audio::TickLevels> levels;  // by tick index = order of the windows
  (*m)->SetTickObserver([&](uint64_t i, const audio::TickLevels& lv) {
    std::lock_guard l(mu);
    if (levels.size() <= i) levels.resize(i + 1);
    levels[i] = lv;
  });
  // Analyse the mixed windows of ticks in which both inputs were fully loud
  // (a player starved by a busy machine leaves gaps in the tone; those
  // windows are left out).
  double a440 = 0, a880 = 0, a660 = 0;
  int good = 0;
  uint64_t index = 0;
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (good < 25 && std::chrono::steady_clock::now() < until) {
    auto c = (*m)->Chunks()->RecvFor(nullptr, 200ms);
    if (!c) continue;
    const uint64_t i = index++;
    audio::TickLevels lv;
    for (int k = 0; k < 100; ++k) {
      {
        std::lock_guard l(mu);
        if (levels.size() > i) {
          lv = levels[i];
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    if (lv.mic < 0.15 || lv.system < 0.15) continue;
    auto s = Samples(*c);
    a440 += Amplitude(s, 440);
    a880 += Amplitude(s, 880);
    a660 += Amplitude(s, 660);
    ++good;
  }
  ASSERT_GE(good, 25) << daemon_->Log();
  EXPECT_NEAR(a440 / good, 0.25, 0.05);
  EXPECT_NEAR(a880 / good, 0.25, 0.05);
  EXPECT_LT(a660 / good, 0.1);
  // The stats are the last window's: one the starved feeder left without
  // the microphone's tone says nothing of it, and a later one has it again.
  double mic_peak = 0;
  EXPECT_TRUE(test::WaitUntil([&] { return (mic_peak = (*m)->Stats().mic.peak) > 0.1; }))
      << "the microphone's peak stays " << mic_peak;
  ASSERT_TRUE((*m)->Close().has_value());
  EXPECT_TRUE((*mic)->Chunks()->Closed());
  EXPECT_TRUE((*sys)->Chunks()->Closed());
}

// A sound server that dies mid-capture (a crash, or a restart after a device
// change) is reported by every source at once; their queues stay open, the
// mixer goes on with silence, and each source opens its device again once the
// server is back.
TEST_F(PulseTest, DaemonDeathIsReportedAndTheSourcesComeBackAfterARestart) {
  auto mic = NewMicSource("");
  ASSERT_TRUE(mic.has_value());
  auto sys = NewSystemSource();
  ASSERT_TRUE(sys.has_value());
  daemon_->FeedMic(Tone(300, 0.3, 1));
  auto m = NewMixer(std::make_shared<RealClock>(), *mic, *sys);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE((*m)->Chunks()->RecvFor(nullptr, 2s).has_value());
  EXPECT_EQ((*mic)->Fault(), std::nullopt);
  daemon_->Kill();
  const SourceFault lost{SourceFault::Cause::kSoundServer, "the sound server stopped — reconnecting…"};
  auto faults = [&] { return std::pair{(*mic)->Fault(), (*sys)->Fault()}; };
  EXPECT_TRUE(test::WaitUntil([&] {
    return faults() == std::pair{std::optional(lost), std::optional(lost)};
  })) << (*mic)->Fault().value_or(SourceFault{}).message;
  const MixerStats st = (*m)->Stats();
  EXPECT_EQ(st.mic.fault, lost);
  EXPECT_EQ(st.system.fault, lost);
  EXPECT_FALSE((*mic)->Chunks()->Closed());
  EXPECT_FALSE((*sys)->Chunks()->Closed());
  // The mixer still sends a window every tick, now silent.
  std::vector<int16_t> last;
  for (int i = 0; i < 40; ++i) {
    auto c = (*m)->Chunks()->RecvFor(nullptr, 1s);
    ASSERT_TRUE(c.has_value());
    last = Samples(*c);
  }
  EXPECT_EQ(last, std::vector<int16_t>(kWindowSamples, 0));
  // Opening anything now fails instead of hanging on the dead daemon (an upper
  // bound against a hang only, generous for a busy machine).
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(NewSystemSource().has_value());
  EXPECT_FALSE(Devices().has_value());
  EXPECT_FALSE(SystemAudioSupported().first);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);

  // Back: both sources reconnect on their own, and the microphone's tone and
  // the played tone reach the mixer's inputs again.
  ASSERT_TRUE(daemon_->Restart()) << daemon_->Log();
  daemon_->Play(Tone(660, 0.3, 20));
  EXPECT_TRUE(test::WaitUntil([&] {
    return faults() == std::pair{std::optional<SourceFault>(), std::optional<SourceFault>()};
  })) << (*mic)->Fault().value_or(SourceFault{}).message
      << " / " << (*sys)->Fault().value_or(SourceFault{}).message;
  std::atomic<bool> mic_loud = false, sys_loud = false;
  (*m)->SetTickObserver([&](uint64_t, const audio::TickLevels& lv) {
    if (lv.mic > 0.15) mic_loud = true;
    if (lv.system > 0.15) sys_loud = true;
  });
  std::jthread drain([q = (*m)->Chunks()](std::stop_token stop) {
    while (!stop.stop_requested() && !q->Drained()) (void)q->RecvFor(nullptr, 100ms);
  });
  EXPECT_TRUE(test::WaitUntil([&] { return mic_loud && sys_loud; }))
      << "no sound after the restart: microphone " << mic_loud << ", system " << sys_loud;
  (*m)->SetTickObserver(nullptr);

  // Closing while the server is gone again ends at once, reconnecting or not.
  daemon_->Kill();
  ASSERT_TRUE(test::WaitUntil([&] { return (*mic)->Fault().has_value(); }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*m)->Close().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE((*mic)->Chunks()->Closed());
  EXPECT_TRUE((*sys)->Chunks()->Closed());
}

// A microphone that goes away while the server stays (a USB microphone
// pulled out) is reported as gone and picked up again when it returns.
TEST_F(PulseTest, AMicrophoneThatGoesAwayIsReportedAndPickedUpWhenItReturns) {
  auto mic = NewMicSource("");
  ASSERT_TRUE(mic.has_value());
  daemon_->FeedMic(Tone(300, 0.3, 1));
  ASSERT_EQ(CaptureBlocks((*mic)->Chunks(), 0.2, 5).size(), 5u);
  ASSERT_TRUE(daemon_->RemoveMic());
  const SourceFault gone{SourceFault::Cause::kDeviceLost,
                         "the microphone was disconnected — waiting for it to come back…"};
  EXPECT_TRUE(test::WaitUntil([&] { return (*mic)->Fault() == gone; }))
      << (*mic)->Fault().value_or(SourceFault{}).message;
  ASSERT_TRUE(daemon_->AddMic());
  EXPECT_TRUE(test::WaitUntil([&] { return !(*mic)->Fault().has_value(); }));
  auto blocks = CaptureBlocks((*mic)->Chunks(), 0.2, 10);
  ASSERT_EQ(blocks.size(), 10u) << "no sound after the microphone came back";
  EXPECT_GT(MeanAmplitude(blocks, 300), 0.1);
  ASSERT_TRUE((*mic)->Close().has_value());
}

// What the 320-sample blocks of a stream carry at two frequencies: the
// amplitude of each, block by block, read for `span`.
struct ToneBlock {
  double old_tone = 0, new_tone = 0;
};
std::vector<ToneBlock> ReadTones(const ChunkQueue& q, double old_f, double new_f, std::chrono::milliseconds span) {
  std::vector<ToneBlock> out;
  std::vector<int16_t> cur;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    auto c = q->RecvFor(nullptr, 100ms);
    if (!c) continue;
    for (int16_t v : Samples(*c)) {
      cur.push_back(v);
      if (cur.size() < 320) continue;
      out.push_back({Amplitude(cur, old_f), Amplitude(cur, new_f)});
      cur.clear();
    }
  }
  return out;
}

// Reads the stream until a block carries the old tone (or with `new_tone`
// the new one) at full strength; false when none did within the patience.
bool HearTone(const ChunkQueue& q, double old_f, double new_f, bool new_tone) {
  const auto until = std::chrono::steady_clock::now() + test::kPatience;
  while (std::chrono::steady_clock::now() < until) {
    for (const ToneBlock& b : ReadTones(q, old_f, new_f, 200ms))
      if ((new_tone ? b.new_tone : b.old_tone) > 0.3) return true;
  }
  return false;
}

// A source that records a default device (the output's monitor, the
// microphone when none is chosen) moves to the new default when the user
// picks another one, or when the one it recorded is taken away, into the
// same queue and without a fault; a chosen microphone stays. The old device
// carries a 400 Hz tone, the new one a 700 Hz tone (whole periods in a block,
// so neither leaks into the other's measure).
TEST_F(PulseTest, DefaultDevicesAreFollowedAndAChosenMicrophoneIsKept) {
  constexpr double kOld = 400, kNew = 700;
  struct Case {
    const char* name;
    bool system;             // the source records the output's monitor, else a microphone
    const char* device;      // the chosen microphone, "" for the default
    const char* first;       // the default when the source opens
    const char* old_device;  // the device it records then
    const char* then;        // the default picked next; "" when the old device is taken away instead
    const char* new_device;  // the device that carries the new tone
    bool follows;
  } cases[] = {
      {"system, another output picked", true, "", "testsink", "testsink", "othersink", "othersink", true},
      {"system, its output taken away", true, "", "othersink", "othersink", "", "testsink", true},
      {"default microphone, another input picked", false, "", "testmic", "testmic", "othermic", "othermic", true},
      // An output's monitor is no microphone: the source keeps the one it has
      // rather than taking the first other one there is.
      {"default microphone, a monitor picked", false, "", "othermic", "othermic", "testsink.monitor", "testmic", false},
      {"chosen microphone, another input picked", false, "testmic", "testmic", "testmic", "othermic", "othermic",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.system ? daemon_->AddSink("othersink") : daemon_->AddPipeSource("othermic"));
    ASSERT_TRUE(c.system ? daemon_->SetDefaultSink(c.first) : daemon_->SetDefaultSource(c.first));
    auto sound = [&](const char* device, double f) {
      if (c.system) {
        daemon_->Play(Tone(f, 0.4, 30), device);
      } else {
        daemon_->FeedSource(device, Tone(f, 0.4, 1));
      }
    };
    sound(c.old_device, kOld);
    auto src = c.system ? NewSystemSource() : NewMicSource(c.device[0] ? FormatDeviceID(c.device) : "");
    ASSERT_TRUE(src.has_value()) << src.error().Message();
    ASSERT_TRUE(HearTone((*src)->Chunks(), kOld, kNew, false)) << "the first device was not heard";

    if (c.system) daemon_->StopPlaying();  // what plays now goes to the new output
    sound(c.new_device, kNew);
    if (c.then[0] != 0) {
      ASSERT_TRUE(c.system ? daemon_->SetDefaultSink(c.then) : daemon_->SetDefaultSource(c.then));
    } else {
      ASSERT_TRUE(daemon_->RemoveSink(c.old_device));  // the server makes the other output the default
    }
    if (c.follows) {
      EXPECT_TRUE(HearTone((*src)->Chunks(), kOld, kNew, true)) << "the source stayed on the old device";
      // The old device is let go: its sound stops at the hand-over.
      const auto after = ReadTones((*src)->Chunks(), kOld, kNew, 1000ms);
      EXPECT_TRUE(std::ranges::none_of(after, [](const ToneBlock& b) { return b.old_tone > 0.05; }))
          << "the old device is still heard";
    } else {
      // The time a move would take passes; the old device is still what is heard.
      auto blocks = ReadTones((*src)->Chunks(), kOld, kNew, 3000ms);
      EXPECT_TRUE(std::ranges::none_of(blocks, [](const ToneBlock& b) { return b.new_tone > 0.05; }))
          << "the source moved to another device";
      EXPECT_TRUE(std::ranges::any_of(std::span(blocks).last(std::min<size_t>(blocks.size(), 50)),
                                      [](const ToneBlock& b) { return b.old_tone > 0.3; }))
          << "the source lost its device";
    }
    EXPECT_EQ((*src)->Fault(), std::nullopt);
    EXPECT_FALSE((*src)->Chunks()->Closed());
    ASSERT_TRUE((*src)->Close().has_value());
    daemon_->StopPlaying();
    daemon_->StopFeeding();
    // Back to the daemon's own devices for the next case.
    ASSERT_TRUE(daemon_->Restart()) << daemon_->Log();
  }
}

// A microphone waited for is being opened on a sound server that does not
// answer (frozen) when its source closes: the close cuts the open short and
// returns at once, with the task that opened ended; nothing runs on and
// nothing stays on the server once it answers again.
TEST_F(PulseTest, AnAwaitedMicrophoneOpenOnAServerThatDoesNotAnswerIsCutShortByTheClose) {
  const size_t threads_before = test::ThreadCount();
  test::Gate gate;
  gate.Arm();
  testing::AnswerWaits waits;
  std::atomic<int> opens{0}, returned{0};
  std::optional<base::Error> failure;  // set by the task before the close returns
  auto src = AwaitSource(
      [&](const base::Ctx& stop) -> base::Result<std::shared_ptr<Source>> {
        gate.Pass();
        ++opens;
        auto mic = NewMicSource(stop, "");
        if (!mic) failure = mic.error();
        ++returned;
        return mic;
      },
      MicrophoneMissing(kErrNoMicrophone, false), 1ms);
  ASSERT_TRUE(gate.WaitHeld());
  ASSERT_TRUE(daemon_->Freeze());
  base::ScopeGuard thaw([&] { daemon_->Thaw(); });
  waits.Arm();
  gate.Release();
  ASSERT_TRUE(waits.Waiting()) << "the open did not wait for the sound server";

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(src->Close().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::kPromptly);
  EXPECT_EQ(returned.load(), opens.load()) << "the open goes on after the close returned";
  ASSERT_TRUE(failure.has_value()) << "the open gave a microphone from a server that does not answer";
  EXPECT_TRUE(base::IsError(*failure, base::kErrCanceled)) << failure->Message();
  EXPECT_EQ(test::ThreadCount(), threads_before) << "a thread of the source outlives its close";
  EXPECT_TRUE(src->Chunks()->Closed());

  ASSERT_TRUE(daemon_->Thaw());
  EXPECT_EQ(daemon_->RecordingStreams(), 0);
  src.reset();
  EXPECT_EQ(opens.load(), 1) << "the microphone was opened again after the close";
}

// Each ask of a sound server that does not answer (frozen) ends at once,
// failing with the cancellation, when the context it was given is cancelled:
// the opens of a microphone and of the computer's audio, the check that the
// computer's audio can be captured and the device list. Nothing stays on the
// server once it answers again.
TEST_F(PulseTest, AsksOfAServerThatDoesNotAnswerEndWhenTheirContextIsCancelled) {
  // The error of an ask, none when it succeeded.
  using Ask = std::function<std::optional<base::Error>(const base::Ctx&)>;
  auto failure = [](const auto& r) { return r ? std::nullopt : std::optional<base::Error>(r.error()); };
  struct Case {
    const char* name;
    Ask ask;
  } cases[] = {
      {"microphone", [&](const base::Ctx& stop) { return failure(NewMicSource(stop, "")); }},
      {"computer's audio", [&](const base::Ctx& stop) { return failure(NewSystemSource(stop)); }},
      {"device list", [&](const base::Ctx& stop) { return failure(Devices(stop)); }},
      {"check of the computer's audio",
       [](const base::Ctx& stop) -> std::optional<base::Error> {
         auto [ok, reason] = SystemAudioSupported(stop);
         if (ok) return std::nullopt;
         // Its reason says what cut it.
         if (reason == base::Wrap(base::kErrCanceled, "sound server").Message()) return base::kErrCanceled;
         return base::Error::New(reason);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t threads_before = test::ThreadCount();
    testing::AnswerWaits waits;
    ASSERT_TRUE(daemon_->Freeze());
    base::ScopeGuard thaw([&] { daemon_->Thaw(); });
    waits.Arm();
    const base::Ctx stop = base::WithCancel(base::Background());
    test::Notification ended;
    std::optional<base::Error> err;
    std::jthread asker([&] {
      err = c.ask(stop);
      ended.Notify();
    });
    ASSERT_TRUE(waits.Waiting()) << "the ask did not wait for the sound server";
    stop->Cancel();
    ASSERT_TRUE(ended.WaitFor(testing::kPromptly)) << "the ask went on after its context was cancelled";
    asker.join();
    ASSERT_TRUE(err.has_value()) << "the ask succeeded on a server that does not answer";
    EXPECT_TRUE(base::IsError(*err, base::kErrCanceled)) << err->Message();
    EXPECT_EQ(test::ThreadCount(), threads_before) << "a thread of the ask outlives it";
    ASSERT_TRUE(daemon_->Thaw());
    EXPECT_TRUE(test::WaitUntil([&] { return daemon_->RecordingStreams() == 0; }));
  }
}

// A source that lost its microphone or the sound server is opening a stream
// again when it closes, and the server does not answer (frozen): the close
// cuts the open short and returns at once, with the task that opened ended;
// nothing runs on and nothing stays on the server once it answers again.
TEST_F(PulseTest, ASourceClosedWhileItReconnectsCutsTheOpenShort) {
  struct Case {
    const char* name;
    std::function<bool(PulseDaemon&)> lose, restore;
  } cases[] = {
      {"the microphone is taken away", [](PulseDaemon& d) { return d.RemoveMic(); },
       [](PulseDaemon& d) { return d.AddMic(); }},
      {"the sound server stops",
       [](PulseDaemon& d) {
         d.Kill();
         return true;
       },
       [](PulseDaemon& d) { return d.Restart(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t threads_before = test::ThreadCount();
    test::Gate gate;
    testing::AnswerWaits waits;
    std::atomic<int> opens{0}, returned{0};
    std::atomic<bool> opened{false};
    SetReopenHooks({[&] {
                      gate.Pass();
                      ++opens;
                    },
                    [&](bool ok) {
                      opened = ok;
                      ++returned;
                    }});
    base::ScopeGuard unhook([] { SetReopenHooks({}); });
    auto mic = NewMicSource("");
    ASSERT_TRUE(mic.has_value()) << mic.error().Message();
    gate.Arm();
    ASSERT_TRUE(c.lose(*daemon_)) << daemon_->Log();
    ASSERT_TRUE(gate.WaitHeld()) << "the source did not open its microphone again";
    ASSERT_TRUE(c.restore(*daemon_)) << daemon_->Log();
    ASSERT_TRUE(daemon_->Freeze());
    base::ScopeGuard thaw([&] { daemon_->Thaw(); });
    waits.Arm();
    gate.Release();
    ASSERT_TRUE(waits.Waiting()) << "the open did not wait for the sound server";

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE((*mic)->Close().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::kPromptly);
    EXPECT_EQ(returned.load(), opens.load()) << "the open goes on after the close returned";
    EXPECT_FALSE(opened) << "a stream opened on a server that does not answer";
    EXPECT_EQ(test::ThreadCount(), threads_before) << "a thread of the source outlives its close";
    EXPECT_TRUE((*mic)->Chunks()->Closed());

    ASSERT_TRUE(daemon_->Thaw());
    EXPECT_EQ(daemon_->RecordingStreams(), 0);
    EXPECT_EQ(opens.load(), 1) << "the microphone was opened again after the close";
  }
}

class PulseNoMicTest : public PulseTest {
  bool WithMic() const override { return false; }
};

TEST_F(PulseNoMicTest, DefaultMicrophoneMissingGivesNoMicrophoneFound) {
  auto devs = Devices();
  ASSERT_TRUE(devs.has_value());
  EXPECT_TRUE(devs->empty()) << "the sink's monitor is not offered";
  auto mic = NewMicSource("");
  ASSERT_FALSE(mic.has_value());
  EXPECT_TRUE(base::IsError(mic.error(), kErrNoMicrophone));
  EXPECT_EQ(mic.error().Message(), "no microphone found on this computer");
  EXPECT_TRUE(SystemAudioSupported().first);
}

// A meeting of both started while no microphone is there: the computer's
// audio is mixed from the start, the microphone's input reports it missing,
// and the microphone plugged in later is heard in the same mix: the default
// one when none was chosen, else the chosen one even while another is the
// default. The output plays 500 Hz, the awaited microphone 400 Hz, another
// one 700 Hz (whole periods in a window, so none leaks into another's measure).
TEST_F(PulseNoMicTest, AnAwaitedMicrophoneIsMixedInOncePluggedIn) {
  constexpr double kSystem = 500, kMic = 400, kOther = 700;
  struct Case {
    const char* name;
    bool chosen;
    const char* missing;
  } cases[] = {
      {"default microphone", false, "no microphone found on this computer — waiting for one to be connected…"},
      {"chosen microphone", true, "the chosen microphone isn't connected — waiting for it…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = c.chosen ? FormatDeviceID("testmic") : "";
    auto first = NewMicSource(device);
    ASSERT_FALSE(first.has_value());
    auto mic = AwaitSource([device](const base::Ctx& stop) { return NewMicSource(stop, device); },
                           MicrophoneMissing(first.error(), c.chosen));
    auto sys = NewSystemSource();
    ASSERT_TRUE(sys.has_value()) << sys.error().Message();
    daemon_->Play(Tone(kSystem, 0.3, 30));
    auto m = NewMixer(std::make_shared<RealClock>(), mic, *sys);
    ASSERT_TRUE(m.has_value());
    const SourceFault missing{SourceFault::Cause::kDeviceLost, c.missing};
    EXPECT_EQ((*m)->Stats().mic.fault, missing);
    EXPECT_TRUE((*m)->HasInput(false));

    if (c.chosen) {  // another microphone comes first, and is the default
      ASSERT_TRUE(daemon_->AddPipeSource("othermic"));
      ASSERT_TRUE(daemon_->SetDefaultSource("othermic"));
      daemon_->FeedSource("othermic", Tone(kOther, 0.3, 1));
    }
    ASSERT_TRUE(c.chosen ? daemon_->AddPipeSource("testmic") : daemon_->AddMic());
    daemon_->FeedMic(Tone(kMic, 0.3, 1));
    // Windows until one carries the microphone beside the computer's audio.
    bool both = false, other = false;
    const auto until = std::chrono::steady_clock::now() + test::kPatience;
    while (!both && std::chrono::steady_clock::now() < until) {
      auto chunk = (*m)->Chunks()->RecvFor(nullptr, 200ms);
      if (!chunk) continue;
      const auto s = Samples(*chunk);
      other = other || Amplitude(s, kOther) > 0.1;
      both = Amplitude(s, kMic) > 0.2 && Amplitude(s, kSystem) > 0.2;
    }
    EXPECT_TRUE(both) << "the microphone plugged in was not heard: "
                      << (*m)->Stats().mic.fault.value_or(SourceFault{}).message;
    EXPECT_FALSE(other) << "another microphone than the chosen one was heard";
    EXPECT_EQ((*m)->Stats().mic.fault, std::nullopt);
    ASSERT_TRUE((*m)->Close().has_value());
    EXPECT_TRUE(mic->Chunks()->Closed());
    daemon_->StopPlaying();
    daemon_->StopFeeding();
    ASSERT_TRUE(daemon_->Restart()) << daemon_->Log();  // no microphone again
  }
}

TEST(PulseAbsent, EverythingFailsWithAnErrorWhenNoServerAnswers) {
  test::TempDir dir("nopulse");
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
  auto devs = Devices();
  EXPECT_FALSE(devs.has_value());
  auto sys = NewSystemSource();
  ASSERT_FALSE(sys.has_value());
  EXPECT_EQ(sys.error().Message().rfind("open system audio (loopback): ", 0), 0u) << sys.error().Message();
  EXPECT_FALSE(NewMicSource("").has_value());
  auto [ok, reason] = SystemAudioSupported();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(reason.empty());
}

}  // namespace
}  // namespace parlox::capture

// libpulse is not built for ThreadSanitizer: its own locking (taken inside the
// library, on memory it allocates) is invisible to it. Our callbacks that
// libpulse calls are still checked through our own frames' locks.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n"
         "mutex:libpulsecommon-16.1.so\n";
}
