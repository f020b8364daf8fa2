/*
 * Exercises the Speechmatics engine against a TLS fake server, covering live recognition over a
 * WebSocket, batch jobs over HTTP, and the API key check. The P struct and the PieceJSON and
 * AddTranscript helpers build the result messages that the service would send. The fixture's
 * Settings points both the stream and batch addresses at the fake server, trusts its CA, and
 * shortens the polling and cancel waits. Script installs a session that follows the protocol
 * order: read StartRecognition, answer RecognitionStarted, read one audio frame, send the scripted
 * frames, wait for EndOfStream, then answer EndOfTranscript. Each test then checks the delivered
 * lines, the engine status, the error texts or the requests the server recorded.
 */
#include "stt/speechmatics.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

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

// The handshake answer the engine waits for before streaming. A session that sends anything else
// instead makes Stream fail once start_limit passes, as the "no start in time" case shows.
constexpr const char* kStarted = R"({"message":"RecognitionStarted","id":"r1"})";
// The service's final message, sent only after the engine's EndOfStream has been read.
constexpr const char* kEndOfTranscript = R"({"message":"EndOfTranscript"})";

// One transcript piece. Tests fill it positionally in the order content, start, end, speaker,
// attaches_to, eos, type, language. For example {",", 0.9, 0.9, "S1", "previous", false,
// "punctuation"} is a comma at 0.9 s that joins the word before it. The defaults give a plain word
// with no speaker.
struct P {
  std::string content;
  double start = 0, end = 0;
  std::string speaker;
  std::string attaches_to;
  bool eos = false;
  std::string type = "word";
  std::string language;
};

// An empty speaker, language or attaches_to is left out of the JSON rather than sent as an empty
// string. is_eos appears only when it is true. Times are seconds as doubles.
base::JSON PieceJSON(const P& p) {
  base::JSON alt = {{"content", p.content}};
  if (!p.speaker.empty()) alt["speaker"] = p.speaker;
  if (!p.language.empty()) alt["language"] = p.language;
  base::JSON j = {{"type", p.type}, {"start_time", p.start}, {"end_time", p.end}, {"alternatives", {alt}}};
  if (!p.attaches_to.empty()) j["attaches_to"] = p.attaches_to;
  if (p.eos) j["is_eos"] = true;
  return j;
}

// Wraps all pieces into the results array of a single AddTranscript message.
std::string AddTranscript(const std::vector<P>& pieces) {
  base::JSON results = base::JSON::array();
  for (const auto& p : pieces) results.push_back(PieceJSON(p));
  return base::DumpJSON({{"message", "AddTranscript"}, {"results", results}});
}

// Matches by substring, and only in text frames, so binary audio frames never count even if their
// bytes contain the word.
bool IsEndOfStream(const fakes::WsFrame& f) { return !f.binary && f.data.find("EndOfStream") != std::string::npos; }

class SpeechmaticsTest : public ::testing::Test {
 protected:
  // Because the server uses TLS, the engine connects only through the extra CA file that Settings
  // supplies.
  FakeServer server_{{.tls = true}};
  test::TempDir dir_{"speechmatics"};

  // The live address uses the WebSocket base and the batch address uses the HTTP base, both ending
  // in /v2. A 5 ms poll keeps the batch tests fast.
  SpeechmaticsSettings Settings(std::string key = "sm-key") {
    SpeechmaticsSettings s;
    s.api_key = std::move(key);
    s.stream_url = server_.WsBaseURL() + "/v2";
    s.batch_url = server_.BaseURL() + "/v2";
    s.dial.extra_ca_file = server_.CaFile();
    s.http.extra_ca_file = server_.CaFile();
    s.poll = 5ms;
    s.stream.cancel_grace = 200ms;
    return s;
  }

  // Starts recognition, reads one audio frame, sends `frames`, then answers the end of stream.
  void Script(std::vector<std::string> frames) {
    // The frames are captured by value because the handler runs on the server's thread after
    // Script has returned.
    server_.WebSocket("/v2", [frames](WsSession& s) {
      if (!s.Read()) return;  // StartRecognition
      s.SendText(kStarted);
      if (!s.Read()) return;  // audio
      for (const auto& f : frames) s.SendText(f);
      while (auto f = s.Read())
        if (IsEndOfStream(*f)) break;
      s.SendText(kEndOfTranscript);
      // Keeps the session open for up to 2 s so the engine can finish reading before the server
      // ends the connection.
      s.WaitEnd(2s);
    });
  }

