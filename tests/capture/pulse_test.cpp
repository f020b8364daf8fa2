// Capture against a real PulseAudio daemon that each test starts for itself.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "capture/capture.h"
#include "capture/fakes.h"
#include "capture/pulse_daemon.h"

namespace parlox::capture {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;
using testing::Samples;
using testing::Tone;

// Amplitude (0..1) of the frequency `f` in the samples (Goertzel).
double Amplitude(const std::vector<int16_t>& s, double f) {
  std::complex<double> acc = 0;
  for (size_t i = 0; i < s.size(); ++i)
    acc += double(s[i]) * std::polar(1.0, -2 * M_PI * f * double(i) / 16000);
  return 2 * std::abs(acc) / double(s.size()) / 32768;
}

double Rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (auto v : s) sum += double(v) * v;
  return std::sqrt(sum / double(s.size())) / 32768;
}

// Reads chunks until `n` samples have been taken after the first loud one
// (skipping 100 ms of fade-in), or the time limit passes.
std::vector<int16_t> CaptureSound(const ChunkQueue& q, size_t n, std::chrono::milliseconds limit = 6000ms) {
  std::vector<int16_t> out;
  bool heard = false;
  size_t skip = 1600;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    auto c = q->RecvFor(nullptr, 200ms);
    if (!c) {
      if (q->Drained()) break;
      continue;
    }
    for (int16_t v : Samples(*c)) {
      if (!heard && std::abs(v) > 1500) heard = true;
      if (!heard) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      if (out.size() < n) out.push_back(v);
    }
  }
  return out;
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<PulseDaemon>(WithMic());
    ASSERT_TRUE(daemon_->ready()) << daemon_->Log();
  }
  virtual bool WithMic() const { return true; }
  std::unique_ptr<PulseDaemon> daemon_;
};

TEST_F(PulseTest, ListsMicrophonesButNotMonitors) {
  auto devs = Devices();
  ASSERT_TRUE(devs.has_value()) << devs.error().message();
  ASSERT_EQ(devs->size(), 1u);
  const Device& d = (*devs)[0];
  EXPECT_EQ(d.ID, FormatDeviceID("testmic"));
  EXPECT_EQ(d.ID.size(), 512u);
  EXPECT_FALSE(d.Name.empty());
  EXPECT_TRUE(d.IsDefault);
  auto [ok, reason] = SystemAudioSupported();
  EXPECT_TRUE(ok) << reason;
  EXPECT_EQ(reason, "");
}

