// The MCP settings endpoints and the loopback MCP endpoint they apply.
#include <netinet/in.h>
#include <sys/socket.h>

#include "config/config.h"
#include "httpd/raw_client.h"
#include "server_fixture.h"

namespace parlox::testing {
namespace {

// A port nothing listens on right now.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Reply {
  int status = 0;
  std::string head, body;
};

// One POST to the endpoint over a real socket.
Reply PostMCP(uint16_t port, const std::string& auth, const std::string& body) {
  RawConn c(port);
  Reply r;
  if (!c.Ok()) return r;
  std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\n"
                    "Accept: application/json, text/event-stream\r\nConnection: close\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  c.Send(req);
  auto head = c.ReadUntil("\r\n\r\n");
  if (!head) return r;
  r.head = *head;
  r.status = std::stoi(head->substr(9, 3));
  size_t cl = head->find("Content-Length: ");
  if (cl == std::string::npos) cl = head->find("content-length: ");
  if (cl != std::string::npos) r.body = c.ReadN(std::stoul(head->substr(cl + 16))).value_or("");
  return r;
}

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

class MCPRoutes : public ServerFixture {
 protected:
  config::Config Saved() { return *config::LoadFile((dir_.Path() / "config.yaml").string()); }
};

TEST_F(MCPRoutes, AnswerShapeAndDefaults) {
  cfg_.mcp.http.port = 0;
  Build();
  Answer a = Do("GET", "/api/mcp");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["enabled"], false);
  EXPECT_EQ(a.json["http"]["port"], 4655) << "port 0 shows the default";
  EXPECT_EQ(a.json["http"]["url"], "");
  EXPECT_EQ(a.json["http"]["error"], "");
  EXPECT_EQ(a.json["http"]["token"], "");
  EXPECT_EQ(a.json["stdio"]["args"], base::JSON::array({"mcp"}));
  EXPECT_FALSE(a.json["stdio"]["command"].get<std::string>().empty());
}

TEST_F(MCPRoutes, ChangesAreCheckedSavedAndApplied) {
  Build();
  struct {
    std::string body;
    int status;
    const char* error;
  } refused[] = {
      {"", 400, "bad json"},
      {"[1]", 400, "bad json"},
      {R"({"enabled":"yes"})", 400, "bad json"},
      {R"({"port":"4700"})", 400, "bad json"},
      {R"({"port":80})", 400, "port must be between 1024 and 65535"},
      {R"({"port":70000})", 400, "port must be between 1024 and 65535"},
      {R"({"port":1023})", 400, "port must be between 1024 and 65535"},
  };
  for (const auto& c : refused) {
    Answer a = Do("PUT", "/api/mcp", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.json.value("error", ""), c.error) << c.body;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "config.yaml")) << "refused changes write nothing";

  for (int port : {1024, 65535}) EXPECT_EQ(Do("PUT", "/api/mcp", fmt::format(R"({{"port":{}}})", port)).status, 200);

  // HTTP on while MCP itself is off: a token is made and saved, nothing listens.
  Answer on = Do("PUT", "/api/mcp", R"({"http_enabled":true})");
  ASSERT_EQ(on.status, 200);
  std::string token = on.json["http"]["token"];
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(on.json["http"]["running"], false);
  EXPECT_EQ(on.json["http"]["error"], "");
  EXPECT_EQ(Saved().mcp.http.token, token);

  // A new token while HTTP is off still replaces the saved one.
  Do("PUT", "/api/mcp", R"({"http_enabled":false})");
  Answer fresh = Do("POST", "/api/mcp/token");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.json["http"]["token"], token);
  EXPECT_EQ(Saved().mcp.http.token, fresh.json["http"]["token"]);
}

TEST_F(MCPRoutes, EndpointFollowsTheSettings) {
  Build();
  const uint16_t port = FreePort();
  Answer a = Do("PUT", "/api/mcp",
                fmt::format(R"({{"enabled":true,"http_enabled":true,"allow_writes":true,"port":{}}})", port));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["http"]["running"], true) << a.body;
  EXPECT_EQ(a.json["http"]["url"], fmt::format("http://127.0.0.1:{}/mcp", port));
  const std::string token = a.json["http"]["token"];

  Reply ok = PostMCP(port, "Bearer " + token, kInit);
  EXPECT_EQ(ok.status, 200) << ok.head;
  EXPECT_NE(ok.body.find("\"serverInfo\""), std::string::npos);
  EXPECT_NE(ok.head.find("Mcp-Session-Id"), std::string::npos);
  Reply none = PostMCP(port, "", kInit);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "missing or wrong token: copy it from Parlox → Settings → MCP\n");
  EXPECT_NE(none.head.find("Bearer realm=\"parlox\""), std::string::npos);
  // The scheme's name in any case, as HTTP compares it; the token itself exactly.
  EXPECT_EQ(PostMCP(port, "bearer " + token, kInit).status, 200);
  EXPECT_EQ(PostMCP(port, "Bearer " + token + "x", kInit).status, 401);

  // A new token: the old one stops working at once.
  Answer rotated = Do("POST", "/api/mcp/token");
  ASSERT_EQ(rotated.json["http"]["running"], true);
  EXPECT_EQ(PostMCP(port, "Bearer " + token, kInit).status, 401);
  EXPECT_EQ(PostMCP(port, "Bearer " + rotated.json["http"]["token"].get<std::string>(), kInit).status, 200);

  // A second service asking for the same port reports it and stays up.
  test::TempDir other;
  config::Config taken = *srv_->Config();
  auto store2 = meeting::NewStore((other.Path() / "meetings").string());
  auto srv2 = server::Server::New(tools::New(*store2), taken, "test");
  auto r = httpd::Call(srv2->AsHandler(), "GET", "/api/mcp");
  auto j = *base::ParseJSON(r.body);
  EXPECT_EQ(j["http"]["running"], false);
  EXPECT_TRUE(j["http"]["error"].get<std::string>().starts_with(fmt::format("couldn't open port {}: ", port)))
      << r.body;
  srv2->Shutdown();

  // Turning MCP off stops the endpoint.
  Answer off = Do("PUT", "/api/mcp", R"({"enabled":false})");
  EXPECT_EQ(off.json["http"]["running"], false);
  EXPECT_EQ(PostMCP(port, "Bearer " + rotated.json["http"]["token"].get<std::string>(), kInit).status, 0);
}

}  // namespace
}  // namespace parlox::testing
