#include "stt/deepgram.h"

#include <gtest/gtest.h>

#include <atomic>

#include <optional>
#include <thread>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "stt/live_stream.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using fakes::WsFrame;
using fakes::WsSession;
using namespace std::chrono_literals;
using testing::Drain;
using testing::ExpectLines;
using testing::Line;
using testing::SendAndDrain;

// Compared byte for byte with the frames the engine sends, so the spacing must match the engine's
// own JSON.
constexpr const char* kKeepAlive = R"({"type":"KeepAlive"})";
constexpr const char* kCloseStream = R"({"type":"CloseStream"})";

// The speaker field is written only when set and punctuated_word only when non-empty, so a case
// can leave either out.
struct W {
  std::string word;
  double start = 0, end = 0;
  std::optional<int64_t> speaker;
  std::string punctuated;
};

// Builds a Results message with a single alternative. is_final and speech_final are passed
// through, and times are in seconds as the service sends them.
std::string Results(bool is_final, bool speech_final, const std::string& transcript, const std::vector<W>& words) {
  base::JSON ws = base::JSON::array();
  for (const auto& w : words) {
    base::JSON j = {{"word", w.word}, {"start", w.start}, {"end", w.end}};
    if (!w.punctuated.empty()) j["punctuated_word"] = w.punctuated;
    if (w.speaker) j["speaker"] = *w.speaker;
    ws.push_back(j);
  }
  return base::DumpJSON({{"type", "Results"},
                         {"is_final", is_final},
                         {"speech_final", speech_final},
                         {"channel", {{"alternatives", {{{"transcript", transcript}, {"words", ws}}}}}}});
}

// Reads frames until the end-of-stream message; false when the connection ended first.
bool ReadUntilCloseStream(WsSession& s) {
  // Read yields nothing once the connection ends. Binary audio frames, and text that is not
  // CloseStream, are skipped.
  while (auto f = s.Read()) {
    if (!f->binary && f->data == kCloseStream) return true;
  }
  return false;
}

class DeepgramTest : public ::testing::Test {
 protected:
  FakeServer server_{{.tls = true}};

  DeepgramSettings Settings(std::string key = "dg-key") {
    DeepgramSettings s;
    s.api_key = std::move(key);
    s.stream_url = server_.WsBaseURL() + "/v1/listen";
    s.rest_url = server_.BaseURL() + "/v1";
    s.dial.extra_ca_file = server_.CaFile();
    s.http.extra_ca_file = server_.CaFile();
    s.stream.cancel_grace = 200ms;
    return s;
  }

  // Serves: one audio frame, then `frames`, then the end of stream and a normal close.
  void Script(std::vector<std::string> frames) {
    // Installing a handler replaces the one before, so each case's Script takes over the path.
    // Frames are captured by value because the handler runs after Script returns.
    server_.WebSocket("/v1/listen", [frames](WsSession& s) {
      // Results are sent only after the engine's first audio frame, and a connection that ends
      // before any frame gets no close.
      if (!s.Read()) return;
      for (const auto& f : frames) s.SendText(f);
      ReadUntilCloseStream(s);
      // Code 1000 is a normal close after CloseStream, so the stream ends without error.
      s.Close(1000, "");
    });
  }
};

