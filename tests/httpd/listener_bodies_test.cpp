// Request bodies and the workers: a head check refuses a request before any
// of its body is read; a body is read whole before its handler takes a
// worker, so clients that send slowly never keep a request that has arrived
// from being answered; a body too large to hold is read by its handler on a
// share of the workers; a body read whole has a deadline its pace cannot
// stretch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "httpd/answer.h"
#include "httpd/http.h"
#include "httpd/json_io.h"
#include "httpd/listener.h"
#include "httpd/router.h"
#include "raw_client.h"
#include "slow_senders.h"
#include "support/wait.h"

namespace parlox::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::ReadAnswer;
using testing::SlowSenders;

// A service whose head check lets through requests carrying "Authorization:
// Bearer ok" and counts every head it sees.
struct Service {
  Router router;
  std::unique_ptr<Listener> listener;
  std::atomic<int> heads{0};
  std::atomic<int> bodies_started{0};

  explicit Service(Listener::Options opts, bool check = true) {
    router.Handle("GET /healthz", [](ResponseWriter& w, Request&) { WriteJSON(w, 200, base::JSON{{"ok", true}}); });
    router.Handle("POST /echo", [this](ResponseWriter& w, Request& r) {
      ++bodies_started;
      auto all = ReadAll(r.Body(), 64 << 20);
      if (!all) return Answer::Of(Refusal{.status = 400, .message = all.error().Message()}).WriteTo(w);
      WriteJSON(w, 200, base::JSON{{"size", all->size()}});
    });
    auto l = Listener::Bind(opts);
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    HeadCheck head_check;
    if (check) {
      head_check = [this](ResponseWriter& w, const Request& r) {
        ++heads;
        if (r.headers.Get("Authorization") == "Bearer ok") return;
        w.Header().Set("WWW-Authenticate", "Bearer");
        w.WriteHeader(401);
        w.Write("no token\n");
      };
    }
    listener->Serve(router.AsHandler(), head_check);
  }
  uint16_t Port() const { return listener->Port(); }

  // A request that has arrived whole, answered within a generous bound.
  bool HealthzAnswersPromptly() {
    RawConn c(Port());
    if (!c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\n\r\n")) return false;
    auto a = ReadAnswerWithin(c, 5000);
    return a && a->status == 200;
  }

  static std::optional<testing::RawAnswer> ReadAnswerWithin(RawConn& c, int ms) {
    if (c.Quiet(ms)) return std::nullopt;
    return ReadAnswer(c);
  }
};

Listener::Options Small() {
  Listener::Options o;
  o.max_workers = 4;
  o.body_min_bytes_per_second = 1000;
  o.body_grace = 1000ms;
  return o;
}

// Eight clients, twice the workers, each sending a 100 kB body at 3 kB/s
// (fast enough never to be cut, slow enough to take half a minute): a
// request that has arrived is answered at once beside them, also while the
// body of a request refused at its head is still being dropped.
TEST(ListenerBodies, SlowSendersLeaveTheWorkersToRequestsThatHaveArrived) {
  struct Case {
    const char* name;
    size_t whole_body_bytes;
    std::string fields;
    int handlers_reading;  // handlers that wait for a body meanwhile
  } cases[] = {
      {"bodies read whole before their handlers", size_t{1} << 20, "Authorization: Bearer ok\r\n", 0},
      {"bodies too large to hold, read by their handlers", 1000, "Authorization: Bearer ok\r\n", 2},
      {"clients that wait for 100 Continue", size_t{1} << 20, "Authorization: Bearer ok\r\nExpect: 100-continue\r\n",
       2},
      {"clients refused at the head, sending the body they declared", size_t{1} << 20, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = Small();
    opts.whole_body_bytes = c.whole_body_bytes;
    opts.max_reading_workers = 2;
    Service s(opts);
    SlowSenders senders(s.Port(), 8, "POST /echo HTTP/1.1\r\nHost: x\r\n" + c.fields + "Content-Length: 100000\r\n\r\n",
                        std::string(300, 'b'), 100ms);
    ASSERT_TRUE(senders.Ok());
    ASSERT_TRUE(test::WaitUntil([&] { return s.heads.load() == 8 && s.bodies_started.load() == c.handlers_reading; }));
    EXPECT_TRUE(s.HealthzAnswersPromptly());
    EXPECT_EQ(s.bodies_started.load(), c.handlers_reading) << "no more handlers wait for a body";
  }
}

// Once a body has arrived whole its handler runs, and the next request of
// the connection follows.
TEST(ListenerBodies, BodiesReadWholeReachTheirHandlers) {
  struct Case {
    const char* name;
    std::string fields;
    std::vector<std::string> pieces;  // sent 20 ms apart
    size_t size;
  } cases[] = {
      {"declared length, in pieces",
       "Content-Length: 70000\r\n",
       {std::string(30000, 'a'), std::string(30000, 'b'), std::string(10000, 'c')},
       70000},
      {"chunked, in pieces",
       "Transfer-Encoding: chunked\r\n",
       {"3e8\r\n" + std::string(1000, 'a') + "\r\n", "3e8\r\n" + std::string(1000, 'b') + "\r\n0\r\n\r\n"},
       2000},
      {"chunked past what is held: the handler reads the rest",
       "Transfer-Encoding: chunked\r\n",
       {"2710\r\n" + std::string(10000, 'a') + "\r\n", "2710\r\n" + std::string(10000, 'b') + "\r\n0\r\n\r\n"},
       20000},
  };
  auto opts = Small();
  opts.whole_body_bytes = 5000;
  Service s(opts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.Port());
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\n" + c.fields + "\r\n"));
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);  // a client sending in pieces
      ASSERT_TRUE(conn.Send(c.pieces[i]));
    }
    ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\n\r\n"));
    auto a = ReadAnswer(conn);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, fmt::format("{{\"size\":{}}}\n", c.size));
    auto next = ReadAnswer(conn);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200);
  }
}

