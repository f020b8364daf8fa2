// What a live meeting records reaches the disk within seconds, not at the
// kernel's write-back (some 30 s later): a power cut, or a disk that fails,
// costs at most those seconds. Whether a page of a file still waits for the
// disk is read from the kernel's own page flags.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/fakes.h"
#include "meeting/store.h"
#include "pipeline/fake_engine.h"
#include "pipeline/pipeline.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pages of the file at `path` that were written and have not reached
// the disk yet (the page cache's dirty flag, from /proc/kpageflags), or
// nullopt and `why` when the flags cannot be read here.
std::optional<size_t> DirtyPages(const fs::path& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "open " + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  ::fstat(fd, &st);
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t pages = (size_t(st.st_size) + page - 1) / page;
  std::optional<size_t> dirty = 0;
  void* map = pages ? ::mmap(nullptr, pages * page, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const int flags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  if (pages && (map == MAP_FAILED || pagemap < 0 || flags < 0)) {
    why = std::string("the page flags cannot be read: ") + std::strerror(errno);
    dirty = std::nullopt;
  }
  for (size_t i = 0; dirty && i < pages; ++i) {
    const auto* at = static_cast<const volatile char*>(map) + i * page;
    (void)*at;  // brings the page into the mapping
    uint64_t entry = 0, f = 0;
    const auto slot = off_t((reinterpret_cast<uintptr_t>(at) / page) * sizeof entry);
    if (::pread(pagemap, &entry, sizeof entry, slot) != sizeof entry || !(entry >> 63)) continue;
    const uint64_t frame = entry & ((uint64_t{1} << 55) - 1);
    if (frame == 0) {
      why = "the kernel hides page frames from this user";
      dirty = std::nullopt;
      break;
    }
    if (::pread(flags, &f, sizeof f, off_t(frame * sizeof f)) == sizeof f && (f >> 4 & 1)) ++*dirty;  // KPF_DIRTY
  }
  if (map && map != MAP_FAILED) ::munmap(map, pages * page);
  if (pagemap >= 0) ::close(pagemap);
  if (flags >= 0) ::close(flags);
  ::close(fd);
  return dirty;
}

TEST(PipelineDurability, WhatIsRecordedReachesTheDiskWithinSeconds) {
  test::TempDir root{"durable"};
  struct statfs disk {};
  ASSERT_EQ(::statfs(root.Path().c_str(), &disk), 0);
  if (disk.f_type == 0x01021994) PARLOX_SKIP_OR_FAIL("the temporary folder is a tmpfs, whose pages never reach a disk");
  auto store = meeting::NewStore((root.Path() / "meetings").string());
  ASSERT_TRUE(store.has_value());
  auto m = (*store)->Start("Durable", base::Time::NowUTC(), {});
  ASSERT_TRUE(m.has_value());
  const fs::path dir = (*store)->Dir(m->id);
  const fs::path wav = dir / "audio.wav", lines = dir / "utterances.jsonl";
  auto source = std::make_shared<capture::testing::FakeSource>();
  auto engine = std::make_shared<testing::FakeEngine>(testing::FakeEngine::Script{});
  Limits limits;
  limits.sync_every = 200ms;
  auto p = Start(*store, m->id, source, engine, wav.string(), {}, nullptr, limits);
  ASSERT_TRUE(p.has_value()) << p.error().Message();

  // Three seconds of sound and a line, then nothing more.
  ASSERT_TRUE(source->Push(std::vector<int16_t>(48000, 1000)));
  ASSERT_TRUE(engine->Emit(testing::Final("a line worth keeping", 0ms, 1s)));
  ASSERT_TRUE(test::WaitUntil([&] { return (*store)->ReadSince(m->id, 0)->lines.size() == 1; }));
  ASSERT_TRUE(test::WaitUntil([&] { return fs::file_size(wav) == 44 + 96000; }));

  std::string why;
  auto on_disk = [&] {
    const auto audio = DirtyPages(wav, why), text = DirtyPages(lines, why);
    return !audio || !text || (*audio == 0 && *text == 0);
  };
  const bool flushed = test::WaitUntil(on_disk, 3s);
  if (!why.empty()) {
    (void)(*p)->StopWithin(100ms);
    PARLOX_SKIP_OR_FAIL(why);
  }
  EXPECT_TRUE(flushed) << "pages of the recording or of the transcript were still waiting for the disk 3 s later: "
                       << DirtyPages(wav, why).value_or(0) << " and " << DirtyPages(lines, why).value_or(0);
  ASSERT_TRUE((*p)->StopWithin(100ms).has_value());
}

// The stretch a full disk kept out of the recording is silence there once
// writing works again, and the meeting names it among its stretches
// (live_gaps) with the reason; what was written before and after stays.
TEST(PipelineDurability, TheStretchAFullDiskTurnedIntoSilenceIsNamed) {
  test::TempDir root{"full"};
  const fs::path meetings = root.Path() / "meetings";
  fs::create_directories(meetings);
  const auto why = test::OnSmallDisk(meetings, 1 << 20, [&] {
    auto store = meeting::NewStore(meetings.string());
    ASSERT_TRUE(store.has_value());
    auto m = (*store)->Start("Full", base::Time::NowUTC(), {});
    ASSERT_TRUE(m.has_value());
    const fs::path wav = fs::path((*store)->Dir(m->id)) / "audio.wav";
    auto source = std::make_shared<capture::testing::FakeSource>();
    auto engine = std::make_shared<testing::FakeEngine>(testing::FakeEngine::Script{});
    auto p = Start(*store, m->id, source, engine, wav.string(), {}, nullptr, {});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    const std::vector<int16_t> second(16000, 1000);
    ASSERT_TRUE(source->Push(second));
    ASSERT_TRUE(test::WaitUntil([&] { return fs::file_size(wav) == 44 + 32000; }));

    test::FillDisk(meetings / "filler");
    ASSERT_TRUE(source->Push(second));
    ASSERT_TRUE(test::WaitUntil([&] { return (*p)->CurrentError().has_value(); }));
    EXPECT_EQ((*p)->CurrentError()->kind, CaptureErrorKind::kWriteFailed);
    fs::remove(meetings / "filler");
    ASSERT_TRUE(source->Push(second));
    ASSERT_TRUE(test::WaitUntil([&] { return fs::file_size(wav) == 44 + 3 * 32000; }));
    ASSERT_TRUE((*p)->StopWithin(100ms).has_value());

    auto doc = (*store)->Get(m->id);
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->live_gaps.size(), 1u);
    const meeting::LiveGap& gap = doc->live_gaps[0];
    EXPECT_EQ(gap.cause, "not_saved");
    EXPECT_EQ(gap.error, "can't save the recording: No space left on device");
    // The second second, less what still fitted in the file's last page.
    const auto length = gap.to.Sub(gap.from);
    EXPECT_GT(length, 850ms);
    EXPECT_LE(length, 1000ms);
    EXPECT_EQ(gap.to.Sub(doc->started_at) > 1900ms, true);
    // The recording: the first second as sent, silence, then the third as sent.
    const std::string audio = test::ReadFile(wav);
    ASSERT_EQ(audio.size(), 44u + 3 * 32000);
    EXPECT_EQ(audio[44 + 2 * 32000 - 2], 0);
    EXPECT_EQ(uint8_t(audio[44 + 2 * 32000]), uint8_t(1000 & 0xFF));
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A disk that takes the writes but fails to flush them (its writing back
// fails, as on a failing or thinly provisioned disk): the meeting says so as
// it says a failed write, while it lasts, and once flushes work again the
// stretch of the recording written since the last flush that worked is
// named as not saved, with the reason.
TEST(PipelineDurability, AFlushThatFailsIsSaidAsAFailedWriteIs) {
  test::TempDir root{"flush"};
  const fs::path meetings = root.Path() / "meetings";
  fs::create_directories(meetings);
  const auto why = test::OnDiskThatFailsToWriteBack(meetings, [&](const test::WriteBackFaults& disk) {
    auto store = meeting::NewStore(meetings.string());
    ASSERT_TRUE(store.has_value());
    auto m = (*store)->Start("Flush", base::Time::NowUTC(), {});
    ASSERT_TRUE(m.has_value());
    const fs::path wav = fs::path((*store)->Dir(m->id)) / "audio.wav";
    auto source = std::make_shared<capture::testing::FakeSource>();
    auto engine = std::make_shared<testing::FakeEngine>(testing::FakeEngine::Script{});
    Limits limits;
    limits.sync_every = 100ms;
    auto p = Start(*store, m->id, source, engine, wav.string(), {}, nullptr, limits);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    const std::vector<int16_t> second(16000, 1000);
    ASSERT_TRUE(source->Push(second));
    ASSERT_TRUE(test::WaitUntil([&] { return fs::file_size(wav) == 44 + 32000; }));
    // The recording's clock starts at or before this moment, however slowly the pipeline started.
    const base::Time first_in = base::Time::NowUTC();

    disk.fail();
    ASSERT_TRUE(source->Push(second));
    ASSERT_TRUE(test::WaitUntil([&] { return fs::file_size(wav) == 44 + 2 * 32000; }))
        << "the writes themselves still work";
    ASSERT_TRUE(test::WaitUntil([&] { return (*p)->CurrentError().has_value(); }))
        << "a disk that fails to flush the recording is not said";
    const MeetingError said = *(*p)->CurrentError();
    EXPECT_EQ(said.kind, CaptureErrorKind::kWriteFailed);
    EXPECT_TRUE(said.message.starts_with("can't save the recording: ")) << said.message;

    disk.heal();
    ASSERT_TRUE(source->Push(second));
    ASSERT_TRUE(test::WaitUntil([&] { return !(*p)->CurrentError().has_value(); }))
        << "still said once flushes work again: " << (*p)->CurrentError()->message;
    ASSERT_TRUE((*p)->StopWithin(100ms).has_value());

    auto doc = (*store)->Get(m->id);
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->live_gaps.size(), 1u);
    const meeting::LiveGap& gap = doc->live_gaps[0];
    EXPECT_EQ(gap.cause, "not_saved");
    EXPECT_EQ(gap.error, said.message);
    // From the last flush that worked (within the first second) to the first
    // that worked again (within the third): it holds the whole second second.
    EXPECT_LE(gap.from.Sub(first_in), 1s);
    EXPECT_GE(gap.to.Sub(gap.from), 1s);
    EXPECT_LE(gap.to.Sub(first_in), 3s);
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

}  // namespace
}  // namespace parlox::pipeline
