// Every WebSocket engine over a whole stream against a loopback stub of its
// service: the end of a stream, where the service's last words may trail the
// audio; a service that says why it ends a stream; and a stream dialled
// again and again.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stt/live_stream.h"
#include "stt/ws_services.h"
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
using testing::Texts;
using testing::Window;

// Windows of `length` of audio.
std::vector<PCM> Audio(Duration length) { return std::vector<PCM>(size_t(length / 20ms), Window()); }

// The lines "w0" to "w<n-1>".
std::vector<std::string> Words(int n) {
  std::vector<std::string> w;
  for (int k = 0; k < n; ++k) w.push_back("w" + std::to_string(k));
  return w;
}

// A service 4 s behind the audio (its finals come 4 s after their audio, also
// after the end of the audio): the engine waits for it at the end, so every
// second of the 20 has its line, and nothing is lost.
TEST(WsEndTest, AServiceBehindTheAudioGivesEveryLineAfterTheEnd) {
  for (const auto& e : Engines()) {
    SCOPED_TRACE(e.name);
    FakeServer server;
    server.WebSocket(e.path, [&e](WsSession& s) { testing::ServeBehind(s, e, 4000ms); });
    auto engine = e.make(server, e.path, {});
    const auto results = testing::SendAndDrain(*engine, {}, Audio(20s));
    EXPECT_EQ(Texts(results), Words(20));
    EXPECT_TRUE(Gaps(results).empty()) << Gaps(results).front().gap->error;
    EXPECT_EQ(engine->EngineStatus().state, "streaming") << engine->EngineStatus().err;
  }
}

// At the end of a stream, whatever the service had not confirmed when the
// stream ended without its finishing is a stretch without lines to the end
// of the stream, with the reason: a service that never finishes (the engine
// stops waiting at its limit), a link that died without a word just before
// the end (no answer, not even to a ping), a connection dropped after the
// end. The status says the same.
TEST(WsEndTest, WhatTheServiceHadNotConfirmedWhenTheStreamEndedIsNamed) {
  struct Case {
    std::string name;
    // What the service does once its first line is out: `rest_sent` is
    // notified once the caller has sent the rest of the audio, `over` once
    // the stream has ended.
    std::function<void(WsSession&, const Engine&, test::Notification& rest_sent, test::Notification& over)> then;
    Knobs knobs;
    GapCause cause;
    std::function<std::string(const Engine&)> reason;  // the whole reason, or its start
    bool whole = true;
    std::function<void(WsSession&)> before_line = {};
  };
  const Case cases[] = {
      {"the service never finishes",
       [](WsSession& s, const Engine&, test::Notification&, test::Notification&) {
         while (s.Read()) {
         }
       },
       {.end_wait = 500ms},
       GapCause::kFailed,
       [](const Engine& e) { return e.name + ": no final answer within 500 ms of the end of the audio"; }},
      {"the link dies without a word just before the end",
       [](WsSession&, const Engine&, test::Notification& rest_sent, test::Notification& over) {
         rest_sent.WaitFor();
         over.WaitFor();
       },
       {.silence = 2000ms, .end_wait = 20s},
       GapCause::kNotSent,
       [](const Engine& e) { return e.name + ": connection closed: no answer from the service for 2 s"; },
       true,
       // Before the line, so that no read of the service's answers a ping after it.
       [](WsSession& s) { s.StopReading(); }},
      {"the network drops the connection after the end",
       [](WsSession& s, const Engine& e, test::Notification&, test::Notification&) {
         while (auto f = s.Read())
           if (e.is_end(*f)) break;
         s.Drop();
       },
       {.end_wait = 20s},
       GapCause::kNotSent,
       [](const Engine& e) { return e.name + ": connection closed: "; },
       false},
  };
  for (const auto& e : Engines()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(e.name + ": " + c.name);
      FakeServer server;
      auto rest_sent = std::make_shared<test::Notification>(), over = std::make_shared<test::Notification>();
      server.WebSocket(e.path, [&e, &c, rest_sent, over](WsSession& s) {
        e.open(s);
        // The first second's line, once that second is in.
        Duration got{0};
        while (got < 1s) {
          auto f = s.Read();
          if (!f) return;
          got += testing::AudioIn(*f);
        }
        if (c.before_line) c.before_line(s);
        s.SendText(e.line(0));
        c.then(s, e, *rest_sent, *over);
      });
      auto engine = e.make(server, e.path, c.knobs);
      auto ctx = base::WithCancel(base::Background());
      auto q = engine->Stream(ctx, {});
      ASSERT_TRUE(q) << q.error().Message();
      for (const auto& w : Audio(1s)) ASSERT_TRUE(q->audio->Send(ctx, w));
      // The line comes before the rest of the audio is sent, so what it
      // confirms is the first second, for lines without times as well.
      auto first = q->results->RecvFor(ctx, test::kPatience);
      ASSERT_TRUE(first.has_value()) << "no first line";
      EXPECT_EQ(first->text, "w0");
      for (const auto& w : Audio(2s)) ASSERT_TRUE(q->audio->Send(ctx, w));
      rest_sent->Notify();
      q->audio->Close();
      const auto results = Drain(*q, ctx);
      ctx->Cancel();
      over->Notify();
      EXPECT_TRUE(Texts(results).empty());
      const auto gaps = Gaps(results);
      ASSERT_EQ(gaps.size(), 1u) << "what the service had not confirmed is not named";
      EXPECT_EQ(gaps[0].start, 1s);
      EXPECT_EQ(gaps[0].end, kStreamEnd);
      EXPECT_EQ(gaps[0].gap->cause, c.cause);
      const std::string want = c.reason(e);
      if (c.whole) {
        EXPECT_EQ(gaps[0].gap->error, want);
      } else {
        EXPECT_TRUE(gaps[0].gap->error.starts_with(want)) << gaps[0].gap->error;
      }
      EXPECT_EQ(engine->EngineStatus().state, "error");
      EXPECT_EQ(engine->EngineStatus().err, gaps[0].gap->error);
    }
  }
}

