#include "test_server_app.h"

#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "meeting/store.h"
#include "server/server.h"
#include "tools/tools.h"

namespace parlox::testserver {

base::Result<std::unique_ptr<App>> OpenApp(const std::string& home) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return base::Fail(base::Errorf("create {}: {}", home, ec.message()));
  ::setenv("PARLOX_HOME", home.c_str(), 1);
  auto store = PARLOX_TRY(meeting::NewStore((std::filesystem::path(home) / "meetings").string()));
  auto cfg = PARLOX_TRY_WRAP(config::Load(), "load config");
  auto srv = server::Server::New(tools::New(store), std::move(cfg), "test");
  auto app = std::make_unique<App>();
  app->handler = srv->AsHandler();
  app->state = std::shared_ptr<void>(srv.get(), [srv](void*) mutable {
    srv->Shutdown();
    srv.reset();
  });
  return app;
}

}  // namespace parlox::testserver