// The check sees the head alone: a refused request gets the check's answer
// before any of its body is sent (no "100 Continue" either), and the
// connection ends; a body above the limit is refused at its head, or once a
// chunked one passes it, and a body of exactly the limit is taken either way.
TEST(ListenerBodies, RefusalsComeAtTheHead) {
  auto opts = Small();
  opts.max_body_bytes = 10000;
  Service s(opts);
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // sent after the answer was read
    int status;
    std::string answer_body;
  } cases[] = {
      {"no token, a large body to come", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n", "abc",
       401, "no token\n"},
      {"no token, waiting for 100 Continue",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4000000\r\n\r\n", "", 401,
       "no token\n"},
      {"declared length above the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 10001\r\n\r\n", "abc", 413,
       "request body too large"},
      {"chunked body growing past the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2710\r\n" +
           std::string(10000, 'a') + "\r\n1\r\na\r\n",
       "abc", 413, "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.Port());
    ASSERT_TRUE(conn.Send(c.head));
    auto a = Service::ReadAnswerWithin(conn, 5000);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.answer_body);
    EXPECT_EQ(testing::HeaderOf(a->head, "Connection"), "close");
    if (c.status == 401) {
      EXPECT_EQ(testing::HeaderOf(a->head, "WWW-Authenticate"), "Bearer");
    }
    (void)conn.Send(c.body);
    EXPECT_EQ(conn.ReadToEnd(), "") << "nothing follows the answer";
    EXPECT_TRUE(conn.Eof());
  }
  EXPECT_EQ(s.bodies_started.load(), 0) << "no handler ran";

  const std::string at_limit(10000, 'a');
  const struct {
    const char* name;
    std::string head;
    std::vector<std::string> pieces;  // sent 20 ms apart
  } taken[] = {
      {"declared length of the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 10000\r\n\r\n",
       {at_limit}},
      {"chunked body of the limit, its end apart",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"2710\r\n" + at_limit + "\r\n", "0\r\n\r\n"}},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.Port());
    ASSERT_TRUE(conn.Send(c.head));
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);  // a client sending in pieces
      ASSERT_TRUE(conn.Send(c.pieces[i]));
    }
    auto a = Service::ReadAnswerWithin(conn, 5000);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "{\"size\":10000}\n");
  }
}

// A client that sends the whole body it declared before it reads the answer,
// as most clients do, reads a refusal sent at the head: the listener drops
// that body before it closes, rather than reset the connection under the
// client while it sends.
TEST(ListenerBodies, AClientThatSendsItsWholeBodyFirstReadsTheRefusal) {
  auto opts = Small();
  opts.max_body_bytes = 4 << 20;
  opts.whole_body_bytes = 4 << 20;
  Service s(opts);
  const std::string body(5'000'000, 'b');
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 100'000)
    chunked += fmt::format("{:x}\r\n{}\r\n", 100'000, body.substr(at, 100'000));
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string answer_body;
  } cases[] = {
      {"declared length above the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 5000000\r\n\r\n" + body, 413,
       "request body too large"},
      {"no token", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" + body, 401, "no token\n"},
      {"chunked body growing past the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       413, "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.Port());
    EXPECT_TRUE(conn.Send(c.request)) << "the connection was reset while the client sent its body";
    auto a = ReadAnswer(conn);
    ASSERT_TRUE(a.has_value()) << "no answer";
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.answer_body);
    EXPECT_EQ(conn.ReadToEnd(), "") << "nothing follows the answer";
    EXPECT_TRUE(conn.Eof());
  }
  EXPECT_EQ(s.bodies_started.load(), 0) << "no handler ran";
}

// A body sent steadily above the minimum rate, but more slowly than its
// whole may take, is cut at its deadline without an answer.
TEST(ListenerBodies, AWholeBodyHasADeadlineItsPaceCannotStretch) {
  auto opts = Small();
  opts.whole_body_deadline = 1500ms;
  Service s(opts);
  SlowSenders sender(s.Port(), 1,
                     "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 100000\r\n\r\n",
                     std::string(300, 'b'), 100ms);
  ASSERT_TRUE(sender.Ok());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sender[0].ReadToEnd(10000), "");
  EXPECT_TRUE(sender[0].Eof()) << "the connection was closed";
  const auto held = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(held, 1400ms) << "not before the deadline";
  EXPECT_LT(held, 8s) << "not stretched by the pace";
  EXPECT_EQ(s.bodies_started.load(), 0);
}

}  // namespace
}  // namespace parlox::httpd
