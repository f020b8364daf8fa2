// The listener's limits: deadlines that cut clients who hold a connection
// without finishing a request, while streamed answers and handlers that take
// their time are never cut; the cap on open connections; handlers on a bounded
// pool while connections hold no thread of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "httpd/answer.h"
#include "httpd/http.h"
#include "httpd/json_io.h"
#include "httpd/listener.h"
#include "httpd/router.h"
#include "raw_client.h"
#include "support/wait.h"

namespace parlox::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::ReadAnswer;

// Limits short enough for a test to see them pass.
Listener::Options ShortLimits() {
  Listener::Options o;
  o.head_timeout = 1000ms;
  o.idle_timeout = 1000ms;
  o.body_grace = 1000ms;
  o.body_min_bytes_per_second = 1000;
  return o;
}

struct Service {
  Router router;
  std::unique_ptr<Listener> listener;
  std::atomic<int> holding{0};
  test::Notification release;

  explicit Service(Listener::Options opts) {
    router.Handle("GET /healthz", [](ResponseWriter& w, Request&) { WriteJSON(w, 200, base::JSON{{"ok", true}}); });
    // lines=N lines, one every ms=M milliseconds.
    router.Handle("GET /stream", [](ResponseWriter& w, Request& r) {
      const auto q = r.URLQuery();
      const int lines = std::stoi(q.Value("lines"));
      const auto every = std::chrono::milliseconds(std::stoi(q.Value("ms")));
      w.Header().Set("Content-Type", "application/x-ndjson");
      w.WriteHeader(200);
      for (int i = 0; i < lines; ++i) {
        if (i > 0 && r.Context()->WaitFor(every)) return;
        w.Write(fmt::format("{{\"line\":{}}}\n", i));
        if (!w.Flush()) return;
      }
    });
    // Reads the body `chunk` bytes at a time, resting pause_ms between reads.
    router.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      const auto q = r.URLQuery();
      const size_t chunk = q.Has("chunk") ? std::stoul(q.Value("chunk")) : 4096;
      const auto pause = std::chrono::milliseconds(q.Has("pause_ms") ? std::stoi(q.Value("pause_ms")) : 0);
      std::string all;
      std::string buf(chunk, '\0');
      for (;;) {
        auto n = r.Body()->Read(buf.data(), buf.size());
        if (!n) return Answer::Of(Refusal{.status = 400, .message = n.error().Message()}).WriteTo(w);
        if (*n == 0) break;
        all.append(buf.data(), *n);
        std::this_thread::sleep_for(pause);
      }
      WriteJSON(w, 200, base::JSON{{"size", all.size()}});
    });
    router.Handle("GET /hold", [this](ResponseWriter& w, Request&) {
      ++holding;
      release.WaitFor();
      WriteJSON(w, 200, base::JSON{{"held", true}});
    });
    auto l = Listener::Start(router.AsHandler(), opts);
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
  }
  ~Service() { release.Notify(); }
  uint16_t Port() const { return listener->Port(); }
};

