/*
 * Tests the ElevenLabs speech-to-text engine against a fake TLS server that plays the service,
 * covering the live WebSocket stream, the batch file upload and the key check. Live cases script
 * the service side with a WsSession handler. It sends a session start, then canned messages, then
 * answers the client's final commit. RunScript reads results until a marker transcript and only
 * then closes the audio queue. Helpers build committed, diarised and speakers-merged messages as
 * JSON text. Each case checks either what the engine sent (headers, query, multipart fields, audio
 * frames) or the lines, gaps, status and error texts it produced.
 */
#include "stt/elevenlabs.h"

#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>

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
using fakes::WsSession;
using namespace std::chrono_literals;
using testing::Drain;
using testing::ExpectLines;
using testing::Line;
using testing::SendAndDrain;

// The first message every scripted service sends; the start-failure cases show Stream fails unless
// such a start arrives within start_limit.
constexpr const char* kStarted = R"({"message_type":"session_started","session_id":"s1"})";
// Text of a committed transcript sent after a script's frames; RunScript stops collecting on it,
// so no case may expect this text itself.
constexpr const char* kMarker = "end of script";

// Finds the client's closing audio message by a plain substring search; the audio test shows the
// engine writes this field without spaces, so only the final chunk matches.
bool IsFinalCommit(const fakes::WsFrame& f) { return f.data.find(R"("commit":true)") != std::string::npos; }

// With a segment index the engine holds the text for that segment's diarised version; without one
// the live cases show it is delivered at once.
std::string Committed(const std::string& text, std::optional<int> segment) {
  base::JSON j = {{"message_type", "committed_transcript"}, {"text", text}};
  if (segment) j["segment_index"] = *segment;
  return base::DumpJSON(j);
}

// One entry of a diarised transcript's word list; an empty speaker leaves speaker_id out of the
// JSON entirely.
struct Wd {
  std::string text;
  std::string type = "word";
  double start = 0, end = 0;
  std::string speaker;
};

// Words keep their order in the message, and start and end are written even for spacing entries,
// where they stay 0.
std::string Diarized(int segment, const std::vector<Wd>& words) {
  base::JSON ws = base::JSON::array();
  for (const auto& w : words) {
    base::JSON j = {{"text", w.text}, {"type", w.type}, {"start", w.start}, {"end", w.end}};
    if (!w.speaker.empty()) j["speaker_id"] = w.speaker;
    ws.push_back(j);
  }
  return base::DumpJSON({{"message_type", "diarized_transcript"}, {"segment_index", segment}, {"words", ws}});
}

// Tells the engine that one speaker id now stands for another; the live cases show labels follow
// such merges through chains of up to 32 steps.
std::string Merged(const std::string& from, const std::string& to) {
  return base::DumpJSON({{"message_type", "speakers_merged"}, {"from_speaker_id", from}, {"to_speaker_id", to}});
}

class ElevenLabsTest : public ::testing::Test {
 protected:
  FakeServer server_{{.tls = true}};
  test::TempDir dir_{"elevenlabs"};

  // Points both the stream and REST URLs at the fake server and trusts its CA for both, so every
  // call stays local. The short final_wait, forced_close and cancel_grace keep failing cases from
  // waiting long. The default key is the value each test expects back in the xi-api-key header.
  ElevenLabsSettings Settings(std::string key = "xi-key") {
    ElevenLabsSettings s;
    s.api_key = std::move(key);
    s.stream_url = server_.WsBaseURL() + "/v1/speech-to-text/realtime";
    s.rest_url = server_.BaseURL() + "/v1";
    s.dial.extra_ca_file = server_.CaFile();
    s.http.extra_ca_file = server_.CaFile();
    s.final_wait = 2s;
    s.forced_close = 1s;
    s.stream.cancel_grace = 200ms;
    return s;
  }

  // Starts the session, sends `frames` and a marker, answers the final commit
  // with its transcript and ends once the client's close frame arrives.
  void Script(std::vector<std::string> frames) {
    // The frames are captured by value, so the handler does not depend on the caller's vector.
    server_.WebSocket("/v1/speech-to-text/realtime", [frames](WsSession& s) {
      s.SendText(kStarted);
      for (const auto& f : frames) s.SendText(f);
      s.SendText(Committed(kMarker, std::nullopt));
      // Reads and discards audio frames until the final commit; a connection the client ends also
      // stops the loop.
      while (auto f = s.Read())
        if (IsFinalCommit(*f)) break;
      // Answers the final commit with an empty transcript, which ends the engine's final wait and
      // adds no line to any expected result.
      s.SendText(Committed("", std::nullopt));
      // Keeps reading until the client's close ends the session.
      while (s.Read()) {
      }
    });
  }

