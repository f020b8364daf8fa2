// Every WebSocket engine against a loopback service that stops reading the
// socket, or closes the stream with a code and a reason of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stt/live_stream.h"
#include "stt/soniox.h"
#include "stt/speechmatics.h"
#include "stt/ws_engine.h"
#include "stt/ws_services.h"
#include "support/side_by_side.h"
#include "support/wait.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::WsSession;
using namespace std::chrono_literals;
using testing::Drain;
using testing::Engine;
using testing::Engines;
using testing::Gaps;
using testing::Knobs;
using testing::Window;

// A service that stops reading the socket: the engine's writes wait once the
// (small) socket buffers are full. Its status then says that audio is not
// reaching the service, and for how long, while the stream is still on.
// The engines, each with a service of its own, are tried side by side.
TEST(WsServiceStallTest, AudioThatWaitsToBeWrittenIsNotReachingTheService) {
  test::SideBySide(Engines(), [&](const Engine& e) {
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
    auto engine = e.make(server, e.path, {});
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
  });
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
      auto sessions = std::make_shared<std::atomic<int>>(0);
      server.WebSocket(e.path, [&e, &c, close_now, sessions](WsSession& s) {
        ++*sessions;
        s.Accept();
        e.open(s);
        close_now->WaitFor();
        s.Close(c.code, c.reason);
        s.WaitEnd();
      });
      auto engine = e.make(server, e.path, {});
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
      EXPECT_EQ(*sessions, 1) << "a close that means stop was dialled again";
    }
  }
}

// A service that says why in a message of its own: its words are the
// stream's error, and a write that fails after them never replaces them. It
// then closes the stream: its words come first, the close after them, and
// the stretch not sent gives both.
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
    auto engine = e.make(server, e.path, {});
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
    const std::string want = fmt::format("{} (the service closed the stream: 4000)", e.says);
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

// A service that is quiet but alive: it keeps the connection and reads the
// audio, and so answers the engine's keep-alive pings, but sends nothing for
// three times the silence after which a connection counts as dead. The
// stream keeps its one connection: it never says it reconnects, leaves no
// stretch out, and the line the service then sends arrives. (The silence is
// long enough for a pong to come back on a loaded machine; the engines run
// side by side, so that the quiet passes once.)
TEST(WsKeepAliveTest, AQuietButLiveServiceKeepsItsConnection) {
  static constexpr auto kSilence = 1000ms;
  const auto quiet_for = [](const Engine& e) {
    SCOPED_TRACE(e.name);
    FakeServer server;
    std::shared_ptr<StreamEngine> engine;
    std::atomic<int> sessions{0};
    std::atomic<bool> quiet_ended{false};
    test::Notification line;
    server.WebSocket(e.path, [&](WsSession& s) {
      ++sessions;
      s.Accept();
      e.open(s);
      s.ForgetFrames();
      // Time passes for the engine: the session reads what comes (pings
      // included, which the read answers) and says nothing.
      const auto quiet_until = std::chrono::steady_clock::now() + 3 * kSilence;
      for (auto now = std::chrono::steady_clock::now(); now < quiet_until; now = std::chrono::steady_clock::now()) {
        (void)s.Read(std::chrono::duration_cast<std::chrono::milliseconds>(quiet_until - now) + 1ms);
      }
      quiet_ended = true;
      if (!e.ack.empty()) s.SendText(e.ack);
      s.SendText(e.hello);
      e.finish(s);
    });
    engine = e.make(server, e.path, testing::Knobs{.silence = kSilence});
    auto ctx = base::WithCancel(base::Background());
    auto q = engine->Stream(ctx, {});
    ASSERT_TRUE(q) << q.error().Message();
    std::atomic<bool> feeding{true};
    std::vector<std::string> states;  // the status each time it changed while the service was quiet
    std::thread feeder([&] {
      while (feeding && q->audio->Send(ctx, Window())) {
        if (!quiet_ended) {
          const EngineStatusInfo st = engine->EngineStatus();
          const std::string seen = st.state + (st.err.empty() ? "" : ": " + st.err);
          if (states.empty() || states.back() != seen) states.push_back(seen);
        }
        std::this_thread::sleep_for(2ms);
      }
      q->audio->Close();
    });
    std::vector<Result> results;
    std::thread drain([&] {
      while (auto r = q->results->Recv(ctx)) {
        results.push_back(*r);
        if (r->final && r->text == "hello") line.Notify();
      }
    });
    const bool heard = line.WaitFor(3 * kSilence + test::kPatience);
    EXPECT_TRUE(heard) << "no line after the quiet; status " << engine->EngineStatus().state << ": "
                       << engine->EngineStatus().err;
    const EngineStatusInfo after = engine->EngineStatus();
    feeding = false;
    if (!heard) ctx->Cancel();
    feeder.join();
    const bool drained = test::WaitUntil([&] { return q->results->Drained(); });
    ctx->Cancel();
    drain.join();
    EXPECT_TRUE(drained);
    EXPECT_TRUE(quiet_ended);
    EXPECT_EQ(sessions, 1) << "the quiet connection was taken as dead and dialled again";
    EXPECT_EQ(after.state, "streaming") << after.err;
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(states, std::vector<std::string>{"streaming"}) << "the status while the service was quiet";
    const std::vector<Result> gaps = Gaps(results);
    EXPECT_TRUE(gaps.empty()) << "a stretch left out: " << (gaps.empty() ? "" : gaps[0].gap->error);
  };
  std::vector<std::jthread> rows;
  for (const auto& e : Engines()) rows.emplace_back([&quiet_for, &e] { quiet_for(e); });
}

