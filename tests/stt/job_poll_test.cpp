/*
 * Checks RecordingLength: a file with this program's audio header is measured by its sample bytes,
 * any other file by its size, and a missing file counts as zero.
 */
#include "stt/job_poll.h"

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::stt {
namespace {

using namespace std::chrono_literals;

TEST(JobPollTest, RecordingLength) {
  test::TempDir dir{"job-poll"};
  // 320000 sample bytes give 10 s, so 32000 bytes a second.
  test::WriteFile(dir / "ten.wav", audio::Header(320000) + std::string(320000, '\0'));
  // 4000 bytes at 16 kbit/s, which is 2000 bytes a second, give 2 s.
  test::WriteFile(dir / "talk.mp3", std::string(4000, 'm'));
  struct Case {
    std::string name, file;
    Duration want;
  } lengths[] = {
      {"a recording of this program's format: its samples", "ten.wav", 10s},
      {"any other file: its size at 16 kbit/s", "talk.mp3", 2s},
      {"no file", "none.wav", 0s},
  };
  for (const auto& c : lengths) EXPECT_EQ(RecordingLength((dir / c.file).string()), c.want) << c.name;
}

}  // namespace
}  // namespace parlox::stt