  // The results of a scripted stream. The audio queue is closed only once
  // the marker shows that every scripted message was read, since a commit
  // that arrives after the end of audio ends the stream.
  std::vector<Result> RunScript(ElevenLabsEngine& engine) {
    // Cancelled before returning so nothing tied to this stream outlives the case.
    auto ctx = base::WithCancel(base::Background());
    auto q = engine.Stream(ctx, {});
    if (!q) {
      ADD_FAILURE() << q.error().Message();
      return {};
    }
    std::vector<Result> got;
    while (auto r = q->results->Recv(ctx)) {
      // The marker proves every scripted frame before it was read, so closing audio after this
      // cannot cut a case short.
      if (r->text == kMarker) break;
      got.push_back(*r);
    }
    // Closing the audio makes the engine send its final commit; Drain then collects the commits
    // still held, which are released when the stream ends.
    q->audio->Close();
    for (auto& r : Drain(*q, ctx)) got.push_back(std::move(r));
    ctx->Cancel();
    return got;
  }

  // The upload test expects these exact bytes back in the request's file part.
  std::string Recording() {
    test::WriteFile(dir_ / "take.wav", "RIFF-xi");
    return (dir_ / "take.wav").string();
  }
};

// Collects each value of a possibly repeated query key in request order, so a whole keyterms list
// can be compared.
std::vector<std::string> Values(const fakes::RecordedRequest& r, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.query)
    if (k == key) out.push_back(v);
  return out;
}

TEST_F(ElevenLabsTest, LiveRequestFromOptions) {
  std::vector<std::string> short_terms;
  // 150 distinct short terms, of which the "at most 100 terms" case expects only the first 100.
  for (int i = 0; i < 150; ++i) short_terms.push_back("t" + std::to_string(i));
  struct Case {
    std::string name;
    Options opts;
    std::optional<std::string> language;
    std::vector<std::string> keyterms;
  } cases[] = {
      {"one language", Options{.lang = "vi"}, "vie", {}},
      {"a code outside the table", Options{.lang = "sw"}, "sw", {}},
      {"two-way", Options{.lang = "vi", .language_b = "en", .two_way = true}, std::nullopt, {}},
      {"no language", Options{}, std::nullopt, {}},
      {"at most 100 terms", Options{.context_terms = short_terms}, std::nullopt,
       std::vector<std::string>(short_terms.begin(), short_terms.begin() + 100)},
      {"terms within 1000 bytes",
       Options{.context_terms = {std::string(600, 'a'), std::string(500, 'b'), " ", std::string(300, 'c')}},
       std::nullopt,
       {std::string(600, 'a'), std::string(300, 'c')}},
      {"a term with &, # and non-ASCII is one value",
       Options{.context_terms = {" R&D #1, café "}},
       std::nullopt,
       {"R&D #1, café"}},
  };
  // Language codes in the table are mapped ("vi" becomes "vie"), others such as "sw" pass through,
  // and two-way or unset languages send no language_code. Terms are trimmed and blank ones
  // dropped, and a term that would push the total past 1000 bytes is skipped while later ones may
  // still fit. For example, 600 'a' is kept, 500 'b' would make 1100 and is skipped, " " is blank,
  // and 300 'c' brings the total to 900.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so the one-request check sees only this case's connection.
    server_.ClearRequests();
    Script({});
    ElevenLabsEngine engine(Settings());
    // With no audio the connection carries only the handshake and the final commit.
    SendAndDrain(engine, c.opts, {});
    auto reqs = server_.Requests();
    // The WebSocket upgrade is the only HTTP request a live stream makes.
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.Header("xi-api-key"), "xi-key");
    EXPECT_EQ(r.Query("model_id"), "scribe_v3_live");
    EXPECT_EQ(r.Query("audio_format"), "pcm_16000");
    EXPECT_EQ(r.Query("commit_strategy"), "vad");
    EXPECT_EQ(r.Query("diarize"), "true");
    EXPECT_EQ(r.HasQuery("language_code"), c.language.has_value());
    EXPECT_EQ(r.Query("language_code"), c.language.value_or(""));
    EXPECT_EQ(Values(r, "keyterms"), c.keyterms);
  }
}

