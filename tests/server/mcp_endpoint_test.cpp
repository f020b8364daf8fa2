// The service applies the MCP settings to its loopback MCP endpoint, which
// runs on the service's loopback listener.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/http.h"
#include "httpd/listener.h"
#include "httpd/slow_senders.h"
#include "mcpserver/http_server.h"
#include "server_fixture.h"

namespace parlox::server {
namespace {

using testing::ServerFixture;

uint16_t FreePort() {
  auto l = httpd::Listener::Bind({});
  uint16_t p = (*l)->Port();
  (*l)->Shutdown(std::chrono::milliseconds(0));
  return p;
}

class MCPEndpoint : public ServerFixture {};

TEST_F(MCPEndpoint, ServesWithTheTokenAndStopsWithTheService) {
  const uint16_t port = FreePort();
  cfg_.mcp.enabled = true;
  cfg_.mcp.http.enabled = true;
  cfg_.mcp.http.port = port;
  cfg_.mcp.http.token = "secret-token";
  Build();
  auto st = srv_->MCPHTTPServer().Status();
  ASSERT_TRUE(st.running) << st.error;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  req.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  auto no_token = base::http::DefaultClient().Do(ctx, req);
  ASSERT_TRUE(no_token.has_value()) << no_token.error().Message();
  EXPECT_EQ(no_token->status, 401);
  req.headers.emplace_back("Authorization", "Bearer secret-token");
  auto with_token = base::http::DefaultClient().Do(ctx, req);
  ASSERT_TRUE(with_token.has_value());
  EXPECT_NE(with_token->status, 401);
  srv_->Shutdown();
  EXPECT_FALSE(srv_->MCPHTTPServer().Status().running);
  EXPECT_FALSE(base::http::DefaultClient().Do(ctx, req).has_value());
}

// A page that rebinds its own name to 127.0.0.1 reaches the port with its
// name in Host: the endpoint answers only requests naming a loopback address
// with its own port, even when they carry the token.
TEST_F(MCPEndpoint, RefusesRequestsAddressedToAnotherHost) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  const uint16_t port = FreePort();
  cfg_.mcp.enabled = true;
  cfg_.mcp.http.enabled = true;
  cfg_.mcp.http.port = port;
  cfg_.mcp.http.token = "secret-token";
  Build();
  ASSERT_TRUE(srv_->MCPHTTPServer().Status().running);
  struct Case {
    std::vector<std::string> hosts;  // Host headers sent
    bool served;
  } cases[] = {
      {{fmt::format("127.0.0.1:{}", port)}, true},
      {{fmt::format("LocalHost:{}", port)}, true},
      {{"evil.example"}, false},
      {{fmt::format("evil.example:{}", port)}, false},
      {{"127.0.0.1"}, false},
      {{fmt::format("127.0.0.1:{}", port + 1)}, false},
      {{fmt::format("127.0.0.1:{}", port), "evil.example"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("Host: {}", fmt::join(c.hosts, " + ")));
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    for (const auto& h : c.hosts) req.insert(http::field::host, h);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    req.set(http::field::authorization, "Bearer secret-token");
    req.body() =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"t","version":"1"}}})";
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (c.served) {
      EXPECT_EQ(res.result_int(), 200) << res.body();
    } else {
      EXPECT_EQ(res.result_int(), 403);
      EXPECT_EQ(res.body(), "forbidden: unexpected Host\n");
    }
  }
}

// Seventy local clients that trickle a 4 MB body at 1.5 kB/s, as many as
// the endpoint has workers and more, cannot keep an authorised client out:
// those without the token get their 401 from the head alone, and those with
// it hold no worker while their body comes; an initialize with the token is
// answered at once beside them.
TEST_F(MCPEndpoint, SlowSendersCannotTakeTheEndpoint) {
  const uint16_t port = FreePort();
  cfg_.mcp.enabled = true;
  cfg_.mcp.http.enabled = true;
  cfg_.mcp.http.port = port;
  cfg_.mcp.http.token = "secret-token";
  Build();
  ASSERT_TRUE(srv_->MCPHTTPServer().Status().running);
  const std::string head = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nContent-Length: 4000000\r\n",
      port);
  struct Case {
    const char* name;
    std::string authorization;
    bool refused;
  } cases[] = {
      {"without the token", "", true},
      {"with a wrong token", "Authorization: Bearer wrong-token\r\n", true},
      {"with the token", "Authorization: Bearer secret-token\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::parlox::testing::SlowSenders senders(port, 70, head + c.authorization + "\r\n", "[" + std::string(149, ' '),
                                           std::chrono::milliseconds(100));
    ASSERT_TRUE(senders.Ok());
    if (c.refused) {
      for (size_t i = 0; i < senders.size(); ++i) {
        ASSERT_FALSE(senders[i].Quiet(5000)) << "sender " << i << " is answered before its body is sent";
        auto a = ::parlox::testing::ReadAnswer(senders[i]);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->status, 401);
        EXPECT_EQ(a->body, "missing or wrong token: copy it from Parlox → Settings → MCP\n");
        EXPECT_EQ(::parlox::testing::HeaderOf(a->head, "WWW-Authenticate"), "Bearer realm=\"parlox\"");
      }
    }
    base::http::Request init;
    init.method = "POST";
    init.url = fmt::format("http://127.0.0.1:{}/mcp", port);
    init.headers = {{"Content-Type", "application/json"},
                    {"Accept", "application/json, text/event-stream"},
                    {"Authorization", "Bearer secret-token"}};
    init.body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"t","version":"1"}}})";
    auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto answer = base::http::DefaultClient().Do(ctx, init);
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("\"protocolVersion\""), std::string::npos) << answer->body;
  }
}

}  // namespace
}  // namespace parlox::server
