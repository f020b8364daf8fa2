// The cloud account endpoints in process, against the fake cloud service over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "e2ee/codec.h"
#include "e2ee/e2ee.h"
#include "fakes/fake_cloud.h"
#include "server/server_fixture.h"
#include "support/files.h"
#include "support/wait.h"

namespace parlox::server {
namespace {

namespace fs = std::filesystem;
using fakes::FakeCloud;

// The address used for the account in most tests. SignUp and most sign-ins use it, so tests that
// need a second account pick other addresses.
constexpr const char* kEmail = "ana@example.com";
// The account password. The sign-up test checks that it never appears in the body sent to the
// service.
constexpr const char* kPassword = "tr0ub4dor & 3 horses";

// Runs the server built by ServerFixture against a FakeCloud reached over TLS. Each test starts
// with no account and the default settings, with the cloud address pointed at the fake.
class CloudEndpoints : public testing::ServerFixture {
 protected:
  // The fake service. Tests read accounts, recorded requests and sent codes from it, and change
  // its behaviour through Configure, whose knobs stay set until a later Configure changes them.
  FakeCloud cloud_;
  // One HTTP client shared by every cloud client the server creates. Tests also use it directly to
  // make an account as another computer would.
  std::shared_ptr<base::http::Client> http_;
  // The count the breach check reports. At 0 a sign-up passes the check; BreachCheck raises it to
  // see a sign-up refused. It is atomic because the server calls the check while the test body
  // writes it.
  std::atomic<int64_t> breach_count_{0};
  // How many times the server called the breach check. It lets a test see whether a sign-up
  // skipped the check.
  std::atomic<int> breach_calls_{0};

  // Also called a second time inside a test to stand for a program start. Each call resets cfg_
  // from the defaults and builds a new server, while dir_ and cloud_ are left as they were.
  void SetUp() override {
    cfg_ = config::Defaults();
    cfg_.cloud.api_base_url = cloud_.BaseURL();
    // The fake cloud's CA file is added as trusted so the TLS connections to it verify.
    http_ = std::make_shared<base::http::Client>(base::http::ClientOptions{.extra_ca_file = cloud_.CaFile()});
    Build(Options());
  }

  // A service's options: the fake cloud's clients and this fixture's breach check.
  Server::Options Options() {
    // Both hooks go to every server built from these options, including a second service made in a
    // test, so both computers share one HTTP client and one breach counter.
    Server::Options opts;
    // The URL comes from the server's stored settings, so a changed address makes clients for the
    // new base while still sharing http_. http_ is captured by value, so the lambda holds its own
    // reference to the client.
    opts.new_cloud_client = [http = http_](const std::string& url) { return cloudsync::Client(url, http); };
    // Captures this, so the check reads the fixture's counters at each call rather than values
    // fixed when the options were made.
    opts.breach_check = [this](const base::Ctx&, std::string_view) -> base::Result<int64_t> {
      ++breach_calls_;
      return breach_count_.load();
    };
    return opts;
  }

  // Serialises the JSON and sends it through the fixture's Do. The answer keeps the status, raw
  // body and parsed JSON.
  testing::Answer Post(const std::string& path, const base::JSON& body) {
    return Do("POST", path, base::DumpJSON(body));
  }

  // Makes the kEmail account and leaves this server signed in to it. The ASSERT inside a helper
  // ends only the helper, so a failed sign-up does not stop the calling test on its own.
  void SignUp() {
    auto a = Post("/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}});
    ASSERT_EQ(a.status, 200) << a.body;
  }
};

// Follows one account through sign-up, status, sign-out and sign-in, then checks which requests
// reached the service along the way.
TEST_F(CloudEndpoints, SignUpStatusLogoutLogin) {
  auto status = Do("GET", "/api/cloud/status");
  ASSERT_EQ(status.status, 200);
  // Exact equality means that before any sign-up the status carries only these three fields.
  EXPECT_EQ(status.json,
            (base::JSON{{"logged_in", false}, {"api_base_url", cloud_.BaseURL()}, {"account_stored", false}}));

  auto signup = Post("/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_EQ(signup.status, 200) << signup.body;
  EXPECT_EQ(signup.json["email"], kEmail);
  // value() falls back to an empty string when the field is missing, so a missing code fails the
  // size check below instead of throwing.
  const std::string code = signup.json.value("recovery_code", "");
  EXPECT_EQ(code.size(), 29u);
  // With the default knobs the service does not ask for verification, so the sign-up answer must
  // not mention it.
  EXPECT_FALSE(signup.json.contains("verification_required"));
  // What the service holds: hashes, salts and wrapped keys, never the password.
  auto acct = cloud_.FindAccount(kEmail);
  ASSERT_TRUE(acct);
  EXPECT_EQ(e2ee::Base64Decode(acct->wrapped_master_key)->size(), e2ee::kWrappedKeyLen);
  // The stored parameters are compared as a string, so the client's key order and spacing are
  // fixed too, not only the values.
  EXPECT_EQ(acct->kdf_params, R"({"time":2,"memory":19456,"parallelism":1,"key_len":32})");
  // Requests(method, path) filters the fake's log of every request it received. The log is never
  // cleared in this test.
  auto signup_req = cloud_.Server().Requests("POST", "/signup");
  ASSERT_EQ(signup_req.size(), 1u);
  EXPECT_EQ(signup_req[0].body.find(kPassword), std::string::npos);
  EXPECT_EQ(signup_req[0].body.find(code), std::string::npos);
  // The key wrap parameters go to the service as a JSON string holding an empty object, not as a
  // nested object.
  EXPECT_NE(signup_req[0].body.find(R"("key_wrap_params":"{}")"), std::string::npos);
  // The settings keep the account and a device id made once.
  auto cfg = srv_->Config();
  EXPECT_EQ(cfg->cloud.email, kEmail);
  EXPECT_EQ(cfg->cloud.auth_salt, acct->auth_salt);
  EXPECT_EQ(cfg->cloud.device_id.size(), 32u);

  status = Do("GET", "/api/cloud/status");
  EXPECT_EQ(status.json["logged_in"], true);
  EXPECT_EQ(status.json["email"], kEmail);
  EXPECT_EQ(status.json["account_stored"], true);
  EXPECT_EQ(status.json["totp_enabled"], false);
  // No sync has run, so the last sync time is still the zero time.
  EXPECT_EQ(status.json["last_sync_at"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(base::Time::ParseRFC3339(status.json.value("logged_in_at", "")).has_value());

  // Sign-out takes an empty JSON object as its body.
  auto out = Post("/api/cloud/logout", base::JSON::object());
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json, (base::JSON{{"status", "ok"}}));
  // The sign-up's session, whose id the sign-up does not give, is found as the
  // current one of its token's sessions and ended too.
  const auto first = cloud_.Server().Requests();
  // One session listing by the sign-out, which finds the sign-up's session among the token's
  // sessions.
  EXPECT_EQ(cloud_.Server().Requests("GET", "/sessions").size(), 1u);
  EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const auto& req) { return req.method == "DELETE"; }), 1);
  status = Do("GET", "/api/cloud/status");
  EXPECT_EQ(status.json["logged_in"], false);
  // Signing out keeps the account in the settings, so it is still reported as stored.
  EXPECT_EQ(status.json["account_stored"], true);
  // Signing out twice is fine.
  EXPECT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);