TEST_F(DeepgramTest, LiveRequestFromOptions) {
  std::vector<std::string> sixty;
  // Element 3 holds only blanks and commas, which cleaning turns into nothing.
  for (int i = 0; i < 60; ++i) sixty.push_back(i == 3 ? " , ," : "term" + std::to_string(i));
  // Cleaning turns each comma into a space ("Acme, Inc" becomes "Acme  Inc", two spaces), drops
  // blank terms, and keeps other punctuation and non-ASCII letters as they are.
  struct Case {
    std::string name;
    Options opts;
    std::string language;
    std::vector<std::string> keyterms;
  } cases[] = {
      {"no language", Options{}, "multi", {}},
      {"two-way", Options{.lang = "vi", .language_b = "en", .two_way = true}, "multi", {}},
      {"one language", Options{.lang = "vi"}, "vi", {}},
      {"terms cleaned",
       Options{.lang = "en", .context_terms = {"Acme, Inc", "  ", "R&D #1 café", "a,b"}},
       "en",
       {"Acme  Inc", "R&D #1 café", "a b"}},
  };
  // The expected list is elements 0 through 50 (51 terms) minus the blank element 3: term0–term2
  // and term4–term50, fifty in all. The dropped term does not count toward the fifty.
  auto fifty = std::vector<std::string>(sixty.begin(), sixty.begin() + 51);
  fifty.erase(fifty.begin() + 3);
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Only this case's handshake should be counted.
    server_.ClearRequests();
    Script({});
    DeepgramEngine engine(Settings());
    // PCM(n, v) is n bytes of value v, as the audio comparison below shows.
    SendAndDrain(engine, c.opts, {PCM(640, 1)});
    auto reqs = server_.Requests();
    // The only request is the WebSocket upgrade, which carries all the options in its query.
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.path, "/v1/listen");
    EXPECT_EQ(r.Header("authorization"), "Token dg-key");
    // "multi" is sent both with no language and for a two-way session, even though a language is
    // set there.
    EXPECT_EQ(r.Query("language"), c.language);
    // Fixed parameters that every live request carries, whatever the options.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"model", "nova-3"},
                                                                               {"encoding", "linear16"},
                                                                               {"sample_rate", "16000"},
                                                                               {"channels", "1"},
                                                                               {"punctuate", "true"},
                                                                               {"smart_format", "true"},
                                                                               {"diarize", "true"},
                                                                               {"interim_results", "true"},
                                                                               {"utterance_end_ms", "1000"},
                                                                               {"endpointing", "300"},
                                                                               {"mip_opt_out", "true"}})
      EXPECT_EQ(r.Query(k), v) << k;
    std::vector<std::string> terms;
    // keyterm repeats once per term, and the order sent is kept.
    for (const auto& [k, v] : r.query)
      if (k == "keyterm") terms.push_back(v);
    EXPECT_EQ(terms, c.keyterms);
  }
  // Sixty terms, one of blanks and commas only: the first fifty usable ones.
  server_.ClearRequests();
  Script({});
  DeepgramEngine engine(Settings());
  SendAndDrain(engine, Options{.context_terms = sixty}, {PCM(640, 1)});
  std::vector<std::string> terms;
  const auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  for (const auto& [k, v] : sent[0].query)
    if (k == "keyterm") terms.push_back(v);
  EXPECT_EQ(terms, fifty);
}

