#include "test_server_app.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "base/number.h"
#include "cloudsync/client.h"
#include "config/config.h"
#include "fakes/fake_cloud.h"
#include "meeting/store.h"
#include "server/server.h"
#include "tools/tools.h"

namespace parlox::testserver {

base::Result<std::unique_ptr<App>> OpenApp(const std::string& home, bool fake_cloud, std::string* fake_cloud_url) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return base::Fail(base::Errorf("create {}: {}", home, ec.message()));
  ::setenv("PARLOX_HOME", home.c_str(), 1);
  auto store = PARLOX_TRY(meeting::NewStore((std::filesystem::path(home) / "meetings").string()));
  auto cfg = PARLOX_TRY_WRAP(config::Load(), "load config");
  server::Server::Options opts;
  std::shared_ptr<fakes::FakeCloud> cloud;
  if (fake_cloud) {
    cloud = std::make_shared<fakes::FakeCloud>(/*tls=*/false);
    // Overriding api_base_url in the loaded config sends the cloud client to the fake rather than
    // the configured service.
    cfg.cloud.api_base_url = cloud->BaseURL();
    if (fake_cloud_url) *fake_cloud_url = cloud->BaseURL();
    // Routes capture this raw pointer; the fake stays alive because the App's state deleter holds
    // the shared_ptr until after server shutdown.
    fakes::FakeCloud* c = cloud.get();
    cloud->Server().Route("GET", "/test/codes", [c](const fakes::RecordedRequest& r) {
      return fakes::Reply::JSON(base::DumpJSON(base::JSON(c->SentCodes(r.Query("email")))));
    });
    cloud->Server().Route("POST", "/test/require-verification", [c](const fakes::RecordedRequest&) {
      c->Configure([](fakes::FakeCloud::Knobs& k) { k.require_verification = true; });
      return fakes::Reply::JSON("{}");
    });
    // The next sign-up makes its account, then its answer is lost.
    cloud->Server().Route("POST", "/test/drop-signup-answer", [c](const fakes::RecordedRequest&) {
      c->Configure([](fakes::FakeCloud::Knobs& k) { k.drop_signup_answers = 1; });
      return fakes::Reply::JSON("{}");
    });
    // Sets how many seconds the fake waits before it e-mails an address
    // another code (60 unless set).
    cloud->Server().Route("POST", "/test/resend-interval", [c](const fakes::RecordedRequest& r) {
      const auto seconds = base::ParseInt64(r.Query("seconds"));
      // A missing, non-numeric or negative value answers 400 and leaves the knob as it was.
      if (!seconds || *seconds < 0) return fakes::Reply::JSON(R"({"error":"bad_request"})", 400);
      c->Configure([&](fakes::FakeCloud::Knobs& k) { k.resend_interval_s = *seconds; });
      return fakes::Reply::JSON("{}");
    });
    // Stores a blob one byte larger than a blob may be under an account, as
    // if another computer had uploaded it; answers its size.
    cloud->Server().Route("POST", "/test/oversized-blob", [c](const fakes::RecordedRequest& r) {
      if (r.Query("email").empty() || r.Query("id").empty()) {
        return fakes::Reply::JSON(R"({"error":"bad_request"})", 400);
      }
      // One byte past kMaxBlobSize; the size is echoed back so a test can compare against the
      // limit.
      const size_t size = cloudsync::kMaxBlobSize + 1;
      c->PutBlob(r.Query("email"), r.Query("id"), std::string(size, 'x'), 1);
      return fakes::Reply::JSON(base::DumpJSON(base::JSON{{"size", size}}));
    });
    // Every download of the blobs named by `id` (repeated) answers 500 from
    // now on; without an id, downloads work again.
    cloud->Server().Route("POST", "/test/failing-downloads", [c](const fakes::RecordedRequest& r) {
      // Each repeated id becomes a path, e.g. ?id=a&id=b fails GET /blobs/a and GET /blobs/b; with
      // no id the list is empty and every request gets kNone.
      std::vector<std::string> paths;
      for (const auto& [key, value] : r.query) {
        if (key == "id") paths.push_back("/blobs/" + value);
      }
      c->Configure([&](fakes::FakeCloud::Knobs& k) {
        // The paths are copied into the fault so it remains valid after this request returns.
        k.fault = [paths](const fakes::RecordedRequest& req, size_t) {
          const bool failing = req.method == "GET" && std::find(paths.begin(), paths.end(), req.path) != paths.end();
          return failing ? fakes::FakeCloud::Fault::kServerError : fakes::FakeCloud::Fault::kNone;
        };
      });
      return fakes::Reply::JSON("{}");
    });
    opts.breach_check = [](const base::Ctx&, std::string_view password) -> base::Result<int64_t> {
      return password.find("breached") != std::string_view::npos ? 3 : 0;
    };
  }
  // Without fake_cloud, opts keeps its default breach_check.
  auto srv = server::Server::New(tools::New(store), std::move(cfg), "test", std::move(opts));
  auto app = std::make_unique<App>();
  app->handler = srv->AsHandler();
  // The shared_ptr points at the server but owns nothing itself: its deleter calls Shutdown, then
  // releases the server, then the cloud, so the fake outlives the server that calls it.
  app->state = std::shared_ptr<void>(srv.get(), [srv, cloud](void*) mutable {
    srv->Shutdown();
    srv.reset();
    cloud.reset();
  });
  return app;
}

}  // namespace parlox::testserver