  auto login = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_EQ(login.status, 200) << login.body;
  // Exact equality: an ordinary sign-in answers with the address only, with no recovery code.
  EXPECT_EQ(login.json, (base::JSON{{"email", kEmail}}));
  EXPECT_EQ(Do("GET", "/api/cloud/status").json["logged_in"], true);
  // The device id survives sign-out and sign-in; it is made once and then kept.
  EXPECT_EQ(srv_->Config()->cloud.device_id, cfg->cloud.device_id);
  // The session's token is what cloud summaries use; sign-out revokes it at the service.
  auto sessions = Do("GET", "/api/cloud/sessions");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  // Only one session is listed because the sign-up's session was revoked at the first sign-out.
  ASSERT_EQ(sessions.json["sessions"].size(), 1u) << sessions.body;
  std::string mine;
  // The entry flagged current is this computer's session. Its id is what the next sign-out must
  // revoke.
  for (const auto& d : sessions.json["sessions"]) {
    if (d.value("current", false)) mine = d.value("id", "");
  }
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  const auto requests = cloud_.Server().Requests();
  size_t revoked = 0;
  // Starts at first.size(), so DELETEs from the first sign-out are not counted. Every DELETE since
  // then must name this session, and there must be exactly one.
  for (size_t i = first.size(); i < requests.size(); ++i) {
    if (requests[i].method == "DELETE") {
      EXPECT_EQ(requests[i].path, "/sessions/" + mine);
      ++revoked;
    }
  }
  EXPECT_EQ(revoked, 1u);
}

// A wrong password, a key the password cannot unwrap and an unknown address all get the same
// status and body, so the answer does not reveal which of them failed.
TEST_F(CloudEndpoints, WrongPasswordIsOneAnswer) {
  SignUp();
  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  auto wrong = Post("/api/cloud/login", {{"email", kEmail}, {"password", "not it"}});
  EXPECT_EQ(wrong.status, 401);
  // The single answer every failure below must match field for field.
  const base::JSON want{{"error", "invalid credentials"}, {"code", "invalid_credentials"}};
  EXPECT_EQ(wrong.json, want);
  // A service that accepts the hash but hands over a key the password does not open.
  auto other = e2ee::SetupAccount("another password");
  ASSERT_TRUE(other);
  // Only the wrapped key the fake returns is replaced, so the hash check at the service still
  // passes. The knob stays set for the unknown-address case below.
  cloud_.Configure(
      [&](FakeCloud::Knobs& k) { k.wrapped_key_override = e2ee::Base64Encode(other->password.wrapped_master_key); });
  auto unwrap = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}});
  EXPECT_EQ(unwrap.status, 401);
  EXPECT_EQ(unwrap.json, want);
  // A key that fails to unwrap leaves this computer signed out.
  EXPECT_EQ(Do("GET", "/api/cloud/status").json["logged_in"], false);
  // An unknown address gets the same answer.
  auto unknown = Post("/api/cloud/login", {{"email", "nobody@example.com"}, {"password", kPassword}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.json, want);
}

// Parameters from the service outside the accepted range are refused before
// anything is stretched or sent.
TEST_F(CloudEndpoints, HostileKDFParameters) {
  SignUp();
  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  // Covers an empty string, text that is not JSON, a zero, a negative and an oversized time, a
  // non-numeric-sized memory, a different key length and a low time with tiny memory.
  const std::vector<std::string> hostile = {
      "",
      R"({"time":0,"memory":19456,"parallelism":1,"key_len":32})",
      R"({"time":4294967296,"memory":19456,"parallelism":1,"key_len":32})",
      R"({"time":2,"memory":1e300,"parallelism":1,"key_len":32})",
      R"({"time":-1,"memory":19456,"parallelism":1,"key_len":32})",
      R"({"time":2,"memory":19456,"parallelism":1,"key_len":64})",
      R"({"time":1,"memory":8,"parallelism":1,"key_len":32})",
      "not json",
  };
  for (const std::string& params : hostile) {
    SCOPED_TRACE(params);
    // The override is replaced on each pass and cleared after the loop, so only one bad value is
    // served at a time.
    cloud_.Configure([&](FakeCloud::Knobs& k) { k.kdf_params_override = params; });
    // Clearing the log means the request count covers only this attempt.
    cloud_.Server().ClearRequests();
    auto a = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}});
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.json, (base::JSON{{"error", "server returned malformed kdf params"}}));
    auto reqs = cloud_.Server().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/auth-params");
  }
  cloud_.Configure([&](FakeCloud::Knobs& k) {
    // Back to the real parameters, so the salt below is the only bad field.
    k.kdf_params_override.reset();
    // An auth salt the client must refuse with its own error, again before sending the sign-in.
    k.auth_salt_override = "c2hvcnQ=";
  });
  auto salt = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}});
  EXPECT_EQ(salt.status, 502);
  EXPECT_EQ(salt.json, (base::JSON{{"error", "server returned malformed auth salt"}}));
}

// Each body is refused by the server's own checks. The zero request count at the end shows none of
// them reached the service.
TEST_F(CloudEndpoints, BadRequests) {
  // The HTTP method, path, raw body, expected status and the exact JSON answer.
  struct Case {
    std::string method, path, body;
    int status;
    base::JSON want;
  } cases[] = {
      {"POST", "/api/cloud/signup", "", 400, {{"error", "bad json"}}},
      {"POST", "/api/cloud/signup", "[1]", 400, {{"error", "bad json"}}},
      {"POST", "/api/cloud/signup", R"({"email":5,"password":"x"})", 400, {{"error", "bad json"}}},
      {"POST", "/api/cloud/signup", R"({"email":"a@b"})", 400, {{"error", "email and password are required"}}},
      {"POST", "/api/cloud/signup", "null", 400, {{"error", "email and password are required"}}},
      {"POST", "/api/cloud/login", R"({"password":"x"} trailing)", 400, {{"error", "email and password are required"}}},
      {"POST",
       "/api/cloud/recover",
       R"({"email":"a@b","recovery_code":"x"})",
       400,
       {{"error", "email, recovery_code and new_password are required"}}},
      {"POST",
       "/api/cloud/change-password",
       R"({"current_password":"x"})",
       400,
       {{"error", "current_password and new_password are required"}}},
      {"POST",
       "/api/cloud/change-password",
       R"({"current_password":"x","new_password":"y"})",
       401,
       {{"error", "not logged in"}, {"code", "not_logged_in"}}},
      {"POST", "/api/cloud/sync", "", 401, {{"error", "not logged in"}, {"code", "not_logged_in"}}},
      {"GET", "/api/cloud/sessions", "", 401, {{"error", "not logged in"}, {"code", "not_logged_in"}}},
      {"POST", "/api/cloud/totp/enable", R"({"code":" - "})", 400, {{"error", "code is required"}}},
      {"POST",
       "/api/cloud/totp/disable",
       R"({"code":"123456"})",
       401,
       {{"error", "not logged in"}, {"code", "not_logged_in"}}},
  };
  for (const Case& c : cases) {
    // Names the path and body in any failure so the failing row can be found.
    SCOPED_TRACE(c.path + " " + c.body);
    auto a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.json, c.want);
  }
  // No row reached the cloud at all.
  EXPECT_EQ(cloud_.RequestCount(), 0u);
}

