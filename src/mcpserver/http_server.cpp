/*
 * Keeps at most one loopback MCP listener in step with the settings. Apply shuts down any running
 * endpoint and resets the status. When MCP and HTTP are on, a token is set and the port is valid,
 * it builds a fresh protocol, check and handler and passes them to the given listen function. The
 * outcome, a URL or an error text, is what Status reports. Close applies a default MCPConfig.
 */
#include "mcpserver/http_server.h"

#include "mcpserver/mcpserver.h"

namespace parlox::mcpserver {

base::JSON HTTPStatus::ToJSON() const {
  base::JSON j = base::JSON::object();
  j["running"] = running;
  if (!url.empty()) j["url"] = url;
  if (!error.empty()) j["error"] = error;
  return j;
}

EndpointCheck MakeEndpointCheck(std::string token) {
  return [token = std::move(token)](const HTTPRequest& req) -> std::optional<HTTPResponse> {
    if (req.path != "/mcp") {
      return HTTPResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
    }
    // Pages of other sites must not reach the endpoint through the user's browser.
    if (!LoopbackOrigin(req.Header("Origin"))) {
      return HTTPResponse{403, {{"Content-Type", "text/plain; charset=utf-8"}}, "forbidden origin\n"};
    }
    if (!TokenMatches(token, req.Header("Authorization"))) return Unauthorized();
    return std::nullopt;
  };
}

EndpointHandler MakeEndpointHandler(std::shared_ptr<StreamableHandler> mcp, EndpointCheck check) {
  return [mcp = std::move(mcp), check = std::move(check)](const base::Ctx& ctx, const HTTPRequest& req) {
    // The check runs again on the whole request, so a listener that never calls it on the head
    // still refuses the same requests.
    if (auto refused = check(req)) return std::move(*refused);
    return mcp->Serve(ctx, req);
  };
}

HTTPServer::HTTPServer(tools::Surface surface, std::string version, ListenFunc listen)
    : surface_(std::move(surface)), version_(std::move(version)), listen_(std::move(listen)) {}

HTTPServer::~HTTPServer() { Close(); }

void HTTPServer::Apply(const config::MCPConfig& cfg) {
  std::lock_guard l(mu_);
  // The old endpoint is stopped before a new one binds, since both may want the same port. mu_ is
  // held throughout, so Status can wait up to the 2 s grace.
  if (srv_) {
    srv_->Shutdown(std::chrono::seconds(2));
    srv_.reset();
  }
  status_ = HTTPStatus{};
  if (!cfg.enabled || !cfg.http.enabled) return;
  if (cfg.http.token.empty()) {
    status_.error = "no token set";
    return;
  }
  // Port 0 means kDefaultPort; anything outside 1-65535 is reported, not clamped.
  int64_t port = cfg.http.port == 0 ? kDefaultPort : cfg.http.port;
  if (port < 1 || port > 65535) {
    status_.error = fmt::format("couldn't open port {}: port out of range", port);
    return;
  }
  auto protocol = New(surface_, cfg.allow_writes, version_);
  auto check = MakeEndpointCheck(cfg.http.token);
  // The same check goes both into the handler and to the listener for use on heads.
  auto handler = MakeEndpointHandler(std::make_shared<StreamableHandler>(protocol), check);
  auto ep = listen_ ? listen_(static_cast<uint16_t>(port), std::move(check), std::move(handler))
                    : base::Result<std::unique_ptr<Endpoint>>(base::Fail(base::Error::New("no listener")));
  if (!ep) {
    status_.error = fmt::format("couldn't open port {}: {}", port, ep.error().Message());
    return;
  }
  srv_ = std::move(*ep);
  status_.running = true;
  status_.url = fmt::format("http://127.0.0.1:{}/mcp", port);
}

HTTPStatus HTTPServer::Status() const {
  std::lock_guard l(mu_);
  return status_;
}

void HTTPServer::Close() { Apply(config::MCPConfig{}); }

}  // namespace parlox::mcpserver