TEST_F(DeepgramTest, LiveResultsFromScriptedFrames) {
  // Speaker n is labelled n+1, and punctuated_word replaces word where given. A run of
  // same-speaker words becomes one line from its first start to its last end. For example, a
  // (0.5–1 s) and b (1–1.5 s), both speaker 0, give "A b" labelled "1" from 500 ms to 1500 ms.
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::vector<Line> want;
  } cases[] = {
      {"interim results never make a line",
       {Results(false, false, "hel", {{"hel", 0, 0.2, 0}}), Results(false, true, "hello", {{"hello", 0, 0.4, 0}})},
       {}},
      {"speakers 0, 0, 1, 0 make three runs",
       {Results(true, true, "a b c d",
                {{"a", 0.5, 1, 0, "A"}, {"b", 1, 1.5, 0}, {"c", 2, 2.5, 1, "C."}, {"d", 3, 3.5, 0}})},
       {{"A b", "1", 500ms, 1500ms}, {"C.", "2", 2s, 2500ms}, {"d", "1", 3s, 3500ms}}},
      {"a word without a number stays in its run",
       {Results(true, true, "x y z", {{"x", 1, 2, 1}, {"y", 2, 3}, {"z", 3, 4, 1}})},
       {{"x y z", "2", 1s, 4s}}},
      {"words before any numbered word are labelled 0",
       {Results(true, true, "p q", {{"p", 1, 2}, {"q", 2, 3, 0}})},
       {{"p", "0", 1s, 2s}, {"q", "1", 2s, 3s}}},
      {"no speaker numbers give one unlabelled line",
       {Results(true, false, " one ", {{"one", 1, 2}}), Results(true, true, "two", {{"two", 2, 3.25}})},
       {{"one  two", "", 1s, 3250ms}}},
      {"a blank final still flushes on speech_final",
       {Results(true, false, "kept", {{"kept", 1, 2, 0}}), Results(true, true, "  ", {{"x", 5, 6, 1}})},
       {{"kept", "1", 1s, 2s}}},
      {"UtteranceEnd flushes; with nothing pending it gives nothing",
       {R"({"type":"UtteranceEnd"})", Results(true, false, "later", {{"later", 1, 2, 2}}),
        R"({"type":"UtteranceEnd"})"},
       {{"later", "3", 1s, 2s}}},
      {"a run that starts at its end carries no times",
       {Results(true, true, "still", {{"still", 2, 2, 0}})},
       {{"still", "1", 0s, 0s}}},
      {"an out-of-range speaker gets no label",
       {Results(true, true, "big", {{"big", 1, 2, INT64_MAX}})},
       {{"big", "", 1s, 2s}}},
      {"undecodable frames are skipped; pending text is delivered at the end",
       {"not json", R"({"type":"Results","is_final":"yes"})", R"({"type":"Metadata"})",
        Results(true, false, "tail", {{"tail", 1, 2, 0}})},
       {{"tail", "1", 1s, 2s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.frames);
    DeepgramEngine engine(Settings());
    // SendAndDrain sends the chunk, closes the audio and collects every line until the stream
    // ends.
    ExpectLines(SendAndDrain(engine, {}, {PCM(640, 1)}), c.want);
    // Undecodable or unknown frames leave the status at "streaming". The err text is printed on a
    // mismatch.
    EXPECT_EQ(engine.EngineStatus().state, "streaming") << engine.EngineStatus().err;
  }
}

TEST_F(DeepgramTest, AudioFramesThenCloseStreamAndKeepAlivesWhileIdle) {
  std::vector<WsFrame> frames;
  // Fires once two keep-alives have arrived after the first audio frame.
  test::Notification two_keep_alives;
  server_.WebSocket("/v1/listen", [&](WsSession& s) {
    // Keep-alives counted once audio has flowed; on a slow machine one may
    // also go out before the first chunk, as nothing has flowed yet.
    bool audio_seen = false;
    int keep_alives = 0;
    while (auto f = s.Read()) {
      audio_seen = audio_seen || f->binary;
      if (audio_seen && f->data == kKeepAlive && ++keep_alives == 2) two_keep_alives.Notify();
      // CloseStream ends the read loop even before two keep-alives were seen. The wait below then
      // fails.
      if (f->data == kCloseStream) break;
    }
    // The session's record of every frame it read, audio and text alike.
    frames = s.Frames();
    s.Close(1000, "");
  });
  auto settings = Settings();
  // A 30 ms interval lets two keep-alives go out during the idle wait below.
  settings.keep_alive = 30ms;
  DeepgramEngine engine(settings);
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, {});
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_TRUE(q->audio->Send(ctx, PCM(640, 7)));
  ASSERT_TRUE(two_keep_alives.WaitFor()) << "no audio flows: a keep-alive goes out on every tick";
  ASSERT_TRUE(q->audio->Send(ctx, PCM(320, 9)));
  q->audio->Close();
  Drain(*q, ctx);
  ctx->Cancel();
  // At least two audio frames, two keep-alives and CloseStream.
  ASSERT_GE(frames.size(), 5u);
  std::vector<std::string> texts;
  std::vector<std::string> audio;
  for (const auto& f : frames) (f.binary ? audio : texts).push_back(f.data);
  EXPECT_EQ(audio, (std::vector<std::string>{std::string(640, 7), std::string(320, 9)}));
  EXPECT_EQ(texts.back(), kCloseStream);
  // Every text frame before CloseStream must be a keep-alive, including one that went out before
  // the first chunk.
  for (size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_EQ(texts[i], kKeepAlive);
  EXPECT_EQ(engine.EngineStatus().state, "streaming");
  EXPECT_EQ(engine.EngineStatus().err, "");
}

TEST_F(DeepgramTest, StreamFailuresAndTheirTexts) {
  DeepgramEngine engine(Settings());
  // The state stays empty until a stream has connected.
  EXPECT_EQ(engine.EngineStatus().state, "");
  // Refused openings: the handshake's answer in HTTPErrorText's words; the status stays as it was.
  struct Refusal {
    int status;
    std::string body;
    std::string want;
  } refusals[] = {
      {401, R"({"err_msg":"Invalid credentials."})",
       "deepgram: connect: Deepgram rejected the API key. status 401: Invalid credentials."},
      {402, "", "deepgram: connect: Deepgram says the account is out of credit. status 402"},
      {429, R"({"message":"slow down"})",
       "deepgram: connect: Deepgram is limiting requests (too many at once). status 429: slow down"},
  };
  for (const auto& r : refusals) {
    server_.WebSocket("/v1/listen", [r](WsSession& s) { s.Refuse(r.status, r.body); });
    auto q = engine.Stream(base::Background(), {});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), r.want);
    // A refused opening leaves the status untouched.
    EXPECT_EQ(engine.EngineStatus().state, "");
  }
  // TLS without the test CA: the dial error's own text.
  auto untrusting = Settings();
  untrusting.dial.extra_ca_file.clear();
  auto tls = DeepgramEngine(untrusting).Stream(base::Background(), {});
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().Message().starts_with("deepgram: connect: tls: ")) << tls.error().Message();
  // A key with a line break never reaches the service.
  server_.ClearRequests();
  auto broken = DeepgramEngine(Settings("dg-key\r\nX-Extra: 1")).Stream(base::Background(), {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(),
            "deepgram: connect: http: header Authorization: header value holds a line break or NUL");
  EXPECT_TRUE(server_.Requests().empty());

  // An Error message sets the status and reading goes on; the service's close
  // before the end of audio gives what the service said first, then the
  // close.
  server_.WebSocket("/v1/listen", [](WsSession& s) {
    s.Read();
    // The description is empty here, so the status text falls back to the message "bad audio". In
    // the next test a non-empty description wins over the message.
    s.SendText(R"({"type":"Error","description":"","message":"bad audio"})");
    s.SendText(Results(true, false, "after", {{"after", 1, 2, 0}}));
    // Code 4001 arrives before the audio is closed, so the stream counts as ended by the service.
    s.Close(4001, "");
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, {});
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->audio->Send(ctx, PCM(640, 1)));
  auto got = Drain(*q, ctx);
  // One line for "after", then one gap covering the audio that was not sent.
  ASSERT_EQ(got.size(), 2u) << "pending text is delivered when the connection ends";
  EXPECT_EQ(got[0].text, "after");
  EXPECT_EQ(engine.EngineStatus().state, "error");
  EXPECT_EQ(engine.EngineStatus().err, "deepgram: bad audio (the service closed the stream: 4001)");
  // What comes after the audio written never reaches the service.
  EXPECT_EQ(got[1].gap, (Gap{GapCause::kNotSent, "deepgram: bad audio (the service closed the stream: 4001)"}));
  // 640 bytes of 16-bit mono at 16000 Hz is 320 samples, or 20 ms, so the unsent part starts at 20
  // ms.
  EXPECT_EQ(got[1].start, 20ms);
  q->audio->Close();
  ctx->Cancel();
}