// A breached password is refused with its breach count before anything reaches the service. With
// accept_breached the sign-up goes ahead without checking again.
TEST_F(CloudEndpoints, BreachCheck) {
  breach_count_ = 3;
  auto a = Post("/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.json["code"], "password_breached");
  EXPECT_EQ(a.json["count"], 3);
  // The refused sign-up made no request to the service.
  EXPECT_EQ(cloud_.RequestCount(), 0u);
  // Taken after the refusal, so the equality below shows the accepted sign-up did not call the
  // check.
  const int calls = breach_calls_;
  auto accepted = Post("/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}, {"accept_breached", true}});
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(breach_calls_, calls);
}

// With verification required, a sign-up leaves the account stored but signed out. The next
// sign-ins meet the service's email-code and authenticator steps.
TEST_F(CloudEndpoints, SecondStepsAndCodes) {
  cloud_.Configure([](FakeCloud::Knobs& k) { k.require_verification = true; });
  auto signup = Post("/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_EQ(signup.status, 200) << signup.body;
  // The sign-up answer flags that verification is needed, unlike the default case.
  EXPECT_EQ(signup.json["verification_required"], true);
  auto status = Do("GET", "/api/cloud/status");
  EXPECT_EQ(status.json["logged_in"], false);
  EXPECT_EQ(status.json["account_stored"], true);

  // The service asks for its "email" step; the page is handed the name it knows.
  auto challenge = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}});
  EXPECT_EQ(challenge.status, 401);
  // The challenge names the step the service asked for; reason stays empty on the first ask.
  EXPECT_EQ(challenge.json, (base::JSON{{"error", "We sent a 6-digit code to your email. Enter it to continue."},
                                        {"code", "challenge"},
                                        {"challenge", "email_code"},
                                        {"reason", ""}}));
  // A resend right after the code was sent is throttled, and the answer says how many seconds to
  // wait.
  auto throttled = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}, {"resend", true}});
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.json["code"], "resend_throttled");
  EXPECT_GE(throttled.json.value("retry_after", 0), 1);
  auto wrong = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}, {"email_code", "000000"}});
  EXPECT_EQ(wrong.status, 401);
  // A wrong code gives the same challenge again, now with reason invalid_code.
  EXPECT_EQ(wrong.json, (base::JSON{{"error", "That code isn't right. Check it and try again."},
                                    {"code", "challenge"},
                                    {"challenge", "email_code"},
                                    {"reason", "invalid_code"}}));
  // A code typed with hyphens and blanks (any white space around it) is sent as its digits.
  std::string code = cloud_.SentCodes(kEmail).back();
  // For a code 123456 this types a no-break space and a blank, then 123-456, then an em space. The
  // sign-in must still send 123456.
  std::string typed = "\u00a0 " + code.substr(0, 3) + "-" + code.substr(3) + " \u2003";
  auto ok = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}, {"email_code", typed}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto logins = cloud_.Server().Requests("POST", "/login");
  // The last sign-in request to the service carries only the digits.
  EXPECT_NE(logins.back().body.find("\"email_code\":\"" + code + "\""), std::string::npos);

  // Two-factor: set up, enable, then sign-in asks for the authenticator code.
  auto setup = Post("/api/cloud/totp/setup", base::JSON::object());
  ASSERT_EQ(setup.status, 200) << setup.body;
  // Setup answers with a non-empty secret.
  EXPECT_FALSE(setup.json.value("secret", "").empty());
  // The fake refuses this code with invalid_code, while 246810 is accepted throughout these tests.
  EXPECT_EQ(Post("/api/cloud/totp/enable", {{"code", "111111"}}).json["code"], "invalid_code");
  // A blank inside the code is dropped before it is sent.
  auto on = Post("/api/cloud/totp/enable", {{"code", "246 810"}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json, (base::JSON{{"totp_enabled", true}}));
  // Enabling twice is a conflict, not a silent success.
  auto again = Post("/api/cloud/totp/enable", {{"code", "246810"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json["code"], "totp_already_enabled");
  EXPECT_EQ(Do("GET", "/api/cloud/status").json["totp_enabled"], true);
  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  // Once two-factor is on, a sign-in without a code gets the totp challenge.
  auto totp = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}});
  EXPECT_EQ(totp.status, 401);
  EXPECT_EQ(totp.json, (base::JSON{{"error", "Enter the 6-digit code from your authenticator app."},
                                   {"code", "challenge"},
                                   {"challenge", "totp"},
                                   {"reason", ""}}));
  auto in = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}, {"totp_code", "246 810"}});
  ASSERT_EQ(in.status, 200) << in.body;
  // The code typed with a blank reaches the service as six digits.
  EXPECT_NE(cloud_.Server().Requests("POST", "/login").back().body.find(R"("totp_code":"246810")"), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/cloud/status").json["totp_enabled"], true);
  auto off = Post("/api/cloud/totp/disable", {{"code", "246810"}});
  EXPECT_EQ(off.json, (base::JSON{{"totp_enabled", false}}));
  // Disabling twice reports that two-factor is not on.
  auto off_again = Post("/api/cloud/totp/disable", {{"code", "246810"}});
  EXPECT_EQ(off_again.json["code"], "totp_not_enabled");
}

// The service asks a sign-in for the authenticator code when two-factor is
// on; that, not whether the sign-in carried a code, is what the status says.
// A sign-in with a code goes without it first, whatever an earlier sign-in
// was asked.
TEST_F(CloudEndpoints, TwoFactorStatusComesFromTheAccount) {
  SignUp();
  struct Case {
    const char* name;
    // Whether the account has two-factor on for this case.
    bool enabled;      // two-factor on the account
    // Whether the page's own first step, a sign-in without the code, is made before the one with
    // the code.
    bool asked_first;  // a sign-in without the code came first (the page's two steps)
    // How many /login requests the service should see in this case.
    size_t logins;     // sign-in requests the service gets
  } cases[] = {
      {"off, a stray code sent", false, false, 1},
      {"on, the code sent after the service asked for it", true, true, 3},
      {"on, the code sent at once", true, false, 2},
      {"off again, a stray code sent", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's account is the reference. Two-factor is changed only when the case asks for a
    // different state, and turning it on needs a setup first.
    if (c.enabled != cloud_.FindAccount(kEmail)->totp_enabled) {
      if (c.enabled) {
        ASSERT_EQ(Post("/api/cloud/totp/setup", base::JSON::object()).status, 200);
      }
      auto changed = Post(c.enabled ? "/api/cloud/totp/enable" : "/api/cloud/totp/disable", {{"code", "246810"}});
      ASSERT_EQ(changed.status, 200) << changed.body;
    }
    ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
    // Requests from earlier cases are counted so only this case's sign-ins are compared.
    const size_t before = cloud_.Server().Requests("POST", "/login").size();
    if (c.asked_first) {
      auto asked = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}});
      ASSERT_EQ(asked.status, 401);
      EXPECT_EQ(asked.json["challenge"], "totp");
    }
    // Every case sends the code, so a stray code can be seen to be dropped when the service did
    // not ask for it.
    auto in = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}, {"totp_code", "246810"}});
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(Do("GET", "/api/cloud/status").json["totp_enabled"], c.enabled);
    const auto logins = cloud_.Server().Requests("POST", "/login");
    EXPECT_EQ(logins.size() - before, c.logins);
    // The last request to the service carries the code exactly when two-factor is on.
    EXPECT_EQ(logins.back().body.find("totp_code") != std::string::npos, c.enabled) << logins.back().body;
  }
}