  // The bytes are not a real WAV. The batch test checks that the upload carries exactly these
  // bytes under this file name.
  std::string Recording() {
    test::WriteFile(dir_ / "take.wav", "RIFF-sm");
    return (dir_ / "take.wav").string();
  }
};

TEST_F(SpeechmaticsTest, StartRecognitionFromOptions) {
  // Five more terms than the 1000-term cap checked at the end of the test.
  std::vector<std::string> many(1005, "t");
  struct Case {
    std::string name;
    Options opts;
    std::string config;
  } cases[] = {
      {"no language", Options{.context_terms = {"Acme"}},
       R"({"language":"multi","model":"melia-1","enable_partials":false,"diarization":"speaker"})"},
      {"two-way", Options{.lang = "en", .language_b = "vi", .two_way = true, .context_terms = {"Acme"}},
       R"({"language":"multi","model":"melia-1","enable_partials":false,"diarization":"speaker"})"},
      {"one language", Options{.lang = "en", .context_terms = {" Acme ", "", "  ", "R&D #1 café", "Acme"}},
       R"({"language":"en","operating_point":"enhanced","enable_partials":false,"max_delay":2,"diarization":"speaker",)"
       R"("additional_vocab":[{"content":"Acme"},{"content":"R&D #1 café"},{"content":"Acme"}]})"},
      {"one language without terms", Options{.lang = "vi"},
       R"({"language":"vi","operating_point":"enhanced","enable_partials":false,"max_delay":2,"diarization":"speaker"})"},
  };
  // The service records the StartRecognition message.
  std::string start;
  // A single handler serves every case. It records only the first frame, which is
  // StartRecognition. No audio is sent here, so it goes straight on to wait for EndOfStream.
  server_.WebSocket("/v2", [&](WsSession& s) {
    if (auto f = s.Read()) start = f->data;
    s.SendText(kStarted);
    while (auto f = s.Read())
      if (IsEndOfStream(*f)) break;
    s.SendText(kEndOfTranscript);
  });
  // Each case gets a fresh engine. The requests are cleared so that the count of 1 covers only
  // this case's opening.
  for (const auto& c : cases) {
    // The expectations show that with no language, or with two-way, the request uses multi with
    // the melia-1 model and no operating point or max_delay. A single language uses enhanced with
    // max_delay 2. Terms are trimmed and blank ones dropped, duplicates are kept, and
    // additional_vocab is absent when no terms are given.
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    SpeechmaticsEngine engine(Settings());
    SendAndDrain(engine, c.opts, {});
    // The comparison is on exact text, so the engine's key order must match the dump of the parsed
    // expected object.
    auto want = base::ParseJSON(R"({"message":"StartRecognition","audio_format":{"type":"raw","encoding":"pcm_s16le",)"
                                R"("sample_rate":16000},"transcription_config":)" +
                                c.config + "}");
    ASSERT_TRUE(want);
    EXPECT_EQ(start, base::DumpJSON(*want));
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The key travels only in the bearer header, never in the URL.
    EXPECT_EQ(reqs[0].target, "/v2") << "the live address carries no query";
    EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sm-key");
  }
  // At most 1000 terms.
  SpeechmaticsEngine engine(Settings());
  // After the loop, start holds this last session's message. 1005 terms go in and exactly 1000
  // must come out.
  SendAndDrain(engine, Options{.lang = "en", .context_terms = many}, {});
  auto j = base::ParseJSON(start);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["transcription_config"]["additional_vocab"].size(), 1000u);
}

