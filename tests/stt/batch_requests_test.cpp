// Every request of every file engine against a loopback stand-in of its
// service that stalls or throttles: a transfer that stops moving ends with the
// request's name and the stall limit while the job is deleted, a service's
// work on a recording sent in one request is waited for (within the job's
// limit where the engine has one), and a throttled GET of a job is asked again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fakes/fake_server.h"
#include "stt/deepgram.h"
#include "stt/elevenlabs.h"
#include "stt/gladia.h"
#include "stt/soniox_async.h"
#include "stt/speechmatics.h"
#include "stt/whisper.h"
#include "support/files.h"
#include "support/side_by_side.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using namespace std::chrono_literals;

// The stall limit of a case that stalls a request: long enough that a busy
// machine, under a sanitizer too, moves the requests before the stalled one
// and the deletions after it (a TLS handshake included).
constexpr Duration kStall = 3s;
// The stall limit of a case where nothing stalls: no machine, however busy,
// or a sanitizer's, holds a request that long.
constexpr Duration kNoStall = 1min;

// One request of a transcription, as the stand-in routes it.
struct Step {
  std::string what;  // its name in the failure of a stalled one
  std::string method, path;
  Reply answer;         // when it neither stalls nor throttles
  bool upload = false;  // it carries the recording
};

// One engine and its service's requests in the order they are sent.
struct Service {
  std::string name, prefix;
  bool tls = true;
  std::vector<Step> steps;
  // The steps from this one on have made something that is deleted again
  // (the number of steps: nothing ever is).
  size_t made_from = 0;
  // The recording goes in one request that the service works on before it
  // answers; `work_limited`: that work has the job's limit.
  bool one_request = false, work_limited = false;
  std::function<std::shared_ptr<BatchEngine>(const FakeServer&, const JobPollLimits&, Duration stall)> make;
};

