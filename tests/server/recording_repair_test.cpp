// A recorder killed mid-meeting (SIGKILL: no close, no final header) leaves
// audio.wav with a header up to a second short. The service brings the header
// up to the samples on disk when it starts and before the recording is ended
// or exported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "server_fixture.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/wav_bytes.h"

namespace parlox::server {
namespace {

using testing::ServerFixture;

class RecordingRepair : public ServerFixture {
 protected:
  std::string WavPath(const std::string& id) const {
    return (std::filesystem::path(store_->Root()) / id / "audio.wav").string();
  }

  // A child process records `bytes` bytes of samples into the meeting's
  // audio.wav in 100 ms pieces and is killed with SIGKILL while it still
  // holds the file open.
  void KillRecorderAfter(const std::string& id, size_t bytes) {
    const std::string path = WavPath(id);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto w = audio::Writer::Create(path);
      if (!w) ::_exit(1);
      std::vector<uint8_t> piece(3200, 0x11);
      for (size_t done = 0; done < bytes; done += piece.size()) {
        if (!(*w)->Write(piece)) ::_exit(1);
      }
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the recorder failed";
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  static ::testing::AssertionResult HeaderMatchesSamples(const std::string& path) {
    auto info = audio::ReadInfo(path);
    if (!info) return ::testing::AssertionFailure() << info.error().Message();
    const uint64_t on_disk = info->file_size - audio::kHeaderSize;
    if (info->data_size != on_disk || info->riff_size != on_disk + 36) {
      return ::testing::AssertionFailure() << "header data size " << info->data_size << ", riff size "
                                           << info->riff_size << "; samples on disk " << on_disk;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(RecordingRepair, KilledRecordingIsRepairedAtStartEndAndExport) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> act;
  } cases[] = {
      {"service start",
       [this](const std::string&) {
         srv_->Shutdown();
         Build();
       }},
      {"end", [this](const std::string& id) { EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200); }},
      {"export",
       [this](const std::string& id) {
         EXPECT_EQ(Do("GET", "/api/meetings/" + id + "/export?format=txt").status, 200);
       }},
  };
  Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewMeeting(c.name);
    ASSERT_FALSE(id.empty());
    // 2.5 s of audio: the writer last wrote its header at 2 s.
    KillRecorderAfter(id, 80000);
    auto before = audio::ReadInfo(WavPath(id));
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(before->file_size, audio::kHeaderSize + 80000);
    ASSERT_LT(before->data_size, 80000u) << "the killed recorder left a whole header: nothing to repair";
    c.act(id);
    EXPECT_TRUE(HeaderMatchesSamples(WavPath(id)));
  }
}

// A whole WAV imported as it is keeps every byte through the service's next
// start, an export and an end, whatever follows its samples: the
// LIST/INFO chunk many recorders write, an ID3v1 tag a tagger appended, an
// odd-sized chunk whose writer left out its pad byte before a LIST chunk, or
// bytes that are no chunk at all. Only a recording cut short is repaired,
// and an imported one never was this program's recording.
TEST_F(RecordingRepair, AWholeImportedRecordingKeepsEveryByte) {
  Build();
  // Three seconds of a tone made by sox: 96,000 bytes of samples after the
  // 44-byte header this program writes too.
  const std::filesystem::path made = std::filesystem::path(store_->Root()).parent_path() / "tone.wav";
  const std::string cmd = "sox -n -r 16000 -c 1 -b 16 '" + made.string() + "' synth 3 sine 440 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) PARLOX_SKIP_OR_FAIL("sox is missing");
  const std::string tone = test::ReadFile(made);
  ASSERT_EQ(tone.size(), audio::kHeaderSize + 96000);
  ASSERT_EQ(tone.substr(0, 44), audio::Header(96000)) << "sox wrote another header";
  std::string id3v1 = "TAG" + std::string("Weekly sync");
  id3v1.resize(128, '\0');
  struct Case {
    const char* name;
    std::string wav;
  } cases[] = {
      {"a LIST/INFO chunk after the samples", test::WavWithInfo(32000)},
      {"an ID3v1 tag appended", tone + id3v1},
      {"an odd-sized chunk without its pad byte, then a LIST chunk",
       tone + test::WavChunk("id3 ", "ID3", false) + test::InfoChunk()},
      {"bytes that are no chunk", tone + "exported by a phone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string boundary = "b0undary";
    httpd::Request req;
    req.method = "POST";
    req.target = "/api/meetings/import";
    req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body = std::make_shared<httpd::StringBody>(
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"engine\"\r\n\r\nnone\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"phone.wav\"\r\nContent-Type: "
        "audio/wav\r\n\r\n" +
        c.wav + "\r\n--" + boundary + "--\r\n");
    const httpd::Response r = httpd::Call(srv_->AsHandler(), std::move(req));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = base::ParseJSON(r.body)->value("id", "");
    ASSERT_TRUE(test::ReadFile(WavPath(id)) == c.wav) << "imported byte for byte";
    srv_->Shutdown();
    Build();
    EXPECT_EQ(Do("GET", "/api/meetings/" + id + "/export?format=txt").status, 200);
    EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
    const std::string after = test::ReadFile(WavPath(id));
    auto info = audio::ReadInfo(WavPath(id));
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(after == c.wav) << "rewritten: data size " << info->data_size << ", file " << info->file_size;
  }
}

// A FIFO in place of a recording and of its level file holds nothing up: the
// service starts, and the meeting is exported and deleted.
TEST_F(RecordingRepair, AFifoInPlaceOfTheRecordingHoldsNothingUp) {
  Build();
  const std::string id = NewMeeting("fifo");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
  const std::filesystem::path wav = WavPath(id);
  test::MakeFifo(wav);
  test::MakeFifo(wav.parent_path() / "levels.jsonl");
  EXPECT_TRUE(test::ReturnsWithoutWaiting(wav, [this] {
    srv_->Shutdown();
    Build();
  })) << "service start";
  int exported = 0, deleted = 0;
  EXPECT_TRUE(test::ReturnsWithoutWaiting(
      wav, [&] { exported = Do("GET", "/api/meetings/" + id + "/export?format=txt").status; }));
  EXPECT_EQ(exported, 200);
  EXPECT_TRUE(test::ReturnsWithoutWaiting(wav, [&] { deleted = Do("DELETE", "/api/meetings/" + id).status; }));
  EXPECT_EQ(deleted, 204);
}

}  // namespace
}  // namespace parlox::server
