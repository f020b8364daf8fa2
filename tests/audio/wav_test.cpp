#include "audio/wav.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "base/fs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::audio {

struct WriterTestPeer {
  static void SetWritten(Writer& w, uint64_t n) { w.n_ = n; }
};

namespace {

namespace fs = std::filesystem;

using test::ReadFile;
using test::TempDir;

uint32_t U32(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[off + i]);
  return v;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t fill = 0x11) { return std::vector<uint8_t>(n, fill); }

TEST(WavFormat, HeaderLayout) {
  const std::string h = Header(32000);
  ASSERT_EQ(h.size(), 44u);
  EXPECT_EQ(h.substr(0, 4), "RIFF");
  EXPECT_EQ(U32(h, 4), 32036u);
  EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(U32(h, 16), 16u);
  EXPECT_EQ(uint8_t(h[20]), 1);  // PCM
  EXPECT_EQ(uint8_t(h[22]), 1);  // mono
  EXPECT_EQ(U32(h, 24), 16000u);
  EXPECT_EQ(U32(h, 28), 32000u);
  EXPECT_EQ(uint8_t(h[32]), 2);
  EXPECT_EQ(uint8_t(h[34]), 16);
  EXPECT_EQ(h.substr(36, 4), "data");
  EXPECT_EQ(U32(h, 40), 32000u);
}

TEST(WavFormat, EncodeAndDuration) {
  auto pcm = Bytes(640, 0x7f);
  auto out = EncodeWAV(pcm);
  ASSERT_EQ(out.size(), 684u);
  EXPECT_EQ(U32(std::string(out.begin(), out.end()), 40), 640u);
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), out.begin() + 44));

  std::ostringstream os;
  ASSERT_TRUE(EncodeWAV(os, pcm).has_value());
  EXPECT_EQ(os.str(), std::string(out.begin(), out.end()));

  EXPECT_EQ(Duration(640), std::chrono::milliseconds(20));
  EXPECT_EQ(Duration(32000), std::chrono::seconds(1));
  EXPECT_EQ(Duration(1), std::chrono::nanoseconds(31250));
}

TEST(WavWriter, OneSecondRecordingAndClose) {
  TempDir dir;
  const auto path = dir / "audio.wav";
  auto w = NewWriter(path);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  std::string f = ReadFile(path);
  ASSERT_EQ(f.size(), 44u);
  EXPECT_EQ(U32(f, 4), 36u);
  EXPECT_EQ(U32(f, 40), 0u);

  for (int i = 0; i < 50; ++i) {
    auto n = (*w)->Write(Bytes(640));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 640u);
  }
  ASSERT_TRUE((*w)->Close().has_value());
  EXPECT_TRUE((*w)->Close().has_value());  // only the first close acts
  f = ReadFile(path);
  EXPECT_EQ(f.size(), 32044u);
  EXPECT_EQ(U32(f, 4), 32036u);
  EXPECT_EQ(U32(f, 40), 32000u);
}

TEST(WavWriter, HeaderFollowsTheDataAboutEverySecond) {
  TempDir dir;
  const auto path = dir / "audio.wav";
  auto w = NewWriter(path);
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 49; ++i) ASSERT_TRUE((*w)->Write(Bytes(640)).has_value());
  std::string f = ReadFile(path);
  EXPECT_EQ(U32(f, 40), 0u) << "less than a second written: header not yet touched";
  ASSERT_TRUE((*w)->Write(Bytes(640)).has_value());
  f = ReadFile(path);
  EXPECT_EQ(U32(f, 40), 32000u);
  EXPECT_EQ(U32(f, 4), 32036u);
  for (int i = 0; i < 75; ++i) ASSERT_TRUE((*w)->Write(Bytes(640)).has_value());
  f = ReadFile(path);
  EXPECT_EQ(U32(f, 40), 64000u);
  EXPECT_EQ(f.size() - 44, 80000u);
}

