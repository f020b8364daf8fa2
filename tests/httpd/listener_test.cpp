// The loopback listener: bodies read in pieces, Expect: 100-continue, chunked
// answers line by line, path values with %2F, keep-alive, the loopback guard
// and shutting down while a request runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/json.h"
#include "httpd/answer.h"
#include "httpd/guard.h"
#include "httpd/http.h"
#include "httpd/json_io.h"
#include "httpd/listener.h"
#include "httpd/router.h"
#include "raw_client.h"
#include "support/descriptors.h"
#include "support/wait.h"

namespace parlox::httpd {
namespace {

using testing::RawConn;
using testing::ReadAnswer;

// n bytes that show where each one belongs: a byte lost, repeated or moved
// changes them.
std::string Pattern(size_t n, size_t seed = 0) {
  std::string out(n, '\0');
  // Each byte is 'a' plus (i*7 + seed + i/251) mod 26. With seed 0, bytes 0, 1 and 2 are 'a', 'h'
  // and 'o'. The i/251 term adds one every 251 bytes, so byte 251 is 'q' where 'p' would repeat
  // the 26-byte cycle. A block shifted by a multiple of 26 therefore still shows up. The seed
  // makes each piece of an answer differ from its neighbours.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed + i / 251) % 26);
  return out;
}

// The sizes of a comma-separated list ("1,300000").
std::vector<size_t> Sizes(const std::string& list) {
  // Splits at each comma and parses every piece as a decimal number. For "1,300000", the first
  // pass stops at the comma at 1 and pushes 1. The next starts at 2, finds no comma, is clamped to
  // the length 8 and pushes 300000. An empty list gives no sizes, and an empty piece such as
  // "1,,2" makes std::stoul throw.
  std::vector<size_t> out;
  for (size_t start = 0; start < list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    out.push_back(static_cast<size_t>(std::stoul(list.substr(start, comma - start))));
    start = comma + 1;
  }
  return out;
}

// Routes and a listener started with default options, plus the state the handlers share with the
// tests. A Fixture lives for one test, and the counters and signals below are never reset within
// it.
struct Fixture {
  Router router;
  std::unique_ptr<Listener> listener;
  // Counted over every /echo request of this Fixture, so the "reads" it reports adds up across
  // requests.
  std::atomic<int> body_reads{0};
  std::promise<void> slow_started;
  std::promise<void> slow_release;
  // Members are built in declaration order, so slow_release exists before its future is taken
  // here. The shared future lets the /slow handler wait while the test keeps the promise to set.
  std::shared_future<void> release = slow_release.get_future().share();
  // Set by each /wait-cancel request, so a test uses it for one such request.
  test::Notification wait_started;  // a /wait-cancel request reached its handler
  test::Notification wait_ended;    // ... and its context was cancelled

