// The cloud account endpoints under /api/cloud/: sign-up, sign-in (with an
// e-mailed or authenticator code when the service asks), sign-out, status,
// sync, recovery, password change, server change, devices and two-factor
// set-up. They are the only place where the page's passwords and codes meet
// the key hierarchy and the service client.
//
// The signed-in session lives only in memory: its token and master key
// (in locked memory, zeroed once the last user lets go) are never written to
// disk, a log, an error text or a URL. The settings keep the e-mail, the auth
// salt and KDF parameters, the base URL and this machine's device id, always
// changed through UpdateConfig.
#include <sodium.h>
#include <unistd.h>

#include <climits>

#include "base/random.h"
#include "base/time.h"
#include "e2ee/codec.h"
#include "e2ee/e2ee.h"
#include "httpd/json_io.h"
#include "server/server.h"
#include "summarize/providers.h"

namespace parlox::server {

struct Server::CloudState {
  std::string email;
  std::string session_token;
  std::string session_id;  // empty after a sign-up
  // Shared with a pass in progress, which keeps it alive past a sign-out.
  std::shared_ptr<const e2ee::SecretBytes> master_key;
  base::Time logged_in_at;
  // Cancelled when the session ends: a pass stops between meetings.
  base::Ctx ctx = base::WithCancel(base::Background());
  // Changed only under the service's lock.
  base::Time last_sync_at;
  bool totp_enabled = false;

  ~CloudState() {
    sodium_memzero(session_token.data(), session_token.size());
    ctx->Cancel();
  }
};

namespace {

constexpr auto kBreachLimit = std::chrono::seconds(3);

// A request body's keys; string values are zeroed when it goes.
class CloudBody {
 public:
  explicit CloudBody(base::Json obj) : obj_(std::move(obj)) {}
  CloudBody(const CloudBody&) = delete;
  CloudBody& operator=(const CloudBody&) = delete;
  ~CloudBody() {
    for (auto& [k, v] : obj_.items()) {
      if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        sodium_memzero(s.data(), s.size());
      }
    }
  }
  std::string Str(std::string_view key) {
    const base::Json* m = base::JsonMember(obj_, key);
    if (m == nullptr || m->is_null()) return "";
    if (!m->is_string()) {
      ok_ = false;
      return "";
    }
    return m->get<std::string>();
  }
  bool Bool(std::string_view key) {
    const base::Json* m = base::JsonMember(obj_, key);
    if (m == nullptr || m->is_null()) return false;
    if (!m->is_boolean()) {
      ok_ = false;
      return false;
    }
    return m->get<bool>();
  }
  bool Ok() const { return ok_; }