TEST_F(PulseTest, SystemToneIsCapturedThroughTheMonitor) {
  auto src = NewSystemSource();
  ASSERT_TRUE(src.has_value()) << src.error().message();
  daemon_->Play(Tone(440, 0.5, 3));
  auto s = CaptureSound((*src)->Chunks(), 8000);
  ASSERT_EQ(s.size(), 8000u) << daemon_->Log();
  EXPECT_NEAR(Rms(s), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(Amplitude(s, 440), 0.5, 0.07);
  EXPECT_LT(Amplitude(s, 880), 0.02);
  EXPECT_TRUE((*src)->Close().has_value());
  EXPECT_TRUE((*src)->Close().has_value());
  EXPECT_TRUE((*src)->Chunks()->Closed());
}

TEST_F(PulseTest, MicrophoneByIdAndByDefault) {
  daemon_->FeedMic(Tone(880, 0.4, 1));
  for (const std::string id : {FormatDeviceID("testmic"), std::string()}) {
    auto src = NewMicSource(id);
    ASSERT_TRUE(src.has_value()) << src.error().message();
    auto s = CaptureSound((*src)->Chunks(), 4000);
    ASSERT_EQ(s.size(), 4000u);
    EXPECT_NEAR(Amplitude(s, 880), 0.4, 0.06);
    EXPECT_NEAR(Rms(s), 0.4 / std::sqrt(2.0), 0.05);
    ASSERT_TRUE((*src)->Close().has_value());
    auto* dc = dynamic_cast<DropCounter*>(src->get());
    ASSERT_NE(dc, nullptr);
  }
}

TEST_F(PulseTest, BadDeviceIdsFailCleanly) {
  auto bad = NewMicSource("xyz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("invalid device id"), std::string::npos);
  auto unknown = NewMicSource(FormatDeviceID("nosuchmic"));
  ASSERT_FALSE(unknown.has_value());
  auto monitor = NewMicSource(FormatDeviceID("testsink.monitor"));
  ASSERT_FALSE(monitor.has_value()) << "a monitor is never a microphone";
}

TEST_F(PulseTest, BothInputsCarryBothTones) {
  auto mic = NewMicSource("");
  ASSERT_TRUE(mic.has_value()) << mic.error().message();
  auto sys = NewSystemSource();
  ASSERT_TRUE(sys.has_value()) << sys.error().message();
  daemon_->FeedMic(Tone(880, 0.25, 1));
  daemon_->Play(Tone(440, 0.25, 4));
  auto m = NewMixer(std::make_shared<RealClock>(), *mic, *sys);
  ASSERT_TRUE(m.has_value());
  std::mutex mu;
  int both_loud = 0;
  (*m)->SetTickObserver([&](uint64_t, const TickLevels& lv) {
    std::lock_guard l(mu);
    if (lv.Mic > 0.1 && lv.System > 0.1) ++both_loud;
  });
  // Wait for ticks in which both inputs are loud, then analyse mixed windows.
  std::vector<int16_t> mixed;
  const auto until = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < until) {
    auto c = (*m)->Chunks()->RecvFor(nullptr, 200ms);
    if (!c) continue;
    bool loud;
    {
      std::lock_guard l(mu);
      loud = both_loud > 5;
    }
    if (!loud) continue;
    auto s = Samples(*c);
    mixed.insert(mixed.end(), s.begin(), s.end());
    if (mixed.size() >= 8000) break;
  }
  ASSERT_GE(mixed.size(), 8000u) << daemon_->Log();
  // Both tones are there (scheduling jitter between the two servers' streams
  // may leave an occasional short window, so the bounds are loose).
  EXPECT_GT(Amplitude(mixed, 440), 0.12);
  EXPECT_GT(Amplitude(mixed, 880), 0.12);
  EXPECT_LT(Amplitude(mixed, 440), 0.3);
  EXPECT_LT(Amplitude(mixed, 880), 0.3);
  EXPECT_LT(Amplitude(mixed, 660), 0.05);
  auto st = (*m)->Stats();
  EXPECT_GT(st.Mic.RMS, 0.1);
  EXPECT_GT(st.System.RMS, 0.1);
  ASSERT_TRUE((*m)->Close().has_value());
  EXPECT_TRUE((*mic)->Chunks()->Closed());
  EXPECT_TRUE((*sys)->Chunks()->Closed());
}

TEST_F(PulseTest, DaemonDeathEndsTheSourcesAndTheMixerGoesOn) {
  auto mic = NewMicSource("");
  ASSERT_TRUE(mic.has_value());
  auto sys = NewSystemSource();
  ASSERT_TRUE(sys.has_value());
  daemon_->FeedMic(Tone(300, 0.3, 1));
  auto m = NewMixer(std::make_shared<RealClock>(), *mic, *sys);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE((*m)->Chunks()->RecvFor(nullptr, 2s).has_value());
  daemon_->Kill();
  auto mic_q = (*mic)->Chunks(), sys_q = (*sys)->Chunks();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!(mic_q->Closed() && sys_q->Closed()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(mic_q->Closed());
  EXPECT_TRUE(sys_q->Closed());
  // The mixer still sends a window every tick, now silent.
  std::vector<int16_t> last;
  for (int i = 0; i < 40; ++i) {
    auto c = (*m)->Chunks()->RecvFor(nullptr, 1s);
    ASSERT_TRUE(c.has_value());
    last = Samples(*c);
  }
  EXPECT_EQ(last, std::vector<int16_t>(kWindowSamples, 0));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*m)->Close().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Opening anything now fails at once instead of hanging.
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(NewSystemSource().has_value());
  EXPECT_FALSE(Devices().has_value());
  EXPECT_FALSE(SystemAudioSupported().first);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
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
  EXPECT_TRUE(base::IsError(mic.error(), ErrNoMicrophone));
  EXPECT_EQ(mic.error().message(), "no microphone found on this computer");
  EXPECT_TRUE(SystemAudioSupported().first);
}

TEST(PulseAbsent, EverythingFailsWithAnErrorWhenNoServerAnswers) {
  char tmpl[] = "/tmp/parlox-nopulse-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("PULSE_SERVER", ("unix:" + dir + "/none").c_str(), 1);
  auto devs = Devices();
  EXPECT_FALSE(devs.has_value());
  auto sys = NewSystemSource();
  ASSERT_FALSE(sys.has_value());
  EXPECT_EQ(sys.error().message().rfind("open system audio (loopback): ", 0), 0u) << sys.error().message();
  EXPECT_FALSE(NewMicSource("").has_value());
  auto [ok, reason] = SystemAudioSupported();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(reason.empty());
  std::filesystem::remove_all(dir);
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
