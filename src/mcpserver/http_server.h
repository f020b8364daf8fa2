// The loopback MCP endpoint: MCP streamable HTTP on 127.0.0.1 at "/mcp",
// admitting only requests that carry the settings' bearer token. The local
// API service owns one and applies the MCP settings to it; what listens on
// the socket is given to it (LoopbackListen, or a fake in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "mcpserver/streamable.h"
#include "tools/tools.h"

namespace parlox::mcpserver {

inline constexpr int64_t kDefaultPort = 4655;

struct HTTPStatus {
  bool running = false;
  std::string url;    // left out when empty
  std::string error;  // left out when empty
  base::JSON ToJSON() const;
  bool operator==(const HTTPStatus&) const = default;
};

// A running listener.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Stops accepting and waits at most `grace` for open requests.
  virtual void Shutdown(std::chrono::milliseconds grace) = 0;
};

using EndpointHandler = std::function<HTTPResponse(const base::Ctx&, const HTTPRequest&)>;
// Looks at a request's head (no body): the answer that refuses it, or none.
using EndpointCheck = std::function<std::optional<HTTPResponse>(const HTTPRequest& head)>;
// Listens on 127.0.0.1:port and serves every request with the handler; a
// listener that can see a head before the body runs the check there.
using ListenFunc =
    std::function<base::Result<std::unique_ptr<Endpoint>>(uint16_t port, EndpointCheck check, EndpointHandler handler)>;

// The listener of the program: the loopback HTTP listener of httpd. It runs
// its Host check and the endpoint's check on each head, before any of the
// body is read, and hands the handler only requests whose body (up to 4 MiB)
// has arrived whole.
ListenFunc LoopbackListen();

class HTTPServer {
 public:
  HTTPServer(tools::Surface surface, std::string version, ListenFunc listen);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Stops what runs (waiting at most 2 s) and starts anew when the settings ask for it.
  void Apply(const config::MCPConfig& cfg);
  HTTPStatus Status() const;
  // Applies settings with everything off.
  void Close();

 private:
  tools::Surface surface_;
  const std::string version_;
  ListenFunc listen_;
  mutable std::mutex mu_;
  std::unique_ptr<Endpoint> srv_;
  HTTPStatus status_;
};

// The check of one application: "/mcp" only (404), a loopback Origin (403)
// and the token by the Bearer scheme (401).
EndpointCheck MakeEndpointCheck(std::string token);
// The handler of one application: the check first, then MCP.
EndpointHandler MakeEndpointHandler(std::shared_ptr<StreamableHandler> mcp, EndpointCheck check);

}  // namespace parlox::mcpserver
