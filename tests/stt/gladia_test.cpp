#include "stt/gladia.h"

#include <gtest/gtest.h>

#include <atomic>

#include "audio/wav.h"
#include "base/json.h"
#include "fakes/fake_server.h"
#include "stt/live_stream.h"
#include "stt/poll_script.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using fakes::WsSession;
using namespace std::chrono_literals;
using testing::CommonPollCases;
using testing::Drain;
using testing::ExpectLines;
using testing::ExpectPollEnd;
using testing::Line;
using testing::PollCase;
using testing::PollScript;
using testing::SendAndDrain;
using testing::Throttled;

constexpr const char* kStopRecording = R"({"type":"stop_recording"})";

std::string Transcript(bool final, const std::string& text, double start, double end) {
  return base::DumpJSON({{"type", "transcript"},
                         {"data",
                          {{"id", "u1"},
                           {"is_final", final},
                           {"utterance", {{"text", text}, {"language", "en"}, {"start", start}, {"end", end}}}}}});
}

class GladiaTest : public ::testing::Test {
 protected:
  FakeServer server_{{.tls = true}};
  test::TempDir dir_{"gladia"};

  GladiaSettings Settings(std::string key = "gl-key") {
    GladiaSettings s;
    s.api_key = std::move(key);
    s.api_url = server_.BaseURL() + "/v2";
    s.dial.extra_ca_file = server_.CaFile();
    s.http.extra_ca_file = server_.CaFile();
    s.poll = 5ms;
    s.stream.cancel_grace = 200ms;
    return s;
  }

  // The session request answers with the fake's own WebSocket address.
  void Session(std::function<void(WsSession&)> handler) {
    server_.Route("POST", "/v2/live",
                  Reply::JSON(base::DumpJSON({{"id", "s1"}, {"url", server_.WsBaseURL() + "/v2/live/s1"}}), 201));
    server_.WebSocket("/v2/live/s1", std::move(handler));
  }

  // Serves one audio frame, then `frames`, then waits for the end of audio and ends the session.
  void Script(std::vector<std::string> frames) {
    Session([frames](WsSession& s) {
      if (!s.Read()) return;
      for (const auto& f : frames) s.SendText(f);
      while (auto f = s.Read())
        if (!f->binary && f->data == kStopRecording) break;
      s.SendText(R"({"type":"end_session"})");
      s.WaitEnd(2s);
    });
  }

  std::string Recording() {
    test::WriteFile(dir_ / "take.wav", "RIFF-gladia");
    return (dir_ / "take.wav").string();
  }
};

