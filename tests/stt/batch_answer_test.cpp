// What each file engine makes of a final answer that holds no transcript:
// against loopback stand-ins of each service, an answer without its list of
// lines (an empty object, null, a list of the wrong type) is a failure with
// its reason, while a well-formed answer without speech gives no lines.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/temp_dir.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using namespace std::chrono_literals;

// One engine against its stand-in: `serve` routes the service's steps with
// `answer` as the final transcript, `make` builds the engine.
struct Service {
  std::string name;
  std::function<void(FakeServer& tls, FakeServer& plain, const std::string& answer)> serve;
  std::function<std::shared_ptr<BatchEngine>(FakeServer& tls, FakeServer& plain)> make;
};

// Cases look a service up by name, so the order of this list does not matter.
std::vector<Service> Services() {
  return {
      {"whisper",
       [](FakeServer&, FakeServer& plain, const std::string& answer) {
         // Whisper answers the one POST with the transcript itself, so the case's answer is the
         // whole reply.
         plain.Route("POST", "/inference", Reply::JSON(answer));
       },
       [](FakeServer&, FakeServer& plain) { return std::make_shared<WhisperEngine>(plain.BaseURL()); }},
      {"deepgram",
       [](FakeServer& tls, FakeServer&, const std::string& answer) {
         tls.Route("POST", "/v1/listen", Reply::JSON(answer));
       },
       [](FakeServer& tls, FakeServer&) {
         DeepgramSettings s;
         s.api_key = "k";
         s.rest_url = tls.BaseURL() + "/v1";
         s.http.extra_ca_file = tls.CaFile();
         return std::make_shared<DeepgramEngine>(s);
       }},
      {"elevenlabs",
       [](FakeServer& tls, FakeServer&, const std::string& answer) {
         tls.Route("POST", "/v1/speech-to-text", Reply::JSON(answer));
       },
       [](FakeServer& tls, FakeServer&) {
         ElevenLabsSettings s;
         s.api_key = "k";
         s.rest_url = tls.BaseURL() + "/v1";
         s.http.extra_ca_file = tls.CaFile();
         return std::make_shared<ElevenLabsEngine>(s);
       }},
      {"gladia",
       [](FakeServer& tls, FakeServer&, const std::string& answer) {
         // Gladia's four steps are upload, creation (201 with the job id), status GET and
         // deletion. The status GET returns the case's answer, so every gladia answer carries
         // "status":"done" to end polling at once.
         tls.Route("POST", "/v2/upload", Reply::JSON(R"({"audio_url":"https://store/a.wav"})"));
         tls.Route("POST", "/v2/pre-recorded", Reply::JSON(R"({"id":"job-1"})", 201));
         tls.Route("GET", "/v2/pre-recorded/job-1", Reply::JSON(answer));
         tls.Route("DELETE", "/v2/pre-recorded/job-1", Reply::JSON("", 202));
       },
       [](FakeServer& tls, FakeServer&) {
         GladiaSettings s;
         s.api_key = "k";
         s.api_url = tls.BaseURL() + "/v2";
         s.http.extra_ca_file = tls.CaFile();
         // A 1 ms poll keeps the status loop from slowing the cases.
         s.poll = 1ms;
         return std::make_shared<GladiaEngine>(s);
       }},
      {"speechmatics",
       [](FakeServer& tls, FakeServer&, const std::string& answer) {
         tls.Route("POST", "/v2/jobs", Reply::JSON(R"({"id":"job-1"})", 201));
         // Speechmatics reports done on the status GET and serves the case's answer from a
         // separate transcript fetch.
         tls.Route("GET", "/v2/jobs/job-1", Reply::JSON(R"({"job":{"status":"done"}})"));
         tls.Route("GET", "/v2/jobs/job-1/transcript", Reply::JSON(answer));
         // The wildcard covers whatever job path the engine deletes after the transcript.
         tls.Route("DELETE", "/v2/jobs/*", Reply::JSON("{}"));
       },
       [](FakeServer& tls, FakeServer&) {
         SpeechmaticsSettings s;
         s.api_key = "k";
         s.batch_url = tls.BaseURL() + "/v2";
         s.http.extra_ca_file = tls.CaFile();
         s.poll = 1ms;
         return std::make_shared<SpeechmaticsEngine>(s);
       }},
      {"soniox",
       [](FakeServer&, FakeServer& plain, const std::string& answer) {
         // Soniox uploads the file, queues a transcription, sees it completed, then fetches the
         // case's answer as the transcript.
         plain.Route("POST", "/v1/files", Reply::JSON(R"({"id":"file-1"})", 201));
         plain.Route("POST", "/v1/transcriptions", Reply::JSON(R"({"id":"tr-1","status":"queued"})", 201));
         plain.Route("GET", "/v1/transcriptions/tr-1", Reply::JSON(R"({"id":"tr-1","status":"completed"})"));
         plain.Route("GET", "/v1/transcriptions/tr-1/transcript", Reply::JSON(answer));
         // Deletions under /v1 answer 204 with no body, whichever of the file or the transcription
         // the engine removes.
         plain.Route("DELETE", "/v1/*", Reply::Text("", 204));
       },
       [](FakeServer&, FakeServer& plain) { return NewSonioxAsyncEngine("k", plain.BaseURL()); }},
  };
}

// For each service, an answer missing its list of lines, or holding it as null or the wrong JSON
// type, fails with a service-specific text. An answer with an empty list succeeds with no lines.
TEST(BatchAnswerTest, AnAnswerWithoutATranscriptIsAFailureAndSilenceIsNoLines) {
  FakeServer tls{{.tls = true}};
  FakeServer plain;
  test::TempDir dir{"batch-answer"};
  test::WriteFile(dir / "audio.wav", "RIFF-recording");
  const std::string recording = (dir / "audio.wav").string();
  // A case whose error is set expects that exact message. Whisper alone tells apart a text with an
  // empty segments list ("has a text but no segments") from segments that are absent or not a
  // list. An empty text with an empty list counts as silence.
  struct Case {
    std::string service, answer;
    std::string error;  // empty: no lines and no error
  } cases[] = {
      {"whisper", "{}", "whisper server: the answer has no segments"},
      {"whisper", R"({"text":"Hello there."})", "whisper server: the answer has no segments"},
      {"whisper", R"({"text":"Hello there.","segments":[]})", "whisper server: the answer has a text but no segments"},
      {"whisper", R"({"text":"Hello there.","segments":{"start":0}})", "whisper server: the answer has no segments"},
      {"whisper", R"({"text":"","segments":[]})", ""},
      {"deepgram", "{}", "deepgram: the answer has no utterances"},
      {"deepgram", R"({"results":null})", "deepgram: the answer has no utterances"},
      {"deepgram", R"({"results":{"channels":[]}})", "deepgram: the answer has no utterances"},
      {"deepgram", R"({"results":{"utterances":"none"}})", "deepgram: the answer has no utterances"},
      {"deepgram", R"({"results":{"channels":[{"alternatives":[]}],"utterances":[]}})", ""},
      {"elevenlabs", "{}", "elevenlabs: the answer has no words"},
      {"elevenlabs", R"({"text":"Hello","words":null})", "elevenlabs: the answer has no words"},
      {"elevenlabs", R"({"language_code":"eng","text":"","words":[]})", ""},
      {"gladia", R"({"status":"done","result":null})", "gladia: the finished job has no transcription"},
      {"gladia", R"({"status":"done"})", "gladia: the finished job has no transcription"},
      {"gladia", R"({"status":"done","result":{"transcription":{"utterances":{}}}})",
       "gladia: the finished job has no transcription"},
      {"gladia", R"({"status":"done","result":{"transcription":{"full_transcript":"","utterances":[]}}})", ""},
      {"speechmatics", "{}", "speechmatics: the transcript has no results"},
      {"speechmatics", R"({"format":"2.9","results":{"type":"word"}})", "speechmatics: the transcript has no results"},
      {"speechmatics", R"({"format":"2.9","results":"none"})", "speechmatics: the transcript has no results"},
      {"speechmatics", R"({"format":"2.9","results":[]})", ""},
      {"soniox", "{}", "soniox: the transcript has no tokens"},
      {"soniox", R"({"id":"tr-1","text":"Hello","tokens":null})", "soniox: the transcript has no tokens"},
      {"soniox", R"({"id":"tr-1","text":"","tokens":[]})", ""},
  };
  // Built once. The lambdas capture nothing, so one list serves every case.
  const auto services = Services();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.answer);
    // The ASSERT on the next line stops the test if a case names a service the list lacks.
    const auto service = std::find_if(services.begin(), services.end(), [&](auto& s) { return s.name == c.service; });
    ASSERT_NE(service, services.end());
    service->serve(tls, plain, c.answer);
    auto lines = service->make(tls, plain)->TranscribeFile(base::Background(), recording, Options{});
    if (c.error.empty()) {
      // On an unexpected failure the error's message is printed.
      ASSERT_TRUE(lines) << lines.error().Message();
      EXPECT_TRUE(lines->empty());
    } else {
      // On an unexpected success the number of lines is printed.
      ASSERT_FALSE(lines) << lines->size() << " lines";
      EXPECT_EQ(lines.error().Message(), c.error);
      // Whatever each service's wording, every such failure carries the kErrNoTranscript kind.
      EXPECT_TRUE(base::IsError(lines.error(), kErrNoTranscript));
    }
  }
}

}  // namespace
}  // namespace parlox::stt
