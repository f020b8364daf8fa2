// The cloud account over the loopback listener, as the page uses it, with
// canaries: the password, the recovery code, the session token and the master
// key must appear nowhere under the application directory nor in stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/http.h"
#include "base/json.h"
#include "base/random.h"
#include "config/config.h"
#include "e2ee/codec.h"
#include "e2ee/e2ee.h"
#include "fakes/fake_cloud.h"
#include "httpd/listener.h"
#include "meeting/store.h"
#include "server/server.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace parlox::server {
namespace {

namespace fs = std::filesystem;

// The fake cloud account is created and looked up under this address; the login code is read back
// from the fake's sent codes for it.
constexpr const char* kEmail = "canary@example.com";
// At 20 characters it clears the 16-byte floor that the leak check puts on every canary. It is
// sent in the signup and login bodies and used again to unwrap the master key.
constexpr const char* kPassword = "canary-pass-5d1e0b7c";

// Sends stderr to a file while it lives.
class StderrCapture {
 public:
  // Flushing first sends any buffered output to the old stderr. The original descriptor 2 is kept
  // in saved_. The file is truncated and opened with mode 0600, put on descriptor 2, and its own
  // descriptor is closed.
  explicit StderrCapture(const fs::path& file) : path_(file) {
    fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores stderr if the test did not already call Restore.
  ~StderrCapture() { Restore(); }
  // Can be called more than once: only the first call moves descriptor 2 back. Every call returns
  // whatever the capture file holds at that moment.
  std::string Restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return test::ReadFile(path_);
  }

 private:
  fs::path path_;
  // -1 means stderr is not redirected, or has already been restored.
  int saved_ = -1;
};

// The test signs up, answers the email challenge, logs in, syncs one meeting, checks status and
// logs out. It then searches every file under the temporary home, captured stderr and every
// request target for each secret.
TEST(CloudOverListener, SignUpCodeSyncSignOutLeaveNoSecrets) {
  // PARLOX_HOME points at this directory, so every file the scan at the end reads lies under it.
  test::TempDir home("cloud-home");
  ::setenv("PARLOX_HOME", home.Path().c_str(), 1);
  fakes::FakeCloud cloud;
  // Verification is required, so the first login must get the email_code challenge rather than a
  // session.
  cloud.Configure([](fakes::FakeCloud::Knobs& k) { k.require_verification = true; });
  auto store = meeting::NewStore((home.Path() / "meetings").string());
  ASSERT_TRUE(store);
  config::Config cfg = config::Defaults();
  cfg.cloud.api_base_url = cloud.BaseURL();
  Server::Options opts;
  opts.apply_mcp = false;
  // Only the cloud client trusts the fake cloud's CA.
  auto trusting = std::make_shared<base::http::Client>(base::http::ClientOptions{.extra_ca_file = cloud.CaFile()});
  opts.new_cloud_client = [trusting](const std::string& url) { return cloudsync::Client(url, trusting); };
  // The breach check always reports zero breaches and sends nothing over the network.
  opts.breach_check = [](const base::Ctx&, std::string_view) -> base::Result<int64_t> { return 0; };
  auto srv = Server::New(tools::New(*store), cfg, "test", std::move(opts));
  auto listener = httpd::Listener::Start(srv->AsHandler());
  ASSERT_TRUE(listener) << listener.error().Message();

  test::TempDir logs("cloud-stderr");
  // Stderr is captured from here until Restore, which runs after both shutdowns so that anything
  // written while stopping is searched too.
  StderrCapture err(logs.Path() / "stderr");
  const base::http::Client http;
  // A body is sent only when one is given. A transport failure gives status 0 and null JSON, and
  // an unparsable body also becomes null through value_or.
  auto call = [&](std::string method, std::string path, base::JSON body = nullptr) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = (*listener)->URL() + path;
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = base::DumpJSON(body);
    }
    auto resp = http.Do(base::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    base::JSON j = resp ? base::ParseJSON(resp->body).value_or(nullptr) : nullptr;
    return std::pair{resp ? resp->status : 0, j};
  };

