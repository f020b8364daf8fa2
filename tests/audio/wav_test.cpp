/*
 * Checks the mono 16-bit 16 kHz WAV layout and its writer: the header bytes, encoding, a writer
 * that refreshes its size fields after each second of samples, RepairHeader's choice of which
 * files to rewrite, refusal of FIFOs, and the stop at the RIFF size limit. Sizes are read back
 * from the file bytes with U32, so every check is against what lies on disk.
 */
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
#include "support/wav_bytes.h"

namespace parlox::audio {

// Sets the writer's count of data bytes directly, so a test can start near kMaxDataSize without
// writing that much.
struct WriterTestPeer {
  static void SetWritten(Writer& w, uint64_t n) { w.n_ = n; }
};

namespace {

namespace fs = std::filesystem;

using test::ReadFile;
using test::TempDir;

// Reads four bytes at off as a little-endian number: bytes 00 7D 00 00 give 0x7D00, which is
// 32000.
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
  // The RIFF size counts everything after its own field: 32000 data bytes plus the 36 header bytes
  // from offset 8 give 32036.
  EXPECT_EQ(U32(h, 4), 32036u);
  EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(U32(h, 16), 16u);
  EXPECT_EQ(uint8_t(h[20]), 1);  // PCM
  EXPECT_EQ(uint8_t(h[22]), 1);  // mono
  EXPECT_EQ(U32(h, 24), 16000u);
  // The byte rate is 16000 samples a second times 2 bytes per mono sample, and offset 32 holds the
  // block size of 2.
  EXPECT_EQ(U32(h, 28), 32000u);
  EXPECT_EQ(uint8_t(h[32]), 2);
  EXPECT_EQ(uint8_t(h[34]), 16);
  EXPECT_EQ(h.substr(36, 4), "data");
  EXPECT_EQ(U32(h, 40), 32000u);
}

TEST(WavFormat, EncodeAndDuration) {
  auto pcm = Bytes(640, 0x7f);
  auto out = EncodeWAV(pcm);
  // 640 PCM bytes plus the 44-byte header give 684.
  ASSERT_EQ(out.size(), 684u);
  EXPECT_EQ(U32(std::string(out.begin(), out.end()), 40), 640u);
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), out.begin() + 44));

  std::ostringstream os;
  ASSERT_TRUE(EncodeWAV(os, pcm).has_value());
  EXPECT_EQ(os.str(), std::string(out.begin(), out.end()));

  EXPECT_EQ(Duration(640), std::chrono::milliseconds(20));
  EXPECT_EQ(Duration(32000), std::chrono::seconds(1));
  // At 32000 bytes a second, one byte lasts 31.25 µs and 640 bytes last 20 ms.
  EXPECT_EQ(Duration(1), std::chrono::nanoseconds(31250));
}

TEST(WavWriter, OneSecondRecordingAndClose) {
  TempDir dir;
  const auto path = dir / "audio.wav";
  auto w = NewWriter(path);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  std::string f = ReadFile(path);
  ASSERT_EQ(f.size(), 44u);
  // A new file holds only the header, sized for zero data.
  EXPECT_EQ(U32(f, 4), 36u);
  EXPECT_EQ(U32(f, 40), 0u);

  // 50 writes of 640 bytes are exactly one second, 32000 bytes.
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
  // 49 writes make 31360 bytes, still short of a second, so the sizes on disk stay 0; the 50th
  // write brings the header up to 32000.
  for (int i = 0; i < 49; ++i) ASSERT_TRUE((*w)->Write(Bytes(640)).has_value());
  std::string f = ReadFile(path);
  EXPECT_EQ(U32(f, 40), 0u) << "less than a second written: header not yet touched";
  ASSERT_TRUE((*w)->Write(Bytes(640)).has_value());
  f = ReadFile(path);
  EXPECT_EQ(U32(f, 40), 32000u);
  EXPECT_EQ(U32(f, 4), 32036u);
  // 75 more writes bring the data to 80000 bytes, while the header shows only the last whole
  // second reached, 64000.
  for (int i = 0; i < 75; ++i) ASSERT_TRUE((*w)->Write(Bytes(640)).has_value());
  f = ReadFile(path);
  EXPECT_EQ(U32(f, 40), 64000u);
  EXPECT_EQ(f.size() - 44, 80000u);
}