std::vector<Service> Services() {
  // The settings every cloud engine shares, for its stand-in.
  auto cloud = [](auto s, const FakeServer& server, const JobPollLimits& limits, Duration stall) {
    s.api_key = "k";
    s.http.extra_ca_file = server.CaFile();
    s.stall_limit = stall;
    s.job_limits = limits;
    return s;
  };
  return {
      {"whisper",
       "whisper server",
       false,
       {{"transcription request", "POST", "/inference",
         Reply::JSON(R"({"segments":[{"start":0,"end":1,"text":"Hi"}]})"), true}},
       1,
       true,
       true,
       [](const FakeServer& server, const JobPollLimits& limits, Duration stall) {
         auto e = std::make_shared<WhisperEngine>(server.BaseURL());
         e->SetStallLimit(stall);
         e->SetJobLimits(limits);
         return e;
       }},
      {"deepgram",
       "deepgram",
       true,
       {{"transcription request", "POST", "/v1/listen",
         Reply::JSON(R"({"results":{"utterances":[{"start":0,"end":1,"transcript":"Hi"}]}})"), true}},
       1,
       true,
       true,
       [cloud](const FakeServer& server, const JobPollLimits& limits, Duration stall) {
         DeepgramSettings s = cloud(DeepgramSettings{}, server, limits, stall);
         s.rest_url = server.BaseURL() + "/v1";
         return std::make_shared<DeepgramEngine>(s);
       }},
      {"elevenlabs",
       "elevenlabs",
       true,
       {{"transcription request", "POST", "/v1/speech-to-text",
         Reply::JSON(R"({"words":[{"text":"Hi","type":"word","start":0,"end":1}]})"), true}},
       1,
       true,
       true,
       [cloud](const FakeServer& server, const JobPollLimits& limits, Duration stall) {
         ElevenLabsSettings s = cloud(ElevenLabsSettings{}, server, limits, stall);
         s.rest_url = server.BaseURL() + "/v1";
         return std::make_shared<ElevenLabsEngine>(s);
       }},
      {"gladia",
       "gladia",
       true,
       {{"upload", "POST", "/v2/upload", Reply::JSON(R"({"audio_url":"u"})"), true},
        {"job's creation", "POST", "/v2/pre-recorded", Reply::JSON(R"({"id":"job-1"})", 201)},
        {"status poll", "GET", "/v2/pre-recorded/job-1",
         Reply::JSON(
             R"({"status":"done","result":{"transcription":{"utterances":[{"text":"Hi","start":0,"end":1}]}}})")},
        {"job's deletion", "DELETE", "/v2/pre-recorded/job-1", Reply::JSON("", 202)}},
       2,
       false,
       false,
       [cloud](const FakeServer& server, const JobPollLimits& limits, Duration stall) {
         GladiaSettings s = cloud(GladiaSettings{}, server, limits, stall);
         s.api_url = server.BaseURL() + "/v2";
         s.poll = 5ms;
         return std::make_shared<GladiaEngine>(s);
       }},
      {"speechmatics",
       "speechmatics",
       true,
       {{"upload", "POST", "/v2/jobs", Reply::JSON(R"({"id":"job-1"})", 201), true},
        {"status poll", "GET", "/v2/jobs/job-1", Reply::JSON(R"({"job":{"status":"done"}})")},
        {"transcript fetch", "GET", "/v2/jobs/job-1/transcript",
         Reply::JSON(R"({"results":[{"type":"word","start_time":0,"end_time":1,"alternatives":[{"content":"Hi"}]}]})")},
        {"job's deletion", "DELETE", "/v2/jobs/job-1", Reply::JSON("{}")}},
       1,
       false,
       false,
       [cloud](const FakeServer& server, const JobPollLimits& limits, Duration stall) {
         SpeechmaticsSettings s = cloud(SpeechmaticsSettings{}, server, limits, stall);
         s.batch_url = server.BaseURL() + "/v2";
         s.poll = 5ms;
         return std::make_shared<SpeechmaticsEngine>(s);
       }},
      {"soniox",
       "soniox",
       false,
       {{"upload", "POST", "/v1/files", Reply::JSON(R"({"id":"file-1"})", 201), true},
        {"job's creation", "POST", "/v1/transcriptions", Reply::JSON(R"({"id":"tr-1"})", 201)},
        {"status poll", "GET", "/v1/transcriptions/tr-1", Reply::JSON(R"({"id":"tr-1","status":"completed"})")},
        {"transcript fetch", "GET", "/v1/transcriptions/tr-1/transcript",
         Reply::JSON(R"({"tokens":[{"text":"Hi","start_ms":0,"end_ms":500}]})")},
        {"job's deletion", "DELETE", "/v1/transcriptions/tr-1", Reply::Text("", 204)},
        {"upload's deletion", "DELETE", "/v1/files/file-1", Reply::Text("", 204)}},
       1,
       false,
       false,
       [](const FakeServer& server, const JobPollLimits& limits, Duration stall) {
         return NewSonioxAsyncEngine("k", server.BaseURL(), {[&limits, stall](SonioxAsyncEngine& e) {
                                       e.poll_start = e.poll_max = 5ms;
                                       e.stall_limit = stall;
                                       e.job_limits = limits;
                                     }});
       }},
  };
}

size_t Deletions(const FakeServer& server) {
  size_t n = 0;
  for (const auto& r : server.Requests())
    if (r.method == "DELETE") ++n;
  return n;
}

class BatchRequestsTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"batch-requests"};

  void SetUp() override {
    test::WriteFile(dir_ / "short.wav", "RIFF-recording");
    // Larger than the socket buffers of both ends hold, so that a service
    // that stops reading holds the sender.
    test::WriteFile(dir_ / "long.wav", std::string(8u << 20, 'r'));
  }
  std::string Recording(bool large) const { return (dir_ / (large ? "long.wav" : "short.wav")).string(); }
};