// Speaker labels such as "S1" arrive in lines as "1". A piece whose is_eos is set closes the line.
// A speaker change delivers the words gathered so far, and "UU" neither switches the speaker nor
// splits the line. In the last case, an unparsable "{bad" frame and an AudioAdded message are
// ignored, and "tail" is still delivered when the transcript ends.
TEST_F(SpeechmaticsTest, LiveLinesFromScriptedResults) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::vector<Line> want;
  } cases[] = {
      {"punctuation attaches; the sentence end delivers the line",
       {AddTranscript({{"Hello", 0.5, 0.9, "S1"},
                       {",", 0.9, 0.9, "S1", "previous", false, "punctuation"},
                       {"world", 1, 1.5, "S1"},
                       {".", 1.5, 1.5, "S1", "previous", true, "punctuation"}})},
       {{"Hello, world.", "1", 500ms, 1500ms}}},
      {"another speaker delivers the line so far",
       {AddTranscript({{"one", 0, 1, "S1"}, {"two", 1, 2, "S2"}, {"three", 2, 3, "S2", "", true}})},
       {{"one", "1", 0s, 1s}, {"two three", "2", 1s, 3s}}},
      {"an unidentified speaker neither changes the speaker nor breaks the line",
       {AddTranscript({{"a", 0, 1, "S1"}, {"b", 1, 2, "UU"}, {"c", 2, 3, "S1", "", true}})},
       {{"a b c", "1", 0s, 3s}}},
      {"attaching to the next piece and to both sides",
       {AddTranscript({{"(", 0, 0, "", "next", false, "punctuation"},
                       {"x", 0, 1},
                       {"-", 1, 1, "", "both", false, "punctuation"},
                       {"y", 1, 2},
                       {")", 2, 2, "", "previous", false, "punctuation"}})},
       {{"(x-y)", "", 0s, 2s}}},
      {"a line still assembling is delivered at the end of the transcript",
       {AddTranscript({{"tail", 3, 4, "S3"}}), "{bad", R"({"message":"AudioAdded","seq_no":1})"},
       {{"tail", "3", 3s, 4s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the /v2 handler for this case's frames.
    Script(c.frames);
    SpeechmaticsEngine engine(Settings());
    // One 640-byte audio frame, which matches the single audio read Script makes before sending
    // its frames.
    ExpectLines(SendAndDrain(engine, {}, {PCM(640, 1)}), c.want);
    // A normal end leaves the state at "streaming". The error text is printed only if it isn't.
    EXPECT_EQ(engine.EngineStatus().state, "streaming") << engine.EngineStatus().err;
  }
}

// All three ways of ending after our EndOfStream count as a clean finish: the state stays
// "streaming", err stays empty, and the unfinished "last words" line (no sentence end) is still
// delivered.
TEST_F(SpeechmaticsTest, TheServiceEndingTheConnectionAfterOurEndOfStreamIsTheNormalEnd) {
  struct Case {
    std::string name;
    std::function<void(WsSession&)> end;
  } cases[] = {
      {"EndOfTranscript", [](WsSession& s) { s.SendText(kEndOfTranscript); }},
      {"a close frame without EndOfTranscript", [](WsSession& s) { s.Close(1000, ""); }},
      {"the connection dropped without EndOfTranscript", [](WsSession& s) { s.Drop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.WebSocket("/v2", [&c](WsSession& s) {
      if (!s.Read()) return;  // StartRecognition
      s.SendText(kStarted);
      if (!s.Read()) return;  // audio
      s.SendText(AddTranscript({{"last", 0, 1, "S1"}, {"words", 1, 2, "S1"}}));
      while (auto f = s.Read())
        if (IsEndOfStream(*f)) break;
      c.end(s);
    });
    SpeechmaticsEngine engine(Settings());
    ExpectLines(SendAndDrain(engine, {}, {PCM(640, 1)}), {{"last words", "1", 0s, 2s}});
    EXPECT_EQ(engine.EngineStatus().state, "streaming") << engine.EngineStatus().err;
    EXPECT_EQ(engine.EngineStatus().err, "");
  }
}

// The server withholds EndOfTranscript until the test has received the line. The line therefore
// can only come from the idle flush: no new words for 50 ms, checked on a 10 ms tick. The
// Notification is shared through a shared_ptr between the test thread and the server's handler.
TEST_F(SpeechmaticsTest, ALineIsDeliveredAfterASilence) {
  auto delivered = std::make_shared<test::Notification>();
  server_.WebSocket("/v2", [delivered](WsSession& s) {
    s.Read();
    s.SendText(kStarted);
    s.Read();
    s.SendText(AddTranscript({{"no", 0, 0.5, "S1"}, {"end", 0.5, 1, "S1"}}));
    delivered->WaitFor();
    while (auto f = s.Read())
      if (IsEndOfStream(*f)) break;
    s.SendText(kEndOfTranscript);
  });
  auto settings = Settings();
  settings.idle_flush = 50ms;
  settings.tick = 10ms;
  SpeechmaticsEngine engine(settings);
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, {});
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_TRUE(q->audio->Send(ctx, PCM(640, 1)));
  auto r = q->results->RecvFor(ctx, test::kPatience);
  // Waiting on the results queue directly rather than draining, because draining would need the
  // stream to end first.
  ASSERT_TRUE(r) << "the line comes at a tick after the silence, while the stream is still open";
  EXPECT_EQ(r->text, "no end");
  delivered->Notify();
  q->audio->Close();
  // Nothing more arrives after closing, so the flushed line is not delivered a second time.
  EXPECT_TRUE(Drain(*q, ctx).empty());
  ctx->Cancel();
}

// The recorded frames are StartRecognition at index 0, ten binary audio frames at 1 to 10, and
// EndOfStream at 11. Its last_seq_no of 10 equals the number of audio frames sent.
TEST_F(SpeechmaticsTest, AudioFramesAreCountedForTheEndOfStream) {
  std::vector<fakes::WsFrame> frames;
  server_.WebSocket("/v2", [&](WsSession& s) {
    s.Read();
    s.SendText(kStarted);
    while (auto f = s.Read())
      if (IsEndOfStream(*f)) break;
    frames = s.Frames();
    s.SendText(kEndOfTranscript);
  });
  SpeechmaticsEngine engine(Settings());
  SendAndDrain(engine, {}, std::vector<PCM>(10, PCM(640, 2)));
  ASSERT_EQ(frames.size(), 12u);
  for (size_t i = 1; i <= 10; ++i) {
    EXPECT_TRUE(frames[i].binary);
    EXPECT_EQ(frames[i].data, std::string(640, 2));
  }
  EXPECT_EQ(frames[11].data, R"({"message":"EndOfStream","last_seq_no":10})");
  EXPECT_EQ(engine.EngineStatus().state, "streaming");
}

// One engine is reused across cases. A failed start leaves the state at "", so each case begins
// the same way. Closes with code 4001 map to the API key text, while other codes report their code
// and reason. With start_limit at 300 ms, the session that sends only Info and then waits 5 s
// fails with an i/o timeout. The "not json" frame is skipped before the Error is read. An Error
// with neither type nor reason yields just "speechmatics: :".
TEST_F(SpeechmaticsTest, StartFailuresAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(WsSession&)> service;
    std::string want;
  } cases[] = {
      {"refused opening", [](WsSession& s) { s.Refuse(401, R"({"message":"bad key"})"); },
       "speechmatics: connect: Speechmatics rejected the API key. status 401: bad key"},
      {"close 4001 without a reason",
       [](WsSession& s) {
         s.Read();
         s.Close(4001, "");
       },
       "speechmatics: Speechmatics rejected the API key (4001)"},
      {"another close",
       [](WsSession& s) {
         s.Read();
         s.Close(4003, "busy");
       },
       "speechmatics: recognition didn't start: 4003 busy"},
      {"no start in time",
       [](WsSession& s) {
         s.Read();
         s.SendText(R"({"message":"Info","type":"concurrent_session_usage"})");
         s.WaitEnd(5s);
       },
       "speechmatics: recognition didn't start: i/o timeout"},
      {"an error message",
       [](WsSession& s) {
         s.Read();
         s.SendText("not json");
         s.SendText(R"({"message":"Error","type":"quota_exceeded","reason":"over the limit"})");
       },
       "speechmatics: Speechmatics says the account is out of quota. quota_exceeded: over the limit"},
      {"an error message with no type or reason",
       [](WsSession& s) {
         s.Read();
         s.SendText(R"({"message":"Error"})");
       },
       "speechmatics: :"},
  };
  auto settings = Settings();
  // Far shorter than the 5 s the "no start in time" session waits, so the timeout comes from the
  // engine.
  settings.start_limit = 300ms;
  SpeechmaticsEngine engine(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.WebSocket("/v2", c.service);
    auto q = engine.Stream(base::Background(), {});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), c.want);
    EXPECT_EQ(engine.EngineStatus().state, "");
  }
}