TEST(WavWriter, KilledWriterLeavesHeaderWithinASecondOfTheData) {
  TempDir dir;
  const auto path = dir / "audio.wav";
  int ready[2];
  // The pipe tells the parent when the child has finished writing, so the kill lands after every
  // Write has returned.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto w = NewWriter(path);
    // _exit skips destructors and atexit handlers inherited from the test process.
    if (!w) ::_exit(2);
    // 173 writes of 640 bytes are 110720 bytes, three whole seconds and part of a fourth.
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
  // The header may lag the data, but by less than one second of samples.
  EXPECT_LT(data - U32(f, 40), 32000u);
  EXPECT_EQ(U32(f, 4), U32(f, 40) + 36);

  // A reader repairs the sizes to cover every byte on disk.
  auto fixed = RepairHeader(path);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().Message();
  EXPECT_TRUE(*fixed);
  f = ReadFile(path);
  EXPECT_EQ(U32(f, 40), data);
  EXPECT_EQ(U32(f, 4), data + 36);
  // A second repair finds the sizes already right and reports false.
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
  // Although 1000 bytes follow a header counting none, the foreign layout is reported as not
  // repaired and its data size stays 0.
  EXPECT_FALSE(*r);
  EXPECT_EQ(U32(ReadFile(path), 40), 0u);
  // A missing file is an error, unlike a foreign or too-short one, which gives false.
  EXPECT_FALSE(RepairHeader(dir / "missing.wav").has_value());

  const auto tiny = dir / "tiny.wav";
  { std::ofstream(tiny, std::ios::binary) << "RIFF"; }
  auto t = RepairHeader(tiny);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(*t);
}

// The 44-byte header this program writes, with the two sizes given.
std::string OwnHeader(uint32_t riff, uint32_t data) {
  // Header(0) supplies the fixed fields; both sizes are then overwritten, so they can disagree, as
  // a writer killed between its two updates would leave them.
  std::string h = Header(0);
  h.replace(4, 4, test::LE32(riff));
  h.replace(40, 4, test::LE32(data));
  return h;
}

// The start-up repair rewrites a recording whose writer died, and no other
// file: a whole WAV keeps every byte, whatever chunks follow its samples.
TEST(WavRepair, OnlyARecordingCutShortIsRewritten) {
  using test::LE32, test::Riff, test::Tone, test::WavChunk;
  const auto fmt = [](uint16_t channels, uint32_t rate) { return WavChunk("fmt ", test::WavFormat(channels, rate)); };
  const std::string info_chunk = test::InfoChunk();
  const std::string odd_chunk = WavChunk("LIST", "INFO" + WavChunk("ICMT", "odd"), true);  // 4 + 12 bytes: even
  // An ID3v1 tag as taggers append it to any file: "TAG", then title,
  // artist, album, year, comment and genre in 125 bytes.
  std::string id3v1 = "TAG" + std::string("Weekly sync");
  id3v1.resize(128, '\0');
  // 80000 bytes of samples with a chunk id and a short size planted at offset 32000; the case
  // using them expects the repair to count all 80000 bytes.
  std::string samples_like_a_chunk = Tone(80000);
  samples_like_a_chunk.replace(32000, 8, "LIST" + LE32(16));  // a chunk id in the samples, its size short
  // repaired holds the data size the repair must set, so whole files and cut-short recordings
  // differ only in how their declared sizes and trailing bytes line up, as in Tone(96128) counted
  // whole against Tone(96000) followed by a 128-byte ID3v1 tag that is left alone.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint32_t> repaired;  // the data size after the repair; none: left byte for byte
  } cases[] = {
      {"whole recording", Header(32000) + Tone(32000), std::nullopt},
      {"whole file with a LIST/INFO chunk after its samples",
       Riff(fmt(1, 16000) + WavChunk("data", Tone(32000)) + info_chunk), std::nullopt},
      {"whole file with an odd-sized chunk and its pad byte after its samples",
       Riff(fmt(1, 16000) + WavChunk("data", Tone(32000)) + WavChunk("id3 ", "ID3tag!")), std::nullopt},
      {"whole file whose last odd-sized chunk lacks its pad byte",
       Riff(fmt(1, 16000) + WavChunk("data", Tone(32000)) + odd_chunk + WavChunk("id3 ", "ID3", false)), std::nullopt},
      {"whole file with odd-sized samples and their pad byte before a chunk",
       Riff(fmt(1, 16000) + WavChunk("data", Tone(32001)) + info_chunk), std::nullopt},
      {"whole recording with an ID3v1 tag appended", Header(96000) + Tone(96000) + id3v1, std::nullopt},
      {"whole recording whose odd-sized chunk lacks its pad byte before a LIST chunk",
       Header(32000) + Tone(32000) + WavChunk("id3 ", "ID3", false) + info_chunk, std::nullopt},
      {"whole recording with an odd-sized chunk without its pad byte, then an ID3v1 tag",
       Header(32000) + Tone(32000) + WavChunk("id3 ", "ID3", false) + id3v1, std::nullopt},
      {"whole file with a LIST chunk before its samples",
       Riff(fmt(1, 16000) + info_chunk + WavChunk("data", Tone(32000))), std::nullopt},
      {"whole stereo file with a chunk after its samples",
       Riff(fmt(2, 44100) + WavChunk("data", Tone(32000)) + info_chunk), std::nullopt},
      {"empty recording", Header(0), std::nullopt},
      {"header counting more than the file holds", Header(64000) + Tone(32000), std::nullopt},
      {"stereo file of the same layout cut short",
       "RIFF" + LE32(36) + "WAVE" + fmt(2, 44100) + "data" + LE32(0) + Tone(80000), std::nullopt},
      {"recording cut short before its first header update", Header(0) + Tone(80000), 80000},
      {"recording cut short after a header update", Header(64000) + Tone(80000), 80000},
      {"recording cut short inside a sample", Header(32000) + Tone(80001), 80000},
      {"recording cut short between its two size fields", OwnHeader(80036, 64000) + Tone(80000), 80000},
      {"recording cut short whose samples after its data size read as a chunk id", Header(32000) + samples_like_a_chunk,
       80000},
      {"recording cut short 128 bytes after its data size", Header(96000) + Tone(96128), 96128},
  };
  // The odd byte of Tone(80001) is half a 16-bit sample, so its repair counts 80000; a header
  // claiming more than the file holds is left alone, not shrunk.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "audio.wav";
    test::WriteFile(path, c.bytes);
    auto info = ReadInfo(path);
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    // ReadInfo must already flag a cut-short file, with the same verdict that RepairHeader acts
    // on.
    EXPECT_EQ(info->cut_short, c.repaired.has_value());
    auto r = RepairHeader(path);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.repaired.has_value());
    const std::string after = ReadFile(path);
    if (!c.repaired) {
      EXPECT_TRUE(after == c.bytes) << "rewritten: data size " << U32(after, 40) << " of " << U32(c.bytes, 40);
      continue;
    }
    EXPECT_EQ(info->audio_bytes, *c.repaired);
    // Trailing bytes beyond the repaired size, such as half a sample, stay in the file.
    ASSERT_EQ(after.size(), c.bytes.size());
    EXPECT_EQ(U32(after, 40), *c.repaired);
    // The RIFF size follows as data plus 36, and this holds for a cut between the two fields too.
    EXPECT_EQ(U32(after, 4), *c.repaired + 36);
    // Only the two size fields changed.
    std::string want = c.bytes;
    want.replace(4, 4, after.substr(4, 4));
    want.replace(40, 4, after.substr(40, 4));
    EXPECT_TRUE(after == want);
    // Once repaired it is whole.
    auto again = RepairHeader(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
  }
}

