#include "stt/soniox.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "fakes/fake_server.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::WsSession;
using namespace std::chrono_literals;

std::string Tok(const std::string& text, bool final, const std::string& speaker, const std::string& status, int start,
                int end) {
  base::Json t = {{"text", text}, {"is_final", final}, {"start_ms", start}, {"end_ms", end}};
  if (!speaker.empty()) t["speaker"] = speaker;
  if (!status.empty()) t["translation_status"] = status;
  return base::DumpJson(t);
}
std::string Msg(std::initializer_list<std::string> toks) {
  std::string s = R"({"tokens":[)";
  bool first = true;
  for (const auto& t : toks) {
    if (!first) s += ",";
    s += t;
    first = false;
  }
  return s + "]}";
}

// Reads the stream's results until the engine closes the queue.
std::vector<Result> Drain(const StreamQueues& q, const base::Ctx& ctx) {
  std::vector<Result> out;
  while (auto r = q.results->Recv(ctx)) out.push_back(*r);
  return out;
}

class SonioxLiveTest : public ::testing::Test {
 protected:
  FakeServer server;
  std::shared_ptr<SonioxEngine> engine = NewSonioxEngine("sk-live", server.WsBaseUrl() + "/transcribe-websocket");

  // Serves: config, one audio frame, then `messages`, then waits for the end
  // of audio and closes normally.
  void Script(std::vector<std::string> messages) {
    server.WebSocket("/transcribe-websocket", [messages](WsSession& s) {
      if (!s.Read()) return;  // config
      if (!s.Read()) return;  // audio
      for (const auto& m : messages) s.SendText(m);
      s.Read();  // end of audio
      s.Close(1000, "");
    });
  }

  std::vector<Result> Run(const Options& opts) {
    auto ctx = base::WithCancel(base::Background());
    auto q = engine->Stream(ctx, opts);
    EXPECT_TRUE(q) << q.error().Message();
    if (!q) return {};
    EXPECT_TRUE(q->audio->Send(ctx, PCM(640, 1)));
    q->audio->Close();
    auto out = Drain(*q, ctx);
    ctx->Cancel();
    return out;
  }
};

TEST_F(SonioxLiveTest, ConfigurationFrame) {
  struct Case {
    Options opts;
    std::string translation;  // the expected "translation" member, or "" for none
  } cases[] = {
      {Options{}, ""},
      {Options{.Lang = "en"}, ""},
      {Options{.Lang = "en", .TwoWay = true}, R"({"type":"two_way","language_a":"en"})"},
      {Options{.Lang = "en", .TranslateTo = "fr", .LanguageB = "vi", .TwoWay = true},
       R"({"type":"two_way","language_a":"en","language_b":"vi"})"},
      {Options{.TranslateTo = "de"}, R"({"type":"one_way","target_language":"de"})"},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    std::string got_config;
    server.WebSocket("/transcribe-websocket", [&](WsSession& s) {
      if (auto f = s.Read()) got_config = f->data;
      s.Read();
      s.Read();
      s.Close(1000, "");
    });
    Run(c.opts);
    std::string want =
        R"({"api_key":"sk-live","model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,)"
        R"("enable_language_identification":true,"enable_speaker_diarization":true)";
    want += c.translation.empty() ? "}" : R"(,"translation":)" + c.translation + "}";
    EXPECT_EQ(got_config, want);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-live");
    EXPECT_EQ(reqs[0].target, "/transcribe-websocket");
  }
}

