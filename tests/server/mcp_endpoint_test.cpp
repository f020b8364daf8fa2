// The service applies the MCP settings to its loopback MCP endpoint, which
// runs on the service's loopback listener.
#include <gtest/gtest.h>

#include "base/http.h"
#include "httpd/listener.h"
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

}  // namespace
}  // namespace parlox::server