// After the Error, the transcript that follows is still collected. The 4005 close then turns the
// state to "error", with a text that joins the service's error and the close code. The drained
// results hold the kept line and then a gap carrying the same text with cause kNotSent.
TEST_F(SpeechmaticsTest, ErrorsWhileStreaming) {
  server_.WebSocket("/v2", [](WsSession& s) {
    s.Read();
    s.SendText(kStarted);
    s.Read();
    s.SendText(R"({"message":"Error","type":"invalid_language","reason":"xx"})");
    s.SendText(AddTranscript({{"kept", 0, 1, "S2"}}));
    s.Close(4005, "");
  });
  SpeechmaticsEngine engine(Settings());
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, {});
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_TRUE(q->audio->Send(ctx, PCM(640, 1)));
  // Waiting for the "error" state before draining makes sure the final error text is in place when
  // it is compared.
  test::WaitUntil([&] { return engine.EngineStatus().state == "error"; });
  auto got = Drain(*q, ctx);
  ASSERT_EQ(got.size(), 2u) << "the line is delivered when the connection ends";
  EXPECT_EQ(got[0].text, "kept");
  EXPECT_EQ(got[0].speaker, "2");
  // The service's own words first, then the close.
  const std::string want =
      "speechmatics: Speechmatics doesn't support this language live. invalid_language: xx "
      "(the service closed the stream: 4005)";
  EXPECT_EQ(engine.EngineStatus().err, want);
  EXPECT_EQ(got[1].gap, (Gap{GapCause::kNotSent, want}));
  q->audio->Close();
  ctx->Cancel();
}