TEST(WavWriter, KilledWriterLeavesHeaderWithinASecondOfTheData) {
  TempDir dir;
  const auto path = dir / "audio.wav";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto w = NewWriter(path);
    if (!w) ::_exit(2);
    for (int i = 0; i < 173; ++i) (void)(*w)->Write(Bytes(640, uint8_t(i)));  // 3.46 s
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);

  std::string f = ReadFile(path);
  const uint64_t data = f.size() - 44;
  EXPECT_EQ(data, 173u * 640);
  EXPECT_LE(U32(f, 40), data);
  EXPECT_LT(data - U32(f, 40), 32000u);
  EXPECT_EQ(U32(f, 4), U32(f, 40) + 36);

  // A reader repairs the sizes to cover every byte on disk.
  auto fixed = RepairHeader(path);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().Message();
  EXPECT_TRUE(*fixed);
  f = ReadFile(path);
  EXPECT_EQ(U32(f, 40), data);
  EXPECT_EQ(U32(f, 4), data + 36);
  auto again = RepairHeader(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST(WavWriter, RepairLeavesForeignFilesAlone) {
  TempDir dir;
  const auto path = dir / "other.wav";
  {
    std::ofstream out(path, std::ios::binary);
    std::string h = Header(0);
    h.replace(36, 4, "LIST");  // not the layout this program writes
    out << h << std::string(1000, 'x');
  }
  auto r = RepairHeader(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(U32(ReadFile(path), 40), 0u);
  EXPECT_FALSE(RepairHeader(dir / "missing.wav").has_value());

  const auto tiny = dir / "tiny.wav";
  { std::ofstream(tiny, std::ios::binary) << "RIFF"; }
  auto t = RepairHeader(tiny);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(*t);
}

// A FIFO where the recording should be is refused at once, never waited on:
// the service repairs every recording when it starts and before an end,
// export or refine, and a recorder creates the file.
TEST(WavWriter, AFifoInPlaceOfTheRecordingIsRefusedWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir / "audio.wav";
  test::MakeFifo(fifo);
  struct Case {
    const char* name;
    std::function<std::optional<base::Error>()> open;
  } cases[] = {
      {"read the header",
       [&]() -> std::optional<base::Error> {
         auto r = ReadInfo(fifo);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"repair the header",
       [&]() -> std::optional<base::Error> {
         auto r = RepairHeader(fifo);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"create a recording",
       [&]() -> std::optional<base::Error> {
         auto r = Writer::Create(fifo);
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> err;
    EXPECT_TRUE(test::ReturnsWithoutWaiting(fifo, [&] { err = c.open(); }));
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(base::IsError(*err, base::fs::kErrNotRegular)) << err->Message();
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo) << "left as it was";
  }
}

TEST(WavWriter, StopsCleanlyAtTheRiffLimit) {
  TempDir dir;
  const auto path = dir / "audio.wav";
  auto w = NewWriter(path);
  ASSERT_TRUE(w.has_value());
  // Pretend nearly 4 GiB were recorded; the file stays sparse.
  WriterTestPeer::SetWritten(**w, kMaxDataSize - 100);
  auto n = (*w)->Write(Bytes(640));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::IsError(n.error(), kErrRecordingFull));
  EXPECT_EQ((*w)->DataSize(), kMaxDataSize);
  auto more = (*w)->Write(Bytes(640));
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ((*w)->DataSize(), kMaxDataSize);
  ASSERT_TRUE((*w)->Close().has_value());
  auto info = ReadInfo(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->data_size, uint32_t(kMaxDataSize));
  EXPECT_EQ(info->riff_size, uint32_t(kMaxDataSize + 36));  // fits: no wrap-around
  EXPECT_EQ(info->file_size, kMaxDataSize + 44);
}

TEST(WavWriter, CreateFailsInMissingDirectory) {
  TempDir dir;
  auto w = NewWriter(dir / "no/such/dir/audio.wav");
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Message().find("audio.wav"), std::string::npos);
}

}  // namespace
}  // namespace parlox::audio