// Two computers on one account, each with a service of its own, see the
// account's two-factor state alike whatever the other did meanwhile: the
// state comes from what the service says to this sign-in and to the
// two-factor and recovery requests made since, never from what it said to
// an earlier sign-in of the same address.
TEST_F(CloudEndpoints, TwoFactorStatusAgreesAcrossComputers) {
  test::TempDir other_dir{"other-computer"};
  // Built from the same settings and options, so it uses the same cloud address, HTTP client and
  // breach check.
  const testing::Service other = testing::NewService(other_dir.Path(), cfg_, Options());
  ASSERT_TRUE(other.srv);
  // One action per step. kSignInWithCode always sends 246810, and kRecover also changes the
  // password used by later steps.
  enum Act { kSignIn, kSignInWithCode, kSignOut, kSetUp, kTurnOn, kTurnOff, kRecover };
  struct Step {
    // Index into computers: 0 is this fixture's server, 1 is the other one.
    int computer;  // 0 here, 1 the other
    Act act;
    // The status the step's answer must have.
    int status;  // the answer's
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"asked for the code here, two-factor turned off there, then signed in here with the code",
       {{1, kSignIn, 200},
        {1, kSetUp, 200},
        {1, kTurnOn, 200},
        {0, kSignIn, 401},
        {1, kTurnOff, 200},
        {0, kSignInWithCode, 200}}},
      {"asked for the code, recovered, signed out, then signed in with a stray code",
       {{0, kSignIn, 200},
        {0, kSetUp, 200},
        {0, kTurnOn, 200},
        {0, kSignOut, 200},
        {0, kSignIn, 401},
        {0, kRecover, 200},
        {0, kSignOut, 200},
        {0, kSignInWithCode, 200}}},
      {"on here, turned off there, then a set-up started here",
       {{0, kSignIn, 200},
        {0, kSetUp, 200},
        {0, kTurnOn, 200},
        {1, kSignInWithCode, 200},
        {1, kTurnOff, 200},
        {0, kSetUp, 200}}},
      {"turned on there, then signed in here with the code it asked for",
       {{0, kSignIn, 200},
        {1, kSignIn, 200},
        {1, kSetUp, 200},
        {1, kTurnOn, 200},
        {0, kSignOut, 200},
        {0, kSignIn, 401},
        {0, kSignInWithCode, 200}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = fmt::format("two-{}@example.com", n++);
    // Mutable because a recovery step replaces it for the steps that follow.
    std::string password = kPassword;
    auto signup = Post("/api/cloud/signup", {{"email", email}, {"password", password}});
    ASSERT_EQ(signup.status, 200) << signup.body;
    // Kept for the recovery step.
    const std::string recovery_code = signup.json.value("recovery_code", "");
    const std::shared_ptr<Server> computers[] = {srv_, other.srv};
    // Sign-up left this computer signed in, so both computers are signed out first. Signing out an
    // already signed-out computer still answers 200.
    for (const auto& srv : computers) ASSERT_EQ(testing::Call(*srv, "POST", "/api/cloud/logout", "{}").status, 200);
    for (const Step& step : c.steps) {
      // Picks the computer the step runs on. The post lambda captures it by reference, so it
      // always targets the step's computer.
      Server& srv = *computers[step.computer];
      auto post = [&](const std::string& path, const base::JSON& body) {
        return testing::Call(srv, "POST", path, base::DumpJSON(body));
      };
      testing::Answer a;
      switch (step.act) {
        case kSignIn: a = post("/api/cloud/login", {{"email", email}, {"password", password}}); break;
        case kSignInWithCode:
          a = post("/api/cloud/login", {{"email", email}, {"password", password}, {"totp_code", "246810"}});
          break;
        case kSignOut: a = post("/api/cloud/logout", base::JSON::object()); break;
        case kSetUp: a = post("/api/cloud/totp/setup", base::JSON::object()); break;
        case kTurnOn: a = post("/api/cloud/totp/enable", {{"code", "246810"}}); break;
        case kTurnOff: a = post("/api/cloud/totp/disable", {{"code", "246810"}}); break;
        case kRecover:
          password = "a new password";
          a = post("/api/cloud/recover",
                   {{"email", email}, {"recovery_code", recovery_code}, {"new_password", password}});
          break;
      }
      // The pointer difference gives the failing step's index for the message.
      ASSERT_EQ(a.status, step.status) << "step " << (&step - c.steps.data()) << ": " << a.body;
    }
    // Every computer signed in says what the account says.
    const bool on = cloud_.FindAccount(email)->totp_enabled;
    for (int i = 0; i < 2; ++i) {
      auto status = testing::Call(*computers[i], "GET", "/api/cloud/status");
      // Only a signed-in computer reports a two-factor state worth checking.
      if (status.json["logged_in"] == true) {
        EXPECT_EQ(status.json["totp_enabled"], on) << "computer " << i;
      }
    }
  }
  // The second server is shut down by hand before its directory goes away.
  other.srv->Shutdown();
}

// A sign-up whose answer is lost may have made the account. Its recovery
// code, made here before the request went, is never lost with it: the
// failure shows it, it is kept sealed (not in the clear) beside the
// settings, and the first sign-in to that account shows it again, also
// after the program starts anew. A sign-up the service refused keeps
// nothing, and a kept code that another account's sign-in cannot open is
// dropped unshown.
TEST_F(CloudEndpoints, ASignUpWhoseAnswerIsLostLeavesNoCodeUnseen) {
  // The file beside the settings that holds a sealed recovery code for a sign-up whose answer
  // never arrived.
  const fs::path kept_file = dir_.Path() / "cloud-unconfirmed-signups.json";
  // Signs in and straight out again. It returns the recovery code the sign-in showed, or an empty
  // string when it showed none.
  const auto login = [&](const std::string& email, const std::string& password) {
    auto in = Post("/api/cloud/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
    return in.json.value("recovery_code", "");
  };
  // Whether a code opens the account's recovery blob (it is that account's code).
  const auto recovers = [&](const std::string& email, const std::string& code) {
    auto acct = cloud_.FindAccount(email);
    if (!acct) return false;
    auto params = e2ee::ParseKDFParams(acct->recovery_kdf_params);
    return params && e2ee::RecoverMasterKey(code, *e2ee::Base64Decode(acct->recovery_salt), *params,
                                            *e2ee::Base64Decode(acct->recovery_blob))
                         .has_value();
  };

  {
    SCOPED_TRACE("the answer lost after the account was made");
    // One sign-up answer is dropped after the account was made; the retry below is answered.
    cloud_.Configure([](FakeCloud::Knobs& k) { k.drop_signup_answers = 1; });
    auto lost = Post("/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}});
    EXPECT_EQ(lost.status, 502) << lost.body;
    // The failure still carries the recovery code made before the request went.
    EXPECT_EQ(lost.json.value("code", ""), "signup_unconfirmed");
    const std::string code = lost.json.value("recovery_code", "");
    ASSERT_EQ(code.size(), 29u) << lost.body;
    EXPECT_TRUE(recovers(kEmail, code)) << "the code shown is the account's";
    const std::string file = test::ReadFile(kept_file);
    // Neither the code nor its first five characters appear in the kept file, so the code is
    // stored only in sealed form.
    EXPECT_EQ(file.find(code), std::string::npos) << "never in the clear";
    EXPECT_EQ(file.find(code.substr(0, 5)), std::string::npos);
    // A retry finds the address taken; the first sign-in shows the code, the next one not.
    auto retry = Post("/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}});
    // The account exists, so a retry finds the address taken.
    EXPECT_EQ(retry.json.value("code", ""), "email_taken");
    // The first sign-in shows the kept code, a second shows nothing, and the file is removed once
    // it has been shown.
    EXPECT_EQ(login(kEmail, kPassword), code);
    EXPECT_EQ(login(kEmail, kPassword), "");
    EXPECT_FALSE(fs::exists(kept_file));
  }
  {
    SCOPED_TRACE("the program started anew before the first sign-in");
    cloud_.Configure([](FakeCloud::Knobs& k) { k.drop_signup_answers = 1; });
    auto lost = Post("/api/cloud/signup", {{"email", "bo@example.com"}, {"password", kPassword}});
    ASSERT_EQ(lost.status, 502) << lost.body;
    const std::string code = lost.json.value("recovery_code", "");
    // A shutdown and a fresh SetUp stand for starting the program again. The code still comes
    // back, so it survived the restart.
    srv_->Shutdown();
    SetUp();
    EXPECT_EQ(login("bo@example.com", kPassword), code);
  }
  {
    SCOPED_TRACE("the answer lost before the account was made, the address then taken elsewhere");
    cloud_.Configure([](FakeCloud::Knobs& k) {
      // Drops /signup requests before the fake handles them, so no account is made. The fault is
      // cleared right after so the steps that follow are not dropped.
      k.fault = [](const fakes::RecordedRequest& r, size_t) {
        return r.path == "/signup" ? FakeCloud::Fault::kDropBefore : FakeCloud::Fault::kNone;
      };
    });
    auto lost = Post("/api/cloud/signup", {{"email", "cy@example.com"}, {"password", kPassword}});
    cloud_.Configure([](FakeCloud::Knobs& k) { k.fault = nullptr; });
    ASSERT_EQ(lost.status, 502) << lost.body;
    EXPECT_FALSE(cloud_.FindAccount("cy@example.com"));
    // The code is kept even though the account was never made, because this computer cannot tell
    // which loss happened.
    ASSERT_TRUE(fs::exists(kept_file));
    // Another computer makes the account with its own keys.
    const std::string other_password = "another computer's password";
    // Another computer's sign-up with keys made under its own password. Every field is set from
    // those secrets, as the client's own sign-up would send them.
    auto secrets = e2ee::SetupAccount(other_password);
    ASSERT_TRUE(secrets) << secrets.error().Message();
    cloudsync::SignupRequest req;
    req.device = {"elsewhere", "Another computer"};
    req.email = "cy@example.com";
    req.auth_hash = e2ee::Base64Encode(secrets->password.auth_hash.View());
    req.auth_salt = e2ee::Base64Encode(secrets->password.auth_salt);
    req.kdf_params = e2ee::KDFParamsJSON(secrets->password.kdf_params);
    req.wrapped_master_key = e2ee::Base64Encode(secrets->password.wrapped_master_key);
    req.key_wrap_params = "{}";
    req.recovery_salt = e2ee::Base64Encode(secrets->recovery.recovery_salt);
    req.recovery_auth_hash = e2ee::Base64Encode(secrets->recovery.recovery_auth_hash.View());
    req.recovery_blob = e2ee::Base64Encode(secrets->recovery.recovery_blob);
    req.recovery_kdf_params = e2ee::KDFParamsJSON(secrets->recovery.recovery_kdf_params);
    // Goes straight to the fake through the shared HTTP client, bypassing this server.
    ASSERT_TRUE(cloudsync::Client(cloud_.BaseURL(), http_).Signup(base::Background(), req));
    // The kept code cannot open this account's recovery blob, so the sign-in shows nothing and
    // drops the file.
    EXPECT_EQ(login("cy@example.com", other_password), "") << "another account's sign-in shows nothing";
    EXPECT_FALSE(fs::exists(kept_file)) << "and drops what it cannot open";
  }
  {
    SCOPED_TRACE("the service refused the sign-up");
    // kEmail already exists, so the service refuses. The code was never shown as needed, and
    // nothing is written.
    auto refused = Post("/api/cloud/signup", {{"email", kEmail}, {"password", "another password"}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_FALSE(refused.json.contains("recovery_code"));
    EXPECT_FALSE(fs::exists(kept_file)) << "nothing kept";
  }
}

// A recovery code resets the password and gives a new code, after which changing the password
// checks the current one.
TEST_F(CloudEndpoints, RecoveryAndPasswordChange) {
  auto signup = Post("/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_EQ(signup.status, 200) << signup.body;
  const std::string code = signup.json.value("recovery_code", "");
  // A copy of the settings taken before recovery, for comparing the auth salt afterwards.
  const auto before = *srv_->Config();

  // A code typed with an extra blank is stretched with it and refused by the service.
  auto blank =
      Post("/api/cloud/recover", {{"email", kEmail}, {"recovery_code", code + " "}, {"new_password", "new pass 1"}});
  EXPECT_EQ(blank.status, 401);
  EXPECT_EQ(blank.json["code"], "invalid_credentials");

  auto rec = Post("/api/cloud/recover", {{"email", kEmail}, {"recovery_code", code}, {"new_password", "new pass 1"}});
  ASSERT_EQ(rec.status, 200) << rec.body;
  const std::string fresh = rec.json.value("recovery_code", "");
  EXPECT_EQ(fresh.size(), 29u);
  EXPECT_NE(fresh, code);
  // Two-factor was never on, so recovery reports it was not disabled.
  EXPECT_EQ(rec.json["two_factor_disabled"], false);
  // Fixes that the kept auth salt after recovery is the one held before it.
  EXPECT_EQ(srv_->Config()->cloud.auth_salt, before.cloud.auth_salt);
  // Recovery leaves this computer signed in.
  EXPECT_EQ(Do("GET", "/api/cloud/status").json["logged_in"], true);

  // The old code no longer opens anything; the new password signs in.
  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  EXPECT_EQ(Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}}).status, 401);
  ASSERT_EQ(Post("/api/cloud/login", {{"email", kEmail}, {"password", "new pass 1"}}).status, 200);

  // Equal current and new passwords are refused as same_password, even though x is not the current
  // password, so this check runs first.
  auto same = Post("/api/cloud/change-password", {{"current_password", "x"}, {"new_password", "x"}});
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(same.json["code"], "same_password");
  // A wrong current password gets 403 with its own code, not the 401 used for sign-in failures.
  auto wrong = Post("/api/cloud/change-password", {{"current_password", "nope"}, {"new_password", "new pass 2"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json, (base::JSON{{"error", "That isn't your current password."}, {"code", "wrong_password"}}));
  auto changed = Post("/api/cloud/change-password",
                      {{"current_password", "new pass 1"}, {"new_password", "new pass 2"}, {"sign_out_others", true}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The sign-up's session was ended when the recovery replaced it, and the
  // recovery's own at the sign-out: no other session is left to sign out.
  EXPECT_EQ(changed.json["signed_out"], 0);
  // After a change, the kept salt is the one the service now holds.
  EXPECT_EQ(srv_->Config()->cloud.auth_salt, cloud_.FindAccount(kEmail)->auth_salt);
  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  EXPECT_EQ(Post("/api/cloud/login", {{"email", kEmail}, {"password", "new pass 2"}}).status, 200);
}

// A reset with the recovery code while signed in signs this computer in anew:
// the session it replaces is revoked, so the devices list holds this computer
// once, as its current session, and its sign-out signs this computer out.
TEST_F(CloudEndpoints, ResetWhileSignedInReplacesThisComputersSession) {
  auto signup = Post("/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_EQ(signup.status, 200) << signup.body;
  const std::string code = signup.json.value("recovery_code", "");
  // A sign-out and sign-in give a session that the listing flags as current, so its id can be
  // found.
  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  ASSERT_EQ(Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}}).status, 200);
  auto before = Do("GET", "/api/cloud/sessions");
  ASSERT_EQ(before.status, 200) << before.body;
  std::string old_id;
  for (const auto& d : before.json["sessions"]) {
    if (d.value("current", false)) old_id = d.value("id", "");
  }
  ASSERT_FALSE(old_id.empty());

  auto rec = Post("/api/cloud/recover", {{"email", kEmail}, {"recovery_code", code}, {"new_password", "new pass 1"}});
  ASSERT_EQ(rec.status, 200) << rec.body;
  auto after = Do("GET", "/api/cloud/sessions");
  ASSERT_EQ(after.status, 200) << after.body;
  std::vector<std::string> ids;
  std::string current;
  for (const auto& d : after.json["sessions"]) {
    ids.push_back(d.value("id", ""));
    if (d.value("current", false)) current = d.value("id", "");
  }
  // The replaced session no longer appears at all.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), old_id), 0) << after.body;
  ASSERT_FALSE(current.empty()) << after.body;
  EXPECT_NE(current, old_id);

  // Signing out this device now signs this computer out.
  auto out = Do("DELETE", "/api/cloud/sessions/" + current);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.json["signed_out"], true);
  EXPECT_EQ(Do("GET", "/api/cloud/status").json["logged_in"], false);
}

// The settings are kept in a file that a test can make unwritable: its
// directory's name is taken by a plain file.
class CloudSettingsSave : public CloudEndpoints {
 protected:
  // Read at every save through the config_path hook, so changing it redirects later saves.
  std::string config_path_;
  // The lines the server logged, in order.
  std::vector<std::string> log_;

  void SetUp() override {
    cfg_ = config::Defaults();
    cfg_.cloud.api_base_url = cloud_.BaseURL();
    config_path_ = (dir_.Path() / "config.yaml").string();
    Server::Options opts;
    auto http = std::make_shared<base::http::Client>(base::http::ClientOptions{.extra_ca_file = cloud_.CaFile()});
    opts.new_cloud_client = [http](const std::string& url) { return cloudsync::Client(url, http); };
    opts.breach_check = [](const base::Ctx&, std::string_view) -> base::Result<int64_t> { return 0; };
    // Captures this and returns the member's current value, not the value at build time.
    opts.config_path = [this]() -> base::Result<std::string> { return config_path_; };
    opts.log = [this](std::string_view line) { log_.emplace_back(line); };
    Build(std::move(opts));
  }

  // Creates a plain file named blocked and points the settings into it, so the settings' directory
  // cannot be made and every later save fails.
  void BlockSaves() {
    test::WriteFile(dir_.Path() / "blocked", "a file, not a directory");
    config_path_ = (dir_.Path() / "blocked" / "config.yaml").string();
  }
};

// A sign-up, sign-in or password change whose settings cannot be saved is
// answered as a failure (and logged), never as a success.
TEST_F(CloudSettingsSave, AFailedSaveIsNoSuccess) {
  ASSERT_EQ(Post("/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}}).status, 200);
  // A copy of the settings taken before saves are blocked.
  const config::Config saved = *srv_->Config();
  BlockSaves();

  auto changed = Post("/api/cloud/change-password", {{"current_password", kPassword}, {"new_password", "new pass 1"}});
  EXPECT_EQ(changed.status, 500) << changed.body;
  EXPECT_FALSE(changed.json.value("error", "").empty()) << changed.body;
  // The settings held stay those last saved.
  EXPECT_EQ(srv_->Config()->cloud.auth_salt, saved.cloud.auth_salt);

  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  // The new password is the one used: the service took the change even though the settings were
  // not saved.
  auto login = Post("/api/cloud/login", {{"email", kEmail}, {"password", "new pass 1"}});
  EXPECT_EQ(login.status, 500) << login.body;
  // A sign-in whose settings could not be saved leaves this computer signed out.
  EXPECT_EQ(Do("GET", "/api/cloud/status").json["logged_in"], false);

  // The account was made all the same: the failure shows its recovery code.
  auto signup = Post("/api/cloud/signup", {{"email", "bo@example.com"}, {"password", kPassword}});
  EXPECT_EQ(signup.status, 500) << signup.body;
  // The account was made at the service, so the 500 still carries its recovery code. The settings
  // keep the earlier account.
  EXPECT_EQ(signup.json.value("recovery_code", "").size(), 29u) << signup.body;
  EXPECT_EQ(srv_->Config()->cloud.email, kEmail);

  // One log line for each failed save: the password change, the sign-in and the sign-up.
  ASSERT_EQ(log_.size(), 3u);
  for (const auto& line : log_) EXPECT_TRUE(line.starts_with("cloud: the account's settings were not saved: ")) << line;
}

// Each address is trimmed of white space, including no-break and em spaces, and trailing slashes
// are dropped before the rest is checked. Plain http is accepted only for loopback addresses and
// localhost, and letter case is kept as typed.
TEST_F(CloudEndpoints, ServerChange) {
  struct Case {
    std::string url;
    int status;
    // For an accepted address this is the stored form, otherwise the expected error text.
    std::string answer;  // the stored URL or the error
  } cases[] = {
      {"https://cloud.example.com/", 200, "https://cloud.example.com"},
      {"  https://cloud.example.com/api//  ", 200, "https://cloud.example.com/api"},
      {"http://[::1]:8443", 200, "http://[::1]:8443"},
      {"http://localhost:9000", 200, "http://localhost:9000"},
      {"http://127.0.0.2", 200, "http://127.0.0.2"},
      {"http://192.168.1.10", 400, "http://is only allowed for localhost"},
      {"ftp://cloud.example.com", 400, "scheme must be http or https"},
      {"cloud.example.com", 400, "must be an absolute URL"},
      {"https://", 400, "must be an absolute URL"},
      {"https://user:pw@cloud.example.com", 400, "userinfo not allowed"},
      {"https://cloud.example.com/?", 400, "query and fragment not allowed"},
      {"https://cloud.example.com/#x", 400, "query and fragment not allowed"},
      {"https://bad host", 400, "invalid URL"},
      {"\u00a0https://cloud.example.com/\u2003", 200, "https://cloud.example.com"},
      {"https://cloud.example.com/%zz", 400, "invalid URL"},
      {"https://cloud.example.com:x?q", 400, "invalid URL"},
      {"1http://cloud.example.com", 400, "invalid URL"},
      {"ht_tp://cloud.example.com", 400, "invalid URL"},
      {"https://us er@cloud.example.com", 400, "invalid URL"},
      {"https://user@", 400, "must be an absolute URL"},
      {"https://[]", 400, "must be an absolute URL"},
      {"mailto:cloud@example.com", 400, "must be an absolute URL"},
      {"HTTPS://Cloud.Example.com:443", 200, "HTTPS://Cloud.Example.com:443"},
      // A path as an address bar takes it is kept as typed (and escaped when sent); a
      // backslash, or a host that names no machine, is refused.
      {"https://cloud.example.com/a b/{x}", 200, "https://cloud.example.com/a b/{x}"},
      {"https://cloud.example.com/a\\b", 400, "invalid URL"},
      {"https://cloud\"example.com", 400, "invalid URL"},
      {"https://<cloud>.example.com", 400, "invalid URL"},
      {"https://cloud!example.com", 400, "invalid URL"},
      {"https://cloud%2Eexample.com", 400, "invalid URL"},
  };
  // Accepted rows must also appear in the held settings; refused rows must match the error
  // exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = Do("PUT", "/api/cloud/server", base::DumpJSON(base::JSON{{"api_base_url", c.url}}));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.json, (base::JSON{{"api_base_url", c.answer}}));
      EXPECT_EQ(srv_->Config()->cloud.api_base_url, c.answer);
    } else if (c.answer == "http://is only allowed for localhost") {
      EXPECT_EQ(a.json, (base::JSON{{"error", "http is only allowed for localhost"}}));
    } else {
      EXPECT_EQ(a.json, (base::JSON{{"error", c.answer}}));
    }
  }
  // While signed in the server cannot change; the account is kept.
  auto back = Do("PUT", "/api/cloud/server", base::DumpJSON(base::JSON{{"api_base_url", cloud_.BaseURL()}}));
  ASSERT_EQ(back.status, 200);
  SignUp();
  auto refused = Do("PUT", "/api/cloud/server", R"({"api_base_url":"https://other.example.com"})");
  EXPECT_EQ(refused.status, 409);
  // A change while signed in is refused, and the stored address stays as it was.
  EXPECT_EQ(refused.json["code"], "logout_required");
  EXPECT_EQ(srv_->Config()->cloud.api_base_url, cloud_.BaseURL());
  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  // After sign-out the change goes through and clears the account fields. The device id is kept.
  auto moved = Do("PUT", "/api/cloud/server", R"({"api_base_url":"https://other.example.com"})");
  ASSERT_EQ(moved.status, 200);
  const auto cfg = srv_->Config();
  EXPECT_TRUE(cfg->cloud.email.empty());
  EXPECT_TRUE(cfg->cloud.auth_salt.empty());
  EXPECT_TRUE(cfg->cloud.kdf_params.empty());
  EXPECT_EQ(cfg->cloud.device_id.size(), 32u);
}

// An address that is stored is one that works: a blank and a brace in its
// path reach the service escaped.
TEST_F(CloudEndpoints, AStoredAddressReachesItsService) {
  // A plain-HTTP fake whose every GET answers 503 with an error code, so the first request a
  // sign-in makes is recorded and answered.
  fakes::FakeServer service({.tls = false});
  service.Route("GET", "/*", fakes::Reply::JSON(R"({"error":"email_unavailable"})", 503));
  const std::string url = service.BaseURL() + "/parlox cloud/{v1}";
  auto stored = Do("PUT", "/api/cloud/server", base::DumpJSON(base::JSON{{"api_base_url", url}}));
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json, (base::JSON{{"api_base_url", url}}));
  auto login = Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}});
  // The service's status and error code are passed through to the page.
  EXPECT_EQ(login.status, 503) << login.body;
  EXPECT_EQ(login.json["code"], "email_unavailable") << login.body;
  auto got = service.Requests();
  ASSERT_EQ(got.size(), 1u);
  // The path escapes the blank and braces, /auth-params is appended after it, and the @ in the
  // address query is escaped too.
  EXPECT_EQ(got[0].target, "/parlox%20cloud/%7Bv1%7D/auth-params?email=ana%40example.com");
}

TEST_F(CloudEndpoints, ServiceRejectsTheToken) {
  SignUp();
  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  ASSERT_EQ(Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}}).status, 200);
  // A device list refused with 401 ends the session.
  cloud_.Server().Route("GET", "/sessions", fakes::Reply::JSON(R"({"error":"unauthorized"})", 401));
  auto ended = Do("GET", "/api/cloud/sessions");
  EXPECT_EQ(ended.status, 401);
  // A 401 from the service ends the session and answers with session_ended.
  EXPECT_EQ(ended.json,
            (base::JSON{{"error", "Your Parlox Cloud session ended. Log in again."}, {"code", "session_ended"}}));
  EXPECT_EQ(Do("GET", "/api/cloud/status").json["logged_in"], false);
}