// A service that says why it ends a stream, then closes it with 1011: its
// words decide whether the stream is dialled again (a timeout, throttling or
// a fault of its own passes; a refused key, no credit or a bad request
// stops), whatever the close's code. Gladia says nothing in the stream: the
// close's code decides.
TEST(WsWordsTest, TheServicesWordsDecideWhetherToDialAgain) {
  struct Case {
    std::string engine;
    std::string message;  // empty: the service says nothing
    uint16_t close;
    bool redial;
    std::string says;  // the status and the stretch, before the close's part
  };
  const Case cases[] = {
      {"soniox", R"({"error_code":503,"error_message":"Service is temporarily overloaded"})", 1011, true,
       "soniox: 503 Service is temporarily overloaded"},
      {"soniox", R"({"error_code":408,"error_message":"Request timeout"})", 1011, true, "soniox: 408 Request timeout"},
      {"soniox", R"({"error_code":429,"error_message":"Too many requests"})", 1011, true,
       "soniox: 429 Too many requests"},
      {"soniox", R"({"error_code":"500","error_message":"Internal error"})", 1011, true, "soniox: 500 Internal error"},
      {"soniox", R"({"error_code":401,"error_message":"Invalid API key"})", 1011, false, "soniox: 401 Invalid API key"},
      {"soniox", R"({"error_code":402,"error_message":"Out of credit"})", 1000, false, "soniox: 402 Out of credit"},
      {"soniox", R"({"error_code":400,"error_message":"Bad audio format"})", 1011, false,
       "soniox: 400 Bad audio format"},
      {"deepgram", R"({"type":"Error","description":"The service is overloaded","message":"503"})", 1011, true,
       "deepgram: The service is overloaded"},
      {"deepgram", R"({"type":"Error","description":"No audio received in time","message":"NET-0001"})", 1011, true,
       "deepgram: No audio received in time"},
      {"deepgram", R"({"type":"Error","description":"Invalid credentials","message":"INVALID_AUTH"})", 1011, false,
       "deepgram: Invalid credentials"},
      {"deepgram", R"({"type":"Error","description":"The payload cannot be decoded","message":"DATA-0000"})", 1011,
       false, "deepgram: The payload cannot be decoded"},
      {"elevenlabs", R"({"message_type":"rate_limited","error":"slow down"})", 1011, true,
       "elevenlabs: rate_limited: slow down"},
      {"elevenlabs", R"({"message_type":"transcriber_error","error":"internal"})", 1011, true,
       "elevenlabs: transcriber_error: internal"},
      {"elevenlabs", R"({"message_type":"auth_error","error":"invalid key"})", 1011, false,
       "elevenlabs: auth_error: invalid key"},
      {"elevenlabs", R"({"message_type":"invalid_request","error":"bad format"})", 1011, false,
       "elevenlabs: invalid_request: bad format"},
      {"speechmatics", R"({"message":"Error","type":"job_error","reason":"internal failure"})", 1011, true,
       "speechmatics: job_error: internal failure"},
      {"speechmatics", R"({"message":"Error","type":"timelimit_exceeded","reason":"session too long"})", 1011, true,
       "speechmatics: timelimit_exceeded: session too long"},
      {"speechmatics", R"({"message":"Error","type":"not_authorised","reason":"bad key"})", 1011, false,
       "speechmatics: Speechmatics rejected the API key. not_authorised: bad key"},
      {"speechmatics", R"({"message":"Error","type":"insufficient_funds","reason":"no credit"})", 1011, false,
       "speechmatics: insufficient_funds: no credit"},
      {"gladia", "", 1011, false, ""},
      {"gladia", "", 1013, true, ""},
  };
  for (const auto& c : cases) {
    const Engine& e =
        *std::find_if(Engines().begin(), Engines().end(), [&](const Engine& x) { return x.name == c.engine; });
    SCOPED_TRACE(c.engine + ": " + (c.message.empty() ? std::to_string(c.close) : c.message));
    FakeServer server;
    std::atomic<int> sessions{0};
    test::Notification redialled;
    server.WebSocket(e.path, [&](WsSession& s) {
      const int n = ++sessions;
      e.open(s);
      if (n > 1) {
        redialled.Notify();
        s.SendText(e.hello);
        e.finish(s);
        return;
      }
      s.Read();  // audio flows
      if (!c.message.empty()) s.SendText(c.message);
      s.Close(c.close, "");
      s.WaitEnd();
    });
    Knobs knobs;
    knobs.stream.redial_first = 10ms;
    auto engine = e.make(server, e.path, knobs);
    auto ctx = base::WithCancel(base::Background());
    auto q = engine->Stream(ctx, {});
    ASSERT_TRUE(q) << q.error().Message();
    std::vector<Result> results;
    test::Notification back;  // a line of the new connection came
    std::thread drain([&] {
      while (auto r = q->results->Recv(ctx)) {
        results.push_back(*r);
        if (r->text == "hello") back.Notify();
      }
    });
    testing::Feeder feeder(*q, ctx);
    const std::string close_text = fmt::format("the service closed the stream: {}", c.close);
    const std::string want =
        c.says.empty() ? fmt::format("{}: {}", e.name, close_text) : fmt::format("{} ({})", c.says, close_text);
    if (c.redial) {
      EXPECT_TRUE(redialled.WaitFor()) << "not dialled again; status " << engine->EngineStatus().err;
      EXPECT_TRUE(back.WaitFor()) << "no line after the redial";
    } else {
      EXPECT_TRUE(test::WaitUntil([&] { return engine->EngineStatus().err == want; })) << engine->EngineStatus().err;
    }
    feeder.Stop();
    drain.join();
    ctx->Cancel();
    EXPECT_EQ(sessions, c.redial ? 2 : 1);
    const auto gaps = Gaps(results);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].gap->error, want);
    EXPECT_EQ(gaps[0].end == kStreamEnd, !c.redial);
  }
}