TEST_F(ElevenLabsTest, LiveResultsFromScriptedMessages) {
  std::vector<std::string> chain;
  // 40 merges c0→c1 … c39→c40; the word spoken by c0 is expected under c32, so following stops
  // after 32 steps.
  for (int i = 0; i < 40; ++i) chain.push_back(Merged("c" + std::to_string(i), "c" + std::to_string(i + 1)));
  chain.push_back(Committed("long chain", 1));
  chain.push_back(Diarized(1, {{"x", "word", 0, 1, "c0"}}));
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::vector<Line> want;
  } cases[] = {
      {"the diarised version replaces the commit",
       {Committed(" Hello there ", 3), Diarized(3, {{"Hello", "word", 0.5, 1, "speaker_0"},
                                                    {" ", "spacing"},
                                                    {"(laughs)", "audio_event", 1, 1.2, "speaker_0"},
                                                    {"there", "word", 1.2, 1.6, "speaker_1"},
                                                    {"!", "punctuation", 1.6, 1.6, "speaker_1"}})},
       {{"Hello", "1", 500ms, 1s}, {"there!", "2", 1200ms, 1600ms}}},
      {"a commit without a segment goes at once", {Committed("now", std::nullopt)}, {{"now", "", 0s, 0s}}},
      {"a diarised transcript with nothing held is dropped", {Diarized(7, {{"ghost", "word", 0, 1, "speaker_0"}})}, {}},
      {"a diarised transcript without runs gives the held text",
       {Committed("kept", 2), Diarized(2, {{"(music)", "audio_event", 0, 1}})},
       {{"kept", "", 0s, 0s}}},
      {"merged speakers are followed",
       {Merged("speaker_2", "speaker_0"), Committed("a b", 4),
        Diarized(4, {{"a", "word", 0, 1, "speaker_2"}, {" ", "spacing"}, {"b", "word", 1, 2, "speaker_0"}})},
       {{"a b", "1", 0s, 2s}}},
      {"merge chains stop after 32 steps", chain, {{"x", "c32", 0s, 1s}}},
      {"other ids are their own labels; untimed words give no times",
       {Committed("q", 5), Diarized(5, {{"q", "word", 2, 2, "spk_x"}})},
       {{"q", "spk_x", 0s, 0s}}},
      {"an id without a successor gets no label",
       {Committed("n", 6), Diarized(6, {{"n", "word", 0, 1, "speaker_9223372036854775807"}})},
       {{"n", "", 0s, 1s}}},
      {"held commits are delivered at the end",
       {"{bad", R"({"message_type":"partial_transcript","text":"x"})", Committed("tail", 8)},
       {{"tail", "", 0s, 0s}}},
  };
  // Each wanted line is text, speaker label, start, end. speaker_0 and speaker_1 become "1" and
  // "2", a change of speaker starts a new line, and audio events vanish while punctuation joins
  // its word ("there!"). A word with equal start and end (2, 2) yields zero times.
  // speaker_9223372036854775807 is the largest signed 64-bit number, so it has no successor and
  // gets an empty label. Malformed JSON and partial transcripts produce nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.frames);
    ElevenLabsEngine engine(Settings());
    ExpectLines(RunScript(engine), c.want);
    // Every case must leave the engine streaming, so bad or unknown messages are not treated as
    // errors.
    EXPECT_EQ(engine.EngineStatus().state, "streaming") << engine.EngineStatus().err;
  }
}

TEST_F(ElevenLabsTest, AHeldCommitGoesBareAfterTheHold) {
  auto delivered = std::make_shared<test::Notification>();
  server_.WebSocket("/v1/speech-to-text/realtime", [delivered](WsSession& s) {
    s.SendText(kStarted);
    s.SendText(Committed("waiting", 1));
    // The diarised version is held back until the test has the bare result, so it always arrives
    // after the release.
    delivered->WaitFor();
    s.SendText(Diarized(1, {{"late", "word", 0, 1, "speaker_0"}}));
    while (s.Read()) {
    }
  });
  auto settings = Settings();
  // A hold of 50 ms with 10 ms ticks releases the unanswered commit well within the test's
  // patience.
  settings.hold = 50ms;
  settings.tick = 10ms;
  settings.final_wait = 10ms;
  ElevenLabsEngine engine(settings);
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, {});
  ASSERT_TRUE(q) << q.error().Message();
  auto r = q->results->RecvFor(ctx, test::kPatience);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "waiting");
  // A commit released after the hold carries no speaker label.
  EXPECT_EQ(r->speaker, "");
  delivered->Notify();
  q->audio->Close();
  EXPECT_TRUE(Drain(*q, ctx).empty()) << "the diarised version of a released commit is dropped";
  ctx->Cancel();
}