// Another computer signed in to the same account: a service of its own over
// meetings of its own, talking to the same cloud.
class OtherComputer {
 public:
  explicit OtherComputer(FakeCloud& cloud) {
    // The meeting store lives under this object's own temporary directory.
    auto store = meeting::NewStore((dir_.Path() / "meetings").string());
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    config::Config cfg = config::Defaults();
    cfg.cloud.api_base_url = cloud.BaseURL();
    Server::Options opts;
    auto http = std::make_shared<base::http::Client>(base::http::ClientOptions{.extra_ca_file = cloud.CaFile()});
    opts.new_cloud_client = [http](const std::string& url) { return cloudsync::Client(url, http); };
    opts.breach_check = [](const base::Ctx&, std::string_view) -> base::Result<int64_t> { return 0; };
    // The settings file is kept in the same directory, apart from the fixture's.
    opts.config_path = [path = (dir_.Path() / "config.yaml").string()]() -> base::Result<std::string> { return path; };
    srv_ = Server::New(tools::New(*store), cfg, "test", std::move(opts));
  }
  // The server is shut down before its directory is removed; members are destroyed after this
  // body, srv_ before dir_.
  ~OtherComputer() { srv_->Shutdown(); }

  testing::Answer Post(const std::string& path, const base::JSON& body) {
    httpd::Response r = httpd::Call(srv_->AsHandler(), "POST", path, base::DumpJSON(body));
    // A body that is not JSON parses to null instead of failing.
    return testing::Answer{r.status, r.headers, r.body, base::ParseJSON(r.body).value_or(nullptr)};
  }

