/*
 * Drives the mixer with a FakeClock and FakeSources, so each 20 ms window comes only when a test
 * advances time. Start builds the mixer, records every tick the observer reports and waits until
 * the mixer's task sleeps. NextWindow then advances one tick and takes both the queued window and
 * its observer record. The tests cover saturating mixing, padding with silence, input trimming, a
 * full output queue, catching up on late ticks, replacing inputs and closing. The file also checks
 * the hex device IDs and the JSON keys of a device list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/json.h"
#include "capture/capture.h"
#include "capture/device_json.h"
#include "capture/fakes.h"
#include "support/wait.h"

namespace parlox::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSource;
using testing::Samples;

// One observer call: the tick's index and the levels the mixer reported for it.
struct Tick {
  uint64_t index;
  audio::TickLevels levels;
};

class MixerTest : public ::testing::Test {
 protected:
  // Sources are made only for the inputs asked for, so a missing one stays null and the mixer sees
  // it as absent.
  void Start(bool with_mic, bool with_sys) {
    if (with_mic) mic_ = std::make_shared<FakeSource>();
    if (with_sys) sys_ = std::make_shared<FakeSource>();
    auto m = NewMixer(clock_, mic_, sys_);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    mixer_ = *m;
    mixer_->SetTickObserver([this](uint64_t i, const audio::TickLevels& lv) {
      std::lock_guard l(mu_);
      ticks_.push_back({i, lv});
    });
    // Waiting for the first sleep keeps a test's first Advance from landing before the mixer has
    // read the time.
    ASSERT_TRUE(clock_->WaitSleeping());
  }
  // The close result is ignored, since a test such as
  // SetInputsGivesBackPreviousSourcesAndStartsFresh may already have closed the mixer.
  void TearDown() override {
    if (mixer_) (void)mixer_->Close();
  }
  // Advances one tick, once the mixer sleeps, and takes the window it produced.
  std::vector<int16_t> NextWindow() {
    EXPECT_TRUE(clock_->WaitSleeping());
    clock_->Advance(kTick);
    auto w = mixer_->Chunks()->RecvFor(nullptr, test::kPatience);
    EXPECT_TRUE(w.has_value());
    if (!w) return {};
    EXPECT_EQ(w->size(), kWindowBytes);
    // The observer runs right after the window is queued: wait for it too.
    ++received_;
    EXPECT_TRUE(test::WaitUntil([&] { return Ticks().size() >= received_; }));
    return Samples(*w);
  }
  std::vector<Tick> Ticks() {
    std::lock_guard l(mu_);
    return ticks_;
  }
  // Waits until the mixer has handled `n` ticks in total (sent or dropped).
  void WaitHandled(uint64_t n) {
    // The result of WaitUntil is ignored on purpose: the ASSERT_EQ that follows also fails if more
    // ticks than `n` were handled.
    test::WaitUntil([&] { return mixer_->SentTicks() + mixer_->Stats().dropped_ticks >= n; });
    ASSERT_EQ(mixer_->SentTicks() + mixer_->Stats().dropped_ticks, n);
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSource> mic_, sys_;
  std::shared_ptr<Mixer> mixer_;
  // Guards ticks_, which the observer fills from the mixer's thread while the test reads it.
  std::mutex mu_;
  std::vector<Tick> ticks_;
  size_t received_ = 0;
};

TEST_F(MixerTest, NeedsAtLeastOneInput) {
  auto m = NewMixer(clock_, nullptr, nullptr);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::IsError(m.error(), kErrNoInputs));
  EXPECT_EQ(m.error().Message(), "mixer: no inputs");
}

TEST_F(MixerTest, SilentWindowsWithOneInputAndAbsentLevelMinusOne) {
  Start(true, false);
  for (int i = 0; i < 3; ++i) {
    auto w = NextWindow();
    EXPECT_EQ(w, std::vector<int16_t>(kWindowSamples, 0));
  }
  auto ticks = Ticks();
  ASSERT_EQ(ticks.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ticks[i].index, i);
    EXPECT_EQ(ticks[i].levels.mic, 0.0);
    EXPECT_EQ(ticks[i].levels.system, -1.0);
  }
  EXPECT_TRUE(mixer_->HasInput(false));
  EXPECT_FALSE(mixer_->HasInput(true));
  auto st = mixer_->Stats();
  EXPECT_EQ(st.system.rms, 0);
  EXPECT_EQ(st.system.dropped_samples, 0u);
}

TEST_F(MixerTest, MixesBySaturatingAddition) {
  Start(true, true);
  struct Case {
    int16_t mic, sys, want;
  };
  // For example 30000 + 10000 = 40000 is clipped to 32767, and -32768 + -1 is clipped to -32768,
  // while 1000 + -3000 = -2000 fits and passes unchanged.
  for (auto c : {Case{30000, 10000, 32767}, Case{-30000, -10000, -32768}, Case{1000, -3000, -2000},
                 Case{32767, 32767, 32767}, Case{-32768, -1, -32768}}) {
    ASSERT_TRUE(mic_->Push(std::vector<int16_t>(kWindowSamples, c.mic)));
    ASSERT_TRUE(sys_->Push(std::vector<int16_t>(kWindowSamples, c.sys)));
    auto w = NextWindow();
    EXPECT_EQ(w, std::vector<int16_t>(kWindowSamples, c.want)) << c.mic << " + " << c.sys;
  }
  // The levels checked come from the last case: a full-scale microphone and a system input at -1.
  auto t = Ticks().back();
  EXPECT_NEAR(t.levels.mic, 1.0, 1e-9);
  EXPECT_NEAR(t.levels.system, 1.0 / 32768, 1e-9);
}

TEST_F(MixerTest, ShortInputIsFilledWithSilenceAndItsLevelCountsIt) {
  Start(true, false);
  std::vector<int16_t> in(100, 16384);
  ASSERT_TRUE(mic_->Push(in));
  auto w = NextWindow();
  for (size_t i = 0; i < kWindowSamples; ++i) ASSERT_EQ(w[i], i < 100 ? 16384 : 0) << i;
  // 100 samples at half scale in a 320-sample window give an RMS of 0.5 × √(100/320) over the
  // whole window, counting the silence that fills the rest.
  EXPECT_NEAR(Ticks().back().levels.mic, 0.5 * std::sqrt(100.0 / 320.0), 1e-12);
  auto st = mixer_->Stats();
  EXPECT_NEAR(st.mic.rms, 0.5, 1e-12);  // over the taken samples only
  EXPECT_NEAR(st.mic.peak, 0.5, 1e-12);
}

TEST_F(MixerTest, InputKeepsTheNewest400ms) {
  Start(true, false);
  // 7000 rising samples, where only 6400 (400 ms) are kept, so the oldest 600 are dropped and the
  // first window runs from 600 to 919.
  std::vector<int16_t> in(7000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(i);
  ASSERT_TRUE(mic_->Push(in));
  EXPECT_EQ(mixer_->Stats().mic.dropped_samples, 600u);
  auto w = NextWindow();
  EXPECT_EQ(w.front(), 600);
  EXPECT_EQ(w.back(), 919);
  // The remaining 6,080 samples come out in order over the next 19 ticks.
  for (int t = 0; t < 19; ++t) w = NextWindow();
  EXPECT_EQ(w.back(), 6999);
  EXPECT_EQ(NextWindow(), std::vector<int16_t>(kWindowSamples, 0));
}

TEST_F(MixerTest, FullOutputQueueDropsTicksAndSkipsTheObserver) {
  Start(true, false);
  // Of 30 due ticks, 25 fill the output queue (kOutputQueue) and the other 5 are dropped, and
  // dropped ticks do not reach the observer.
  clock_->Advance(30 * kTick);
  WaitHandled(30);
  EXPECT_EQ(mixer_->Chunks()->Size(), kOutputQueue);
  EXPECT_EQ(mixer_->Stats().dropped_ticks, 5u);
  auto ticks = Ticks();
  ASSERT_EQ(ticks.size(), 25u);
  for (uint64_t i = 0; i < 25; ++i) EXPECT_EQ(ticks[i].index, i);
  // Taking one window makes room for exactly one more.
  ASSERT_TRUE(mixer_->Chunks()->TryRecv().has_value());
  ASSERT_TRUE(clock_->WaitSleeping());
  // Two ticks: one fills the single free slot as index 25, and the other is dropped, which brings
  // the count to 6.
  clock_->Advance(2 * kTick);
  WaitHandled(32);
  EXPECT_EQ(mixer_->Stats().dropped_ticks, 6u);
  EXPECT_EQ(Ticks().back().index, 25u);
}

TEST_F(MixerTest, CatchesUpOnOverdueTicksWithoutSkipping) {
  Start(true, false);
  // 200 ms is ten 20 ms ticks, all overdue at once, and the mixer must send each one rather than
  // skip to the newest.
  clock_->Advance(200ms);
  WaitHandled(10);
  ASSERT_TRUE(clock_->WaitSleeping());
  // Real time passes while fake time stands still, so a window sent early would show up as an
  // 11th.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(mixer_->SentTicks(), 10u) << "no window before the next deadline";
  clock_->Advance(kTick);
  WaitHandled(11);
}

TEST_F(MixerTest, SetInputsGivesBackPreviousSourcesAndStartsFresh) {
  Start(true, true);
  ASSERT_TRUE(mic_->Push(std::vector<int16_t>(1000, 5)));
  auto new_sys = std::make_shared<FakeSource>();
  // The microphone passed again is still reported as replaced, and its buffered samples are
  // discarded like the others'.
  auto replaced = mixer_->SetInputs(mic_, new_sys);
  ASSERT_TRUE(replaced.has_value());
  ASSERT_EQ(replaced->size(), 2u);
  EXPECT_EQ((*replaced)[0], mic_);  // microphone first, even though it is passed again
  EXPECT_EQ((*replaced)[1], sys_);
  EXPECT_EQ(mic_->Closes(), 0);  // the mixer does not close what it gives back
  EXPECT_EQ(sys_->Closes(), 0);
  // Buffered samples of the old inputs are gone; the old system source is not read any more.
  EXPECT_FALSE(sys_->Push({1, 2, 3}, 100ms));
  ASSERT_TRUE(new_sys->Push(std::vector<int16_t>(kWindowSamples, 7)));
  auto w = NextWindow();
  EXPECT_EQ(w, std::vector<int16_t>(kWindowSamples, 7));
  // The new inputs get fresh buffers, but tick indices go on from where they were, and this is the
  // first tick after Start.
  EXPECT_EQ(Ticks().back().index, 0u) << "the tick counter runs on";

  auto only_sys = mixer_->SetInputs(nullptr, new_sys);
  ASSERT_TRUE(only_sys.has_value());
  EXPECT_EQ(only_sys->size(), 2u);
  EXPECT_FALSE(mixer_->HasInput(false));
  EXPECT_TRUE(mixer_->HasInput(true));
  NextWindow();
  EXPECT_EQ(Ticks().back().levels.mic, -1.0);

  ASSERT_TRUE(mixer_->Close().has_value());
  EXPECT_EQ(new_sys->Closes(), 1);
  EXPECT_EQ(mic_->Closes(), 0);
  auto after = mixer_->SetInputs(mic_, nullptr);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "mixer: SetInputs on closed mixer");
}

TEST_F(MixerTest, CloseTwiceEndsTheQueueOnceAndClosesSources) {
  Start(true, true);
  clock_->Advance(3 * kTick);
  WaitHandled(3);
  ASSERT_TRUE(mixer_->Close().has_value());
  ASSERT_TRUE(mixer_->Close().has_value());
  EXPECT_EQ(mic_->Closes(), 1);
  EXPECT_EQ(sys_->Closes(), 1);
  auto q = mixer_->Chunks();
  int left = 0;
  while (q->RecvFor(nullptr, 1s)) ++left;
  EXPECT_EQ(left, 3);
  EXPECT_TRUE(q->Drained());
}

TEST_F(MixerTest, EndedSourceLeavesSilenceAndMixingGoesOn) {
  Start(true, true);
  ASSERT_TRUE(sys_->Push(std::vector<int16_t>(kWindowSamples, 100)));
  // An ended queue leaves that input present but silent, so its level reads 0 rather than the -1
  // of an absent input.
  mic_->EndQueue();  // the sound server went away under the microphone
  EXPECT_EQ(NextWindow(), std::vector<int16_t>(kWindowSamples, 100));
  EXPECT_EQ(NextWindow(), std::vector<int16_t>(kWindowSamples, 0));
  EXPECT_EQ(Ticks().back().levels.mic, 0.0);
  EXPECT_TRUE(mixer_->HasInput(false));
}

TEST_F(MixerTest, StatsAskTheSourcesForTheirDropCounts) {
  Start(true, false);
  mic_->dropped = 7;
  ASSERT_TRUE(mic_->Push(std::vector<int16_t>(kWindowSamples, -16384)));
  NextWindow();
  auto st = mixer_->Stats();
  EXPECT_EQ(st.mic.dropped_chunks, 7u);
  EXPECT_NEAR(st.mic.rms, 0.5, 1e-12);
  EXPECT_NEAR(st.mic.peak, 0.5, 1e-12);
  EXPECT_FALSE(st.mic.no_signal);
  EXPECT_EQ(st.system.dropped_chunks, 0u);
}

TEST(RealClockMixer, SendsAWindowEvery20ms) {
  auto src = std::make_shared<FakeSource>();
  auto m = NewMixer(nullptr, src, nullptr);
  ASSERT_TRUE(m.has_value());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*m)->Chunks()->RecvFor(nullptr, test::kPatience).has_value());
  const auto took = std::chrono::steady_clock::now() - t0;
  // Ten windows at 20 ms each take about 200 ms, and the 150 ms lower bound leaves slack for the
  // first window's timing.
  EXPECT_GE(took, 150ms) << "the windows are paced by the clock";
  // Upper bounds only against a stall, generous for a busy machine (the mixer catches up on
  // late ticks rather than drifting).
  EXPECT_LT(took, 2s);
  const auto c0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*m)->Close().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - c0, 2s);
}

TEST(DeviceID, HexOfThePaddedName) {
  const std::string id = FormatDeviceID("alsa_input.usb");
  // 512 hex digits encode the name padded to 256 bytes, and the 14-character name fills the first
  // 28 digits, with zeros after them.
  ASSERT_EQ(id.size(), 512u);
  EXPECT_EQ(id.substr(0, 8), "616c7361");
  EXPECT_EQ(id.substr(28), std::string(512 - 28, '0'));
  auto back = ParseDeviceID(id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "alsa_input.usb");
  auto shorter = ParseDeviceID("6d6963");  // shorter than 256 bytes: padded
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(*shorter, "mic");
  EXPECT_EQ(*ParseDeviceID("6D6963"), "mic");
  // An odd number of hex digits cannot form whole bytes and is rejected, and the error for a
  // non-hex digit names that character.
  EXPECT_FALSE(ParseDeviceID("6d696").has_value());
  auto bad = ParseDeviceID("zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("'z'"), std::string::npos);
  // A name longer than 256 bytes is cut to 256.
  EXPECT_EQ(ParseDeviceID(FormatDeviceID(std::string(300, 'a')))->size(), 256u);
}

TEST(DeviceJSON, KeysAsSent) {
  base::JSON j = std::vector<Device>{{"6d6963", "Built-in \"mic\" <USB>", true}};
  EXPECT_EQ(base::DumpJSON(j), R"([{"ID":"6d6963","Name":"Built-in \"mic\" \u003cUSB\u003e","IsDefault":true}])");
}

}  // namespace
}  // namespace parlox::capture