TEST_F(SonioxLiveTest, AudioFramesAndEndOfStream) {
  std::vector<fakes::WsFrame> frames;
  server.WebSocket("/transcribe-websocket", [&](WsSession& s) {
    for (int i = 0; i < 4; ++i) s.Read();
    frames = s.Frames();
    s.Close(1000, "");
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine->Stream(ctx, {});
  ASSERT_TRUE(q);
  PCM a(640, 7), b(320, 9);
  ASSERT_TRUE(q->audio->Send(ctx, a));
  ASSERT_TRUE(q->audio->Send(ctx, b));
  q->audio->Close();
  Drain(*q, ctx);
  ctx->Cancel();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_FALSE(frames[0].binary);
  EXPECT_TRUE(frames[1].binary);
  EXPECT_EQ(frames[1].data, std::string(640, 7));
  EXPECT_EQ(frames[2].data, std::string(320, 9));
  EXPECT_TRUE(frames[3].binary);
  EXPECT_EQ(frames[3].data, "");
  EXPECT_EQ(engine->EngineStatus().state, "streaming");
  EXPECT_EQ(engine->EngineStatus().err, "");
}

TEST_F(SonioxLiveTest, ResultsWithoutTranslation) {
  Script({
      Msg({Tok("Hel", false, "1", "", 0, 100)}),
      Msg({Tok("Hello", true, "1", "", 0, 400), Tok(" world", true, "1", "", 400, 800),
           Tok("<end>", true, "", "", 0, 0)}),
      R"({"tokens":[]})",
      "not json",
      Msg({Tok("Hi", true, "2", "", 900, 900)}),
  });
  auto rs = Run({});
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].Text, "");
  EXPECT_FALSE(rs[0].Final);
  EXPECT_EQ(rs[1].Text, "Hello world");
  EXPECT_TRUE(rs[1].Final);
  EXPECT_EQ(rs[1].Speaker, "1") << "the speaker comes from tokens that are not translations";
  EXPECT_EQ(rs[1].Start, 0ms);
  EXPECT_EQ(rs[1].End, 800ms);
  EXPECT_TRUE(rs[1].Timed());
  EXPECT_EQ(rs[2].Text, "Hi");
  EXPECT_FALSE(rs[2].Timed()) << "tokens with start == end give no time";
}

TEST_F(SonioxLiveTest, OriginalsWaitForTheirTranslation) {
  Script({
      Msg({Tok("non-final", false, "1", "original", 0, 10)}),  // nothing
      Msg({Tok("Hello.", true, "1", "original", 0, 500),
           Tok("Xin chào.", true, "", "translation", 9000, 9900)}),  // both
      Msg({Tok("First", true, "1", "original", 600, 900)}),          // held
      Msg({Tok("Second", true, "2", "original", 1000, 1500)}),       // First out untranslated, Second held
      Msg({Tok("Thứ hai", true, "", "translation", 1000, 1500)}),    // Second out with translation
      Msg({Tok("Lone", true, "", "translation", 0, 0)}),             // nothing held: out as is
      Msg({Tok("Tail", true, "3", "original", 2000, 2500)}),         // held until the connection ends
  });
  auto rs = Run(Options{.Lang = "en", .LanguageB = "vi", .TwoWay = true});
  ASSERT_EQ(rs.size(), 5u);
  EXPECT_EQ(rs[0].Text, "Hello.");
  EXPECT_EQ(rs[0].Translated, "Xin chào.");
  EXPECT_EQ(rs[0].End, 500ms) << "translation tokens never move the span";
  EXPECT_EQ(rs[1].Text, "First");
  EXPECT_EQ(rs[1].Translated, "");
  EXPECT_EQ(rs[2].Text, "Second");
  EXPECT_EQ(rs[2].Translated, "Thứ hai");
  EXPECT_EQ(rs[2].Speaker, "2");
  EXPECT_EQ(rs[3].Text, "");
  EXPECT_EQ(rs[3].Translated, "Lone");
  EXPECT_FALSE(rs[3].Final);
  EXPECT_EQ(rs[4].Text, "Tail");
  EXPECT_EQ(rs[4].Speaker, "3");
}

