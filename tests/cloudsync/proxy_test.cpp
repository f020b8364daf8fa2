// The cloud service reached through a company's proxy (CONNECT to its TLS):
// a conflict stays a conflict, a blob's version is read from its header, and
// a revoked session is the session's end.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cloudsync/client.h"
#include "config/config.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_server.h"
#include "server/server_fixture.h"
#include "support/strict.h"
#include "support/temp_dir.h"

namespace parlox::cloudsync {
namespace {

using fakes::FakeServer;
using fakes::Reply;

// The host name the fake service answers to; the client connects by this name, so the proxy sees
// it as the CONNECT target.
constexpr const char* kCloudName = "cloud.service.test";

TEST(CloudThroughProxy, AnswersAreTheServices) {
  FakeServer cloud{FakeServer::Options{.tls = true, .names = {kCloudName}}};
  fakes::ConnectProxy proxy;
  // Both spellings of the proxy variables are saved and unset, so a NO_PROXY from the environment
  // cannot route around the proxy; they are put back after the network body runs.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);

  Reply blob = Reply::Text("sealed bytes");
  blob.content_type = "application/octet-stream";
  // The version travels only in this header, not in the body, so version 4 below shows the client
  // reads it from the header.
  blob.headers.emplace_back("X-Version", "4");
  cloud.Route("GET", "/blobs/m1", blob);
  // A 409 carrying the stored blob's metadata: the client must turn it into a conflict result with
  // version 9, not into an error.
  cloud.Route("PUT", "/blobs/m3",
              Reply::JSON(R"({"id":"m3","version":9,"checksum":"c","size_bytes":3,"updated_at":1})", 409));
  // A 401 on the list stands for a revoked session and must surface as kErrUnauthorized.
  cloud.Route("GET", "/blobs", Reply::JSON(R"({"error":"session revoked"})", 401));

  // ASSERT failures inside the lambda return only from the lambda, so the environment is still
  // restored below; a non-empty result is the reason the company network could not be set up.
  const auto why = fakes::CompanyNetwork({cloud.CaFile()}, [&] {
    const Client client("https://" + std::string(kCloudName) + ":" + std::to_string(cloud.Port()));
    auto got = client.GetBlob(base::Background(), "t", "m1");
    EXPECT_TRUE(got) << got.error().Message();
    if (got) {
      EXPECT_EQ(got->version, 4);
      EXPECT_EQ(got->data, "sealed bytes");
    }

    auto put = client.PutBlob(base::Background(), "t", "m3", "new", 3);
    EXPECT_TRUE(put) << put.error().Message();
    if (put) {
      EXPECT_TRUE(put->conflict.has_value()) << "the other device's edit was taken for ours";
      if (put->conflict) {
        EXPECT_EQ(put->conflict->version, 9);
      }
    }

    auto list = client.ListBlobs(base::Background(), "t");
    ASSERT_FALSE(list);
    EXPECT_TRUE(base::IsError(list.error(), kErrUnauthorized)) << list.error().Message();
    ASSERT_FALSE(proxy.Targets().empty());
    // The first tunnel the proxy opened names the service's host and port as the client was given
    // them.
    EXPECT_EQ(proxy.Targets()[0], std::string(kCloudName) + ":" + std::to_string(cloud.Port()));
  });
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Checked only after the variables are restored.
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A sign-up whose request never left this computer (no connection, a TLS
// handshake that failed) made no account, and says so: no recovery code to
// keep.
TEST(CloudSignupNotSent, SaysNoAccountWasMade) {
  // A TLS server whose CA the service under test is never given, so the handshake with it fails.
  FakeServer untrusted{FakeServer::Options{.tls = true}};
  untrusted.Route("POST", "/signup", Reply::JSON(R"({"session_token":"t"})"));
  struct Case {
    std::string name;
    std::string url;
  } cases[] = {
      {"no connection", testing::ClosedURL()},
      {"a TLS handshake that failed", untrusted.BaseURL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("signup");
    auto cfg = config::Defaults();
    cfg.cloud.api_base_url = c.url;
    server::Server::Options opts;
    // The breach check is replaced by one answering 0, so sign-up depends only on reaching the
    // cloud.
    opts.breach_check = [](const base::Ctx&, std::string_view) -> base::Result<int64_t> { return 0; };
    auto service = testing::NewService(dir.Path(), cfg, std::move(opts));
    ASSERT_TRUE(service.srv);
    auto a = testing::Call(*service.srv, "POST", "/api/cloud/signup",
                           R"({"email":"ana@example.com","password":"tr0ub4dor & 3 horses"})");
    service.srv->Shutdown();
    EXPECT_EQ(a.status, 502) << a.body;
    EXPECT_EQ(a.json.value("code", ""), "cloud_unreachable") << a.body;
    EXPECT_FALSE(a.json.contains("recovery_code")) << a.body;
    // Since the handshake failed, no sign-up request reached the route.
    EXPECT_EQ(untrusted.Count("POST", "/signup"), 0u);
  }
}

}  // namespace
}  // namespace parlox::cloudsync