// Counts the entries of a folder of /proc/self.
size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* entry = ::readdir(d))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A stream whose connection ends again and again (200 times) holds no more
// than one connection at a time: each ended one is closed and its tasks
// joined at once, so the process's threads and descriptors stay as they
// were. The pause before each dial doubles while connections give nothing,
// and starts afresh after one that delivered a line.
TEST(WsRedialTest, TwoHundredRedialsHoldNoMoreThanOneConnection) {
  constexpr int kGiveNothing = 5, kMeasured = 10, kRedials = 200;
  for (const auto& e : Engines()) {
    SCOPED_TRACE(e.name);
    FakeServer server;
    std::atomic<int> sessions{0};
    test::Notification held_first, held_last, go_first, go_last;
    server.WebSocket(e.path, [&](WsSession& s) {
      const int n = ++sessions;
      e.open(s);
      if (n > kGiveNothing) s.SendText(e.hello);
      // Audio from the engine: the connection's tasks are all running.
      if (n == kMeasured || n == kMeasured + kRedials) s.Read();
      if (n == kMeasured) {
        held_first.Notify();
        go_first.WaitFor();
      } else if (n == kMeasured + kRedials) {
        held_last.Notify();
        go_last.WaitFor();
        return;  // the stream ends meanwhile
      }
      s.Close(1000, "idle timeout");
      s.WaitEnd();
    });
    Knobs knobs;
    knobs.stream.redial_first = 1ms;
    knobs.stream.redial_most = 1h;
    std::mutex pauses_mu;
    std::vector<Duration> pauses;
    knobs.stream.before_pause = [&](Duration d) {
      std::lock_guard l(pauses_mu);
      pauses.push_back(d);
    };
    auto engine = e.make(server, e.path, knobs);
    auto ctx = base::WithCancel(base::Background());
    auto q = engine->Stream(ctx, {});
    ASSERT_TRUE(q) << q.error().Message();
    std::vector<Result> results;
    std::thread drain([&] { results = Drain(*q, ctx); });
    testing::Feeder feeder(*q, ctx);
    ASSERT_TRUE(held_first.WaitFor());
    const size_t threads = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");
    go_first.Notify();
    ASSERT_TRUE(held_last.WaitFor(120000ms)) << "dialled " << sessions << " times";
    const size_t threads_after = Entries("/proc/self/task"), fds_after = Entries("/proc/self/fd");
    go_last.Notify();
    feeder.Stop();
    drain.join();
    ctx->Cancel();
    // A thread of the stub's last session may still be ending at either count.
    EXPECT_LE(threads_after, threads + 3) << "threads before " << threads << ", after " << threads_after;
    EXPECT_LE(fds_after, fds + 8) << "descriptors before " << fds << ", after " << fds_after;
    std::lock_guard l(pauses_mu);
    // The pauses after every session but the last, whose end crosses the stream's.
    ASSERT_GE(pauses.size(), size_t(kMeasured + kRedials - 1));
    for (size_t i = 0; i + 1 < size_t(kMeasured + kRedials); ++i) {
      const Duration want = i < kGiveNothing ? Duration(1ms) * (1 << i) : Duration(1ms);
      ASSERT_EQ(pauses[i], want) << "pause " << i;
    }
  }
}