TEST_F(ElevenLabsTest, AudioGoesTenChunksAMessageWithTheFinalCommit) {
  struct Case {
    size_t chunks;
    std::vector<std::pair<size_t, bool>> messages;  // chunks in each message, commit
  } cases[] = {
      {25, {{10, false}, {10, false}, {5, true}}},
      {10, {{10, false}, {0, true}}},
      {0, {{0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    // What the service saw, kept once the client's side has ended, which may be after the
    // client has the end of its stream.
    struct Seen {
      test::Notification done;
      std::vector<fakes::WsFrame> frames;
      std::optional<uint16_t> close_code;
    };
    auto seen = std::make_shared<Seen>();
    server_.WebSocket("/v1/speech-to-text/realtime", [seen](WsSession& s) {
      s.SendText(kStarted);
      while (auto f = s.Read())
        if (IsFinalCommit(*f)) break;
      s.SendText(Committed("last", std::nullopt));  // gives the reader's stop signal
      s.WaitEnd();
      seen->frames = s.Frames();
      seen->close_code = s.ClientCloseCode();
      seen->done.Notify();
    });
    std::vector<PCM> chunks;
    // Chunk i is filled with byte i, so the decoded payloads show both chunk order and how chunks
    // were split between messages.
    for (size_t i = 0; i < c.chunks; ++i) chunks.push_back(PCM(640, uint8_t(i)));
    auto settings = Settings();
    settings.final_wait = 10s;  // the committed transcript ends the wait
    ElevenLabsEngine engine(settings);
    auto got = SendAndDrain(engine, {}, chunks);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "last");
    ASSERT_TRUE(seen->done.WaitFor());
    const auto& frames = seen->frames;
    ASSERT_EQ(frames.size(), c.messages.size());
    size_t next = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      std::string pcm;
      // next runs across messages, so message two must start with chunk 10's bytes.
      for (size_t k = 0; k < c.messages[i].first; ++k, ++next) pcm += std::string(640, char(uint8_t(next)));
      std::string b64;
      {
        auto j = base::ParseJSON(frames[i].data);
        ASSERT_TRUE(j);
        // Re-dumping the parsed frame must give the same text, so the engine writes the same
        // compact form as base::DumpJSON.
        EXPECT_EQ(base::DumpJSON(*j), frames[i].data);
        b64 = (*j)["audio_base_64"];
        EXPECT_EQ((*j)["commit"], c.messages[i].second);
      }
      // Pins the exact field order: type, audio, commit flag, then sample rate.
      EXPECT_EQ(frames[i].data, R"({"message_type":"input_audio_chunk","audio_base_64":")" + b64 + R"(","commit":)" +
                                    (c.messages[i].second ? "true" : "false") + R"(,"sample_rate":16000})");
      // Padded Base64 turns each 3 bytes into 4 characters, rounding up. For example, 10 chunks
      // are 6400 bytes, (6400 + 2) / 3 = 2134 groups, or 8536 characters, and 5 chunks give (3200
      // + 2) / 3 × 4 = 4268.
      EXPECT_EQ(b64.size(), (pcm.size() + 2) / 3 * 4) << "standard Base64 with padding";
      std::string decoded(boost::beast::detail::base64::decoded_size(b64.size()), '\0');
      // decoded_size can overshoot by the padding, so the buffer is cut to the byte count decode
      // reports in .first.
      decoded.resize(boost::beast::detail::base64::decode(decoded.data(), b64.data(), b64.size()).first);
      EXPECT_EQ(decoded, pcm) << "message " << i;
    }
    // 1000 is the WebSocket normal-closure code.
    EXPECT_EQ(seen->close_code, 1000);
    EXPECT_EQ(engine.EngineStatus().state, "streaming");
  }
}

// A service that never gives the final commit's transcript nor answers our
// close: the connection is cut, the commits held are handed on, and the audio
// it never answered is named, with the reason.
TEST_F(ElevenLabsTest, AServiceThatNeverAnswersOurCloseIsCutAndWhatItLeftIsNamed) {
  // Shared with the handler, which may outlive the test's wait on a failure.
  struct Seen {
    test::Notification done;
    bool cut = false;
    std::optional<uint16_t> close_code;
  };
  auto seen = std::make_shared<Seen>();
  server_.WebSocket("/v1/speech-to-text/realtime", [seen](WsSession& s) {
    // The service neither echoes nor answers the client's close frame, so only the client's forced
    // cut can end the connection.
    s.IgnoreClose();
    s.SendText(kStarted);
    s.SendText(Committed("held for its speakers", 4));
    s.SendText(Committed("said at once", std::nullopt));
    while (auto f = s.Read())
      if (IsFinalCommit(*f)) break;
    // No transcript for the final commit and no answer to the close frame:
    // the connection stays open until the client cuts it.
    seen->cut = s.WaitEnd(test::kPatience);
    seen->close_code = s.ClientCloseCode();
    seen->done.Notify();
  });
  auto settings = Settings();
  // An hour-long hold keeps segment 4's commit held until the stream ends, so it arrives after
  // "said at once".
  settings.hold = std::chrono::hours(1);  // the segment's commit stays held to the end
  settings.final_wait = 100ms;
  settings.forced_close = 100ms;
  ElevenLabsEngine engine(settings);
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, {});
  ASSERT_TRUE(q) << q.error().Message();
  // One 640-byte chunk is sent, which makes the expected gap start at or before 20 ms.
  EXPECT_TRUE(q->audio->Send(ctx, PCM(640, 1)));
  std::vector<Result> got;
  auto first = q->results->RecvFor(ctx, test::kPatience);
  ASSERT_TRUE(first);
  got.push_back(*first);
  q->audio->Close();
  // The stream ends by itself although the service never closes it.
  while (auto r = q->results->RecvFor(ctx, test::kPatience)) got.push_back(*r);
  EXPECT_TRUE(q->results->Drained()) << "the stream did not end";
  ctx->Cancel();
  ASSERT_TRUE(seen->done.WaitFor());
  EXPECT_EQ(seen->close_code, 1000) << "the close frame goes out before the cut";
  EXPECT_TRUE(seen->cut) << "the client cuts the connection";
  ASSERT_FALSE(got.empty());
  // The final result is the gap record describing the audio the service never answered.
  const Result gap = got.back();
  got.pop_back();
  ExpectLines(got, {{"said at once", "", 0s, 0s}, {"held for its speakers", "", 0s, 0s}});
  const std::string why = "elevenlabs: no final answer within 100 ms of the end of the audio";
  EXPECT_EQ(gap.gap, (Gap{GapCause::kFailed, why}));
  EXPECT_LE(gap.start, 20ms);
  EXPECT_EQ(gap.end, kStreamEnd);
  EXPECT_EQ(engine.EngineStatus().state, "error");
  EXPECT_EQ(engine.EngineStatus().err, why);
}