  Fixture() {
    // Reads the body in pieces of up to 4096 bytes until a read returns 0, echoing it all with the
    // cumulative read count. A failed read is answered with 400 and the read's own error message.
    router.Handle("POST /echo", [this](ResponseWriter& w, Request& r) {
      std::string all;
      char buf[4096];
      for (;;) {
        auto n = r.Body()->Read(buf, sizeof buf);
        if (!n) {
          Answer::Of(Refusal{.status = 400, .message = n.error().Message()}).WriteTo(w);
          return;
        }
        if (*n == 0) break;
        ++body_reads;
        all.append(buf, *n);
      }
      WriteJSON(w, 200, base::JSON{{"body", all}, {"reads", body_reads.load()}});
    });
    // Anything ReadJSONObject rejects is answered 400; an accepted object is written back as it
    // was read.
    router.Handle("POST /json", [](ResponseWriter& w, Request& r) {
      auto j = ReadJSONObject(r);
      if (!j) return Answer::Of(Refusal{.status = 400, .message = "bad json"}).WriteTo(w);
      WriteJSON(w, 200, *j);
    });
    router.Handle("POST /refuse", [](ResponseWriter& w, Request&) {
      Answer::Of(Refusal{.status = 400, .message = "refused"}).WriteTo(w);
    });
    router.Handle("GET /items/{id}", [](ResponseWriter& w, Request& r) {
      WriteJSON(w, 200, base::JSON{{"id", r.PathValue("id")}});
    });
    // Three NDJSON lines, each flushed on its own so it leaves as its own chunk, with a 20 ms wait
    // on the request's context between them.
    router.Handle("GET /stream", [](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "application/x-ndjson");
      w.WriteHeader(200);
      for (int i = 0; i < 3; ++i) {
        w.Write(fmt::format("{{\"line\":{}}}\n", i));
        w.Flush();
        r.Context()->WaitFor(std::chrono::milliseconds(20));
      }
    });
    // Tells the test it has started, then blocks until slow_release is set. A second /slow in the
    // same Fixture would set slow_started twice, which std::promise rejects with an exception.
    router.Handle("GET /slow", [this](ResponseWriter& w, Request&) {
      slow_started.set_value();
      release.wait();
      WriteJSON(w, 200, base::JSON{{"status", "done"}});
    });
    // wait_ended is notified only once Wait returns. The shutdown and hang-up tests take that as
    // the request's context being cancelled.
    router.Handle("GET /wait-cancel", [this](ResponseWriter& w, Request& r) {
      wait_started.Notify();
      r.Context()->Wait();
      wait_ended.Notify();
      WriteJSON(w, 200, base::JSON{{"status", "cancelled"}});
    });
    // One write of 1 MiB with no declared length.
    router.Handle("GET /big", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      w.Write(std::string(1 << 20, 'x'));
    });
    // Pieces of a size above and below what the listener holds before it
    // sends, with or without a declared length.
    router.Handle("GET /pieces", [](ResponseWriter& w, Request& r) {
      const auto q = r.URLQuery();
      if (q.Has("length")) w.Header().Set("Content-Length", q.Value("length"));
      w.WriteHeader(200);
      size_t seed = 0;
      for (size_t size : Sizes(q.Value("sizes"))) {
        if (!w.Write(Pattern(size, seed++))) return;
      }
    });
    // Declares 10 bytes, sends the head, then writes only 5, so the answer cannot end by its
    // length.
    router.Handle("GET /short", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Length", "10");
      w.WriteHeader(200);
      w.Flush();
      w.Write("12345");
    });
    // Catch-all for every path no other route matches.
    router.Handle("/", [](ResponseWriter& w, Request&) {
      Answer::Of(Refusal{.status = 404, .message = "front end"}).WriteTo(w);
    });
    auto l = Listener::Start(router.AsHandler());
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
  }
  uint16_t Port() const { return listener->Port(); }
};

