// The MCP settings endpoints: read the `mcp` block with the endpoint's state,
// change it, and make a new token. Every change is saved, reloaded and applied
// to the loopback MCP endpoint at once.
#include <mutex>

#include "base/fs.h"
#include "httpd/json_io.h"
#include "mcpserver/http_server.h"
#include "mcpserver/mcpserver.h"
#include "server/routes.h"
#include "server/server.h"

namespace parlox::server {
namespace {

class MCPArea : public Area {
 public:
  explicit MCPArea(Server& srv) : srv_(srv) {}

  void Register(Routes& routes) override {
    routes.Add("GET /api/mcp", [this](httpd::Request&) -> base::Result<httpd::Answer> {
      return httpd::Answer::JSON(200, SettingsJSON(srv_.Config()->mcp));
    });
    routes.Add("PUT /api/mcp", this, &MCPArea::Put);
    routes.Add("POST /api/mcp/token", [this](httpd::Request&) {
      return Update([](config::MCPConfig& m) -> base::Status {
        m.http.token = PARLOX_TRY(mcpserver::NewToken());
        return {};
      });
    });
  }

 private:
  base::JSON SettingsJSON(const config::MCPConfig& c);
  base::Result<httpd::Answer> Put(httpd::Request& r);
  base::Result<httpd::Answer> Update(const std::function<base::Status(config::MCPConfig&)>& change);

  Server& srv_;
  std::mutex apply_mu_;  // one application of the MCP settings at a time
};

}  // namespace

std::unique_ptr<Area> NewMCPArea(Server& srv) { return std::make_unique<MCPArea>(srv); }

base::JSON MCPArea::SettingsJSON(const config::MCPConfig& c) {
  mcpserver::HTTPStatus st = srv_.MCPHTTPServer().Status();
  base::JSON http = base::JSON::object();
  http["enabled"] = c.http.enabled;
  http["port"] = c.http.port == 0 ? mcpserver::kDefaultPort : c.http.port;
  http["token"] = c.http.token;
  http["running"] = st.running;
  http["url"] = st.url;
  http["error"] = st.error;
  base::JSON j = base::JSON::object();
  j["enabled"] = c.enabled;
  j["allow_writes"] = c.allow_writes;
  j["http"] = std::move(http);
  j["stdio"] =
      base::JSON{{"command", base::fs::RunningProgramPath().value_or("")}, {"args", base::JSON::array({"mcp"})}};
  return j;
}

base::Result<httpd::Answer> MCPArea::Put(httpd::Request& r) {
  auto body = PARLOX_TRY(JSONBody(r));
  httpd::BodyFields f(body);
  auto enabled = f.Bool("enabled");
  auto allow_writes = f.Bool("allow_writes");
  auto http_enabled = f.Bool("http_enabled");
  std::optional<int64_t> port;
  if (const base::JSON* p = f.Raw("port")) {
    if (p->is_number_integer()) {
      port = p->get<int64_t>();
    } else if (p->is_number_unsigned()) {
      port = INT64_MAX;  // far out of range either way
    } else {
      f.Fail();
    }
  }
  PARLOX_TRY(FieldsOk(f));
  if (port && (*port < 1024 || *port > 65535)) {
    return base::Fail(httpd::Refuse(400, "port must be between 1024 and 65535"));
  }
  return Update([&](config::MCPConfig& m) -> base::Status {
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

base::Result<httpd::Answer> MCPArea::Update(const std::function<base::Status(config::MCPConfig&)>& change) {
  PARLOX_TRY(httpd::MapError(srv_.UpdateConfig([&](config::Config& c) { return change(c.mcp); }), SettingsSaveError));
  // Apply what is current now, so that of two changes racing here the endpoint
  // always ends with the settings that were saved last.
  config::MCPConfig applied;
  {
    std::lock_guard l(apply_mu_);
    applied = srv_.Config()->mcp;
    srv_.MCPHTTPServer().Apply(applied);
  }
  return httpd::Answer::JSON(200, SettingsJSON(applied));
}

}  // namespace parlox::server