constexpr std::string_view kHealthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// Clients that stop short of a whole request are cut once their limit passes,
// and get no answer.
TEST(ListenerLimits, ClientsHoldingAConnectionWithoutARequestAreCut) {
  Service s(ShortLimits());
  struct Case {
    const char* name;
    std::string answered;  // a request sent first and answered
    std::string trickle;   // then sent a byte every 100 ms
  } cases[] = {
      {"head sent a byte at a time", "",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: a-very-slow-client\r\n\r\n"},
      {"nothing sent", "", ""},
      {"resting after an answer", std::string(kHealthz), ""},
      {"next head trickled after an answer", std::string(kHealthz),
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: a-very-slow-client\r\n\r\n"},
      {"body far below its minimum rate", "",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.Port());
    ASSERT_TRUE(conn.Ok());
    const auto t0 = std::chrono::steady_clock::now();
    if (!c.answered.empty()) {
      ASSERT_TRUE(conn.Send(c.answered));
      auto a = ReadAnswer(conn);
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->status, 200);
    }
    // The body case: the head goes at once, the body a byte at a time.
    size_t sent = 0;
    if (c.trickle.starts_with("POST")) {
      sent = c.trickle.find("\r\n\r\n") + 4;
      ASSERT_TRUE(conn.Send(c.trickle.substr(0, sent)));
    }
    bool cut = false;
    for (; sent < c.trickle.size() && !cut; ++sent) {
      cut = !conn.Send(c.trickle.substr(sent, 1)) || !conn.Quiet(100);
    }
    const std::string rest = conn.ReadToEnd(5000);
    const auto held = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(conn.Eof()) << "the connection is closed";
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;
    EXPECT_GE(held, 900ms) << "not before its limit";
    EXPECT_LT(sent, c.trickle.size() + (c.trickle.empty() ? 1 : 0)) << "cut before the client finished";
  }
}

// A byte a second never completes a head within the listener's own limit.
TEST(ListenerLimits, AByteASecondIsCutAfterTheDefaultHeadDeadline) {
  Service s(Listener::Options{});
  RawConn conn(s.Port());
  ASSERT_TRUE(conn.Ok());
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0;
  bool cut = false;
  for (; sent < head.size() && !cut; ++sent) {
    cut = !conn.Send(head.substr(sent, 1)) || !conn.Quiet(1000);
  }
  EXPECT_EQ(conn.ReadToEnd(5000).find("HTTP/1.1"), std::string::npos);
  EXPECT_TRUE(conn.Eof());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_LT(sent, head.size());
}

// What takes long on the service's side, or a client that keeps up, is not cut.
TEST(ListenerLimits, StreamedAnswersAndPatientHandlersOutliveTheLimits) {
  Service s(ShortLimits());
  {
    SCOPED_TRACE("an answer streamed for longer than every limit");
    RawConn conn(s.Port());
    ASSERT_TRUE(conn.Send("GET /stream?lines=9&ms=300 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = ReadAnswer(conn);
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->chunks.size(), 9u);
    EXPECT_EQ(a->chunks[8], "{\"line\":8}\n");
    // ... and the connection still serves the next request.
    ASSERT_TRUE(conn.Send(kHealthz));
    auto next = ReadAnswer(conn);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200);
  }
  struct Case {
    const char* name;
    std::string target;
    std::string head_fields;
    std::vector<std::string> pieces;  // sent 100 ms apart
    size_t size;
  } cases[] = {
      // A chunked body read in small pieces by a handler that rests between
      // reads (an import decoding as it goes): its rests are not the client's.
      {"handler resting between chunked reads",
       "/echo?chunk=64&pause_ms=100",
       "Transfer-Encoding: chunked\r\n",
       {"400\r\n" + std::string(1024, 'a') + "\r\n", "400\r\n" + std::string(1024, 'b') + "\r\n0\r\n\r\n"},
       2048},
      // 300 bytes every 100 ms: above the minimum rate for longer than the grace.
      {"body sent steadily above the minimum rate", "/echo", "Content-Length: 6000\r\n",
       std::vector<std::string>(20, std::string(300, 'c')), 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.Port());
    ASSERT_TRUE(conn.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}\r\n", c.target, c.head_fields)));
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(conn.Send(c.pieces[i]));
    }
    auto a = ReadAnswer(conn);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(a->body, fmt::format("{{\"size\":{}}}\n", c.size));
  }
}

// One connection beyond the cap is closed at once; a place that frees up is
// given to the next client.
TEST(ListenerLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  auto opts = ShortLimits();
  opts.idle_timeout = 60s;
  opts.max_connections = 4;
  Service s(opts);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(s.Port()));
    ASSERT_TRUE(held.back()->Send(kHealthz));
    auto a = ReadAnswer(*held.back());
    ASSERT_TRUE(a.has_value());
  }
  {
    RawConn extra(s.Port());
    EXPECT_EQ(extra.ReadToEnd(5000), "");
    EXPECT_TRUE(extra.Eof()) << "closed without waiting for a request";
  }
  // The held connections are still served.
  ASSERT_TRUE(held[0]->Send(kHealthz));
  ASSERT_TRUE(ReadAnswer(*held[0]).has_value());
  held.pop_back();
  EXPECT_TRUE(test::WaitUntil([&] {
    RawConn next(s.Port());
    if (!next.Send(kHealthz)) return false;
    auto a = ReadAnswer(next);
    return a && a->status == 200;
  }));
}

// Connections hold no thread; at most max_workers handlers run at once and
// further requests wait their turn rather than being refused.
TEST(ListenerLimits, HandlersRunOnABoundedPool) {
  auto opts = ShortLimits();
  opts.idle_timeout = 60s;
  opts.max_workers = 2;
  Service s(opts);
  const size_t before = test::ThreadCount();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.Port()));
    ASSERT_TRUE(conns.back()->Send(kHealthz));
  }
  for (auto& c : conns) {
    auto a = ReadAnswer(*c);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_LE(test::ThreadCount(), before + 2) << "300 open connections, no more than the two workers added";

  std::vector<std::unique_ptr<RawConn>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<RawConn>(s.Port()));
    ASSERT_TRUE(holders.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(test::WaitUntil([&] { return s.holding.load() == 2; }));
  EXPECT_TRUE(holders[0]->Quiet(300) && holders[1]->Quiet(0) && holders[2]->Quiet(0));
  EXPECT_EQ(s.holding.load(), 2) << "the third request waits for a worker";
  s.release.Notify();
  for (auto& h : holders) {
    auto a = ReadAnswer(*h);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_EQ(s.holding.load(), 3);
}

}  // namespace
}  // namespace parlox::httpd
