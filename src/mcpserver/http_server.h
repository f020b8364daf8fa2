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
// Listens on 127.0.0.1:port and serves every request with the handler.
using ListenFunc = std::function<base::Result<std::unique_ptr<Endpoint>>(uint16_t port, EndpointHandler handler)>;

// The listener of the program: the loopback HTTP listener of httpd, reading
// request bodies of up to 4 MiB.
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

// The handler of one application: "/mcp" only, Origin and token checked first.
EndpointHandler MakeEndpointHandler(std::shared_ptr<StreamableHandler> mcp, std::string expected_authorization);

}  // namespace parlox::mcpserver