TEST_F(DeepgramTest, AnErrorMessageAloneSetsTheStatus) {
  server_.WebSocket("/v1/listen", [](WsSession& s) {
    s.Read();
    s.SendText(R"({"type":"Error","description":"quota","message":"ignored"})");
    ReadUntilCloseStream(s);
    s.Close(1000, "");
  });
  DeepgramEngine engine(Settings());
  SendAndDrain(engine, {}, {PCM(640, 1)});
  EXPECT_EQ(engine.EngineStatus().state, "error");
  EXPECT_EQ(engine.EngineStatus().err, "deepgram: quota");
}

TEST_F(DeepgramTest, ADroppedConnectionNeverFreezesTheCallersHandOffs) {
  DeepgramEngine engine(Settings());
  auto again = std::make_shared<test::Notification>();
  auto on_redial = std::make_shared<EngineStatusInfo>();
  // The counter is shared so every copy of the handler sees it. The second connection is the
  // redial, whose status is recorded at that moment.
  server_.WebSocket("/v1/listen", [&engine, again, on_redial, n = std::make_shared<std::atomic<int>>(0)](WsSession& s) {
    if (++*n == 2) {
      *on_redial = engine.EngineStatus();
      again->Notify();
    }
    s.Read();
    // Drop ends the connection without a close frame, so the engine dials again.
    s.Drop();
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, {});
  ASSERT_TRUE(q);
  // Results are drained on their own thread, so the engine is never held waiting on the caller
  // while audio is sent.
  std::thread drain([&] { Drain(*q, ctx); });
  // Each 6400-byte chunk is 200 ms of audio. Every hand-off must succeed even while the connection
  // is down.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(q->audio->Send(ctx, PCM(6400, 1))) << "hand-off " << i;
  // The chunks may all have fitted in the socket buffers; the drop still
  // shows (the stream is dialled again) before the end of audio, which would
  // make a later end normal.
  EXPECT_TRUE(again->WaitFor());
  q->audio->Close();
  drain.join();
  ctx->Cancel();
  // During the redial the status reads "reconnecting", and its err text names the closed
  // connection.
  EXPECT_EQ(on_redial->state, "reconnecting");
  EXPECT_TRUE(on_redial->err.starts_with("deepgram: connection closed: ")) << on_redial->err;
}

TEST_F(DeepgramTest, APeerThatStopsReadingEndsOnCancel) {
  // Shared with the handler, which may still wait on them when the test ends.
  auto stopped = std::make_shared<test::Notification>(), finished = std::make_shared<test::Notification>();
  server_.WebSocket("/v1/listen", [stopped, finished](WsSession& s) {
    s.Read();
    // After this the engine's writes go unread and back up once the buffers fill.
    s.StopReading();
    stopped->Notify();
    // The handler stays until the test lets it go, so the connection stays open and unread.
    finished->WaitFor();
  });
  DeepgramEngine engine(Settings());
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, {});
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->audio->Send(ctx, PCM(640, 1)));
  ASSERT_TRUE(stopped->WaitFor());
  // Writes back up once the socket buffers are full; the caller's hand-offs
  // wait on its context as well as on the queue.
  std::thread feeder([&] {
    // Sends until a hand-off fails, which happens only once the context is cancelled.
    while (q->audio->Send(ctx, PCM(64000, 1))) {
    }
    q->audio->Close();
  });
  std::this_thread::sleep_for(100ms);  // let the writes back up
  ctx->Cancel();
  // Drains results until the queue closes. The test can end only if cancelling frees both the
  // writer and the reader.
  while (q->results->Recv(nullptr)) {
  }
  feeder.join();
  // Releases the handler, which the shared pointers keep valid.
  finished->Notify();
}

