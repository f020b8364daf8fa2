/*
 * Tests HTTPServer, which turns the MCP settings into an endpoint and a status, by giving it a
 * fake endpoint factory. The factory lambda in SetUp records each port it is asked for and fails
 * for taken_. Otherwise it keeps the check and handler the server passes and returns a
 * FakeEndpoint, which only counts Shutdown calls and keeps the last grace period. check_ and
 * handler_ are set only after an Apply that opens an endpoint.
 */
#include "mcpserver/http_server.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "meeting/store.h"
#include "support/temp_dir.h"

namespace parlox::mcpserver {
namespace {

namespace fs = std::filesystem;

// Writes through pointers into the fixture, so the counts remain readable after the endpoint is
// gone.
struct FakeEndpoint : Endpoint {
  FakeEndpoint(int* shutdown_count, std::chrono::milliseconds* last_grace)
      : shutdowns(shutdown_count), grace(last_grace) {}
  void Shutdown(std::chrono::milliseconds g) override {
    ++*shutdowns;
    *grace = g;
  }
  int* shutdowns;
  std::chrono::milliseconds* grace;
};

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    surface_ = std::make_unique<tools::Surface>(tools::New(*meeting::NewStore(dir_.string())));
    server_ = std::make_unique<HTTPServer>(
        *surface_, "9.9",
        [this](uint16_t port, EndpointCheck check, EndpointHandler h) -> base::Result<std::unique_ptr<Endpoint>> {
          ports_.push_back(port);
          if (port == taken_) return base::Fail(base::Error::New("bind: address already in use"));
          check_ = std::move(check);
          handler_ = std::move(h);
          return std::make_unique<FakeEndpoint>(&shutdowns_, &grace_);
        });
  }
  // Resetting here destroys the server before ports_, shutdowns_, grace_ and the stored callbacks.
  // Those members are declared after server_ and would otherwise be destroyed first.
  void TearDown() override { server_.reset(); }
  // Builds a config with MCP and its HTTP endpoint both on. Port 0 asks for the default port.
  static config::MCPConfig On(int64_t port, std::string token = "secret") {
    config::MCPConfig c;
    c.enabled = true;
    c.http.enabled = true;
    c.http.port = port;
    c.http.token = std::move(token);
    return c;
  }

  test::TempDir tmp_{"mcp-http"};
  fs::path dir_ = tmp_ / "meetings";
  std::unique_ptr<tools::Surface> surface_;
  std::unique_ptr<HTTPServer> server_;
  std::vector<uint16_t> ports_;
  uint16_t taken_ = 0;
  int shutdowns_ = 0;
  std::chrono::milliseconds grace_{0};
  EndpointCheck check_;
  EndpointHandler handler_;
};

TEST_F(HTTPServerTest, StatusTable) {
  // The factory refuses port 5000, as if another process held it.
  taken_ = 5000;
  config::MCPConfig off_http = On(0);
  off_http.http.enabled = false;
  config::MCPConfig off_all = On(0);
  off_all.enabled = false;
  struct {
    const char* name;
    config::MCPConfig cfg;
    HTTPStatus want;
  } cases[] = {
      {"off", config::MCPConfig{}, {}},
      {"http off", off_http, {}},
      {"mcp off", off_all, {}},
      {"no token", On(0, ""), {false, "", "no token set"}},
      {"default port", On(0), {true, "http://127.0.0.1:4655/mcp", ""}},
      {"own port", On(5001), {true, "http://127.0.0.1:5001/mcp", ""}},
      {"taken", On(5000), {false, "", "couldn't open port 5000: bind: address already in use"}},
      {"out of range", On(70000), {false, "", "couldn't open port 70000: port out of range"}},
  };
  for (const auto& c : cases) {
    server_->Apply(c.cfg);
    EXPECT_EQ(server_->Status(), c.want) << c.name;
  }
  // Only the default, own-port and taken cases reach the factory. Disabled configs and a missing
  // token stop earlier, and 70000 is refused before binding.
  EXPECT_EQ(ports_, (std::vector<uint16_t>{4655, 5001, 5000}));
  // The endpoints for 4655 and 5001 are each shut down when the next config is applied. The
  // refused bind on 5000 made no endpoint.
  EXPECT_EQ(shutdowns_, 2) << "each running endpoint is shut down by the next application";
  EXPECT_EQ(grace_, std::chrono::seconds(2)) << "open requests get at most 2 s";
  // A stopped status serializes without a url field.
  EXPECT_EQ(server_->Status().ToJSON(),
            base::JSON({{"running", false}, {"error", "couldn't open port 70000: port out of range"}}));
}

TEST_F(HTTPServerTest, EndpointChecksPathOriginAndToken) {
  server_->Apply(On(0, "tok"));
  ASSERT_TRUE(handler_ && check_);
  auto ctx = base::Background();
  auto req = [](std::string path, std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Accept", "application/json, text/event-stream");
    headers.emplace_back("Content-Type", "application/json");
    return HTTPRequest{"POST", std::move(path), std::move(headers),
                       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"};
  };
  struct {
    const char* name;
    HTTPRequest r;
    int status;
  } cases[] = {
      {"right token", req("/mcp", {{"Authorization", "Bearer tok"}}), 200},
      {"no token", req("/mcp", {}), 401},
      {"lower-case scheme", req("/mcp", {{"Authorization", "bearer tok"}}), 200},
      {"upper-case scheme", req("/mcp", {{"Authorization", "BEARER tok"}}), 200},
      {"token in another case", req("/mcp", {{"Authorization", "Bearer TOK"}}), 401},
      {"wrong token", req("/mcp", {{"Authorization", "Bearer tol"}}), 401},
      {"other path, no check", req("/mcp/", {}), 404},
      {"root", req("/", {}), 404},
      {"foreign origin", req("/mcp", {{"Authorization", "Bearer tok"}, {"Origin", "https://evil.example"}}), 403},
      {"loopback origin", req("/mcp", {{"Authorization", "Bearer tok"}, {"Origin", "http://localhost:3000"}}), 200},
  };
  for (auto& c : cases) {
    // The handler answers the full request. check_ sees only the head and returns a response only
    // when it refuses.
    HTTPResponse r = handler_(ctx, c.r);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The head alone gives the same refusal.
    HTTPRequest head = c.r;
    head.body.clear();
    auto refused = check_(head);
    // When check_ returns no refusal, the request counts as 200.
    EXPECT_EQ(refused ? refused->status : 200, c.status) << c.name;
    if (r.status == 401) {
      EXPECT_EQ(r.body, "missing or wrong token: copy it from Parlox → Settings → MCP\n");
      EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer realm=\"parlox\""}));
    }
  }
}

}  // namespace
}  // namespace parlox::mcpserver