// What another program does between the repair's first look and its write
// is looked at again through the descriptor that writes: a whole file put in
// place, or the recording finished by its writer, is left as it is.
TEST(WavRepair, AFileChangedBeforeTheWriteIsJudgedAgain) {
  TempDir dir;
  const auto path = dir / "audio.wav";
  struct Case {
    const char* name;
    std::string now;  // what the hook leaves at the path
    bool by_rename;
  } cases[] = {
      {"an editor's save of a whole file by rename", test::WavWithInfo(80000), true},
      {"the recording's writer finishing its header", Header(80000) + test::Tone(80000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(path, Header(0) + test::Tone(80000));
    // Every case starts as a cut-short recording, so without the hook's change the repair would
    // rewrite it.
    bool called = false;
    auto r = RepairHeader(path, [&] {
      called = true;
      if (c.by_rename) {
        test::WriteFile(dir / "saved.wav", c.now);
        std::filesystem::rename(dir / "saved.wav", path);
      } else {
        // Writes only the 44-byte header of c.now over the existing file, leaving the same file at
        // the path.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.write(c.now.data(), 44);
      }
    });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(called);
    EXPECT_FALSE(*r);
    // The path must hold exactly what the hook left, byte for byte.
    EXPECT_TRUE(ReadFile(path) == c.now);
  }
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
    // EXPECT_TRUE needs test::ReturnsWithoutWaiting to report that the open came back; a plain
    // open of a FIFO for reading with no writer blocks.
    EXPECT_TRUE(test::ReturnsWithoutWaiting(fifo, [&] { err = c.open(); }));
    ASSERT_TRUE(err.has_value());
    // Each entry point must fail with kErrNotRegular.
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
  // DataSize stops exactly at kMaxDataSize, and a further write fails without moving it.
  EXPECT_EQ((*w)->DataSize(), kMaxDataSize);
  auto more = (*w)->Write(Bytes(640));
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ((*w)->DataSize(), kMaxDataSize);
  ASSERT_TRUE((*w)->Close().has_value());
  auto info = ReadInfo(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->data_size, uint32_t(kMaxDataSize));
  EXPECT_EQ(info->riff_size, uint32_t(kMaxDataSize + 36));  // fits: no wrap-around
  // file_size counts the header plus the full kMaxDataSize.
  EXPECT_EQ(info->file_size, kMaxDataSize + 44);
}

TEST(WavWriter, CreateFailsInMissingDirectory) {
  TempDir dir;
  auto w = NewWriter(dir / "no/such/dir/audio.wav");
  ASSERT_FALSE(w.has_value());
  // The error names the file it could not create.
  EXPECT_NE(w.error().Message().find("audio.wav"), std::string::npos);
}

}  // namespace
}  // namespace parlox::audio
