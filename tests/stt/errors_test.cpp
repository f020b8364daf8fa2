#include "stt/errors.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_server.h"
#include "stt/stt.h"
#include "stt/websocket.h"
#include "support/confined.h"
#include "support/descriptors.h"
#include "support/strict.h"
#include "support/wait.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using namespace std::chrono_literals;

TEST(HTTPErrorTextTest, Table) {
  const std::string body300(300, 'b');
  const std::string long_msg(1000, 'm');
  const std::string vi_sentence =
      "Khóa API không hợp lệ hoặc đã hết hạn, hãy kiểm tra lại khóa trong phần cài đặt của bạn. ";
  struct Case {
    int status;
    std::string body, service, want;
  } cases[] = {
      {429, R"({"message":"slow down"})", "Gladia",
       "Gladia is limiting requests (too many at once). status 429: slow down"},
      {401, R"({"err_msg":"bad key","message":"other"})", "Deepgram",
       "Deepgram rejected the API key. status 401: bad key"},
      {403, "", "ElevenLabs", "ElevenLabs rejected the API key. status 403"},
      {402, R"({"error":"no money"})", "Speechmatics",
       "Speechmatics says the account is out of credit. status 402: no money"},
      {500, "", "Gladia", "status 500"},
      {500, "  \n ", "Gladia", "status 500"},
      {500, body300, "Gladia", "status 500: " + std::string(200, 'b') + "\u2026"},
      {400, R"({"error":{"code":1}})", "Gladia", R"(status 400: {"error":{"code":1}})"},
      {400, R"({"message":")" + long_msg + R"("})", "Gladia", "status 400: " + long_msg},
      {400, "  plain text \n", "Gladia", "status 400: plain text"},
      {400, std::string(199, 'x') + "\u00e9\u00e9", "Gladia", "status 400: " + std::string(199, 'x') + "\u2026"},
      // Vietnamese: the "ể" of "kiểm" holds the 199th to the 201st byte, so the text stops before it.
      {401, "Lỗi xác thực: " + vi_sentence + vi_sentence + vi_sentence, "Gladia",
       "Gladia rejected the API key. status 401: Lỗi xác thực: Khóa API không hợp lệ hoặc đã hết hạn, hãy kiểm tra lại "
       "khóa trong phần cài đặt của bạn. Khóa API không hợp lệ hoặc đã hết hạn, hãy ki\u2026"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HTTPErrorText(c.status, c.body, c.service), c.want) << c.status << " " << c.body;
}

TEST(SecondsTest, DurationAndSpan) {
  EXPECT_EQ(SecondsDuration(1.5), std::chrono::milliseconds(1500));
  EXPECT_EQ(SecondsDuration(-0.0000000019), Duration(-1));
  EXPECT_EQ(SecondsDuration(1e300), Duration(INT64_MAX));
  EXPECT_EQ(SecondsSpan(1, 2).second, Duration(std::chrono::seconds(2)));
  EXPECT_EQ(SecondsSpan(2, 2), std::make_pair(Duration(0), Duration(0)));
  EXPECT_EQ(SecondsSpan(-2, -1), std::make_pair(Duration(0), Duration(0)));
  EXPECT_EQ(SecondsSpan(-1, 1).first, std::chrono::seconds(-1));
}

TEST(WebSocketTest, RefusedOpeningCarriesStatusAndBody) {
  FakeServer server;
  server.WebSocket("/ws", [](fakes::WsSession& s) { s.Refuse(402, R"({"message":"pay up"})"); });
  auto conn = ws::Dial(base::Background(), server.WsBaseURL() + "/ws", {});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::IsError(conn.error(), ws::kErrBadHandshake));
  EXPECT_EQ(HandshakeError(conn.error(), "Deepgram"), "Deepgram says the account is out of credit. status 402: pay up");
  FakeServer dead;
  const std::string url = dead.WsBaseURL() + "/ws";
  dead.Stop();
  auto refused = ws::Dial(base::Background(), url, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(HandshakeError(refused.error(), "Deepgram"), refused.error().Message());
}

TEST(WebSocketTest, SendsHeadersAndExchangesFrames) {
  FakeServer server;
  server.WebSocket("/ws", [](fakes::WsSession& s) {
    auto f = s.Read();
    if (f) s.SendText("echo:" + f->data);
    s.Close(4001, "");
  });
  ws::DialOptions opts;
  opts.headers = {{"Authorization", "Token abc"}};
  auto conn = ws::Dial(base::Background(), server.WsBaseURL() + "/ws?model=x&lang=en", opts);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->WriteBinary("pcm"));
  auto m = (*conn)->Read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "echo:pcm");
  auto end = (*conn)->Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(CloseReason(end.error()), "4001");
  auto req = server.Requests()[0];
  EXPECT_TRUE(req.websocket);
  EXPECT_EQ(req.Header("authorization"), "Token abc");
  EXPECT_EQ(req.Query("model"), "x");
}

TEST(WebSocketTest, CloseReasonWithTextAndOtherErrors) {
  FakeServer server;
  server.WebSocket("/ws", [](fakes::WsSession& s) { s.Close(1011, "internal trouble"); });
  auto conn = ws::Dial(base::Background(), server.WsBaseURL() + "/ws", {});
  ASSERT_TRUE(conn);
  auto end = (*conn)->Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(CloseReason(end.error()), "1011 internal trouble");
  EXPECT_EQ(CloseReason(base::Error::New("unexpected EOF")), "unexpected EOF");
}

