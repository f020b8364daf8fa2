// Every WebSocket engine against a loopback service that stops reading the
// socket, or closes the stream with a code and a reason of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "stt/deepgram.h"
#include "stt/elevenlabs.h"
#include "stt/gladia.h"
#include "stt/live_stream.h"
#include "stt/soniox.h"
#include "stt/speechmatics.h"
#include "stt/ws_engine.h"
#include "support/wait.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::WsSession;
using namespace std::chrono_literals;
using testing::Drain;

// One engine as its service's stub sees it: the stream's path, what the
// service says and reads before audio flows, and the engine pointed at the stub.
struct Engine {
  std::string name;
  std::string path;
  std::function<void(WsSession&)> open;
  std::function<std::shared_ptr<StreamEngine>(FakeServer&, const std::string& path)> make;
  // The message in which the service says why it ends the stream ("out of
  // credit"), and what the engine then says; empty for a service without one.
  std::string error_message, says = {};
};

const std::vector<Engine>& Engines() {
  static const std::vector<Engine> engines = {
      {"soniox", "/transcribe-websocket", [](WsSession& s) { s.Read(); },  // the configuration
       [](FakeServer& f, const std::string& path) {
         return std::make_shared<SonioxEngine>("sk", f.WsBaseURL() + path);
       },
       R"({"error_code":402,"error_message":"out of credit"})", "soniox: 402 out of credit"},
      {"deepgram", "/v1/listen", [](WsSession&) {},
       [](FakeServer& f, const std::string& path) {
         return std::make_shared<DeepgramEngine>(
             DeepgramSettings{.api_key = "dg", .stream_url = f.WsBaseURL() + path, .cancel_grace = 200ms});
       },
       R"({"type":"Error","description":"out of credit"})", "deepgram: out of credit"},
      {"speechmatics", "/v2",
       [](WsSession& s) {
         s.Read();  // StartRecognition
         s.SendText(R"({"message":"RecognitionStarted","id":"r1"})");
       },
       [](FakeServer& f, const std::string& path) {
         return std::make_shared<SpeechmaticsEngine>(
             SpeechmaticsSettings{.api_key = "sm", .stream_url = f.WsBaseURL() + path, .cancel_grace = 200ms});
       },
       R"({"message":"Error","type":"quota_exceeded","reason":"out of credit"})",
       "speechmatics: Speechmatics says the account is out of quota. quota_exceeded: out of credit"},
      {"elevenlabs", "/v1/speech-to-text/realtime",
       [](WsSession& s) { s.SendText(R"({"message_type":"session_started","session_id":"s1"})"); },
       [](FakeServer& f, const std::string& path) {
         return std::make_shared<ElevenLabsEngine>(
             ElevenLabsSettings{.api_key = "xi", .stream_url = f.WsBaseURL() + path, .cancel_grace = 200ms});
       },
       R"({"message_type":"quota_exceeded","error":"out of credit"})", "elevenlabs: quota_exceeded: out of credit"},
      {"gladia", "/v2/live/s1", [](WsSession&) {},
       [](FakeServer& f, const std::string& path) {
         f.Route("POST", "/v2/live",
                 fakes::Reply::JSON(base::DumpJSON({{"id", "s1"}, {"url", f.WsBaseURL() + path}}), 201));
         return std::make_shared<GladiaEngine>(
             GladiaSettings{.api_key = "gl", .api_url = f.BaseURL() + "/v2", .cancel_grace = 200ms});
       },
       ""},
  };
  return engines;
}

// A window of the live pipeline: 20 ms of audio.
PCM Window() { return PCM(640, 1); }

// The stretches without lines among a stream's results.
std::vector<Result> Gaps(const std::vector<Result>& results) {
  std::vector<Result> gaps;
  for (const auto& r : results)
    if (r.gap) gaps.push_back(r);
  return gaps;
}

// A service that stops reading the socket: the engine's writes wait once the
// (small) socket buffers are full. Its status then says that audio is not
// reaching the service, and for how long, while the stream is still on.
TEST(WsServiceStallTest, AudioThatWaitsToBeWrittenIsNotReachingTheService) {
  for (const auto& e : Engines()) {
    SCOPED_TRACE(e.name);
    FakeServer server({.socket_buffer = 4096});
    auto stopped = std::make_shared<test::Notification>(), finished = std::make_shared<test::Notification>();
    server.WebSocket(e.path, [&e, stopped, finished](WsSession& s) {
      e.open(s);
      s.Read();  // the first audio
      s.StopReading();
      stopped->Notify();
      finished->WaitFor(120000ms);
    });
    auto engine = e.make(server, e.path);
    auto ctx = base::WithCancel(base::Background());
    auto q = engine->Stream(ctx, {});
    ASSERT_TRUE(q) << q.error().Message();
    std::thread feeder([&] {
      while (q->audio->Send(ctx, Window())) {
      }
      q->audio->Close();
    });
    std::thread drain([&] { Drain(*q, ctx); });
    EXPECT_TRUE(stopped->WaitFor());
    EXPECT_TRUE(test::WaitUntil([&] { return engine->EngineStatus().unsent >= StatusCell::kUnsentAfter; }))
        << "unsent " << engine->EngineStatus().unsent.count() << " ns";
    const EngineStatusInfo st = engine->EngineStatus();
    EXPECT_EQ(st.state, "streaming");
    EXPECT_EQ(st.err, "");
    // The audio of the write that waits is behind as well.
    EXPECT_GE(st.behind, 20ms);
    ctx->Cancel();
    feeder.join();
    drain.join();
    finished->Notify();
  }
}