TEST_F(ElevenLabsTest, StartFailuresAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(WsSession&)> service;
    std::string want;
  } cases[] = {
      {"refused opening", [](WsSession& s) { s.Refuse(401, R"({"detail":{"status":"invalid_api_key"}})"); },
       R"(elevenlabs: connect: ElevenLabs rejected the API key. status 401: {"detail":{"status":"invalid_api_key"}})"},
      {"auth_error", [](WsSession& s) { s.SendText(R"({"message_type":"auth_error","error":"bad key"})"); },
       "elevenlabs: ElevenLabs rejected the API key. auth_error: bad key"},
      {"quota_exceeded", [](WsSession& s) { s.SendText(R"({"message_type":"quota_exceeded","error":"none left"})"); },
       "elevenlabs: ElevenLabs says the account is out of credit. quota_exceeded: none left"},
      {"resource_exhausted",
       [](WsSession& s) { s.SendText(R"({"message_type":"resource_exhausted","error":"busy"})"); },
       "elevenlabs: ElevenLabs is limiting requests (too many at once). resource_exhausted: busy"},
      {"commit_throttled",
       [](WsSession& s) {
         // Malformed JSON before a recognised error is skipped, so the error text comes from the
         // commit_throttled message.
         s.SendText("{bad");
         s.SendText(R"({"message_type":"commit_throttled","error":"slow"})");
       },
       "elevenlabs: commit_throttled: slow"},
      {"close before the start", [](WsSession& s) { s.Close(4001, ""); }, "elevenlabs: session didn't start: 4001"},
      {"no start in time",
       [](WsSession& s) {
         // A config message is not a session start, so the engine keeps waiting until the limit.
         s.SendText(R"({"message_type":"config","x":1})");
         s.WaitEnd(5s);
       },
       "elevenlabs: session didn't start: i/o timeout"},
  };
  // A 300 ms start limit makes "no start in time" fail quickly while its service waits 5 s. A
  // single engine serves every case, so each failure is also checked to leave no status behind.
  auto settings = Settings();
  settings.start_limit = 300ms;
  ElevenLabsEngine engine(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.WebSocket("/v1/speech-to-text/realtime", c.service);
    auto q = engine.Stream(base::Background(), {});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), c.want);
    // A failed start leaves the status empty rather than "error".
    EXPECT_EQ(engine.EngineStatus().state, "");
  }
}