// The job id "j/1?x" is percent-escaped into a single path segment. One "running" poll followed by
// "done" makes exactly two status requests. Between the sentence end at 0.5 s and "Near" at 1.2 s
// is 0.7 s, which stays on the line. From the end at 1.5 s to "Far" at 2.4 s is 0.9 s, which
// starts a new line. The "other" piece by S2 becomes a third line, and the whitespace-only piece
// by S3 yields none. Batch speakers read "Speaker N", unlike the bare "1" of live lines.
TEST_F(SpeechmaticsTest, BatchJobFromSubmissionToLines) {
  server_.Route("POST", "/v2/jobs", Reply::JSON(R"({"id":"j/1?x"})", 201));
  server_.RouteSequence("GET", "/v2/jobs/j%2F1%3Fx",
                        {Reply::JSON(R"({"job":{"status":"running"}})"), Reply::JSON(R"({"job":{"status":"done"}})")});
  base::JSON results = base::JSON::array();
  for (const auto& p : std::vector<P>{{"Hello", 0, 0.5, "S1", "", false, "word", "en"},
                                      {".", 0.5, 0.5, "S1", "previous", true, "punctuation"},
                                      {"Near", 1.2, 1.5, "S1", "", false, "word", "en"},
                                      {".", 1.5, 1.5, "S1", "previous", true, "punctuation"},
                                      {"Far", 2.4, 2.6, "S1"},
                                      {"other", 2.7, 3, "S2", "", false, "word", "de"},
                                      {"  ", 3, 3.1, "S3"}})
    results.push_back(PieceJSON(p));
  server_.Route("GET", "/v2/jobs/j%2F1%3Fx/transcript",
                Reply::JSON(base::DumpJSON({{"format", "2.9"}, {"results", results}})));
  server_.Route("DELETE", "/v2/jobs/*", Reply::JSON("{}"));
  SpeechmaticsEngine engine(Settings());
  auto lines = engine.TranscribeFile(base::Background(), Recording(), Options{.lang = "en", .context_terms = {"Acme"}});
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_EQ(lines->size(), 3u);
  const auto zero = base::Time();
  EXPECT_EQ((*lines)[0].text, "Hello. Near.") << "0.7 s after a sentence end stays on the line";
  EXPECT_EQ((*lines)[0].speaker, "Speaker 1");
  EXPECT_EQ((*lines)[0].lang, "en");
  // Line times count from a zero base::Time plus the piece times, so 1.5 s becomes an end of 1500
  // ms.
  EXPECT_EQ((*lines)[0].at, zero);
  EXPECT_EQ((*lines)[0].end, zero.Add(1500ms));
  EXPECT_EQ((*lines)[1].text, "Far") << "0.9 s after a sentence end starts a new line";
  EXPECT_EQ((*lines)[1].seq, 2);
  EXPECT_EQ((*lines)[2].text, "other");
  EXPECT_EQ((*lines)[2].speaker, "Speaker 2");
  EXPECT_EQ((*lines)[2].lang, "de");

  auto job = server_.Requests("POST", "/v2/jobs");
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(job[0].Header("authorization"), "Bearer sm-key");
  ASSERT_NE(job[0].FindPart("config"), nullptr);
  // Unlike the live request, the batch config carries no enable_partials or max_delay.
  EXPECT_EQ(job[0].FindPart("config")->data,
            R"({"type":"transcription","transcription_config":{"language":"en","operating_point":"enhanced",)"
            R"("diarization":"speaker","additional_vocab":[{"content":"Acme"}]}})");
  ASSERT_NE(job[0].FindPart("data_file"), nullptr);
  EXPECT_EQ(job[0].FindPart("data_file")->filename, "take.wav");
  EXPECT_EQ(job[0].FindPart("data_file")->data, "RIFF-sm");
  EXPECT_EQ(server_.Count("GET", "/v2/jobs/j%2F1%3Fx"), 2u) << "the id stays one path segment";
  EXPECT_EQ(server_.Requests("GET", "/v2/jobs/j%2F1%3Fx/transcript")[0].Query("format"), "json-v2");
  auto del = server_.Requests("DELETE", "/v2/jobs/j%2F1%3Fx");
  ASSERT_EQ(del.size(), 1u);
  // The job is deleted with force=true and the same bearer key.
  EXPECT_EQ(del[0].Query("force"), "true");
  EXPECT_EQ(del[0].Header("authorization"), "Bearer sm-key");
}

