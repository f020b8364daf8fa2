// A source that waits for its device (a microphone not plugged in yet), with
// an opener the test drives: it says whether the device is there and can
// hold an open half-way, as a sound server that does not answer does, until
// the open is stopped.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "base/scope_guard.h"
#include "capture/capture.h"
#include "capture/fakes.h"
#include "support/wait.h"

namespace parlox::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSource;
using testing::Samples;

const SourceFault kMissing{SourceFault::Cause::kDeviceLost, "no microphone — waiting"};
constexpr auto kRetry = 1ms;

// The device the awaited source opens: absent until the test plugs one in.
class FakeDevice {
 public:
  // A held open waits until Release or until `stop` is done; a device
  // plugged in is given all the same (the open had got it as it was stopped).
  base::Result<std::shared_ptr<Source>> Open(const base::Ctx& stop) {
    base::Registration woken = stop->OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    ++attempts_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_ || stop->Done(); });
    stopped_ = stopped_ || stop->Done();
    ++returned_;
    if (!plugged_) return base::Fail(kErrNoMicrophone);
    opened_.push_back(plugged_);
    return std::shared_ptr<Source>(std::exchange(plugged_, nullptr));
  }
  SourceOpener Opener() {
    return [this](const base::Ctx& stop) { return Open(stop); };
  }
  // The next open gives `dev`.
  void Plug(std::shared_ptr<FakeSource> dev) {
    std::lock_guard l(mu_);
    plugged_ = std::move(dev);
  }
  // Opens from now on wait in the opener until Release.
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Whether a call of the opener has not returned yet.
  bool Opening() {
    std::lock_guard l(mu_);
    return returned_ < attempts_;
  }
  // Whether a call of the opener returned because it was stopped.
  bool Stopped() {
    std::lock_guard l(mu_);
    return stopped_;
  }
  // Waits until the opener has been called `n` times in all.
  bool WaitAttempts(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, test::kPatience, [&] { return attempts_ >= n; });
  }
  int Attempts() {
    std::lock_guard l(mu_);
    return attempts_;
  }
  std::vector<std::shared_ptr<FakeSource>> Opened() {
    std::lock_guard l(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int attempts_ = 0;
  int returned_ = 0;
  bool held_ = false;
  bool stopped_ = false;
  std::shared_ptr<FakeSource> plugged_;
  std::vector<std::shared_ptr<FakeSource>> opened_;
};

// Pushes samples through the device and gives what the awaited source hands on.
std::vector<int16_t> PassThrough(FakeSource& dev, const std::shared_ptr<Source>& src, int16_t value) {
  EXPECT_TRUE(dev.Push(std::vector<int16_t>(64, value)));
  auto c = src->Chunks()->RecvFor(nullptr, test::kPatience);
  EXPECT_TRUE(c.has_value());
  auto marker = src->Chunks()->RecvFor(nullptr, test::kPatience);  // Push's empty chunk
  EXPECT_TRUE(marker.has_value() && marker->empty());
  return c ? Samples(*c) : std::vector<int16_t>{};
}

// Missing at first: the mixer's input has a source that reports the device
// missing and hears nothing; the opener is asked again and again. Plugged
// in: the device's chunks and faults are the source's.
TEST(AwaitSource, ReportsTheDeviceMissingUntilItOpensThenIsThatDevice) {
  FakeDevice device;
  auto src = AwaitSource(device.Opener(), kMissing, kRetry);
  auto mixer = NewMixer(std::make_shared<FakeClock>(), src, std::make_shared<FakeSource>());
  ASSERT_TRUE(mixer.has_value());
  EXPECT_TRUE((*mixer)->HasInput(false));
  EXPECT_EQ((*mixer)->Stats().mic.fault, kMissing);
  ASSERT_TRUE(device.WaitAttempts(3)) << "the device was not asked for again";
  EXPECT_EQ(src->Fault(), kMissing);
  EXPECT_EQ(src->DroppedChunks(), 0u);
  EXPECT_FALSE(src->Chunks()->Closed());
  ASSERT_TRUE((*mixer)->SetInputs(nullptr, nullptr).has_value());  // the test reads the source itself now

  auto dev = std::make_shared<FakeSource>();
  dev->dropped = 4;
  device.Plug(dev);
  ASSERT_TRUE(test::WaitUntil([&] { return src->Fault() == std::nullopt; })) << "the device was never opened";
  EXPECT_EQ(PassThrough(*dev, src, 1234), std::vector<int16_t>(64, 1234));
  EXPECT_EQ(src->DroppedChunks(), 4u) << "the device's own drops count";
  const SourceFault lost{SourceFault::Cause::kDeviceLost, "pulled out"};
  dev->SetFault(lost);
  EXPECT_EQ(src->Fault(), lost);
  const int attempts = device.Attempts();
  EXPECT_EQ(device.Opened().size(), 1u);

  ASSERT_TRUE(src->Close().has_value());
  EXPECT_EQ(dev->Closes(), 1);
  EXPECT_TRUE(src->Chunks()->Closed());
  ASSERT_TRUE(src->Close().has_value());
  EXPECT_EQ(dev->Closes(), 1);
  EXPECT_EQ(device.Attempts(), attempts) << "an opened device is not asked for again";
  ASSERT_TRUE((*mixer)->Close().has_value());
}

// A device whose queue ends on its own is gone: it is closed, the source
// reports its device missing again and opens the next one that is there.
TEST(AwaitSource, ADeviceWhoseQueueEndsIsAwaitedAgain) {
  FakeDevice device;
  auto first = std::make_shared<FakeSource>();
  device.Plug(first);
  auto src = AwaitSource(device.Opener(), kMissing, kRetry);
  ASSERT_TRUE(test::WaitUntil([&] { return src->Fault() == std::nullopt; }));
  EXPECT_EQ(PassThrough(*first, src, 1), std::vector<int16_t>(64, 1));

  first->EndQueue();
  ASSERT_TRUE(test::WaitUntil([&] { return src->Fault() == kMissing; }));
  EXPECT_GE(first->Closes(), 1);
  EXPECT_FALSE(src->Chunks()->Closed());
  const int attempts = device.Attempts();
  ASSERT_TRUE(device.WaitAttempts(attempts + 2)) << "the device was not asked for again";

  auto second = std::make_shared<FakeSource>();
  device.Plug(second);
  ASSERT_TRUE(test::WaitUntil([&] { return src->Fault() == std::nullopt; }));
  EXPECT_EQ(PassThrough(*second, src, 2), std::vector<int16_t>(64, 2));
  ASSERT_TRUE(src->Close().has_value());
  EXPECT_EQ(second->Closes(), 1);
  EXPECT_EQ(first->Closes(), 1);
}

// Closed while the device is being opened (a sound server that does not
// answer holds an open for seconds): the close stops the open, which ends at
// once, and returns once the task has ended; the device that the open gave
// as it was stopped is closed by then, not left capturing, and nothing asks
// for the device again.
TEST(AwaitSource, ACloseStopsAnOpenInProgressAndClosesWhatItGave) {
  const size_t threads_before = test::ThreadCount();
  FakeDevice device;
  auto src = AwaitSource(device.Opener(), kMissing, kRetry);
  ASSERT_TRUE(device.WaitAttempts(1));
  device.Hold();
  const int attempts = device.Attempts();
  ASSERT_TRUE(device.WaitAttempts(attempts + 1));  // this open is held
  auto dev = std::make_shared<FakeSource>();
  device.Plug(dev);
  auto closed = std::async(std::launch::async, [&] { return src->Close(); });
  base::ScopeGuard release([&] { device.Release(); });  // a close that hangs fails rather than hangs the test
  ASSERT_EQ(closed.wait_for(test::kPatience), std::future_status::ready) << "the close did not stop the open";
  EXPECT_TRUE(closed.get().has_value());
  EXPECT_FALSE(device.Opening()) << "the open goes on after the close returned";
  EXPECT_TRUE(device.Stopped());
  EXPECT_EQ(dev->Closes(), 1) << "the device the open gave captures on";
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads_before; }))
      << "the task that opened the device outlives the close";
  ASSERT_EQ(device.Opened().size(), 1u);
  EXPECT_TRUE(src->Chunks()->Closed());
  EXPECT_EQ(src->Fault(), kMissing) << "a device opened as the source closed is not the source's";
  device.Release();
  src.reset();
  EXPECT_EQ(device.Attempts(), attempts + 1) << "the device was asked for again after the close";
  EXPECT_EQ(dev->Closes(), 1);
}

// The words of a microphone that is waited for.
TEST(AwaitSource, WhatAMissingMicrophoneSays) {
  struct Case {
    base::Error why;
    bool chosen;
    const char* message;
  } cases[] = {
      {kErrNoMicrophone, false, "no microphone found on this computer — waiting for one to be connected…"},
      {base::Errorf("sound server: No such entity"), true, "the chosen microphone isn't connected — waiting for it…"},
      {base::Errorf("sound server: busy"), false, "the microphone can't be opened — trying again…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MicrophoneMissing(c.why, c.chosen), (SourceFault{SourceFault::Cause::kDeviceLost, c.message}));
  }
}

}  // namespace
}  // namespace parlox::capture