TEST_F(GladiaTest, LiveSessionFromOptions) {
  std::vector<std::string> many;
  for (int i = 0; i < 1005; ++i) many.push_back("t" + std::to_string(i));
  struct Case {
    std::string name;
    Options opts;
    std::string language_config;
    std::vector<std::string> vocabulary;  // empty: no realtime_processing
  } cases[] = {
      {"one language", Options{.lang = "en"}, R"({"languages":["en"],"code_switching":false})", {}},
      {"two-way",
       Options{.lang = "en", .language_b = "vi", .two_way = true},
       R"({"languages":["en","vi"],"code_switching":true})",
       {}},
      {"two-way without language B",
       Options{.lang = "en", .two_way = true},
       R"({"languages":["en"],"code_switching":false})",
       {}},
      {"no language", Options{.two_way = true}, R"({"languages":[],"code_switching":true})", {}},
      {"terms",
       Options{.context_terms = {" Acme ", "", "   ", "R&D #1 café", "Acme"}},
       R"({"languages":[],"code_switching":true})",
       {"Acme", "R&D #1 café", "Acme"}},
      {"at most 1000 terms", Options{.context_terms = many}, R"({"languages":[],"code_switching":true})",
       std::vector<std::string>(many.begin(), many.begin() + 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    Script({});
    GladiaEngine engine(Settings());
    SendAndDrain(engine, c.opts, {PCM(640, 1)});
    auto session = server_.Requests("POST", "/v2/live");
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session[0].Header("x-gladia-key"), "gl-key");
    EXPECT_EQ(session[0].Header("content-type"), "application/json");
    auto body = base::ParseJSON(session[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(base::DumpJSON((*body)["language_config"]), c.language_config);
    EXPECT_EQ((*body)["encoding"], "wav/pcm");
    EXPECT_EQ((*body)["bit_depth"], 16);
    EXPECT_EQ((*body)["sample_rate"], 16000);
    EXPECT_EQ((*body)["channels"], 1);
    EXPECT_EQ((*body)["model"], "solaria-1");
    EXPECT_EQ(base::DumpJSON((*body)["messages_config"]),
              R"({"receive_partial_transcripts":false,"receive_final_transcripts":true})");
    if (c.vocabulary.empty()) {
      EXPECT_FALSE(body->contains("realtime_processing"));
    } else {
      EXPECT_EQ((*body)["realtime_processing"]["custom_vocabulary"], true);
      EXPECT_EQ((*body)["realtime_processing"]["custom_vocabulary_config"]["vocabulary"], base::JSON(c.vocabulary));
    }
    auto opening = server_.Requests("GET", "/v2/live/s1");
    ASSERT_EQ(opening.size(), 1u);
    EXPECT_TRUE(opening[0].websocket);
    EXPECT_FALSE(opening[0].HasHeader("x-gladia-key")) << "the session's address is dialled without the key";
  }
}

TEST_F(GladiaTest, LiveResultsAndEnds) {
  // Gladia's lines never carry a speaker.
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::vector<Line> want;
  } cases[] = {
      {"final transcripts, trimmed and timed",
       {Transcript(true, "  Hello there ", 0.5, 1.75), Transcript(true, "again", 2, 3)},
       {{"Hello there", "", 500ms, 1750ms}, {"again", "", 2s, 3s}}},
      {"partials and blanks give nothing", {Transcript(false, "hel", 0, 1), Transcript(true, "   ", 0, 1)}, {}},
      {"a piece that starts at its end is untimed", {Transcript(true, "same", 1.5, 1.5)}, {{"same", "", 0s, 0s}}},
      {"other messages and undecodable frames are skipped",
       {"{oops", R"({"type":"speech_start"})", R"({"type":"transcript","data":"x"})", Transcript(true, "ok", 1, 2)},
       {{"ok", "", 1s, 2s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.frames);
    GladiaEngine engine(Settings());
    ExpectLines(SendAndDrain(engine, {}, {PCM(640, 1)}), c.want);
    EXPECT_EQ(engine.EngineStatus().state, "streaming");
  }
}

TEST_F(GladiaTest, AudioFramesThenStopRecording) {
  std::vector<fakes::WsFrame> frames;
  Session([&](WsSession& s) {
    while (auto f = s.Read())
      if (f->data == kStopRecording) break;
    frames = s.Frames();
    s.Close(1000, "");
  });
  GladiaEngine engine(Settings());
  SendAndDrain(engine, {}, {PCM(640, 3), PCM(320, 4)});
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].binary);
  EXPECT_EQ(frames[0].data, std::string(640, 3));
  EXPECT_EQ(frames[1].data, std::string(320, 4));
  EXPECT_FALSE(frames[2].binary);
  EXPECT_EQ(frames[2].data, kStopRecording);
}

// The service ends the stream before the end of audio: its normal close and
// its end of session leave the status as it was, any other close is the
// stream's error. Either way the audio after what was written never reaches
// the service, and the writes that fail after the end change nothing.
// The service ending the stream before the end of audio (a normal close, or
// the end of the session) is said in the status and in the stretch without
// lines, and the stream is dialled again; any other close ends it with its
// reason.
TEST_F(GladiaTest, CloseCodesWhileStreaming) {
  struct Case {
    std::string name;
    std::function<void(WsSession&)> end;
    std::string err;
    bool again;  // dialled again
  } cases[] = {
      {"a normal close before the end of audio", [](WsSession& s) { s.Close(1000, ""); },
       "gladia: the service ended the stream", true},
      {"the end of the session before the end of audio",
       [](WsSession& s) {
         s.SendText(R"({"type":"end_session"})");
         s.WaitEnd();
       },
       "gladia: the service ended the stream", true},
      {"any other close", [](WsSession& s) { s.Close(4001, ""); }, "gladia: the service closed the stream: 4001",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sessions = std::make_shared<std::atomic<int>>(0);
    Session([c, sessions](WsSession& s) {
      if (++*sessions > 1) {
        // The new session runs until the end of audio.
        while (auto f = s.Read())
          if (!f->binary && f->data == kStopRecording) break;
        s.SendText(R"({"type":"end_session"})");
        s.WaitEnd(2s);
        return;
      }
      s.Read();
      s.SendText(Transcript(true, "before", 0, 1));
      c.end(s);
    });
    GladiaEngine engine(Settings());
    auto ctx = base::WithCancel(base::Background());
    auto q = engine.Stream(ctx, {});
    ASSERT_TRUE(q) << q.error().Message();
    ASSERT_TRUE(q->audio->Send(ctx, PCM(640, 1)));
    std::vector<Result> got;
    while (got.size() < 2) {
      auto r = q->results->RecvFor(ctx, test::kPatience);
      if (!r) break;
      got.push_back(*r);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "before");
    EXPECT_EQ(got[1].gap, (Gap{GapCause::kNotSent, c.err}));
    if (c.again) {
      EXPECT_NE(got[1].end, kStreamEnd);
      EXPECT_EQ(engine.EngineStatus().state, "streaming");
      EXPECT_EQ(engine.EngineStatus().err, "");
    } else {
      EXPECT_EQ(got[1].end, kStreamEnd);
      EXPECT_EQ(engine.EngineStatus().state, "error");
      EXPECT_EQ(engine.EngineStatus().err, c.err);
    }
    // The sender takes the next window once it has written the one before.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->audio->Send(ctx, PCM(640, 1)));
    q->audio->Close();
    for (auto& r : Drain(*q, ctx)) got.push_back(r);
    ctx->Cancel();
    EXPECT_EQ(*sessions, c.again ? 2 : 1);
    EXPECT_EQ(engine.EngineStatus().state, c.again ? "streaming" : "error");
  }
}

TEST_F(GladiaTest, StartFailuresAndTheirTexts) {
  struct Case {
    std::string name;
    Reply session;
    std::function<void(WsSession&)> ws;
    std::string want;
  } cases[] = {
      {"refused key", Reply::JSON("", 401), nullptr, "gladia: Gladia rejected the API key. status 401"},
      {"throttled", Reply::JSON(R"({"message":"slow down"})", 429), nullptr,
       "gladia: Gladia is limiting requests (too many at once). status 429: slow down"},
      {"no URL", Reply::JSON(R"({"id":"s1"})", 201), nullptr, "gladia: the live session has no URL"},
      {"plain ws to another host", Reply::JSON(R"({"id":"s1","url":"ws://stt.example.com/v2/live/s1"})", 201), nullptr,
       "gladia: connect: plain http is allowed only to loopback hosts: stt.example.com"},
      {"refused opening", Reply::JSON("", 0), [](WsSession& s) { s.Refuse(403, R"({"message":"expired"})"); },
       "gladia: connect: Gladia rejected the API key. status 403: expired"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ws) {
      Session(c.ws);
    } else {
      server_.Route("POST", "/v2/live", c.session);
    }
    GladiaEngine engine(Settings());
    auto q = engine.Stream(base::Background(), {});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), c.want);
    EXPECT_EQ(engine.EngineStatus().state, "");
  }
  server_.ClearRequests();
  auto broken = GladiaEngine(Settings("gl\nkey")).Stream(base::Background(), {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "gladia: http: header x-gladia-key: header value holds a line break or NUL");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(GladiaTest, BatchJobFromUploadToLines) {
  server_.Route("POST", "/v2/upload", Reply::JSON(R"({"audio_url":"https://store/a.wav"})"));
  server_.Route("POST", "/v2/pre-recorded", Reply::JSON(R"({"id":"job/1?x"})", 201));
  server_.RouteSequence("GET", "/v2/pre-recorded/*",
                        {Reply::JSON(R"({"status":"queued"})"), Reply::JSON(R"({"status":"processing"})"),
                         Reply::JSON(R"({"status":"done","result":{"transcription":{"utterances":[
                           {"text":" Hello ","speaker":0,"start":0.5,"end":1.5,"language":"en"},
                           {"text":"  ","speaker":1,"start":2,"end":3,"language":"en"},
                           {"text":"Chào","speaker":null,"start":4,"end":3,"language":"vi"},
                           {"text":"big","speaker":9223372036854775807,"start":5,"end":6}]}}})")});
  server_.Route("DELETE", "/v2/pre-recorded/*", Reply::JSON("", 202));
  GladiaEngine engine(Settings());
  auto lines =
      engine.TranscribeFile(base::Background(), Recording(),
                            Options{.lang = "en", .language_b = "vi", .two_way = true, .context_terms = {"Acme"}});
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_EQ(lines->size(), 3u);
  const auto zero = base::Time();
  EXPECT_EQ((*lines)[0].seq, 1);
  EXPECT_EQ((*lines)[0].text, "Hello");
  EXPECT_EQ((*lines)[0].speaker, "Speaker 1");
  EXPECT_EQ((*lines)[0].lang, "en");
  EXPECT_EQ((*lines)[0].at, zero.Add(500ms));
  EXPECT_EQ((*lines)[0].end, zero.Add(1500ms));
  EXPECT_EQ((*lines)[1].seq, 2);
  EXPECT_EQ((*lines)[1].speaker, "");
  EXPECT_EQ((*lines)[1].end, zero.Add(3s)) << "the end is kept whatever its value";
  EXPECT_EQ((*lines)[2].speaker, "") << "a speaker without a successor gets no label";

  auto upload = server_.Requests("POST", "/v2/upload");
  ASSERT_EQ(upload.size(), 1u);
  ASSERT_NE(upload[0].FindPart("audio"), nullptr);
  EXPECT_EQ(upload[0].FindPart("audio")->filename, "take.wav");
  EXPECT_EQ(upload[0].FindPart("audio")->data, "RIFF-gladia");
  EXPECT_EQ(upload[0].Header("x-gladia-key"), "gl-key");
  auto job = base::ParseJSON(server_.Requests("POST", "/v2/pre-recorded")[0].body);
  ASSERT_TRUE(job);
  EXPECT_EQ(base::DumpJSON(*job),
            R"({"audio_url":"https://store/a.wav","language_config":{"languages":["en","vi"],"code_switching":true},)"
            R"("diarization":true,"custom_vocabulary":true,"custom_vocabulary_config":{"vocabulary":["Acme"]}})");
  EXPECT_EQ(server_.Count("GET", "/v2/pre-recorded/job%2F1%3Fx"), 3u) << "the id stays one path segment";
  EXPECT_EQ(server_.Count("DELETE", "/v2/pre-recorded/job%2F1%3Fx"), 1u);
}

TEST_F(GladiaTest, BatchFailuresStillDeleteTheJob) {
  struct Case {
    std::string name;
    Reply upload, create, poll;
    std::string want;
    bool job_exists;
  } cases[] = {
      {"refused upload", Reply::JSON("", 401), {}, {}, "gladia: Gladia rejected the API key. status 401", false},
      {"no audio_url", Reply::JSON("{}"), {}, {}, "gladia: upload returned no audio_url", false},
      {"job refused",
       Reply::JSON(R"({"audio_url":"u"})"),
       Reply::JSON(R"({"message":"bad"})", 400),
       {},
       "gladia: status 400: bad",
       false},
      {"failed job", Reply::JSON(R"({"audio_url":"u"})"), Reply::JSON(R"({"id":"j1"})", 201),
       Reply::JSON(R"({"status":"error","error_code":400})"), "gladia: transcription failed (400)", true},
      {"failed job without a code", Reply::JSON(R"({"audio_url":"u"})"), Reply::JSON(R"({"id":"j1"})", 200),
       Reply::JSON(R"({"status":"error"})"), "gladia: transcription failed (<nil>)", true},
      {"failed poll", Reply::JSON(R"({"audio_url":"u"})"), Reply::JSON(R"({"id":"j1"})", 201), Reply::Text("down", 503),
       "gladia: status 503: down", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Route("POST", "/v2/upload", c.upload);
    server_.Route("POST", "/v2/pre-recorded", c.create);
    server_.Route("GET", "/v2/pre-recorded/*", c.poll);
    server_.Route("DELETE", "/v2/pre-recorded/*", Reply::JSON("", 202));
    auto lines = GladiaEngine(Settings()).TranscribeFile(base::Background(), Recording(), {});
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().Message(), c.want);
    EXPECT_EQ(server_.Count("DELETE", "/v2/pre-recorded/j1"), c.job_exists ? 1u : 0u);
  }
  // A cancellation gives the context's error (bare from the wait, after
  // "gladia: " from a request in flight) and still deletes the job.
  server_.ClearRequests();
  server_.Route("POST", "/v2/pre-recorded", Reply::JSON(R"({"id":"j1"})", 201));
  server_.Route("GET", "/v2/pre-recorded/*", Reply::JSON(R"({"status":"queued"})"));
  auto settings = Settings();
  settings.poll = 10s;
  auto ctx = base::WithCancel(base::Background());
  std::thread canceller([&] {
    server_.WaitForRequests(3);  // upload, job, first poll
    ctx->Cancel();
  });
  auto lines = GladiaEngine(settings).TranscribeFile(ctx, Recording(), {});
  canceller.join();
  ASSERT_FALSE(lines);
  EXPECT_TRUE(base::IsError(lines.error(), base::kErrCanceled));
  EXPECT_TRUE(lines.error().Message() == "context canceled" || lines.error().Message() == "gladia: context canceled")
      << lines.error().Message();
  EXPECT_EQ(server_.Count("DELETE", "/v2/pre-recorded/j1"), 1u);
}

TEST_F(GladiaTest, BatchPollingEndsWithinALimitThatFitsTheRecording) {
  const Reply queued = Reply::JSON(R"({"status":"queued"})");
  const Reply done = Reply::JSON(R"({"status":"done","result":{"transcription":{"utterances":[)"
                                 R"({"text":"Hi","start":0,"end":1}]}}})");
  // Ten seconds of samples in this program's own format.
  test::WriteFile(dir_ / "ten.wav", audio::Header(320000) + std::string(320000, '\0'));
  const std::string ten_seconds = (dir_ / "ten.wav").string();
  std::vector<PollCase> cases = CommonPollCases({"gladia", queued, done, Reply::JSON(R"({"status":"paused"})")});
  cases.insert(
      cases.end(),
      {
          {"the limit grows with the recording",
           {queued},
           {.base = 100ms, .per_recording = 0.02},
           "gladia: the transcription job did not finish within 300 ms",
           0,
           ten_seconds},
          {"no job at all",
           {Reply::JSON("{}")},
           {.base = 1min},
           "gladia: the job's status could not be read (3 answers in a row; the last: the answer has no status)",
           3},
          {"a status that is not a text",
           {Reply::JSON(R"({"status":7})")},
           {.base = 1min},
           "gladia: the job's status could not be read (3 answers in a row; the last: the answer has no status)",
           3},
          {"unreadable answers between readable ones",
           {Reply::JSON("{}"), Reply::JSON("{}"), queued, Reply::JSON("{}"), Reply::JSON("{}"), done},
           {.base = 1min},
           "",
           6},
      });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A job of its own for each case: a poll that the case before gave up on may be recorded late.
    const std::string job = "/v2/pre-recorded/j" + std::to_string(++n);
    server_.ClearRequests();
    server_.Route("POST", "/v2/upload", Reply::JSON(R"({"audio_url":"u"})"));
    server_.Route("POST", "/v2/pre-recorded", Reply::JSON(R"({"id":"j)" + std::to_string(n) + R"("})", 201));
    server_.Route("GET", job, PollScript(c.polls));
    server_.Route("DELETE", "/v2/pre-recorded/*", Reply::JSON("", 202));
    auto settings = Settings();
    settings.job_limits = c.limits;
    if (c.poll.count() > 0) settings.poll = c.poll;
    auto lines =
        GladiaEngine(settings).TranscribeFile(base::Background(), c.recording.empty() ? Recording() : c.recording, {});
    ExpectPollEnd(c, lines);
    if (c.polls_made) {
      EXPECT_EQ(server_.Count("GET", job), c.polls_made);
    }
    if (c.most_polls) {
      EXPECT_LE(server_.Count("GET", job), c.most_polls);
    }
    EXPECT_EQ(server_.Count("DELETE", job), 1u) << "the job is deleted on every way out";
  }
}

TEST_F(GladiaTest, KeyCheck) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"accepted", Reply::JSON(R"({"items":[]})"), ""},
      {"refused", Reply::JSON("", 401), "Gladia rejected the API key. status 401"},
      {"out of credit", Reply::JSON(R"({"message":"pay"})", 402),
       "Gladia says the account is out of credit. status 402: pay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Route("GET", "/v2/pre-recorded", c.reply);
    auto st = GladiaEngine(Settings()).VerifyKey(base::Background());
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v2/pre-recorded?limit=1");
    EXPECT_EQ(reqs[0].Header("x-gladia-key"), "gl-key");
  }
}

}  // namespace
}  // namespace parlox::stt
