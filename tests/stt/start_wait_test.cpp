// The live engines that wait for the service's start message before handing
// out their queues (ElevenLabs, Speechmatics) end that wait on the caller's
// cancellation, however long their start limit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fakes/fake_server.h"
#include "stt/elevenlabs.h"
#include "stt/speechmatics.h"
#include "support/wait.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::WsSession;
using namespace std::chrono_literals;

constexpr Duration kLongStart = 60s;

TEST(StartWaitTest, EndsOnTheCallersCancellationWithItsError) {
  FakeServer server({.tls = true});
  struct Case {
    std::string name, path;
    // What the service does before the engine waits for its start message:
    // Speechmatics' client has sent StartRecognition by then.
    std::function<void(WsSession&)> until_waiting;
    std::function<std::unique_ptr<StreamEngine>()> engine;
    std::string want;
  } cases[] = {
      {"elevenlabs", "/v1/speech-to-text/realtime", [](WsSession& s) { s.Accept(); },
       [&] {
         ElevenLabsSettings settings;
         settings.stream_url = server.WsBaseURL() + "/v1/speech-to-text/realtime";
         settings.dial.extra_ca_file = server.CaFile();
         settings.start_limit = kLongStart;
         settings.stream.cancel_grace = 200ms;
         return std::make_unique<ElevenLabsEngine>(settings);
       },
       "elevenlabs: context canceled"},
      {"speechmatics", "/v2", [](WsSession& s) { s.Read(); },
       [&] {
         SpeechmaticsSettings settings;
         settings.stream_url = server.WsBaseURL() + "/v2";
         settings.dial.extra_ca_file = server.CaFile();
         settings.start_limit = kLongStart;
         settings.stream.cancel_grace = 200ms;
         return std::make_unique<SpeechmaticsEngine>(settings);
       },
       "speechmatics: context canceled"},
  };
  // A stream cancelled once the service has taken the opening.
  auto cancelled_stream = [&](const Case& c) {
    auto waiting = std::make_shared<test::Notification>();
    server.WebSocket(c.path, [waiting, until = c.until_waiting](WsSession& s) {
      until(s);
      waiting->Notify();
      s.WaitEnd(5s);
    });
    auto engine = c.engine();
    auto ctx = base::WithCancel(base::Background());
    std::thread canceller([&] {
      waiting->WaitFor();
      ctx->Cancel();
    });
    auto q = engine->Stream(ctx, {});
    canceller.join();
    return q;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An ElevenLabs client says nothing before it waits, so the cancellation
    // may still meet the end of its opening ("connect: ..."); then the case
    // runs again until one meets the start wait.
    auto q = cancelled_stream(c);
    for (int again = 0; again < 20 && !q && q.error().Message().starts_with(c.name + ": connect:"); ++again)
      q = cancelled_stream(c);
    ASSERT_FALSE(q);
    EXPECT_TRUE(base::IsError(q.error(), base::kErrCanceled));
    EXPECT_EQ(q.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace parlox::stt