// A service that closes the stream with a code and a reason while audio
// flows: that reason is the stream's error, and stays it when the next audio
// write fails on the closed connection. The audio handed after what was
// written never reaches the service: the engine says so, to the end of the
// stream, with that reason.
TEST(WsServiceStallTest, AServiceThatClosesTheStreamGivesItsOwnReason) {
  struct Close {
    uint16_t code;
    std::string reason;
    std::string text;  // after "<engine>: "
  };
  const Close closes[] = {
      {1011, "out of credit", "the service closed the stream: 1011 out of credit"},
      {4003, "key revoked", "the service closed the stream: 4003 key revoked"},
      {4029, "too many streams", "the service closed the stream: 4029 too many streams"},
      {4000, "", "the service closed the stream: 4000"},
  };
  for (const auto& e : Engines()) {
    for (const auto& c : closes) {
      SCOPED_TRACE(e.name + ": " + std::to_string(c.code));
      FakeServer server;
      auto close_now = std::make_shared<test::Notification>();
      server.WebSocket(e.path, [&e, &c, close_now](WsSession& s) {
        s.Accept();
        e.open(s);
        close_now->WaitFor();
        s.Close(c.code, c.reason);
        s.WaitEnd();
      });
      auto engine = e.make(server, e.path);
      auto ctx = base::WithCancel(base::Background());
      auto q = engine->Stream(ctx, {});
      ASSERT_TRUE(q) << q.error().Message();
      std::vector<Result> results;
      std::thread drain([&] { results = Drain(*q, ctx); });
      // Ten windows: enough for every engine to write audio.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(q->audio->Send(ctx, Window()));
      close_now->Notify();
      const std::string want = e.name + ": " + c.text;
      // A write under way as the close comes may fail first; the reason replaces its error.
      EXPECT_TRUE(test::WaitUntil([&] { return engine->EngineStatus().err == want; })) << engine->EngineStatus().err;
      EXPECT_EQ(engine->EngineStatus().state, "error");
      // The next write fails on the closed connection; the reason stays.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(q->audio->Send(ctx, Window()));
      q->audio->Close();
      drain.join();
      ctx->Cancel();
      EXPECT_EQ(engine->EngineStatus().state, "error");
      EXPECT_EQ(engine->EngineStatus().err, want);
      const std::vector<Result> gaps = Gaps(results);
      ASSERT_EQ(gaps.size(), 1u);
      EXPECT_LE(gaps[0].start, 10 * 20ms);
      EXPECT_EQ(gaps[0].end, kStreamEnd);
      EXPECT_EQ(gaps[0].gap, (Gap{GapCause::kNotSent, want}));
    }
  }
}

// A service that says why in a message of its own: its words are the
// stream's error, and a write that fails after them never replaces them. It
// then closes the stream with a code alone: the close code comes with its
// words, and the stretch not sent gives both.
TEST(WsServiceStallTest, AServiceThatSaysWhyBeforeItClosesKeepsItsOwnWords) {
  for (const auto& e : Engines()) {
    if (e.error_message.empty()) continue;
    SCOPED_TRACE(e.name);
    FakeServer server;
    auto say_now = std::make_shared<test::Notification>(), said = std::make_shared<test::Notification>();
    server.WebSocket(e.path, [&e, say_now, said](WsSession& s) {
      s.Accept();
      e.open(s);
      say_now->WaitFor();
      s.SendText(e.error_message);
      said->WaitFor();
      s.Close(4000, "");
      s.WaitEnd();
    });
    auto engine = e.make(server, e.path);
    auto ctx = base::WithCancel(base::Background());
    auto q = engine->Stream(ctx, {});
    ASSERT_TRUE(q) << q.error().Message();
    std::vector<Result> results;
    std::thread drain([&] { results = Drain(*q, ctx); });
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(q->audio->Send(ctx, Window()));
    say_now->Notify();
    EXPECT_TRUE(test::WaitUntil([&] { return engine->EngineStatus().err == e.says; })) << engine->EngineStatus().err;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(q->audio->Send(ctx, Window()));
    EXPECT_EQ(engine->EngineStatus().err, e.says);
    said->Notify();
    const std::string want =
        fmt::format("{}: the service closed the stream: 4000 ({})", e.name, e.says.substr(e.name.size() + 2));
    EXPECT_TRUE(test::WaitUntil([&] { return engine->EngineStatus().err == want; })) << engine->EngineStatus().err;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(q->audio->Send(ctx, Window()));
    q->audio->Close();
    drain.join();
    ctx->Cancel();
    EXPECT_EQ(engine->EngineStatus().state, "error");
    EXPECT_EQ(engine->EngineStatus().err, want);
    const std::vector<Result> gaps = Gaps(results);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].gap, (Gap{GapCause::kNotSent, want}));
  }
}

}  // namespace
}  // namespace parlox::stt
