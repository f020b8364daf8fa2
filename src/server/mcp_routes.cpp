// The MCP settings endpoints: read the `mcp` block with the endpoint's state,
// change it, and make a new token. Every change is saved, reloaded and applied
// to the loopback MCP endpoint at once.
#include <unistd.h>

#include <climits>

#include "httpd/json_io.h"
#include "mcpserver/http_server.h"
#include "mcpserver/mcpserver.h"
#include "server/server.h"

namespace parlox::server {
namespace {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void Server::RegisterMCPRoutes() {
  mux_.Handle("GET /api/mcp", [this](httpd::ResponseWriter& w, httpd::Request& r) { HandleGetMCP(w, r); });
  mux_.Handle("PUT /api/mcp", [this](httpd::ResponseWriter& w, httpd::Request& r) { HandlePutMCP(w, r); });
  mux_.Handle("POST /api/mcp/token", [this](httpd::ResponseWriter& w, httpd::Request& r) { HandleMCPToken(w, r); });
}

base::Json Server::MCPSettingsJSON(const config::MCPConfig& c) const {
  mcpserver::HTTPStatus st = mcp_http_->Status();
  base::Json http = base::Json::object();
  http["enabled"] = c.http.enabled;
  http["port"] = c.http.port == 0 ? mcpserver::kDefaultPort : c.http.port;
  http["token"] = c.http.token;
  http["running"] = st.running;
  http["url"] = st.url;
  http["error"] = st.error;
  base::Json j = base::Json::object();
  j["enabled"] = c.enabled;
  j["allow_writes"] = c.allow_writes;
  j["http"] = std::move(http);
  j["stdio"] = base::Json{{"command", ExecutablePath()}, {"args", base::Json::array({"mcp"})}};
  return j;
}

void Server::HandleGetMCP(httpd::ResponseWriter& w, httpd::Request&) {
  httpd::WriteJSON(w, 200, MCPSettingsJSON(Config()->mcp));
}

void Server::HandlePutMCP(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = httpd::ReadJSONObject(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  httpd::BodyFields f(*body);
  auto enabled = f.Bool("enabled");
  auto allow_writes = f.Bool("allow_writes");
  auto http_enabled = f.Bool("http_enabled");
  std::optional<int64_t> port;
  if (const base::Json* p = f.Raw("port")) {
    if (p->is_number_integer()) {
      port = p->get<int64_t>();
    } else if (p->is_number_unsigned()) {
      port = INT64_MAX;  // far out of range either way
    } else {
      f.Fail();
    }
  }
  if (!f.Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (port && (*port < 1024 || *port > 65535)) return httpd::HTTPError(w, 400, "port must be between 1024 and 65535");
  UpdateMCP(w, [&](config::MCPConfig& m) -> base::Status {
    if (enabled) m.enabled = *enabled;
    if (allow_writes) m.allow_writes = *allow_writes;
    if (http_enabled) m.http.enabled = *http_enabled;
    if (port) m.http.port = *port;
    if (m.http.enabled && m.http.token.empty()) {
      m.http.token = PARLOX_TRY(mcpserver::NewToken());
    }
    return {};
  });
}

void Server::HandleMCPToken(httpd::ResponseWriter& w, httpd::Request&) {
  UpdateMCP(w, [](config::MCPConfig& m) -> base::Status {
    m.http.token = PARLOX_TRY(mcpserver::NewToken());
    return {};
  });
}

void Server::UpdateMCP(httpd::ResponseWriter& w, const std::function<base::Status(config::MCPConfig&)>& change) {
  auto saved = UpdateConfig([&](config::Config& c) { return change(c.mcp); });
  if (!saved) return httpd::HTTPError(w, 500, saved.error().Message());
  // Apply what is current now, so that of two changes racing here the endpoint
  // always ends with the settings that were saved last.
  config::MCPConfig applied;
  {
    std::lock_guard l(mcp_apply_mu_);
    applied = Config()->mcp;
    mcp_http_->Apply(applied);
  }
  httpd::WriteJSON(w, 200, MCPSettingsJSON(applied));
}

}  // namespace parlox::server