// The job is deleted exactly when one was created. A refused or id-less submission sends no
// DELETE, while a rejection, expiry or failed poll sends one. The " {} " body is reported as "{}".
// Of the rejection errors, only the first message is reported.
TEST_F(SpeechmaticsTest, BatchFailuresStillDeleteTheJob) {
  struct Case {
    std::string name;
    Reply create, poll;
    std::string want;
    bool job_exists;
  } cases[] = {
      {"refused key",
       Reply::JSON(R"({"detail":"x"})", 401),
       {},
       "speechmatics: Speechmatics rejected the API key. status 401: {\"detail\":\"x\"}",
       false},
      {"no job id", Reply::JSON(" {} ", 201), {}, "speechmatics: no job id in {}", false},
      {"rejected with errors", Reply::JSON(R"({"id":"j1"})"),
       Reply::JSON(R"({"job":{"status":"rejected","errors":[{"message":"bad file"},{"message":"later"}]}})"),
       "speechmatics: job rejected: bad file", true},
      {"expired", Reply::JSON(R"({"id":"j1"})"), Reply::JSON(R"({"job":{"status":"expired"}})"),
       "speechmatics: job expired", true},
      {"failed poll", Reply::JSON(R"({"id":"j1"})"), Reply::Text("down", 503), "speechmatics: status 503: down", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Route("POST", "/v2/jobs", c.create);
    server_.Route("GET", "/v2/jobs/j1", c.poll);
    server_.Route("DELETE", "/v2/jobs/j1", Reply::JSON("{}"));
    auto lines = SpeechmaticsEngine(Settings()).TranscribeFile(base::Background(), Recording(), {});
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().Message(), c.want);
    EXPECT_EQ(server_.Count("DELETE", "/v2/jobs/j1"), c.job_exists ? 1u : 0u);
  }
  // A missing recording fails at opening with the system's error text.
  auto missing = SpeechmaticsEngine(Settings()).TranscribeFile(base::Background(), (dir_ / "none.wav").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir_ / "none.wav").string() + ": No such file or directory");

  // A cancellation still deletes the job.
  server_.ClearRequests();
  server_.Route("POST", "/v2/jobs", Reply::JSON(R"({"id":"j1"})"));
  server_.Route("GET", "/v2/jobs/j1", Reply::JSON(R"({"job":{"status":"running"}})"));
  auto settings = Settings();
  // A 10 s poll interval means the engine is still waiting after its first poll. The canceller
  // waits for two requests (the submission and that first poll) and then cancels. Even so, the job
  // must be deleted once.
  settings.poll = 10s;
  auto ctx = base::WithCancel(base::Background());
  std::thread canceller([&] {
    server_.WaitForRequests(2);
    ctx->Cancel();
  });
  auto lines = SpeechmaticsEngine(settings).TranscribeFile(ctx, Recording(), {});
  canceller.join();
  ASSERT_FALSE(lines);
  EXPECT_TRUE(base::IsError(lines.error(), base::kErrCanceled));
  EXPECT_EQ(server_.Count("DELETE", "/v2/jobs/j1"), 1u);
}