class DeepgramBatchTest : public DeepgramTest {
 protected:
  test::TempDir dir_{"deepgram"};
  // The name's extension decides the content type the engine sends.
  std::string Recording(const std::string& name, const std::string& content = "RIFFdata") {
    test::WriteFile(dir_ / name, content);
    return (dir_ / name).string();
  }
};

// The extension is matched regardless of case (.MP3 gives audio/mpeg), and a name without one
// gives application/octet-stream. Terms are cleaned as in the live request.
TEST_F(DeepgramBatchTest, RequestFromOptionsAndTheRawBody) {
  struct Case {
    std::string name;
    std::string file;
    Options opts;
    std::string content_type;
    std::optional<std::string> language;
    std::vector<std::string> keyterms;
  } cases[] = {
      {"one language",
       "take.wav",
       Options{.lang = "vi", .context_terms = {"Hà Nội & co #1", "a,b", " "}},
       "audio/wav",
       "vi",
       {"Hà Nội & co #1", "a b"}},
      {"two-way detects", "take.MP3", Options{.lang = "vi", .two_way = true}, "audio/mpeg", std::nullopt, {}},
      {"no language detects", "take", Options{}, "application/octet-stream", std::nullopt, {}},
  };
  // An empty utterances list is a valid answer with no lines, so each case succeeds and only the
  // request is checked.
  server_.Route("POST", "/v1/listen", Reply::JSON(R"({"results":{"channels":[],"utterances":[]}})"));
  // 100000 bytes go up as a chunked body, unchanged.
  const std::string content(100000, 'z');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    DeepgramEngine engine(Settings());
    auto lines = engine.TranscribeFile(base::Background(), Recording(c.file, content), c.opts);
    ASSERT_TRUE(lines) << lines.error().Message();
    auto reqs = server_.Requests("POST", "/v1/listen");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.body, content);
    EXPECT_EQ(r.Header("content-type"), c.content_type);
    EXPECT_EQ(r.Header("authorization"), "Token dg-key");
    EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
    for (const char* k : {"punctuate", "smart_format", "diarize", "utterances", "mip_opt_out"})
      EXPECT_EQ(r.Query(k), "true") << k;
    EXPECT_EQ(r.Query("model"), "nova-3");
    // Only a single language is sent as language. Otherwise no language parameter appears and
    // detect_language=true is sent.
    EXPECT_EQ(r.HasQuery("language"), c.language.has_value());
    EXPECT_EQ(r.Query("language"), c.language.value_or(""));
    EXPECT_EQ(r.Query("detect_language"), c.language ? "" : "true");
    std::vector<std::string> terms;
    for (const auto& [k, v] : r.query)
      if (k == "keyterm") terms.push_back(v);
    EXPECT_EQ(terms, c.keyterms);
  }
}