 private:
  test::TempDir dir_{"other-computer"};
  std::shared_ptr<Server> srv_;
};

// Revokes the other computer's session, then this one's own, and checks the listing after each.
TEST_F(CloudEndpoints, Devices) {
  // This computer and another one signed in to the account.
  SignUp();
  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  ASSERT_EQ(Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}}).status, 200);
  OtherComputer other(cloud_);
  // The other computer's sign-in adds a second session to the account.
  ASSERT_EQ(other.Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}}).status, 200);
  auto list = Do("GET", "/api/cloud/sessions");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["sessions"].size(), 2u);
  std::string mine;
  for (const auto& d : list.json["sessions"]) {
    if (d.value("current", false)) mine = d.value("id", "");
  }
  ASSERT_FALSE(mine.empty());
  // An unknown session id is refused as not found.
  auto unknown = Do("DELETE", "/api/cloud/sessions/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["code"], "session_not_found");
  // Only the other computer's session is revoked, leaving this computer's.
  EXPECT_EQ(Post("/api/cloud/sessions/revoke-others", base::JSON::object()).json, (base::JSON{{"revoked", 1}}));
  EXPECT_EQ(Do("GET", "/api/cloud/sessions").json["sessions"].size(), 1u);
  auto self = Do("DELETE", "/api/cloud/sessions/" + mine);
  ASSERT_EQ(self.status, 200) << self.body;
  // Deleting its own session signs this computer out and says so in the answer.
  EXPECT_EQ(self.json, (base::JSON{{"status", "ok"}, {"signed_out", true}}));
  EXPECT_EQ(Do("GET", "/api/cloud/status").json["logged_in"], false);
}