// Each request that stalls, whichever way, ends the transcription with its
// name and the stall limit; what was made on the service is deleted. The
// services, each with a stand-in of its own, are tried side by side.
TEST_F(BatchRequestsTest, ARequestThatStallsEndsWithItsNameAndTheJobIsDeleted) {
  test::SideBySide(Services(), [&](const Service& service) {
    for (size_t i = 0; i < service.steps.size(); ++i) {
      const Step& step = service.steps[i];
      if (step.method == "DELETE") continue;
      struct Stall {
        std::string how;
        bool stops_reading;
        Reply reply;
      };
      Reply midway = step.answer;
      midway.cut_body = midway.body.size() / 2;
      midway.cut_end = Reply::CutEnd::kStall;
      std::vector<Stall> stalls = {{"its answer stops midway", false, midway}};
      if (step.upload) stalls.push_back({"the service stops reading the recording", true, step.answer});
      // A request the service works on before it answers is no stall while it works.
      if (!service.one_request) stalls.push_back({"no answer comes", false, Reply::Stall()});
      for (const auto& stall : stalls) {
        SCOPED_TRACE(service.name + ", " + step.what + ": " + stall.how);
        FakeServer server{{.tls = service.tls}};
        for (size_t j = 0; j < service.steps.size(); ++j) {
          const Step& other = service.steps[j];
          server.Route(other.method, other.path, j == i ? stall.reply : other.answer);
        }
        if (stall.stops_reading) server.PaceBodies(1h, step.path);
        auto ctx = base::WithTimeout(base::Background(), test::kPatience);
        auto lines =
            service.make(server, JobPollLimits{}, kStall)->TranscribeFile(ctx, Recording(stall.stops_reading), {});
        ASSERT_FALSE(lines) << lines->size() << " lines";
        EXPECT_EQ(lines.error().Message(),
                  fmt::format("{}: the {} stalled: no data moved for 3 s", service.prefix, step.what));
        EXPECT_TRUE(base::IsError(lines.error(), base::http::kErrStalled));
        EXPECT_EQ(Deletions(server) > 0, i >= service.made_from) << "what was made is deleted, and only that";
      }
    }
  });
}

// A recording sent in one request: the service's work on it is no stall,
// and lasts at most the job's limit where the engine gives one.
TEST_F(BatchRequestsTest, AServiceMayWorkOnARecordingLongerThanTheStallLimit) {
  for (const auto& service : Services()) {
    if (!service.one_request) continue;
    SCOPED_TRACE(service.name);
    FakeServer server{{.tls = service.tls}};
    const Step& step = service.steps[0];
    Reply works = step.answer;
    works.delay = std::chrono::duration_cast<fakes::Millis>(2 * kStall);  // longer than the stall limit
    server.Route(step.method, step.path, works);
    auto ctx = base::WithTimeout(base::Background(), test::kPatience);
    auto lines = service.make(server, JobPollLimits{}, kStall)->TranscribeFile(ctx, Recording(false), {});
    ASSERT_TRUE(lines) << lines.error().Message();
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ((*lines)[0].text, "Hi");
    if (!service.work_limited) continue;

    server.Route(step.method, step.path, Reply::Stall());
    auto never = service.make(server, JobPollLimits{.base = 600ms, .per_recording = 0}, kNoStall)
                     ->TranscribeFile(ctx, Recording(false), {});
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().Message(), service.prefix + ": the transcription job did not finish within 600 ms");
    EXPECT_TRUE(base::IsError(never.error(), kErrJobTimedOut));
  }
}

// A GET about a job (a poll, the transcript's fetch) that the service
// throttles without saying how long to wait is asked again after a pause,
// and the transcription goes on.
TEST_F(BatchRequestsTest, AThrottledGETOfAJobIsAskedAgain) {
  for (const auto& service : Services()) {
    for (const auto& step : service.steps) {
      if (step.method != "GET") continue;
      SCOPED_TRACE(service.name + ", " + step.what);
      FakeServer server{{.tls = service.tls}};
      for (const auto& other : service.steps) server.Route(other.method, other.path, other.answer);
      const Reply throttled = Reply::JSON(R"({"message":"slow down"})", 429);
      server.RouteSequence(step.method, step.path, {throttled, throttled, step.answer});
      auto ctx = base::WithTimeout(base::Background(), test::kPatience);
      auto lines =
          service.make(server, JobPollLimits{.base = 1min}, kNoStall)->TranscribeFile(ctx, Recording(false), {});
      ASSERT_TRUE(lines) << lines.error().Message();
      ASSERT_EQ(lines->size(), 1u);
      EXPECT_EQ((*lines)[0].text, "Hi");
      EXPECT_EQ(server.Count(step.method, step.path), 3u);
      EXPECT_GT(Deletions(server), 0u);
    }
  }
}

}  // namespace
}  // namespace parlox::stt
