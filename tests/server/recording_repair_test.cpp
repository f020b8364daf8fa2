// A recorder killed mid-meeting (SIGKILL: no close, no final header) leaves
// audio.wav with a header up to a second short. The service brings the header
// up to the samples on disk when it starts and before the recording is ended
// or exported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "server_fixture.h"
#include "support/files.h"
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

// A whole WAV with the LIST/INFO chunk many recorders write after its
// samples, imported as it is, keeps every byte through the service's next
// start and an export: only a recording cut short is repaired.
TEST_F(RecordingRepair, AWholeImportedRecordingKeepsEveryByte) {
  Build();
  const std::string wav = test::WavWithInfo(32000);
  const std::string boundary = "b0undary";
  httpd::Request req;
  req.method = "POST";
  req.target = "/api/meetings/import";
  req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = std::make_shared<httpd::StringBody>(
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"engine\"\r\n\r\nnone\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"phone.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
      wav + "\r\n--" + boundary + "--\r\n");
  const httpd::Response r = httpd::Call(srv_->AsHandler(), std::move(req));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = base::ParseJSON(r.body)->value("id", "");
  ASSERT_TRUE(test::ReadFile(WavPath(id)) == wav) << "imported byte for byte";
  srv_->Shutdown();
  Build();
  EXPECT_EQ(Do("GET", "/api/meetings/" + id + "/export?format=txt").status, 200);
  const std::string after = test::ReadFile(WavPath(id));
  auto info = audio::ReadInfo(WavPath(id));
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(after == wav) << "data size " << info->data_size << " of 32000";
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