TEST_F(ElevenLabsTest, ErrorsWhileStreaming) {
  auto seen = std::make_shared<test::Notification>();
  server_.WebSocket("/v1/speech-to-text/realtime", [seen](WsSession& s) {
    s.SendText(kStarted);
    // An input_error sets the error status while the stream keeps running; the later close only
    // adds its code and reason to that text.
    s.SendText(R"({"message_type":"input_error","error":"bad chunk"})");
    s.SendText(Committed("held", 1));
    seen->WaitFor();
    s.Close(4002, "gone");
  });
  ElevenLabsEngine engine(Settings());
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, {});
  ASSERT_TRUE(q) << q.error().Message();
  // Status changes on the engine's own reader, so the test polls for the text instead of reading
  // it once.
  EXPECT_TRUE(test::WaitUntil([&] { return engine.EngineStatus().err == "elevenlabs: input_error: bad chunk"; }));
  EXPECT_EQ(engine.EngineStatus().state, "error");
  seen->Notify();
  auto got = Drain(*q, ctx);
  // The second result is the gap for audio that could not be sent after the service closed.
  ASSERT_EQ(got.size(), 2u) << "held commits are delivered when the connection ends";
  EXPECT_EQ(got[0].text, "held");
  EXPECT_EQ(engine.EngineStatus().state, "error");
  EXPECT_EQ(engine.EngineStatus().err, "elevenlabs: input_error: bad chunk (the service closed the stream: 4002 gone)");
  EXPECT_EQ(got[1].gap,
            (Gap{GapCause::kNotSent, "elevenlabs: input_error: bad chunk (the service closed the stream: 4002 gone)"}));
  q->audio->Close();
  ctx->Cancel();
}