TEST(Listener, BodySentInOneBytePiecesWithChunkedFraming) {
  Fixture f;
  RawConn c(f.Port());
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send("POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // The é is two UTF-8 bytes, and the loop goes byte by byte, so its two bytes arrive in separate
  // one-byte chunks. The listener must join them before the JSON is read.
  std::string body = R"({"title":"héllo"})";
  for (char ch : body) {
    ASSERT_TRUE(c.Send(fmt::format("1\r\n{}\r\n", ch)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(c.Send("0\r\n\r\n"));
  auto a = ReadAnswer(c);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  // The answer body is the object as WriteJSON writes it, followed by a newline.
  EXPECT_EQ(a->body, "{\"title\":\"héllo\"}\n");
}

TEST(Listener, ContinueIsSentOnlyWhenTheBodyIsRead) {
  Fixture f;
  {
    RawConn c(f.Port());
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto cont = c.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(cont.has_value());
    EXPECT_EQ(*cont, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("hello"));
    auto a = ReadAnswer(c);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_NE(a->body.find("\"body\":\"hello\""), std::string::npos);
  }
  {
    // A handler that answers without reading: no 100, the answer, then the connection closes.
    RawConn c(f.Port());
    ASSERT_TRUE(c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto a = ReadAnswer(c);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 400);
    // The 5 body bytes were never read, so the connection cannot carry another request and the
    // answer says it will close.
    EXPECT_EQ(testing::HeaderOf(a->head, "Connection"), "close");
  }
}

TEST(Listener, StreamedAnswerArrivesLineByLine) {
  Fixture f;
  RawConn c(f.Port());
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = ReadAnswer(c);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(testing::HeaderOf(a->head, "Transfer-Encoding"), "chunked");
  ASSERT_EQ(a->chunks.size(), 3u);
  EXPECT_EQ(a->chunks[0], "{\"line\":0}\n");
  EXPECT_EQ(a->chunks[2], "{\"line\":2}\n");
}

TEST(Listener, StreamedAnswerToAnHTTP10ClientEndsWithTheConnection) {
  Fixture f;
  RawConn c(f.Port());
  // An HTTP/1.0 client has no chunked framing, so the lines come unframed and the end of the
  // connection marks the answer's end.
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.0\r\nHost: x\r\n\r\n"));
  std::string all = c.ReadToEnd();
  EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(all.find("{\"line\":0}\n{\"line\":1}\n{\"line\":2}\n"), std::string::npos);
  EXPECT_TRUE(c.Eof());
}

TEST(Listener, BodyShorterThanItsLengthEndsTheConnection) {
  Fixture f;
  RawConn c(f.Port());
  // The head promised 10 bytes and only 5 followed. Closing the connection is the only way the
  // client learns the answer ended early.
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string all = c.ReadToEnd();
  EXPECT_NE(all.find("Content-Length: 10"), std::string::npos);
  EXPECT_TRUE(all.ends_with("12345"));
  EXPECT_TRUE(c.Eof());
}

// A process the program starts (a browser, an update's hand-over) inherits
// neither the listening socket nor a connection the listener accepted: it
// would hold the port, or a client's connection, past the program's close.
TEST(Listener, ItsSocketAndTheConnectionsItAcceptsAreClosedOnExec) {
  Fixture f;
  RawConn c(f.Port());
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send("GET /items/a HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the answer ensures the connection was accepted before the descriptors are listed.
  const auto answer = ReadAnswer(c);  // accepted, and held open for the next request
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  std::vector<int> listening, accepted;
  // Sorts this process's sockets on the port into the listening one and those the listener
  // accepted. RawConn's own socket is expected to be neither.
  for (const int fd : test::SocketsOn(f.Port())) (test::Listening(fd) ? listening : accepted).push_back(fd);
  ASSERT_EQ(listening.size(), 1u);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(test::ClosedOnExec(listening[0])) << "the listening socket";
  EXPECT_TRUE(test::ClosedOnExec(accepted[0])) << "an accepted connection";
}

TEST(Listener, KeepAliveAndPipelinedRequests) {
  Fixture f;
  RawConn c(f.Port());
  // Three requests in one send. %2F must come through as "a/b" in one path value rather than split
  // the path. The POST body of exactly 3 bytes must be taken whole before the next head.
  ASSERT_TRUE(
      c.Send("GET /items/a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n"
             "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
             "GET /items/plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a1 = ReadAnswer(c);
  auto a2 = ReadAnswer(c);
  auto a3 = ReadAnswer(c);
  ASSERT_TRUE(a1 && a2 && a3);
  EXPECT_EQ(a1->body, "{\"id\":\"a/b\"}\n");
  EXPECT_NE(a2->body.find("\"abc\""), std::string::npos);
  EXPECT_EQ(a3->body, "{\"id\":\"plain\"}\n");
}

TEST(Listener, UnreadBodyIsSkippedBeforeTheNextRequest) {
  Fixture f;
  RawConn c(f.Port());
  ASSERT_TRUE(
      c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
             "GET /items/next HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a1 = ReadAnswer(c);
  auto a2 = ReadAnswer(c);
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->status, 400);
  EXPECT_EQ(a2->body, "{\"id\":\"next\"}\n");
}

TEST(Listener, HeadAndLargeAnswers) {
  Fixture f;
  RawConn c(f.Port());
  // The HEAD answer carries the length its GET would have, 11 bytes for {"id":"x"} plus the
  // newline, but no body. The GET /big answer must follow it directly.
  ASSERT_TRUE(c.Send("HEAD /items/x HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a1 = ReadAnswer(c, true);
  ASSERT_TRUE(a1.has_value());
  EXPECT_EQ(a1->status, 200);
  EXPECT_EQ(testing::HeaderOf(a1->head, "Content-Length"), "11");
  auto a2 = ReadAnswer(c);
  ASSERT_TRUE(a2.has_value());
  EXPECT_EQ(a2->body.size(), size_t{1} << 20);
}

// Pieces larger than what the listener holds before sending go out from the
// handler's own bytes: the answer is the same, byte for byte and in order,
// in either framing, beside smaller pieces, and the connection carries the
// next request.
TEST(Listener, LargePiecesArriveWholeInEitherFraming) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    bool declare_length;
  };
  // Sizes that fall on both sides of what the listener holds before it sends, alone and mixed, to
  // exercise each path by which bytes go out.
  const Case cases[] = {
      {"one large piece, chunked", {1 << 20}, false},
      {"one large piece, declared length", {1 << 20}, true},
      {"small, large, small, large, chunked", {100, 300 * 1024, 5, 2 << 20}, false},
      {"small, large, small, declared length", {100, 300 * 1024, 5}, true},
      {"small pieces past the threshold, then a large one", {200 * 1024, 200 * 1024, 400 * 1024}, false},
  };
  Fixture f;
  RawConn c(f.Port());
  // One connection for every case, so each answer's framing must end exactly where the next answer
  // begins.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::string want, sizes;
    for (size_t i = 0; i < t.sizes.size(); ++i) {
      want += Pattern(t.sizes[i], i);
      sizes += (i ? "," : "") + std::to_string(t.sizes[i]);
    }
    std::string target = "/pieces?sizes=" + sizes;
    // The declared length is the sum of the pieces; for the third case that is 100 + 307200 + 5 =
    // 307305.
    if (t.declare_length) target += "&length=" + std::to_string(want.size());
    ASSERT_TRUE(c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = ReadAnswer(c);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(testing::HeaderOf(a->head, "Transfer-Encoding"), t.declare_length ? "" : "chunked");
    EXPECT_EQ(a->body.size(), want.size());
    EXPECT_TRUE(a->body == want);
  }
  ASSERT_TRUE(c.Send("GET /items/after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = ReadAnswer(c);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "{\"id\":\"after\"}\n");
}

TEST(Listener, ShutdownWaitsForARunningRequest) {
  Fixture f;
  RawConn idle(f.Port());
  RawConn busy(f.Port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Shutdown starts only once the handler is running, so the request counts as in flight.
  f.slow_started.get_future().wait();
  std::thread stopper([&] { f.listener->Shutdown(std::chrono::seconds(5)); });
  // The idle connection is closed at once; the running request still finishes.
  EXPECT_EQ(idle.ReadToEnd(2000), "");
  EXPECT_TRUE(idle.Eof());
  // Released only after the idle connection was seen closed, proving the close did not wait for
  // the running request.
  f.slow_release.set_value();
  auto a = ReadAnswer(busy);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(testing::HeaderOf(a->head, "Connection"), "close");
  stopper.join();
  RawConn after(f.Port());
  // Any of connecting, sending or getting an answer failing counts as the listener having stopped.
  EXPECT_FALSE(after.Ok() && after.Send("GET /items/x HTTP/1.1\r\nHost: x\r\n\r\n") && ReadAnswer(after));
}

TEST(Listener, ShutdownCancelsRequestsAfterTheGracePeriod) {
  Fixture f;
  RawConn busy(f.Port());
  ASSERT_TRUE(busy.Send("GET /wait-cancel HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(f.wait_started.WaitFor());
  auto t0 = std::chrono::steady_clock::now();
  // A grace of 100 ms. The handler only ends on cancellation, so Shutdown returning well under 3 s
  // shows it cancelled rather than waited.
  f.listener->Shutdown(std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(f.wait_ended.WaitFor()) << "the request's context was cancelled";
}

TEST(Listener, ClientHangUpCancelsTheRequestContext) {
  Fixture f;
  {
    RawConn c(f.Port());
    ASSERT_TRUE(c.Send("GET /wait-cancel HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Leaving this scope closes the connection while the handler is still waiting.
    ASSERT_TRUE(f.wait_started.WaitFor());
  }
  // The handler returns once its context is cancelled, so shutdown is prompt.
  EXPECT_TRUE(f.wait_ended.WaitFor()) << "hanging up cancelled the request's context";
  auto t0 = std::chrono::steady_clock::now();
  f.listener->Shutdown(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// A request the listener cannot parse gets its own 400 answer and the
// connection closes: the declared length must be the body's, or a client
// waits for bytes that never come (or reads a truncated body).
TEST(Listener, UnreadableRequestGetsAFramed400) {
  Fixture f;
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"garbage request line", "NOT HTTP AT ALL\r\n\r\n"},
      {"bad version", "GET /items/1 HTTP/9\r\nHost: x\r\n\r\n"},
      {"header line without a colon", "GET /items/1 HTTP/1.1\r\nHost x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(f.Port());
    ASSERT_TRUE(conn.Send(c.request));
    std::string all = conn.ReadToEnd();
    ASSERT_TRUE(conn.Eof());
    // Splits the answer at the end of its head so the declared length can be checked against the
    // bytes that followed. "400 Bad Request" is 15 bytes.
    auto split = all.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << all;
    std::string head = all.substr(0, split + 4);
    std::string body = all.substr(split + 4);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 400");
    EXPECT_EQ(testing::HeaderOf(head, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(body, "400 Bad Request");
  }
}

// The guard in front of the handler, and as the listener's check of each
// head, lets through the same requests.
TEST(LoopbackGuard, HostAndOrigin) {
  Router router;
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { WriteJSON(w, 200, base::JSON{{"ok", true}}); });
  for (const bool at_head : {false, true}) {
    SCOPED_TRACE(at_head ? "the listener's head check" : "the guard in front of the handler");
    // Binding first gives the port before serving, since both the check and the guard are built
    // for that port.
    auto l = Listener::Bind({});
    ASSERT_TRUE(l.has_value());
    uint16_t port = (*l)->Port();
    if (at_head) {
      (*l)->Serve(router.AsHandler(), LoopbackCheck(port));
    } else {
      (*l)->Serve(LoopbackGuard(router.AsHandler(), port));
    }
    struct Case {
      std::string headers;
      int status;
    } cases[] = {
        {fmt::format("Host: 127.0.0.1:{}\r\n", port), 200},
        {fmt::format("Host: localhost:{}\r\n", port), 200},
        {fmt::format("Host: 127.0.0.1:{}\r\nOrigin: http://127.0.0.1:{}\r\n", port, port), 200},
        {fmt::format("Host: localhost:{}\r\nOrigin: http://localhost:{}\r\n", port, port), 200},
        {"Host: evil.example\r\n", 403},
        {fmt::format("Host: 127.0.0.1:{}\r\n", port + 1), 403},
        {fmt::format("Host: 127.0.0.1:{}\r\nOrigin: http://evil.example\r\n", port), 403},
        {fmt::format("Host: 127.0.0.1:{}\r\nOrigin: null\r\n", port), 403},
        {"", 403},
    };
    // A fresh connection per case, so a refusal that closes the connection cannot affect the next
    // case.
    for (const auto& c : cases) {
      RawConn conn(port);
      ASSERT_TRUE(conn.Send("GET /ok HTTP/1.1\r\n" + c.headers + "\r\n"));
      auto a = ReadAnswer(conn);
      ASSERT_TRUE(a.has_value()) << c.headers;
      EXPECT_EQ(a->status, c.status) << c.headers;
    }
  }
}

}  // namespace
}  // namespace parlox::httpd