TEST_F(SonioxLiveTest, ServiceClosingFirstSetsErrorAndStatusOutlivesAFailedStart) {
  EXPECT_EQ(engine->EngineStatus().state, "");
  EXPECT_EQ(engine->EngineStatus().err, "");
  server.WebSocket("/transcribe-websocket", [](WsSession& s) {
    s.Read();
    s.SendText(Msg({Tok("held", true, "1", "original", 0, 100)}));
    s.SendText(R"({"error_code":401,"error_message":"bad"})");
    s.Close(4001, "");
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine->Stream(ctx, Options{.TranslateTo = "vi"});
  ASSERT_TRUE(q);
  auto rs = Drain(*q, ctx);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Text, "held");
  EXPECT_EQ(engine->EngineStatus().state, "error");
  EXPECT_EQ(engine->EngineStatus().err.rfind("soniox: connection closed: ", 0), 0u);
  EXPECT_NE(engine->EngineStatus().err.find("4001"), std::string::npos);
  q->audio->Close();
  ctx->Cancel();

  // A failed connection leaves the status as it was.
  server.WebSocket("/transcribe-websocket", [](WsSession& s) { s.Refuse(401, "no"); });
  auto failed = engine->Stream(base::Background(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "soniox: connect: websocket: bad handshake");
  EXPECT_TRUE(base::IsError(failed.error(), ws::ErrBadHandshake));
  EXPECT_EQ(engine->EngineStatus().state, "error");
}

TEST_F(SonioxLiveTest, FailedAudioWriteSetsErrorAndNeverFreezesTheCaller) {
  server.WebSocket("/transcribe-websocket", [](WsSession& s) {
    s.Read();
    s.Drop();
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine->Stream(ctx, {});
  ASSERT_TRUE(q);
  // The reader sees the dropped connection; keep sending: no hand-off may hang.
  std::thread drain([&] { Drain(*q, ctx); });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(q->audio->Send(ctx, PCM(6400, 1))) << "hand-off " << i;
  }
  q->audio->Close();
  drain.join();
  ctx->Cancel();
  EXPECT_EQ(engine->EngineStatus().state, "error");
  const std::string err = engine->EngineStatus().err;
  EXPECT_TRUE(err.rfind("soniox: send audio: ", 0) == 0 || err.rfind("soniox: connection closed: ", 0) == 0) << err;
}

TEST_F(SonioxLiveTest, CancelEndsAReaderWaitingOnItsHandOffAtOnce) {
  server.WebSocket("/transcribe-websocket", [](WsSession& s) {
    s.Read();
    s.SendText(Msg({Tok("one", true, "1", "", 0, 100)}));
    s.WaitEnd(5000ms);
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine->Stream(ctx, {});
  ASSERT_TRUE(q);
  std::this_thread::sleep_for(100ms);  // the reader now waits for us to take "one"
  const auto t0 = std::chrono::steady_clock::now();
  ctx->Cancel();
  while (q->results->Recv(nullptr)) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  q->audio->Close();
}

TEST_F(SonioxLiveTest, CancelCutsOffAReaderWaitingForAMessageAfterTheGrace) {
  server.WebSocket("/transcribe-websocket", [](WsSession& s) {
    s.Read();
    s.WaitEnd(10000ms);  // the service says nothing
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine->Stream(ctx, {});
  ASSERT_TRUE(q);
  const auto t0 = std::chrono::steady_clock::now();
  ctx->Cancel();
  while (q->results->Recv(nullptr)) {
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  q->audio->Close();
}

TEST(SonioxBuildResultTest, SpeakerAndSpan) {
  std::vector<SonioxToken> toks = {
      {"A", true, "1", "original", "en", 100, 200},
      {"B", true, "2", "", "en", 50, 300},
      {"T", true, "9", "translation", "vi", 0, 5000},
      {"C", false, "3", "", "en", 0, 9000},
  };
  Result r = SonioxBuildResult(toks);
  EXPECT_EQ(r.Text, "AB");
  EXPECT_EQ(r.Translated, "T");
  EXPECT_EQ(r.Speaker, "2");
  EXPECT_EQ(r.Start, 50ms);
  EXPECT_EQ(r.End, 300ms);
  EXPECT_TRUE(r.Final);
}

}  // namespace
}  // namespace parlox::stt