// "Sign out all other devices" on another computer ends this computer's
// session at the cloud: its next sync says so and signs it out, whether the
// pass had something to push or only listed the blobs. The meetings stay,
// and an edit the refused pass could not push goes up at the first sync after
// logging in again.
TEST_F(CloudEndpoints, ASyncTheCloudRefusesEndsTheSession) {
  SignUp();
  ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  // The meeting is made while signed out, so the first sync of the first case pushes it.
  const std::string id = NewMeeting("Shared plans");
  OtherComputer other(cloud_);
  // The meeting's lines file on disk, read to see that the edit is still there.
  const std::filesystem::path lines = dir_.Path() / "meetings" / id / "utterances.jsonl";
  struct Case {
    std::string name;
    // Text appended to the meeting between the passes; an empty string means no edit.
    std::string edit;  // a line added here between the passes; none when empty
  } cases[] = {
      {"nothing to push", ""},
      {"an edit waiting", "a line written before the session ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}}).status, 200);
    auto first = Post("/api/cloud/sync", base::JSON::object());
    ASSERT_EQ(first.status, 200) << first.body;
    // The version in the cloud after the first sync. It must not move while the session is
    // refused.
    const int64_t version = cloud_.FindAccount(kEmail)->blobs.at(id).version;
    if (!c.edit.empty()) AppendLine(id, c.edit);

    ASSERT_EQ(other.Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}}).status, 200);
    auto revoked = other.Post("/api/cloud/sessions/revoke-others", base::JSON::object());
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    // At least this computer's session is revoked; the second case revokes again after the other
    // computer signs in anew.
    ASSERT_GE(revoked.json.value("revoked", 0), 1);

    auto refused = Post("/api/cloud/sync", base::JSON::object());
    // The refused sync answers session_ended and signs this computer out, so a further sync gets
    // not_logged_in.
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(refused.json,
              (base::JSON{{"error", "Your Parlox Cloud session ended. Log in again."}, {"code", "session_ended"}}));
    EXPECT_EQ(Do("GET", "/api/cloud/status").json["logged_in"], false);
    EXPECT_EQ(Post("/api/cloud/sync", base::JSON::object()).json["code"], "not_logged_in");
    // Nothing local went, and nothing reached the cloud.
    EXPECT_EQ(Do("GET", "/api/meetings/" + id).status, 200);
    if (!c.edit.empty()) {
      EXPECT_NE(test::ReadFile(lines).find(c.edit), std::string::npos);
    }
    // The refused pass pushed nothing, so the version in the cloud is the same.
    EXPECT_EQ(cloud_.FindAccount(kEmail)->blobs.at(id).version, version);

    ASSERT_EQ(Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}}).status, 200);
    auto again = Post("/api/cloud/sync", base::JSON::object());
    ASSERT_EQ(again.status, 200) << again.body;
    if (c.edit.empty()) {
      // With no edit there is nothing to push: pushed is null and the version is unchanged.
      EXPECT_TRUE(again.json["pushed"].is_null()) << again.body;
      EXPECT_EQ(cloud_.FindAccount(kEmail)->blobs.at(id).version, version);
    } else {
      // The edit goes up at the first sync after signing in again, raising the version by one.
      EXPECT_EQ(again.json["pushed"], base::JSON::array({id}));
      EXPECT_EQ(cloud_.FindAccount(kEmail)->blobs.at(id).version, version + 1);
    }
    // Signing out at the end means the next case starts from the same signed-out state.
    ASSERT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  }
}