TEST_F(SpeechmaticsTest, BatchPollingEndsWithinALimitThatFitsTheRecording) {
  const Reply running = Reply::JSON(R"({"job":{"status":"running"}})");
  const Reply done = Reply::JSON(R"({"job":{"status":"done"}})");
  // Ten seconds of samples in this program's own format.
  test::WriteFile(dir_ / "ten.wav", audio::Header(320000) + std::string(320000, '\0'));
  const std::string ten_seconds = (dir_ / "ten.wav").string();
  base::JSON results = base::JSON::array();
  results.push_back(PieceJSON({"Hi", 0, 1, "S1"}));
  // The shared cases are built from this engine's error prefix and its running, done and paused
  // replies.
  std::vector<PollCase> cases =
      CommonPollCases({"speechmatics", running, done, Reply::JSON(R"({"job":{"status":"paused"}})")});
  cases.insert(
      cases.end(),
      {
          {"the limit grows with the recording",
           {running},
           {.base = 100ms, .per_recording = 0.02},
           "speechmatics: the transcription job did not finish within 300 ms",
           0,
           ten_seconds},
          {"no job at all",
           {Reply::JSON("{}")},
           {.base = 1min},
           "speechmatics: the job's status could not be read (3 answers in a row; the last: the answer has no job)",
           3},
          {"a job without a status",
           {Reply::JSON(R"({"job":{"id":"j1"}})")},
           {.base = 1min},
           "speechmatics: the job's status could not be read (3 answers in a row; the last: the job has no status)",
           3},
          {"unreadable answers between readable ones",
           {Reply::JSON("{}"), Reply::JSON("[]"), running, Reply::JSON(R"({"job":"x"})"), Reply::JSON("{}"), done},
           {.base = 1min},
           "",
           6},
      });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A job of its own for each case: a poll that the case before gave up on may be recorded late.
    const std::string id = "j" + std::to_string(++n), job = "/v2/jobs/" + id;
    server_.ClearRequests();
    server_.Route("POST", "/v2/jobs", Reply::JSON(R"({"id":")" + id + R"("})", 201));
    server_.Route("GET", job, PollScript(c.polls));
    server_.Route("GET", job + "/transcript", Reply::JSON(base::DumpJSON({{"results", results}})));
    server_.Route("DELETE", job, Reply::JSON("{}"));
    auto settings = Settings();
    settings.job_limits = c.limits;
    // The engine's 5 ms poll stays unless the case sets its own positive interval.
    if (c.poll.count() > 0) settings.poll = c.poll;
    auto lines = SpeechmaticsEngine(settings).TranscribeFile(base::Background(),
                                                             c.recording.empty() ? Recording() : c.recording, {});
    ExpectPollEnd(c, lines);
    // A zero count means the case does not check that number.
    if (c.polls_made) {
      EXPECT_EQ(server_.Count("GET", job), c.polls_made);
    }
    if (c.most_polls) {
      EXPECT_LE(server_.Count("GET", job), c.most_polls);
    }
    // Every case, failing or not, deletes its job exactly once.
    EXPECT_EQ(server_.Count("DELETE", job), 1u) << "the job is deleted on every way out";
  }
}

// The key is checked with GET /v2/jobs?limit=1 and the bearer header. A 200 whose body is not the
// jobs object is still an error. A refusal quotes the "message" field, not the raw body.
TEST_F(SpeechmaticsTest, KeyCheck) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"accepted", Reply::JSON(R"({"jobs":[]})"), ""},
      {"refused", Reply::JSON(R"({"message":"Invalid token"})", 401),
       "Speechmatics rejected the API key. status 401: Invalid token"},
      {"a 200 that is not the jobs list", Reply::JSON("[]"), "the answer is not Speechmatics's: []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Route("GET", "/v2/jobs", c.reply);
    auto st = SpeechmaticsEngine(Settings()).VerifyKey(base::Background());
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].target, "/v2/jobs?limit=1");
    EXPECT_EQ(server_.Requests()[0].Header("authorization"), "Bearer sm-key");
  }
}

}  // namespace
}  // namespace parlox::stt