 private:
  base::Json obj_;
  bool ok_ = true;
};

// A string that is zeroed when it goes (passwords and codes taken from a body).
struct Secret {
  std::string text;
  Secret() = default;
  explicit Secret(std::string s) : text(std::move(s)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { e2ee::Wipe(text); }
};

std::optional<std::unique_ptr<CloudBody>> ReadBody(httpd::Request& r) {
  auto obj = httpd::ReadJSONObject(r);
  if (!obj) return std::nullopt;
  return std::make_unique<CloudBody>(std::move(*obj));
}

std::string NormalizeCode(std::string_view code) {
  std::string out;
  const auto first = code.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return out;
  const auto last = code.find_last_not_of(" \t\r\n\f\v");
  for (char c : code.substr(first, last - first + 1)) {
    if (c != ' ' && c != '-' && c != '\t') out.push_back(c);
  }
  return out;
}

void WriteCloudError(httpd::ResponseWriter& w, int status, std::string_view message, std::string_view code) {
  httpd::HTTPErrorCode(w, status, message, code);
}

// The error answers of the service's typed errors, in order of precedence.
void RespondCloudErr(httpd::ResponseWriter& w, const base::Error& err) {
  if (const auto* c = base::AsError<cloudsync::ChallengeError>(err)) {
    std::string msg;
    if (c->reason == "invalid_code") {
      msg = "That code isn't right. Check it and try again.";
    } else if (c->reason == "code_expired") {
      msg = "That code has expired. Send a new one.";
    } else if (c->challenge == "totp") {
      msg = "Enter the 6-digit code from your authenticator app.";
    } else {
      msg = "We sent a 6-digit code to your email. Enter it to continue.";
    }
    httpd::WriteJSON(
        w, 401, base::Json{{"error", msg}, {"code", "challenge"}, {"challenge", c->challenge}, {"reason", c->reason}});
    return;
  }
  if (const auto* t = base::AsError<cloudsync::ThrottledError>(err)) {
    httpd::WriteJSON(
        w, 429,
        base::Json{{"error", fmt::format("Wait {} seconds before asking for another code.", t->retry_after)},
                   {"code", "resend_throttled"},
                   {"retry_after", t->retry_after}});
    return;
  }
  struct Row {
    const base::Error& err;
    int status;
    const char* message;
    const char* code;
  };
  static const Row kRows[] = {
      {cloudsync::kErrInvalidCode, 403, "That code isn't right. Check it and try again.", "invalid_code"},
      {cloudsync::kErrTOTPAlreadyEnabled, 409, "Two-factor authentication is already on.", "totp_already_enabled"},
      {cloudsync::kErrTOTPNotEnabled, 409, "Two-factor authentication is already off.", "totp_not_enabled"},
      {cloudsync::kErrTOTPNotSetUp, 409, "Start two-factor setup again.", "totp_not_set_up"},
      {cloudsync::kErrAlreadyVerified, 409, "Your email is already verified. Log in.", "already_verified"},
      {cloudsync::kErrEmailUnavailable, 503, "Parlox Cloud couldn't send the email. Try again later.",
       "email_unavailable"},
      {cloudsync::kErrUnauthorized, 401, "invalid credentials", "invalid_credentials"},
      {cloudsync::kErrConflict, 409, "email already registered", "email_taken"},
      {cloudsync::kErrRateLimited, 429, "Too many attempts — try again in a minute.", "rate_limited"},
      {cloudsync::kErrQuotaExceeded, 507, "Cloud storage is full.", "cloud_storage_full"},
  };
  for (const Row& row : kRows) {
    if (base::IsError(err, row.err)) return WriteCloudError(w, row.status, row.message, row.code);
  }
  httpd::HTTPError(w, 500, err.Message());
}

void InvalidCredentials(httpd::ResponseWriter& w) {
  WriteCloudError(w, 401, "invalid credentials", "invalid_credentials");
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Parlox";
  return buf;
}

// The service's salt and parameter texts, checked before anything is stretched.
struct KDFInput {
  std::string salt;
  e2ee::KDFParams params;
};

std::optional<KDFInput> CheckKDFInput(httpd::ResponseWriter& w, const cloudsync::SaltAndParams& sp,
                                      std::string_view salt_what) {
  auto salt = e2ee::Base64Decode(sp.salt);
  if (!salt || salt->size() != e2ee::kSaltLen) {
    httpd::HTTPError(w, 502, fmt::format("server returned malformed {}", salt_what));
    return std::nullopt;
  }
  // Empty text included: parameters outside the accepted range are refused.
  auto params = e2ee::ParseKDFParams(sp.params);
  if (!params) {
    httpd::HTTPError(w, 502, "server returned malformed kdf params");
    return std::nullopt;
  }
  return KDFInput{std::move(*salt), *params};
}

base::Json StatusTime(const base::Time& t) {
  return t.IsZero() ? t.FormatRFC3339Nano() : t.Local().FormatRFC3339Nano();
}

}  // namespace

// ---- shared steps ----

summarize::CloudAuth Server::CloudCredentials() const {
  summarize::CloudAuth auth;
  auth.base_url = CloudClient().BaseURL();
  std::lock_guard l(mu_);
  if (cloud_) auth.token = cloud_->session_token;
  return auth;
}

void Server::SetCloudSessionToken(std::string token) {
  std::shared_ptr<CloudState> session;
  if (!token.empty()) {
    session = std::make_shared<CloudState>();
    session->session_token = std::move(token);
  }
  std::lock_guard l(mu_);
  cloud_ = std::move(session);
}

cloudsync::Client Server::CloudClient() const {
  std::string url;
  {
    std::lock_guard l(mu_);
    url = cfg_->cloud.api_base_url;
  }
  if (new_cloud_client_) return new_cloud_client_(url);
  return cloudsync::Client(url);
}

cloudsync::Device Server::CloudDevice() {
  cloudsync::Device d{Config()->cloud.device_id, HostName()};
  if (!d.device_id.empty()) return d;
  auto fresh = base::RandomHex(16);
  if (!fresh) return d;
  // Made once: a concurrent request that stored an id first wins.
  auto saved = UpdateConfig([&](config::Config& c) -> base::Status {
    if (c.cloud.device_id.empty()) c.cloud.device_id = *fresh;
    return {};
  });
  d.device_id = saved ? (*saved)->cloud.device_id : *fresh;
  return d;
}

void Server::SaveCloudConfig(const std::string& email, const std::string& salt, const std::string& params) {
  (void)UpdateConfig([&](config::Config& c) -> base::Status {
    c.cloud.email = email;
    c.cloud.auth_salt = salt;
    c.cloud.kdf_params = params;
    return {};
  });
}

bool Server::BreachAllows(httpd::ResponseWriter& w, httpd::Request& r, std::string_view password, bool accepted) {
  if (accepted) return true;
  auto ctx = base::WithTimeout(r.Context(), kBreachLimit);
  auto count =
      breach_check_ ? breach_check_(ctx, password) : cloudsync::PasswordBreachCount(ctx, nullptr, "", password);
  ctx->Cancel();
  if (!count || *count == 0) return true;
  httpd::WriteJSON(w, 409,
                   base::Json{{"error",
                               "This password has appeared in known data breaches. Choose another, or confirm to use "
                               "it anyway."},
                              {"code", "password_breached"},
                              {"count", *count}});
  return false;
}

std::shared_ptr<Server::CloudState> Server::LiveCloudSession(httpd::ResponseWriter& w) const {
  std::shared_ptr<CloudState> s;
  {
    std::lock_guard l(mu_);
    s = cloud_;
  }
  if (!s) WriteCloudError(w, 401, "not logged in", "not_logged_in");
  return s;
}

void Server::BeginCloudSession(std::shared_ptr<CloudState> s) {
  std::shared_ptr<CloudState> old;
  {
    std::lock_guard l(mu_);
    old = std::exchange(cloud_, std::move(s));
  }
  if (old) old->ctx->Cancel();
}

void Server::EndCloudSession(const std::shared_ptr<CloudState>& s) {
  std::shared_ptr<CloudState> old;
  {
    std::lock_guard l(mu_);
    if (s && cloud_ != s) return;
    old = std::exchange(cloud_, nullptr);
  }
  if (old) old->ctx->Cancel();
}

void Server::RespondSessionErr(httpd::ResponseWriter& w, const std::shared_ptr<CloudState>& s, const base::Error& err) {
  if (base::IsError(err, cloudsync::kErrUnauthorized)) {
    EndCloudSession(s);
    return WriteCloudError(w, 401, "Your Parlox Cloud session ended. Log in again.", "session_ended");
  }
  if (base::IsError(err, cloudsync::kErrNotFound)) {
    return WriteCloudError(w, 501, "This Parlox Cloud server doesn't support this yet.", "cloud_unsupported");
  }
  RespondCloudErr(w, err);
}

// ---- routes ----

void Server::RegisterCloudRoutes() {
  auto bind = [this](void (Server::*fn)(httpd::ResponseWriter&, httpd::Request&)) {
    return [this, fn](httpd::ResponseWriter& w, httpd::Request& r) { (this->*fn)(w, r); };
  };
  mux_.Handle("POST /api/cloud/signup", bind(&Server::HandleCloudSignup));
  mux_.Handle("POST /api/cloud/login", bind(&Server::HandleCloudLogin));
  mux_.Handle("POST /api/cloud/logout", bind(&Server::HandleCloudLogout));
  mux_.Handle("GET /api/cloud/status", bind(&Server::HandleCloudStatus));
  mux_.Handle("POST /api/cloud/sync", bind(&Server::HandleCloudSync));
  mux_.Handle("POST /api/cloud/recover", bind(&Server::HandleCloudRecover));
  mux_.Handle("POST /api/cloud/change-password", bind(&Server::HandleCloudChangePassword));
  mux_.Handle("PUT /api/cloud/server", bind(&Server::HandleCloudServer));
  mux_.Handle("GET /api/cloud/sessions", bind(&Server::HandleCloudSessions));
  mux_.Handle("POST /api/cloud/sessions/revoke-others", bind(&Server::HandleCloudRevokeOtherSessions));
  mux_.Handle("DELETE /api/cloud/sessions/{id}", bind(&Server::HandleCloudRevokeSession));
  mux_.Handle("POST /api/cloud/totp/setup", bind(&Server::HandleCloudTOTPSetup));
  mux_.Handle("POST /api/cloud/totp/enable",
              [this](httpd::ResponseWriter& w, httpd::Request& r) { HandleCloudTOTPChange(w, r, true); });
  mux_.Handle("POST /api/cloud/totp/disable",
              [this](httpd::ResponseWriter& w, httpd::Request& r) { HandleCloudTOTPChange(w, r, false); });
}

void Server::HandleCloudSignup(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = ReadBody(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  const std::string email = (*body)->Str("email");
  Secret password((*body)->Str("password"));
  const bool accept_breached = (*body)->Bool("accept_breached");
  if (!(*body)->Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (email.empty() || password.text.empty()) return httpd::HTTPError(w, 400, "email and password are required");
  if (!BreachAllows(w, r, password.text, accept_breached)) return;

  auto secrets = e2ee::SetupAccount(password.text);
  if (!secrets) return httpd::HTTPError(w, 500, secrets.error().Message());
  const cloudsync::Device device = CloudDevice();
  cloudsync::SignupRequest req;
  req.device = device;
  req.email = email;
  req.auth_hash = e2ee::Base64Encode(secrets->password.auth_hash.View());
  req.auth_salt = e2ee::Base64Encode(secrets->password.auth_salt);
  req.kdf_params = e2ee::KDFParamsJSON(secrets->password.kdf_params);
  req.wrapped_master_key = e2ee::Base64Encode(secrets->password.wrapped_master_key);
  req.key_wrap_params = "{}";
  req.recovery_salt = e2ee::Base64Encode(secrets->recovery.recovery_salt);
  req.recovery_auth_hash = e2ee::Base64Encode(secrets->recovery.recovery_auth_hash.View());
  req.recovery_blob = e2ee::Base64Encode(secrets->recovery.recovery_blob);
  req.recovery_kdf_params = e2ee::KDFParamsJSON(secrets->recovery.recovery_kdf_params);
  auto token = CloudClient().Signup(r.Context(), req);
  e2ee::Wipe(req.auth_hash);
  e2ee::Wipe(req.recovery_auth_hash);
  if (!token) return RespondCloudErr(w, token.error());
  SaveCloudConfig(email, req.auth_salt, req.kdf_params);

  base::Json answer{{"email", email}, {"recovery_code", secrets->recovery.recovery_code}};
  e2ee::Wipe(secrets->recovery.recovery_code);
  if (token->empty()) {
    answer["verification_required"] = true;
    return httpd::WriteJSON(w, 200, answer);
  }
  auto s = std::make_shared<CloudState>();
  s->email = email;
  s->session_token = std::move(*token);
  s->master_key = std::make_shared<const e2ee::SecretBytes>(std::move(secrets->master_key));
  s->logged_in_at = base::Time::Now();
  BeginCloudSession(std::move(s));
  httpd::WriteJSON(w, 200, answer);
}

void Server::HandleCloudLogin(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = ReadBody(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  const std::string email = (*body)->Str("email");
  Secret password((*body)->Str("password"));
  const std::string email_code = NormalizeCode((*body)->Str("email_code"));
  const std::string totp_code = NormalizeCode((*body)->Str("totp_code"));
  const bool resend = (*body)->Bool("resend");
  if (!(*body)->Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (email.empty() || password.text.empty()) return httpd::HTTPError(w, 400, "email and password are required");

  const cloudsync::Client client = CloudClient();
  auto sp = client.AuthParams(r.Context(), email);
  if (!sp) return RespondCloudErr(w, sp.error());
  auto kdf = CheckKDFInput(w, *sp, "auth salt");
  if (!kdf) return;
  // One stretching gives both the auth hash and the key that unwraps the master key.
  auto stretched = e2ee::DeriveAuthKey(password.text, kdf->salt, kdf->params);
  if (!stretched) return httpd::HTTPError(w, 500, stretched.error().Message());
  auto hash = e2ee::DeriveSubKey(*stretched, e2ee::kLabelAuthHash);
  if (!hash) return httpd::HTTPError(w, 500, hash.error().Message());
  Secret auth_hash(e2ee::Base64Encode(hash->View()));

  if (resend) {
    auto st = client.ResendCode(r.Context(), email, auth_hash.text);
    if (!st) return RespondCloudErr(w, st.error());
    return httpd::WriteJSON(w, 200, base::Json{{"resent", true}});
  }
  cloudsync::LoginRequest req{email, auth_hash.text, CloudDevice(), email_code, totp_code};
  auto login = client.LoginWith(r.Context(), req);
  e2ee::Wipe(req.auth_hash);
  if (!login) return RespondCloudErr(w, login.error());
  auto wrapped = e2ee::Base64Decode(login->wrapped_master_key);
  if (!wrapped) return httpd::HTTPError(w, 502, "server returned malformed wrapped master key");
  auto wrap_key = e2ee::DeriveSubKey(*stretched, e2ee::kLabelKeyWrap);
  if (!wrap_key) return httpd::HTTPError(w, 500, wrap_key.error().Message());
  auto master = e2ee::UnwrapKey(*wrapped, *wrap_key);
  if (!master || master->size() != e2ee::kMasterKeyLen) return InvalidCredentials(w);
  SaveCloudConfig(email, sp->salt, sp->params);

  auto s = std::make_shared<CloudState>();
  s->email = email;
  s->session_token = std::move(login->session_token);
  s->session_id = login->session_id;
  s->master_key = std::make_shared<const e2ee::SecretBytes>(std::move(*master));
  s->logged_in_at = base::Time::Now();
  s->totp_enabled = !totp_code.empty();
  BeginCloudSession(std::move(s));
  httpd::WriteJSON(w, 200, base::Json{{"email", email}});
}

void Server::HandleCloudLogout(httpd::ResponseWriter& w, httpd::Request& r) {
  std::shared_ptr<CloudState> s;
  {
    std::lock_guard l(mu_);
    s = std::exchange(cloud_, nullptr);
  }
  if (s) {
    s->ctx->Cancel();
    if (!s->session_token.empty() && !s->session_id.empty()) {
      (void)CloudClient().RevokeSession(r.Context(), s->session_token, s->session_id);
    }
  }
  httpd::WriteJSON(w, 200, base::Json{{"status", "ok"}});
}

void Server::HandleCloudStatus(httpd::ResponseWriter& w, httpd::Request&) {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<CloudState> s;
  base::Time last_sync;
  bool totp = false;
  {
    std::lock_guard l(mu_);
    cfg = cfg_;
    s = cloud_;
    if (s) {
      last_sync = s->last_sync_at;
      totp = s->totp_enabled;
    }
  }
  const std::string& url = cfg->cloud.api_base_url;
  if (s) {
    return httpd::WriteJSON(w, 200,
                            base::Json{{"logged_in", true},
                                       {"email", s->email},
                                       {"logged_in_at", StatusTime(s->logged_in_at)},
                                       {"last_sync_at", StatusTime(last_sync)},
                                       {"api_base_url", url},
                                       {"account_stored", true},
                                       {"totp_enabled", totp}});
  }
  const bool stored = !cfg->cloud.email.empty() || !cfg->cloud.auth_salt.empty() || !cfg->cloud.kdf_params.empty();
  httpd::WriteJSON(w, 200, base::Json{{"logged_in", false}, {"api_base_url", url}, {"account_stored", stored}});
}

void Server::HandleCloudSync(httpd::ResponseWriter& w, httpd::Request& r) {
  auto s = LiveCloudSession(w);
  if (!s) return;
  // The pass ends with the request or with the session (a sign-out).
  auto ctx = base::WithCancel(r.Context());
  auto reg = s->ctx->OnDone([ctx] { ctx->Cancel(); });
  base::Result<cloudsync::SyncResult> result;
  if (sync_now_) {
    result = sync_now_(ctx);
  } else {
    auto home = config::HomeDir();
    if (!home) return httpd::HTTPError(w, 500, home.error().Message());
    cloudsync::SyncOptions opts;
    opts.home = *home;
    opts.recording = [this](std::string_view id) { return FindLivePipeline(std::string(id)) != nullptr; };
    result = cloudsync::Sync(ctx, *surface_.Store(), CloudClient(), s->session_token, *s->master_key, opts);
  }
  reg.Reset();
  ctx->Cancel();
  if (!result) return RespondCloudErr(w, result.error());
  {
    std::lock_guard l(mu_);
    if (cloud_) cloud_->last_sync_at = base::Time::Now();
  }
  httpd::WriteJSON(w, 200, cloudsync::SyncResultJSON(*result));
}

void Server::HandleCloudRecover(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = ReadBody(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  const std::string email = (*body)->Str("email");
  Secret code((*body)->Str("recovery_code"));
  Secret password((*body)->Str("new_password"));
  const std::string email_code = NormalizeCode((*body)->Str("email_code"));
  if (!(*body)->Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (email.empty() || code.text.empty() || password.text.empty()) {
    return httpd::HTTPError(w, 400, "email, recovery_code and new_password are required");
  }
  const cloudsync::Client client = CloudClient();
  auto sp = client.RecoveryParams(r.Context(), email);
  if (!sp) return RespondCloudErr(w, sp.error());
  auto kdf = CheckKDFInput(w, *sp, "recovery salt");
  if (!kdf) return;
  // The code is stretched exactly as typed.
  auto stretched = e2ee::DeriveAuthKey(code.text, kdf->salt, kdf->params);
  if (!stretched) return httpd::HTTPError(w, 500, stretched.error().Message());
  auto hash = e2ee::DeriveSubKey(*stretched, e2ee::kLabelRecoveryAuthHash);
  if (!hash) return httpd::HTTPError(w, 500, hash.error().Message());
  cloudsync::RecoverRequest req{email, e2ee::Base64Encode(hash->View()), CloudDevice(), email_code};
  auto rec = client.Recover(r.Context(), req);
  e2ee::Wipe(req.recovery_auth_hash);
  if (!rec) return RespondCloudErr(w, rec.error());
  auto blob = e2ee::Base64Decode(rec->recovery_blob);
  if (!blob) return httpd::HTTPError(w, 502, "server returned malformed recovery blob");
  auto wrap_key = e2ee::DeriveSubKey(*stretched, e2ee::kLabelRecoveryWrap);
  if (!wrap_key) return httpd::HTTPError(w, 500, wrap_key.error().Message());
  auto master = e2ee::UnwrapKey(*blob, *wrap_key);
  if (!master || master->size() != e2ee::kMasterKeyLen) {
    return WriteCloudError(w, 401, "invalid recovery code", "invalid_recovery_code");
  }
  auto pw = e2ee::RewrapForPassword(*master, password.text);
  if (!pw) return httpd::HTTPError(w, 500, pw.error().Message());
  auto fresh = e2ee::RewrapForRecovery(*master);
  if (!fresh) return httpd::HTTPError(w, 500, fresh.error().Message());
  cloudsync::ResetPasswordRequest reset{
      e2ee::Base64Encode(pw->auth_hash.View()), e2ee::Base64Encode(pw->auth_salt),
      e2ee::KDFParamsJSON(pw->kdf_params),      e2ee::Base64Encode(pw->wrapped_master_key),
      e2ee::Base64Encode(fresh->recovery_salt), e2ee::Base64Encode(fresh->recovery_auth_hash.View()),
      e2ee::Base64Encode(fresh->recovery_blob), e2ee::KDFParamsJSON(fresh->recovery_kdf_params)};
  auto st = client.ResetPassword(r.Context(), rec->session_token, reset);
  e2ee::Wipe(reset.auth_hash);
  e2ee::Wipe(reset.recovery_auth_hash);
  if (!st) return RespondCloudErr(w, st.error());

  auto s = std::make_shared<CloudState>();
  s->email = email;
  s->session_token = std::move(rec->session_token);
  s->session_id = rec->session_id;
  s->master_key = std::make_shared<const e2ee::SecretBytes>(std::move(*master));
  s->logged_in_at = base::Time::Now();
  BeginCloudSession(std::move(s));
  base::Json answer{
      {"email", email}, {"recovery_code", fresh->recovery_code}, {"two_factor_disabled", rec->two_factor_disabled}};
  e2ee::Wipe(fresh->recovery_code);
  httpd::WriteJSON(w, 200, answer);
}

void Server::HandleCloudChangePassword(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = ReadBody(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  Secret current((*body)->Str("current_password"));
  Secret next((*body)->Str("new_password"));
  const bool sign_out_others = (*body)->Bool("sign_out_others");
  const bool accept_breached = (*body)->Bool("accept_breached");
  if (!(*body)->Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (current.text.empty() || next.text.empty()) {
    return httpd::HTTPError(w, 400, "current_password and new_password are required");
  }
  auto s = LiveCloudSession(w);
  if (!s) return;
  if (current.text == next.text) {
    return WriteCloudError(w, 400, "The new password is the same as the current one.", "same_password");
  }
  if (!BreachAllows(w, r, next.text, accept_breached)) return;
  const cloudsync::Client client = CloudClient();
  auto sp = client.AuthParams(r.Context(), s->email);
  if (!sp) return RespondSessionErr(w, s, sp.error());
  auto kdf = CheckKDFInput(w, *sp, "auth salt");
  if (!kdf) return;
  auto current_hash = e2ee::AuthHash(current.text, kdf->salt, kdf->params, e2ee::kLabelAuthHash);
  if (!current_hash) return httpd::HTTPError(w, 500, current_hash.error().Message());
  auto pw = e2ee::RewrapForPassword(*s->master_key, next.text);
  if (!pw) return httpd::HTTPError(w, 500, pw.error().Message());
  cloudsync::ChangePasswordRequest req{
      e2ee::Base64Encode(current_hash->View()),   e2ee::Base64Encode(pw->auth_hash.View()),
      e2ee::Base64Encode(pw->auth_salt),          e2ee::KDFParamsJSON(pw->kdf_params),
      e2ee::Base64Encode(pw->wrapped_master_key), sign_out_others};
  auto n = client.ChangePassword(r.Context(), s->session_token, req);
  e2ee::Wipe(req.current_auth_hash);
  e2ee::Wipe(req.auth_hash);
  if (!n) {
    if (base::IsError(n.error(), cloudsync::kErrWrongCurrentPassword)) {
      return WriteCloudError(w, 403, "That isn't your current password.", "wrong_password");
    }
    return RespondSessionErr(w, s, n.error());
  }
  SaveCloudConfig(s->email, req.auth_salt, req.kdf_params);
  httpd::WriteJSON(w, 200, base::Json{{"signed_out", *n}});
}

namespace {

base::Result<std::string> ValidateCloudServerURL(std::string_view text) {
  std::string u(text);
  const auto first = u.find_first_not_of(" \t\r\n\f\v");
  u = first == std::string::npos ? "" : u.substr(first, u.find_last_not_of(" \t\r\n\f\v") - first + 1);
  while (u.ends_with('/')) u.pop_back();
  auto fail = [](const char* m) { return base::Fail(base::Error::New(m)); };
  if (u.empty()) return fail("must be an absolute URL");
  for (unsigned char c : u) {
    if (c <= 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
        c == '|' || c == '^') {
      return fail("invalid URL");
    }
  }
  const auto colon = u.find(':');
  if (colon == std::string::npos || u.compare(colon, 3, "://") != 0) return fail("must be an absolute URL");
  std::string scheme = u.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return fail("invalid URL");
  const std::string rest = u.substr(colon + 3);
  const auto path_at = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, path_at);
  const std::string tail = path_at == std::string::npos ? "" : rest.substr(path_at);
  if (authority.empty()) return fail("must be an absolute URL");
  if (authority.find('@') != std::string::npos) return fail("userinfo not allowed");
  if (tail.find_first_of("?#") != std::string::npos) return fail("query and fragment not allowed");
  std::string host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string::npos) return fail("invalid URL");
    const std::string after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || after.find_first_not_of("0123456789", 1) != std::string::npos)) {
      return fail("invalid URL");
    }
    host = host.substr(1, close - 1);
  } else if (const auto c = host.rfind(':'); c != std::string::npos) {
    if (host.find_first_not_of("0123456789", c + 1) != std::string::npos) return fail("invalid URL");
    host = host.substr(0, c);
  }
  if (host.empty()) return fail("must be an absolute URL");
  if (scheme == "https") return u;
  if (scheme == "http") {
    if (host == "localhost" || base::http::IsLoopbackHost(host)) return u;
    return fail("http is only allowed for localhost");
  }
  return fail("scheme must be http or https");
}

}  // namespace

void Server::HandleCloudServer(httpd::ResponseWriter& w, httpd::Request& r) {
  {
    std::lock_guard l(mu_);
    if (cloud_) return WriteCloudError(w, 409, "log out before changing the cloud server", "logout_required");
  }
  auto body = ReadBody(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  const std::string raw = (*body)->Str("api_base_url");
  if (!(*body)->Ok()) return httpd::HTTPError(w, 400, "bad json");
  auto url = ValidateCloudServerURL(raw);
  if (!url) return httpd::HTTPError(w, 400, url.error().Message());
  auto saved = UpdateConfig([&](config::Config& c) -> base::Status {
    c.cloud.email.clear();
    c.cloud.auth_salt.clear();
    c.cloud.kdf_params.clear();
    c.cloud.api_base_url = *url;
    return {};
  });
  if (!saved) return httpd::HTTPError(w, 500, saved.error().Message());
  httpd::WriteJSON(w, 200, base::Json{{"api_base_url", *url}});
}

void Server::HandleCloudSessions(httpd::ResponseWriter& w, httpd::Request& r) {
  auto s = LiveCloudSession(w);
  if (!s) return;
  auto list = CloudClient().ListSessions(r.Context(), s->session_token);
  if (!list) return RespondSessionErr(w, s, list.error());
  base::Json out = base::Json::array();
  for (const auto& d : *list) {
    out.push_back(base::Json{{"id", d.id},
                             {"device_name", d.device_name},
                             {"created_at", d.created_at},
                             {"last_seen_at", d.last_seen_at},
                             {"current", d.current}});
  }
  httpd::WriteJSON(w, 200, base::Json{{"sessions", out}});
}

void Server::HandleCloudRevokeSession(httpd::ResponseWriter& w, httpd::Request& r) {
  auto s = LiveCloudSession(w);
  if (!s) return;
  const std::string id = r.PathValue("id");
  const cloudsync::Client client = CloudClient();
  bool this_device = false;
  if (!s->session_id.empty()) {
    this_device = id == s->session_id;
  } else if (auto list = client.ListSessions(r.Context(), s->session_token)) {
    for (const auto& d : *list) this_device = this_device || (d.id == id && d.current);
  }
  auto st = client.RevokeSession(r.Context(), s->session_token, id);
  if (!st) {
    if (base::IsError(st.error(), cloudsync::kErrNotFound)) {
      return WriteCloudError(w, 404, "That device is already signed out.", "session_not_found");
    }
    return RespondSessionErr(w, s, st.error());
  }
  if (this_device) EndCloudSession(s);
  httpd::WriteJSON(w, 200, base::Json{{"status", "ok"}, {"signed_out", this_device}});
}

void Server::HandleCloudRevokeOtherSessions(httpd::ResponseWriter& w, httpd::Request& r) {
  auto s = LiveCloudSession(w);
  if (!s) return;
  auto n = CloudClient().RevokeOtherSessions(r.Context(), s->session_token);
  if (!n) return RespondSessionErr(w, s, n.error());
  httpd::WriteJSON(w, 200, base::Json{{"revoked", *n}});
}

void Server::HandleCloudTOTPSetup(httpd::ResponseWriter& w, httpd::Request& r) {
  auto s = LiveCloudSession(w);
  if (!s) return;
  auto setup = CloudClient().SetupTOTP(r.Context(), s->session_token);
  if (!setup) {
    if (base::IsError(setup.error(), cloudsync::kErrTOTPAlreadyEnabled)) {
      std::lock_guard l(mu_);
      s->totp_enabled = true;
    }
    return RespondSessionErr(w, s, setup.error());
  }
  httpd::WriteJSON(w, 200, base::Json{{"secret", setup->secret}, {"otpauth_uri", setup->otpauth_uri}});
}

void Server::HandleCloudTOTPChange(httpd::ResponseWriter& w, httpd::Request& r, bool enable) {
  auto body = ReadBody(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  const std::string code = NormalizeCode((*body)->Str("code"));
  if (!(*body)->Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (code.empty()) return httpd::HTTPError(w, 400, "code is required");
  auto s = LiveCloudSession(w);
  if (!s) return;
  const cloudsync::Client client = CloudClient();
  auto st = enable ? client.EnableTOTP(r.Context(), s->session_token, code)
                   : client.DisableTOTP(r.Context(), s->session_token, code);
  if (!st) {
    if (base::IsError(st.error(), cloudsync::kErrTOTPAlreadyEnabled)) {
      std::lock_guard l(mu_);
      s->totp_enabled = true;
    } else if (base::IsError(st.error(), cloudsync::kErrTOTPNotEnabled)) {
      std::lock_guard l(mu_);
      s->totp_enabled = false;
    }
    return RespondSessionErr(w, s, st.error());
  }
  {
    std::lock_guard l(mu_);
    s->totp_enabled = enable;
  }
  httpd::WriteJSON(w, 200, base::Json{{"totp_enabled", enable}});
}

}  // namespace parlox::server