TEST_F(DeepgramBatchTest, LinesFromTheAnswer) {
  // The blank utterance is dropped. The reversed one and the one without a speaker are kept, which
  // leaves three lines.
  server_.Route("POST", "/v1/listen", Reply::JSON(R"({"results":{
    "channels":[{"detected_language":"vi"}],
    "utterances":[
      {"start":0.5,"end":1.25,"transcript":" Xin chào ","speaker":0},
      {"start":2,"end":3,"transcript":"   ","speaker":1},
      {"start":3,"end":2,"transcript":"ngược","speaker":9223372036854775807},
      {"start":4,"end":5,"transcript":"không người nói"}]}})"));
  DeepgramEngine engine(Settings());
  auto lines = engine.TranscribeFile(base::Background(), Recording("a.wav"), {});
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_EQ(lines->size(), 3u);
  // Times are offsets from the zero base::Time.
  const auto zero = base::Time();
  EXPECT_EQ((*lines)[0].seq, 1);
  EXPECT_EQ((*lines)[0].text, "Xin chào");
  // Speaker 0 becomes "Speaker 1". The channel's detected_language applies to every line.
  EXPECT_EQ((*lines)[0].speaker, "Speaker 1");
  EXPECT_EQ((*lines)[0].lang, "vi");
  EXPECT_EQ((*lines)[0].at, zero.Add(500ms));
  EXPECT_EQ((*lines)[0].end, zero.Add(1250ms));
  EXPECT_EQ((*lines)[1].seq, 2) << "a blank line takes no number";
  EXPECT_EQ((*lines)[1].speaker, "") << "a speaker without a successor gets no label";
  EXPECT_EQ((*lines)[1].at, zero.Add(3s)) << "no check compares start and end";
  EXPECT_EQ((*lines)[1].end, zero.Add(2s));
  // An utterance without a speaker field gets no label.
  EXPECT_EQ((*lines)[2].speaker, "");
  EXPECT_EQ((*lines)[2].lang, "vi");
}