// A sign-out while a pass runs ends the pass between meetings; nothing races.
TEST_F(CloudEndpoints, SignOutDuringPass) {
  SignUp();
  for (int i = 0; i < 12; ++i) NewMeeting("Meeting " + std::to_string(i));
  cloud_.Configure([](FakeCloud::Knobs& k) { k.delay = std::chrono::milliseconds(40); });
  testing::Answer sync;
  // The pass runs on its own thread so the sign-out can be sent while it is still going. sync is
  // written there and read only after join.
  std::jthread pass([&] { sync = Post("/api/cloud/sync", base::JSON::object()); });
  auto puts = [&] {
    size_t n = 0;
    // Counts PUT requests across every request recorded so far, standing for uploaded meetings.
    for (const auto& req : cloud_.Server().Requests()) n += req.method == "PUT" ? 1 : 0;
    return n;
  };
  // Waits until at least two PUTs have arrived, so the sign-out lands in the middle of the pass.
  ASSERT_TRUE(test::WaitUntil([&] { return puts() >= 2; }));
  EXPECT_EQ(Post("/api/cloud/logout", base::JSON::object()).status, 200);
  // The join is needed before reading sync; the thread writes it.
  pass.join();
  EXPECT_EQ(sync.status, 500) << sync.body;
  // The pass ends with a 500 whose body mentions the cancelled context.
  EXPECT_NE(sync.body.find("context canceled"), std::string::npos) << sync.body;
  // Fewer than twelve uploads shows the pass stopped between meetings.
  EXPECT_LT(puts(), 12u);
  EXPECT_EQ(Do("GET", "/api/cloud/status").json["logged_in"], false);
  // The next session's pass finishes the work.
  cloud_.Configure([](FakeCloud::Knobs& k) { k.delay = std::chrono::milliseconds(0); });
  ASSERT_EQ(Post("/api/cloud/login", {{"email", kEmail}, {"password", kPassword}}).status, 200);
  auto rest = Post("/api/cloud/sync", base::JSON::object());
  ASSERT_EQ(rest.status, 200) << rest.body;
  // After signing in again, all twelve meetings are in the cloud.
  EXPECT_EQ(cloud_.FindAccount(kEmail)->blobs.size(), 12u);
  auto last = Do("GET", "/api/cloud/status").json.value("last_sync_at", "");
  // A completed pass sets the last sync time away from the zero time.
  EXPECT_NE(last, "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace parlox::server
