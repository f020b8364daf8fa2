#include "test_server_app.h"

#include <cstdlib>
#include <filesystem>

#include "server/fileserve.h"
#include "server/json_io.h"
#include "server/router.h"

namespace parlox::testserver {

base::Result<std::unique_ptr<App>> OpenApp(const std::string& home) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return base::Fail(base::Errorf("create {}: {}", home, ec.message()));
  ::setenv("PARLOX_HOME", home.c_str(), 1);
  auto router = std::make_shared<server::Router>();
  router->Handle("GET /healthz", [](server::ResponseWriter& w, server::Request&) {
    server::writeJSON(w, 200, base::Json{{"status", "ok"}});
  });
  router->Handle("/", server::webUIHandler);
  auto app = std::make_unique<App>();
  app->handler = router->AsHandler();
  app->state = router;
  return app;
}

}  // namespace parlox::testserver