TEST_F(DeepgramBatchTest, FailuresAndTheirTexts) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"refused key", Reply::JSON(R"({"err_msg":"Invalid credentials."})", 401),
       "deepgram: Deepgram rejected the API key. status 401: Invalid credentials."},
      {"201 is not 200", Reply::JSON("{}", 201), "deepgram: status 201: {}"},
      {"a redirect is not followed", Reply::Text("", 302), "deepgram: status 302"},
      {"undecodable answer", Reply::JSON("{oops", 200), "deepgram: decode response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Route("POST", "/v1/listen", c.reply);
    auto lines = DeepgramEngine(Settings()).TranscribeFile(base::Background(), Recording("a.wav"), {});
    ASSERT_FALSE(lines);
    // A prefix match, since the decoder's own text follows "decode response: ".
    EXPECT_TRUE(lines.error().Message().starts_with(c.want)) << lines.error().Message();
  }
  // No file by this name was written.
  auto missing = DeepgramEngine(Settings()).TranscribeFile(base::Background(), (dir_ / "none.wav").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir_ / "none.wav").string() + ": No such file or directory");
  // Four posts, one per case above. The missing file added none.
  EXPECT_EQ(server_.Count("POST", "/v1/listen"), 4u) << "nothing is sent for a missing file";

  // A FIFO in the recording's place is refused at once, not waited on.
  test::MakeFifo(dir_ / "fifo.wav");
  std::optional<base::Error> fifo_err;
  // Checks that the engine returns without blocking on opening the FIFO.
  EXPECT_TRUE(test::ReturnsWithoutWaiting(dir_ / "fifo.wav", [&] {
    auto lines = DeepgramEngine(Settings()).TranscribeFile(base::Background(), (dir_ / "fifo.wav").string(), {});
    if (!lines) fifo_err = lines.error();
  }));
  ASSERT_TRUE(fifo_err.has_value());
  // Refused before any request, with the same "open" prefix as a missing file.
  EXPECT_EQ(fifo_err->Message(), "open " + (dir_ / "fifo.wav").string() + ": not a regular file");
  EXPECT_EQ(server_.Count("POST", "/v1/listen"), 4u) << "nothing is sent for a FIFO";
}

TEST_F(DeepgramTest, KeyCheck) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // empty: accepted
  } cases[] = {
      {"accepted", Reply::JSON(R"({"projects":[]})"), ""},
      {"refused", Reply::JSON(R"({"err_msg":"Invalid credentials."})", 401),
       "Deepgram rejected the API key. status 401: Invalid credentials."},
      {"server error", Reply::Text("", 500), "status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Route("GET", "/v1/projects", c.reply);
    // VerifyKey makes one GET of /v1/projects with the same Token header as the other requests.
    auto st = DeepgramEngine(Settings()).VerifyKey(base::Background());
    // The empty string stands for success, which lets each case name the exact failure text.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].Header("authorization"), "Token dg-key");
  }
}

}  // namespace
}  // namespace parlox::stt