// A process the program starts while a stream is open (the web view's
// helpers) must not hold its connection past the program's own close: the
// connection is closed on exec.
TEST(WebSocketTest, TheConnectionIsClosedOnExec) {
  FakeServer server;
  server.WebSocket("/ws", [](fakes::WsSession& s) { (void)s.Read(); });
  auto conn = ws::Dial(base::Background(), server.WsBaseURL() + "/ws", {});
  ASSERT_TRUE(conn) << conn.error().Message();
  const std::vector<int> connections = test::ConnectionsTo(server.Port());
  ASSERT_EQ(connections.size(), 1u) << "the client's connection to the server";
  EXPECT_TRUE(test::ClosedOnExec(connections[0]));
  (*conn)->Close();
}

// A peer that neither reads nor answers a ping is named as silent by the
// read and by the write that it holds up alike, whichever of the stream's
// operations the silence timeout reaches first.
TEST(WebSocketTest, ASilentPeerIsNamedByTheReadAndTheWriteItHoldsUp) {
  FakeServer server;
  test::Notification over;
  server.WebSocket("/ws", [&](fakes::WsSession& s) {
    s.Accept();
    s.StopReading();
    over.WaitFor();
  });
  ws::DialOptions opts;
  opts.silence = 300ms;
  auto conn = ws::Dial(base::Background(), server.WsBaseURL() + "/ws", opts);
  ASSERT_TRUE(conn) << conn.error().Message();
  std::string read_error;
  std::thread reader([&] {
    auto m = (*conn)->Read();
    while (m) m = (*conn)->Read();
    read_error = m.error().Message();
  });
  // Writes until the socket's buffers are full and one is held up.
  const std::string chunk(64 << 10, 'a');
  base::Status written = base::Ok();
  while ((written = (*conn)->WriteBinary(chunk))) {
  }
  reader.join();
  over.Notify();
  const std::string silent = "no answer from the service for 300 ms";
  EXPECT_EQ(written.error().Message(), silent);
  EXPECT_EQ(read_error, silent);
  EXPECT_TRUE(base::IsError(written.error(), ws::kErrSilent));
}

TEST(WebSocketTest, TLSNeedsATrustedCA) {
  FakeServer server({.tls = true});
  server.WebSocket("/ws", [](fakes::WsSession& s) { s.SendText("hi"); });
  auto refused = ws::Dial(base::Background(), server.WsBaseURL() + "/ws", {});
  EXPECT_FALSE(refused) << "a client without the test CA must refuse the server";
  ws::DialOptions opts;
  opts.extra_ca_file = server.CaFile();
  auto conn = ws::Dial(base::Background(), server.WsBaseURL() + "/ws", opts);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto m = (*conn)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "hi");
}

TEST(WebSocketTest, PlainWsToAnyHostAndCancellableOpening) {
  for (const std::string url : {"ftp://127.0.0.1/ws", "ws:///ws", "not a url"}) {
    auto bad = ws::Dial(base::Background(), url, {});
    EXPECT_FALSE(bad) << url;
  }
  // A service on another host of a network of the test's own, over plain ws.
  const auto why = test::OnAnotherHost([](const std::string& address) {
    FakeServer lan({.address = address});
    lan.WebSocket("/ws", [](fakes::WsSession& s) { s.SendText("from the network"); });
    auto conn = ws::Dial(base::Background(), lan.WsBaseURL() + "/ws", {});
    ASSERT_TRUE(conn) << conn.error().Message();
    auto m = (*conn)->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "from the network");
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
  FakeServer server;
  server.WebSocket("/ws", [](fakes::WsSession& s) { s.StallOpening(); });
  auto ctx = base::WithTimeout(base::Background(), 200ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = ws::Dial(ctx, server.WsBaseURL() + "/ws", {});
  ASSERT_FALSE(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The opening request went out and no answer came: the deadline explains
  // the failure, never a refusal with a status of its own.
  EXPECT_TRUE(base::IsError(conn.error(), base::kErrDeadlineExceeded)) << conn.error().Message();
  EXPECT_EQ(base::AsError<ws::HandshakeFailure>(conn.error()), nullptr);
  auto cancelled = base::WithCancel(base::Background());
  std::thread canceller([&] {
    server.WaitForRequests(2);
    cancelled->Cancel();
  });
  auto cut = ws::Dial(cancelled, server.WsBaseURL() + "/ws", {});
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::IsError(cut.error(), base::kErrCanceled)) << cut.error().Message();
  ws::DialOptions quick;
  quick.handshake_timeout = 200ms;
  auto timed = ws::Dial(base::Background(), server.WsBaseURL() + "/ws", quick);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Message(), "websocket: opening handshake timed out");
}

TEST(WebSocketTest, TunnelsThroughAnHTTPProxy) {
  FakeServer proxy;
  // The fake answers the CONNECT and then serves the opening on the same connection.
  proxy.Route("CONNECT", "*", fakes::Reply::Text("", 200));
  proxy.WebSocket("/ws", [](fakes::WsSession& s) { s.SendText("through"); });
  ws::DialOptions opts;
  opts.proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.Port());
  auto conn = ws::Dial(base::Background(), "ws://127.0.0.1:9/ws", opts);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto m = (*conn)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "through");
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  EXPECT_EQ(reqs[0].target, "127.0.0.1:9");
  EXPECT_EQ(reqs[0].Header("proxy-authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
  EXPECT_TRUE(reqs[1].websocket);

  proxy.Route("CONNECT", "*", fakes::Reply::Text("denied", 407));
  auto refused = ws::Dial(base::Background(), "ws://127.0.0.1:9/ws", opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "proxyconnect: proxy answered status 407");
}

TEST(WebSocketTest, LoopbackIsNeverProxiedFromTheEnvironment) {
  FakeServer server;
  server.WebSocket("/ws", [](fakes::WsSession& s) { s.SendText("direct"); });
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  auto conn = ws::Dial(base::Background(), server.WsBaseURL() + "/ws", {});
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Read()->data, "direct");
}

}  // namespace
}  // namespace parlox::stt
