// A live meeting end to end on a real sound server: microphone and system
// audio through the mixer into the pipeline, the WAV file and the level file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/wav.h"
#include "capture/capture.h"
#include "capture/pulse_daemon.h"
#include "levels/levels.h"
#include "meeting/store.h"
#include "pipeline/fake_engine.h"
#include "pipeline/pipeline.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(LivePipeline, RecordsBothInputsFromTheSoundServer) {
  capture::testing::PulseDaemon daemon;
  ASSERT_TRUE(daemon.Ready()) << daemon.Log();
  test::TempDir root("live");
  auto store = *meeting::NewStore((root / "meetings").string());
  auto m = store->Start("Live", base::Time::NowUTC(), {});
  ASSERT_TRUE(m.has_value());
  const std::string wav = store->Dir(m->id) + "/audio.wav";

  auto mic = capture::NewMicSource("");
  ASSERT_TRUE(mic.has_value()) << mic.error().Message();
  auto sys = capture::NewSystemSource();
  ASSERT_TRUE(sys.has_value()) << sys.error().Message();
  daemon.FeedMic(capture::testing::Tone(880, 0.3, 1));
  daemon.Play(capture::testing::Tone(440, 0.3, 3));
  auto mixer = capture::NewMixer(std::make_shared<capture::RealClock>(), *mic, *sys);
  ASSERT_TRUE(mixer.has_value());
  auto engine = std::make_shared<testing::FakeEngine>(testing::FakeEngine::Script{});
  auto p = Start(store, m->id, *mixer, engine, wav, {}, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().Message();

  // Run until the level file has seen both inputs loud for a while (150 windows: 3 s of sound).
  EXPECT_TRUE(test::WaitUntil([&] { return (*p)->RecordedWindows() >= 150; }, 30s))
      << (*p)->RecordedWindows() << " windows recorded";
  ASSERT_TRUE((*p)->Stop().has_value());

  const uint64_t windows = (*p)->RecordedWindows();
  auto info = audio::ReadInfo(wav);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->data_size, windows * 640);
  EXPECT_EQ(info->file_size, 44 + windows * 640);
  EXPECT_EQ(engine->Bytes(), windows * 640) << "the engine heard what was recorded";
  EXPECT_EQ((*p)->EngineDroppedWindows(), 0u);

  auto rows = levels::Read(store->Dir(m->id) + "/levels.jsonl");
  ASSERT_FALSE(rows.err.has_value());
  ASSERT_GE(rows.rows.size(), windows / 5 - 1);
  int loud_mic = 0, loud_sys = 0;
  for (const auto& r : rows.rows) {
    ASSERT_TRUE(r.mic.has_value());
    ASSERT_TRUE(r.system.has_value());
    loud_mic += *r.mic > 0.1;
    loud_sys += *r.system > 0.1;
  }
  EXPECT_GT(loud_mic, 5);
  EXPECT_GT(loud_sys, 5);

  // The recording carries sound, not silence.
  std::ifstream in(wav, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  int peak = 0;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2)
    peak = std::max(peak, std::abs(int(int16_t(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1])) << 8))));
  EXPECT_GT(peak, 8000);
  EXPECT_TRUE((*mic)->Chunks()->Closed()) << "the mixer closed the sources it held";
}

}  // namespace
}  // namespace parlox::pipeline

extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n"
         "mutex:libpulsecommon-16.1.so\n";
}