// A stream lost to an idle close and dialled again, whose new connection
// the service then ends with words that mean stop (a refused key, no
// credit) before it gives anything: the audio from what the first connection
// confirmed on is one stretch to the end of the stream, whose reason is the
// service's last words, not the idle close.
TEST(WsRedialTest, AStretchThatNeverRecoversSaysWhyItEnded) {
  // What each service says in the stream when it refuses the key (its 401);
  // no credit is the engine's own error message.
  struct Said {
    std::string message, says;
  };
  const std::map<std::string, Said> refused = {
      {"soniox", {R"({"error_code":401,"error_message":"Invalid API key"})", "soniox: 401 Invalid API key"}},
      {"deepgram",
       {R"({"type":"Error","description":"Invalid credentials","message":"INVALID_AUTH"})",
        "deepgram: Invalid credentials"}},
      {"elevenlabs", {R"({"message_type":"auth_error","error":"invalid key"})", "elevenlabs: auth_error: invalid key"}},
      {"speechmatics",
       {R"({"message":"Error","type":"not_authorised","reason":"bad key"})",
        "speechmatics: Speechmatics rejected the API key. not_authorised: bad key"}},
  };
  for (const auto& e : Engines()) {
    if (e.error_message.empty()) continue;
    for (const Said& said : {refused.at(e.name), Said{e.error_message, e.says}}) {
      SCOPED_TRACE(e.name + ": " + said.message);
      FakeServer server;
      std::atomic<int> sessions{0};
      server.WebSocket(e.path, [&](WsSession& s) {
        const int n = ++sessions;
        e.open(s);
        if (n == 1) {
          for (int frames = 0; frames < 30; ++frames)
            if (!s.Read()) return;
          if (!e.ack.empty()) s.SendText(e.ack);
          s.SendText(e.hello);
          s.Close(1000, "idle timeout");
        } else {
          s.SendText(said.message);
          s.Close(1011, "");
        }
        s.WaitEnd();
      });
      Knobs knobs;
      knobs.stream.redial_first = 10ms;
      auto engine = e.make(server, e.path, knobs);
      auto ctx = base::WithCancel(base::Background());
      auto q = engine->Stream(ctx, {});
      ASSERT_TRUE(q) << q.error().Message();
      testing::Feeder feeder(*q, ctx);
      const auto results = Drain(*q, ctx);
      feeder.Stop();
      ctx->Cancel();
      EXPECT_EQ(sessions, 2);
      const std::string want = said.says + " (the service closed the stream: 1011)";
      const auto gaps = Gaps(results);
      ASSERT_EQ(gaps.size(), 1u);
      EXPECT_EQ(gaps[0].gap->error, want);
      if (e.untimed) {
        EXPECT_GE(gaps[0].start, 30 * 20ms);
      } else {
        EXPECT_EQ(gaps[0].start, e.confirms);
      }
      EXPECT_EQ(gaps[0].end, kStreamEnd);
      EXPECT_EQ(engine->EngineStatus().err, want);
    }
  }
}

}  // namespace
}  // namespace parlox::stt