  auto [signup_status, signup] = call("POST", "/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_EQ(signup_status, 200) << signup.dump();
  EXPECT_EQ(signup["verification_required"], true);
  const std::string recovery_code = signup.value("recovery_code", "");
  auto [challenge_status, challenge] = call("POST", "/api/cloud/login", {{"email", kEmail}, {"password", kPassword}});
  EXPECT_EQ(challenge_status, 401);
  EXPECT_EQ(challenge["challenge"], "email_code");
  // The last code sent to the address is the one issued by the challenge just above.
  const std::string code = cloud.SentCodes(kEmail).back();
  auto [login_status, login] =
      call("POST", "/api/cloud/login", {{"email", kEmail}, {"password", kPassword}, {"email_code", code}});
  ASSERT_EQ(login_status, 200) << login.dump();

  // The meeting needs at least one utterance; the sync must then push exactly this one meeting id.
  auto m = (*store)->Start("Canary meeting", base::Time::NowUTC(), {});
  ASSERT_TRUE(m);
  meeting::Utterance u;
  u.text = "a line to sync";
  ASSERT_TRUE((*store)->Append(m->id, u));
  auto [sync_status, sync] = call("POST", "/api/cloud/sync", base::JSON::object());
  ASSERT_EQ(sync_status, 200) << sync.dump();
  EXPECT_EQ(sync["pushed"], base::JSON::array({m->id}));
  auto [status_code, status] = call("GET", "/api/cloud/status");
  EXPECT_EQ(status["logged_in"], true);
  auto [out_status, out] = call("POST", "/api/cloud/logout", base::JSON::object());
  EXPECT_EQ(out_status, 200);
  (*listener)->Shutdown(std::chrono::milliseconds(500));
  srv->Shutdown();
  const std::string stderr_text = err.Restore();

  // The canaries: every form a secret could take.
  std::string token;
  // The last Bearer header seen by the fake cloud wins. substr(7) drops the "Bearer " prefix.
  for (const auto& r : cloud.Server().Requests()) {
    const std::string auth = r.Header("authorization");
    if (auth.starts_with("Bearer ") && auth.size() > 7) token = auth.substr(7);
  }
  ASSERT_FALSE(token.empty());
  auto acct = cloud.FindAccount(kEmail);
  ASSERT_TRUE(acct);
  // The raw master key is rebuilt from the fake's stored salt and wrapped key with the canary
  // password, so its bytes can be searched for.
  auto master = e2ee::UnlockWithPassword(kPassword, *e2ee::Base64Decode(acct->auth_salt), e2ee::kDefaultKDFParams,
                                         *e2ee::Base64Decode(acct->wrapped_master_key));
  ASSERT_TRUE(master) << master.error().Message();
  const std::vector<std::pair<std::string, std::string>> canaries = {
      {"password", kPassword},
      {"recovery code", recovery_code},
      {"session token", token},
      {"master key", std::string(master->View())},
      {"master key (hex)", base::HexEncode(master->View())},
      {"master key (base64)", e2ee::Base64Encode(master->View())},
  };
  std::vector<std::pair<std::string, std::string>> places;
  for (const auto& e : fs::recursive_directory_iterator(home.Path())) {
    if (e.is_regular_file()) places.emplace_back(e.path().string(), test::ReadFile(e.path()));
  }
  places.emplace_back("stderr", stderr_text);
  // Stderr plus at least three files; this guards against a scan that found nothing and so passes
  // trivially.
  ASSERT_GT(places.size(), 3u);
  for (const auto& [what, secret] : canaries) {
    // An empty secret would be found at position 0 in every place, and a short one could match by
    // chance.
    ASSERT_GE(secret.size(), 16u) << what;
    for (const auto& [where, text] : places) EXPECT_EQ(text.find(secret), std::string::npos) << what << " in " << where;
  }
  // No secret travels in a URL either.
  for (const auto& r : cloud.Server().Requests()) {
    for (const auto& [what, secret] : canaries) EXPECT_EQ(r.target.find(secret), std::string::npos) << what;
  }
  ::unsetenv("PARLOX_HOME");
}

}  // namespace
}  // namespace parlox::server