TEST_F(ElevenLabsTest, BatchRequestAndLines) {
  server_.Route("POST", "/v1/speech-to-text", Reply::JSON(R"json({"language_code":"vie","words":[
    {"text":" ","type":"spacing","start":0,"end":0.1},
    {"text":"Xin","type":"word","start":0.1,"end":0.5,"speaker_id":"speaker_0"},
    {"text":" ","type":"spacing","start":0.5,"end":0.6},
    {"text":"chào.","type":"word","start":0.6,"end":1.0,"speaker_id":"speaker_0"},
    {"text":" ","type":"spacing","start":1.0,"end":1.5},
    {"text":"Near","type":"word","start":1.5,"end":1.7,"speaker_id":"speaker_0"},
    {"text":"(cough)","type":"audio_event","start":1.7,"end":1.8,"speaker_id":"speaker_0"},
    {"text":" pause","type":"word","start":5,"end":6,"speaker_id":"speaker_0"},
    {"text":"Other.","type":"word","start":6,"end":7,"speaker_id":"speaker_1"},
    {"text":"Far","type":"word","start":7.9,"end":8.2,"speaker_id":"speaker_1"}]
})json"));
  // "vi" is sent as "vie" while each line keeps "vi", and the blank term " " is left out of
  // keyterms.
  ElevenLabsEngine engine(Settings());
  auto lines =
      engine.TranscribeFile(base::Background(), Recording(), Options{.lang = "vi", .context_terms = {"Hà Nội", " "}});
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_EQ(lines->size(), 3u);
  const auto zero = base::Time();
  EXPECT_EQ((*lines)[0].text, "Xin chào. Near pause")
      << "0.5 s after a full stop, and a pause without one, keep the line";
  EXPECT_EQ((*lines)[0].speaker, "Speaker 1");
  EXPECT_EQ((*lines)[0].lang, "vi");
  EXPECT_EQ((*lines)[0].at, zero.Add(100ms)) << "spacing before a line's first word is dropped";
  // The line ends with " pause" at 6 s. The 3.2 s silence since "(cough)" and the break after
  // "chào." both keep the same line, because the next word follows the full stop by only 0.5 s.
  EXPECT_EQ((*lines)[0].end, zero.Add(6s));
  EXPECT_EQ((*lines)[1].text, "Other.");
  EXPECT_EQ((*lines)[1].speaker, "Speaker 2");
  EXPECT_EQ((*lines)[2].text, "Far") << "0.9 s after a full stop starts a new line";
  // Lines are numbered from 1 in order.
  EXPECT_EQ((*lines)[2].seq, 3);

  auto reqs = server_.Requests("POST", "/v1/speech-to-text");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Header("xi-api-key"), "xi-key");
  std::vector<std::pair<std::string, std::string>> fields;
  // Only form fields without a filename are compared, in the order the engine wrote them.
  for (const auto& p : r.parts)
    if (p.filename.empty()) fields.emplace_back(p.name, p.data);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"model_id", "scribe_v3"},
                                                                      {"diarize", "true"},
                                                                      {"timestamps_granularity", "word"},
                                                                      {"tag_audio_events", "false"},
                                                                      {"language_code", "vie"},
                                                                      {"keyterms", "Hà Nội"}}));
  ASSERT_NE(r.FindPart("file"), nullptr);
  EXPECT_EQ(r.FindPart("file")->filename, "take.wav");
  EXPECT_EQ(r.FindPart("file")->content_type, "application/octet-stream");
  EXPECT_EQ(r.FindPart("file")->data, "RIFF-xi");
}

TEST_F(ElevenLabsTest, BatchFailuresAndTheirTexts) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"refused key", Reply::JSON(R"({"message":"bad key"})", 401),
       "elevenlabs: ElevenLabs rejected the API key. status 401: bad key"},
      {"undecodable answer", Reply::JSON("[1,2", 200), "elevenlabs: decode response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Route("POST", "/v1/speech-to-text", c.reply);
    auto lines = ElevenLabsEngine(Settings()).TranscribeFile(base::Background(), Recording(), {});
    ASSERT_FALSE(lines);
    EXPECT_TRUE(lines.error().Message().starts_with(c.want)) << lines.error().Message();
  }
  // A missing recording fails with the open error before any request is made.
  auto missing = ElevenLabsEngine(Settings()).TranscribeFile(base::Background(), (dir_ / "none.wav").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir_ / "none.wav").string() + ": No such file or directory");
}

TEST_F(ElevenLabsTest, KeyCheck) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"accepted", Reply::JSON(R"({"subscription":{}})"), ""},
      {"refused", Reply::JSON("", 401), "ElevenLabs rejected the API key. status 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Route("GET", "/v1/user", c.reply);
    // VerifyKey makes exactly one GET to /v1/user with the key header, and any answer it accepts
    // gives an OK status.
    auto st = ElevenLabsEngine(Settings()).VerifyKey(base::Background());
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].Header("xi-api-key"), "xi-key");
  }
}

// Each pair maps two-letter to three-letter and back, and a code outside the table passes through
// unchanged in either direction.
TEST(ElevenLabsLanguageTest, BothWays) {
  struct Case {
    std::string two, three;
  } cases[] = {{"en", "eng"}, {"vi", "vie"}, {"zh", "zho"}, {"ko", "kor"}, {"ms", "msa"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ElevenLabsLanguage(c.two), c.three);
    EXPECT_EQ(ISO6391(c.three), c.two);
  }
  EXPECT_EQ(ElevenLabsLanguage("sw"), "sw");
  EXPECT_EQ(ISO6391("swa"), "swa");
}

}  // namespace
}  // namespace parlox::stt