// A stream that ends while the meeting goes on, in a way that does not mean
// stop, is dialled again: meanwhile the status says it reconnects and why;
// the stretch between is named with that reason, from where the service last
// confirmed the audio (not where the kernel stopped taking it) to where the
// new connection begins; and lines resume, on the meeting's clock. The
// engines, each with services of its own, are tried side by side.
TEST(WsReconnectTest, AStreamThatEndsWhileTheMeetingGoesOnIsDialledAgain) {
  // After which a link that says nothing counts as dead: its ping is sent
  // after half of it, and the new connection's pong must come within the
  // rest on a busy machine too.
  static constexpr auto kSilence = 2000ms;
  struct Loss {
    std::string name;
    // Ends the first connection; `redialled` is notified once the engine dials again.
    std::function<void(WsSession&, const Engine&, test::Notification& redialled)> cause;
    std::function<std::string(const Engine&)> reason;  // what the status and the stretch say
    bool silent = false;
  };
  const Loss losses[] = {
      {"the network drops it", [](WsSession& s, const Engine&, test::Notification&) { s.Drop(); },
       [](const Engine& e) { return e.name + ": connection closed: "; }},
      {"the service closes an idle stream",
       [](WsSession& s, const Engine&, test::Notification&) { s.Close(1000, "idle timeout"); },
       [](const Engine& e) {
         return e.name == "gladia" ? "gladia: the service ended the stream"
                                   : e.name + ": the service closed the stream: 1000 idle timeout";
       }},
      {"the service closes without a code", [](WsSession& s, const Engine&, test::Notification&) { s.Close(0, ""); },
       [](const Engine& e) { return e.name + ": the service closed the stream: 1005"; }},
      {"the service restarts",
       [](WsSession& s, const Engine&, test::Notification&) { s.Close(1012, "service restart"); },
       [](const Engine& e) { return e.name + ": the service closed the stream: 1012 service restart"; }},
      {"the service ends the stream",
       [](WsSession& s, const Engine& e, test::Notification&) {
         s.SendText(e.ends);
         s.Close(1000, "");
       },
       [](const Engine& e) { return e.name + ": the service ended the stream"; }},
      {"the link dies without a word",
       [](WsSession& s, const Engine&, test::Notification& redialled) {
         // Neither reads nor answers a ping, and holds the connection open.
         s.StopReading();
         redialled.WaitFor();
       },
       [](const Engine& e) {
         return e.name + ": connection closed: no answer from the service for " + base::SpanText(kSilence);
       },
       true},
  };
  test::SideBySide(Engines(), [&](const Engine& e) {
    for (const auto& loss : losses) {
      if (loss.name == "the service ends the stream" && e.ends.empty()) continue;
      SCOPED_TRACE(e.name + ": " + loss.name);
      FakeServer server;
      std::shared_ptr<StreamEngine> engine;
      std::atomic<int> sessions{0};
      EngineStatusInfo on_redial;
      test::Notification first_line, second_line, redialled;
      server.WebSocket(e.path, [&](WsSession& s) {
        const int n = ++sessions;
        if (n == 2) {
          on_redial = engine->EngineStatus();  // before the new connection is up
          redialled.Notify();
        }
        s.Accept();
        if (n > 2) return;
        e.open(s);
        // Audio well past what the line confirms.
        for (int frames = 0; frames < 30; ++frames)
          if (!s.Read()) return;
        if (!e.ack.empty()) s.SendText(e.ack);
        s.SendText(e.hello);
        if (n == 1) {
          first_line.WaitFor();
          loss.cause(s, e, redialled);
        } else {
          e.finish(s);
        }
      });
      engine = e.make(server, e.path, Knobs{.silence = loss.silent ? kSilence : 0ms});
      auto ctx = base::WithCancel(base::Background());
      auto q = engine->Stream(ctx, {});
      ASSERT_TRUE(q) << q.error().Message();
      testing::Feeder feeder(*q, ctx);
      std::vector<Result> results;
      std::thread drain([&] {
        int hellos = 0;
        while (auto r = q->results->Recv(ctx)) {
          results.push_back(*r);
          if (r->text == "hello") (++hellos == 1 ? first_line : second_line).Notify();
        }
      });
      const bool resumed = second_line.WaitFor();
      EXPECT_TRUE(resumed) << "no line after the loss; status " << engine->EngineStatus().state << ": "
                           << engine->EngineStatus().err;
      if (!resumed) ctx->Cancel();  // a stream that never came back may hold the feeder
      feeder.Stop();
      first_line.Notify();
      redialled.Notify();
      const bool drained = test::WaitUntil([&] { return q->results->Drained(); });
      ctx->Cancel();
      drain.join();
      EXPECT_TRUE(drained);
      const std::string reason = loss.reason(e);
      EXPECT_EQ(sessions, 2);
      EXPECT_EQ(on_redial.state, "reconnecting");
      EXPECT_TRUE(on_redial.err.starts_with(reason)) << on_redial.err;
      EXPECT_EQ(engine->EngineStatus().state, "streaming") << engine->EngineStatus().err;
      const std::vector<Result> gaps = Gaps(results);
      ASSERT_EQ(gaps.size(), 1u);
      EXPECT_EQ(gaps[0].gap->cause, GapCause::kNotSent);
      EXPECT_TRUE(gaps[0].gap->error.starts_with(reason)) << gaps[0].gap->error;
      if (e.untimed) {
        // Lines without times confirm what was sent when they came: at
        // least the 30 frames before the line, never the stream's start.
        EXPECT_GE(gaps[0].start, 30 * 20ms);
        EXPECT_LE(gaps[0].start, gaps[0].end);
      } else {
        EXPECT_EQ(gaps[0].start, e.confirms);
      }
      EXPECT_GE(gaps[0].end, 30 * 20ms);
      EXPECT_NE(gaps[0].end, kStreamEnd);
      std::vector<Result> lines;
      for (const auto& r : results)
        if (r.final && r.text == "hello") lines.push_back(r);
      ASSERT_EQ(lines.size(), 2u);
      if (lines[1].Timed()) {
        // The new connection's first sample is where the stretch ends.
        EXPECT_EQ(lines[1].start, gaps[0].end);
        EXPECT_EQ(lines[1].end, gaps[0].end + 500ms);
      }
    }
  });
}

}  // namespace
}  // namespace parlox::stt
