// The cloud account endpoints under /api/cloud/: the only place where the
// page's passwords and codes meet the key hierarchy and the service client.
//
// The signed-in session lives only in memory: its token and master key
// (in locked memory, zeroed once the last user lets go) are never written to
// disk, a log, an error text or a URL. The settings keep the e-mail, the auth
// salt and KDF parameters, the base URL and this machine's device id, always
// changed through UpdateConfig. The recovery code of a sign-up whose outcome
// is not known yet is kept sealed under the account's master key until a
// sign-in to that account shows it (cloudsync/unconfirmed.h).
#include "server/cloud.h"

#include <unistd.h>

#include <climits>

#include "base/fs.h"
#include "base/http.h"
#include "base/random.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/url.h"
#include "e2ee/codec.h"
#include "e2ee/e2ee.h"
#include "httpd/json_io.h"
#include "server/server.h"
#include "summarize/providers.h"

namespace parlox::server {

// The signed-in session. session_ holds it, and each request that took it through LiveSession
// holds it too, so a sign-out mid-request leaves that request a usable copy; the destructor runs
// when the last holder lets go.
struct CloudAccount::State {
  std::string email;
  std::string session_token;
  // SessionID falls back to asking the service for the current session when this is empty.
  std::string session_id;  // empty after a sign-up
  // Shared with a pass in progress, which keeps it alive past a sign-out.
  std::shared_ptr<const e2ee::SecretBytes> master_key;
  base::Time logged_in_at;
  // Cancelled when the session ends: a pass stops between meetings.
  base::Ctx ctx = base::WithCancel(base::Background());
  // Changed only under the account's lock.
  base::Time last_sync_at;
  // Set from the sign-in that was asked for an authenticator code and sent one, then kept current
  // by SetTOTP under the account's lock; a sign-up or recovery starts with it off.
  bool totp_enabled = false;

  // The token is zeroed here, so a copy that outlives the session never keeps it; cancelling ctx
  // ends any pass tied to it through Sync's OnDone.
  ~State() {
    e2ee::Wipe(session_token);
    ctx->Cancel();
  }
};

namespace {

// How long BreachAllows waits for the breach count; a check that times out or fails lets the
// password through.
constexpr auto kBreachLimit = std::chrono::seconds(3);

// A request body's keys (a missing or null one reads as "" or false); string
// values are zeroed when it goes.
class CloudBody {
 public:
  // fields_ is built from obj_ after obj_ is moved in, which holds only because obj_ is declared
  // first.
  explicit CloudBody(base::JSON obj) : obj_(std::move(obj)), fields_(obj_) {}
  // Not copyable, so the values are zeroed exactly once, when the one body goes.
  CloudBody(const CloudBody&) = delete;
  CloudBody& operator=(const CloudBody&) = delete;
  // Only top-level string values are zeroed; nested objects and arrays are not walked.
  ~CloudBody() {
    for (auto& [k, v] : obj_.items()) {
      if (v.is_string()) e2ee::Wipe(v.get_ref<std::string&>());
    }
  }
  std::string Str(std::string_view key) { return fields_.Str(key).value_or(""); }
  bool Bool(std::string_view key) { return fields_.Bool(key).value_or(false); }
  const httpd::BodyFields& Fields() const { return fields_; }

 private:
  base::JSON obj_;
  httpd::BodyFields fields_;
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

// The body can be neither copied nor moved, so it travels inside a unique_ptr to fit in a Result.
base::Result<std::unique_ptr<CloudBody>> ReadBody(httpd::Request& r) {
  return std::make_unique<CloudBody>(PARLOX_TRY(JSONBody(r)));
}

// Trims the ends, then drops every space, dash and tab inside, so " 123-456 " becomes "123456"; an
// empty or all-separator code gives "", which TOTPChange refuses and a sign-in sends as no code.
std::string NormalizeCode(std::string_view code) {
  std::string out;
  for (char c : base::TrimSpace(code)) {
    if (c != ' ' && c != '-' && c != '\t') out.push_back(c);
  }
  return out;
}

// The answers of the service's typed errors, in order of precedence.
base::Error CloudError(const base::Error& err) {
  // A challenge comes first: its reason (a wrong or expired code) picks the message before the
  // kind of code asked for does.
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
    // The service names an e-mailed code "email" (any name but "totp" means
    // one); the page knows the two steps as "email_code" and "totp".
    const char* step = c->challenge == "totp" ? "totp" : "email_code";
    // A 401 whose extra names the step the page must show next and the service's reason.
    return httpd::Refuse(httpd::Refusal{401, msg, "challenge", base::JSON{{"challenge", step}, {"reason", c->reason}}});
  }
  // A throttled resend answers 429 and passes retry_after both in the message and as a field.
  if (const auto* t = base::AsError<cloudsync::ThrottledError>(err)) {
    return httpd::Refuse(httpd::Refusal{429,
                                        fmt::format("Wait {} seconds before asking for another code.", t->retry_after),
                                        "resend_throttled", base::JSON{{"retry_after", t->retry_after}}});
  }
  struct Row {
    const base::Error& err;
    int status;
    const char* message;
    const char* code;
  };
  // Rows are checked in order and the first error that matches wins.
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
    if (base::IsError(err, row.err)) return httpd::Refuse(row.status, row.message, row.code);
  }
  // A network's sign-in page answered in place of the service: it is named.
  if (err.As<base::http::PageAnswered>()) return httpd::Refuse(502, err.Message(), "cloud_unreachable");
  // Any other error becomes a 500 that carries its own message.
  return httpd::Refuse(500, err.Message());
}

// Also what a sign-in answers when the service took the auth hash but the master key does not
// unwrap, so the page sees one kind of failure.
base::Error InvalidCredentials() { return httpd::Refuse(401, "invalid credentials", "invalid_credentials"); }

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // buf starts zeroed and at most sizeof buf - 1 bytes are filled, so the name always ends in a
  // zero; a failure or an empty name gives a fixed fallback.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Parlox";
  return buf;
}

// The service's salt and parameter texts, checked before anything is stretched.
struct KDFInput {
  std::string salt;
  e2ee::KDFParams params;
};

// The salt must decode to exactly kSaltLen bytes; salt_what names which salt was wrong in the 502.
base::Result<KDFInput> CheckKDFInput(const cloudsync::SaltAndParams& sp, std::string_view salt_what) {
  auto salt = e2ee::Base64Decode(sp.salt);
  if (!salt || salt->size() != e2ee::kSaltLen) {
    return base::Fail(httpd::Refuse(502, fmt::format("server returned malformed {}", salt_what)));
  }
  // Empty text included: parameters outside the accepted range are refused.
  auto params = e2ee::ParseKDFParams(sp.params);
  if (!params) return base::Fail(httpd::Refuse(502, "server returned malformed kdf params"));
  return KDFInput{std::move(*salt), *params};
}

// A zero time is formatted as it stands; any other is shown in local time.
base::JSON StatusTime(const base::Time& t) {
  return t.IsZero() ? t.FormatRFC3339Nano() : t.Local().FormatRFC3339Nano();
}

base::Result<std::string> ValidateCloudServerURL(std::string_view raw) {
  std::string s(base::TrimSpace(raw));
  while (s.ends_with('/')) s.pop_back();
  auto fail = [](const char* m) { return base::Fail(base::Error::New(m)); };
  const auto url = base::ParseURL(s);
  if (!url) return fail("invalid URL");
  if (url->scheme.empty() || url->Hostname().empty()) return fail("must be an absolute URL");
  if (!base::ReachableHost(url->host)) return fail("invalid URL");
  if (url->has_userinfo) return fail("userinfo not allowed");
  if (url->has_query || url->has_fragment) return fail("query and fragment not allowed");
  // https is taken for any reachable host; plain http only for a loopback host.
  if (url->scheme == "https") return s;
  if (url->scheme == "http") {
    if (base::http::IsLoopbackHost(url->host)) return s;
    return fail("http is only allowed for localhost");
  }
  return fail("scheme must be http or https");
}

}  // namespace

CloudAccount::CloudAccount(Server& srv, Hooks hooks) : srv_(srv), hooks_(std::move(hooks)) {}

CloudAccount::~CloudAccount() = default;

// ---- shared steps ----

summarize::CloudAuth CloudAccount::Credentials() const {
  // The base URL comes from the settings through ServiceClient, outside the lock; without a
  // session the token stays empty.
  summarize::CloudAuth auth;
  auth.base_url = ServiceClient().BaseURL();
  std::lock_guard l(mu_);
  if (session_) auth.token = session_->session_token;
  return auth;
}

// An empty token clears the session. A non-empty one makes a session with only that token: no
// e-mail and no master key.
void CloudAccount::SetSessionToken(std::string token) {
  std::shared_ptr<State> session;
  if (!token.empty()) {
    session = std::make_shared<State>();
    session->session_token = std::move(token);
  }
  std::lock_guard l(mu_);
  session_ = std::move(session);
}

// The hook, when set, builds the client in place of a plain one for the configured URL.
cloudsync::Client CloudAccount::ServiceClient() const {
  const std::string url = srv_.Config()->cloud.api_base_url;
  if (hooks_.new_cloud_client) return hooks_.new_cloud_client(url);
  return cloudsync::Client(url);
}

// An id already in the settings is used as it is; otherwise a random one is made, and if that
// fails the device goes with an empty id.
cloudsync::Device CloudAccount::ThisDevice() {
  cloudsync::Device d{srv_.Config()->cloud.device_id, HostName()};
  if (!d.device_id.empty()) return d;
  auto fresh = base::RandomHex(16);
  if (!fresh) return d;
  // Made once: a concurrent request that stored an id first wins.
  auto saved = srv_.UpdateConfig([&](config::Config& c) -> base::Status {
    if (c.cloud.device_id.empty()) c.cloud.device_id = *fresh;
    return {};
  });
  // If the settings could not be saved, the fresh id is used for this request only, and the next
  // call makes another.
  d.device_id = saved ? (*saved)->cloud.device_id : *fresh;
  return d;
}

// Stores the e-mail and the salt and KDF parameter texts as given; a failure is logged and
// answered as a settings error.
base::Status CloudAccount::SaveAccount(const std::string& email, const std::string& salt, const std::string& params) {
  auto saved = srv_.UpdateConfig([&](config::Config& c) -> base::Status {
    c.cloud.email = email;
    c.cloud.auth_salt = salt;
    c.cloud.kdf_params = params;
    return {};
  });
  if (saved) return base::Ok();
  srv_.Log(fmt::format("cloud: the account's settings were not saved: {}", saved.error().Message()));
  return base::Fail(SettingsSaveError(saved.error()));
}

// A password the user confirmed skips the check. Otherwise the count is asked for within
// kBreachLimit; a count that fails or is zero allows the password, and any other count answers 409
// with the count.
base::Status CloudAccount::BreachAllows(httpd::Request& r, std::string_view password, bool accepted) {
  if (accepted) return base::Ok();
  auto ctx = base::WithTimeout(r.Context(), kBreachLimit);
  auto count = hooks_.breach_check ? hooks_.breach_check(ctx, password)
                                   : cloudsync::PasswordBreachCount(ctx, nullptr, "", password);
  // The timeout context is released as soon as the count is in.
  ctx->Cancel();
  if (!count || *count == 0) return base::Ok();
  return base::Fail(httpd::Refuse(httpd::Refusal{
      409, "This password has appeared in known data breaches. Choose another, or confirm to use it anyway.",
      "password_breached", base::JSON{{"count", *count}}}));
}

// The id the sign-in gave, or the one listed as current; "" when the list fails or marks none
// current.
std::string CloudAccount::SessionID(const base::Ctx& ctx, const cloudsync::Client& client, const State& s) {
  if (!s.session_id.empty()) return s.session_id;
  auto listed = client.ListSessions(ctx, s.session_token);
  if (!listed) return "";
  for (const cloudsync::Session& one : *listed) {
    if (one.current) return one.id;
  }
  return "";
}

// Hands out a shared copy, so the session stays alive for this request even if it is signed out
// meanwhile.
base::Result<std::shared_ptr<CloudAccount::State>> CloudAccount::LiveSession() const {
  std::lock_guard l(mu_);
  if (!session_) return base::Fail(httpd::Refuse(401, "not logged in", "not_logged_in"));
  return session_;
}

// Installs the new session, then cancels the old one's passes. The old one is revoked at the
// service unless it has the same non-empty id, so a sign-in that got back the session already held
// does not revoke itself.
void CloudAccount::Begin(const base::Ctx& ctx, std::shared_ptr<State> s) {
  const std::string id = s->session_id;
  std::shared_ptr<State> old;
  {
    std::lock_guard l(mu_);
    old = std::exchange(session_, std::move(s));
  }
  if (!old) return;
  old->ctx->Cancel();
  if (old->session_id.empty() || old->session_id != id) EndAtService(ctx, *old);
}

// Best effort: no token means nothing to revoke, and the revoke's own failure is ignored.
void CloudAccount::EndAtService(const base::Ctx& ctx, const State& s) const {
  if (s.session_token.empty()) return;
  const cloudsync::Client client = ServiceClient();
  const std::string id = SessionID(ctx, client, s);
  if (!id.empty()) (void)client.RevokeSession(ctx, s.session_token, id);
}

// Ends the session only locally, and only while s is still the current one (a null s ends whatever
// is current), so a stale request cannot end a newer sign-in. Cancelling happens outside the lock.
void CloudAccount::End(const std::shared_ptr<State>& s) {
  std::shared_ptr<State> old;
  {
    std::lock_guard l(mu_);
    if (s && session_ != s) return;
    old = std::exchange(session_, nullptr);
  }
  if (old) old->ctx->Cancel();
}

base::Error CloudAccount::SessionEnded(const std::shared_ptr<State>& s) {
  End(s);
  return httpd::Refuse(401, "Your Parlox Cloud session ended. Log in again.", "session_ended");
}

// A refused token ends the session, a missing endpoint reads as a service that lacks the feature,
// and anything else goes through CloudError.
base::Error CloudAccount::SessionError(const std::shared_ptr<State>& s, const base::Error& err) {
  if (base::IsError(err, cloudsync::kErrUnauthorized)) return SessionEnded(s);
  if (base::IsError(err, cloudsync::kErrNotFound)) {
    return httpd::Refuse(501, "This Parlox Cloud server doesn't support this yet.", "cloud_unsupported");
  }
  return CloudError(err);
}

// Under the lock because AccountStatus reads the flag under it.
void CloudAccount::SetTOTP(const std::shared_ptr<State>& s, bool enabled) {
  std::lock_guard l(mu_);
  s->totp_enabled = enabled;
}

// Made on first use, once. Its file lies beside the settings file, or has an empty path when there
// is no settings file.
cloudsync::UnconfirmedSignups& CloudAccount::Unconfirmed() {
  std::call_once(unconfirmed_once_, [this] {
    auto config = srv_.ConfigFilePath();
    unconfirmed_ = std::make_unique<cloudsync::UnconfirmedSignups>(
        config ? base::fs::JoinPath(base::fs::DirName(*config), cloudsync::kUnconfirmedSignupsFile) : "");
  });
  return *unconfirmed_;
}

// ---- routes ----

void CloudAccount::Register(Routes& routes) {
  routes.Add("POST /api/cloud/signup", this, &CloudAccount::Signup);
  routes.Add("POST /api/cloud/login", this, &CloudAccount::Login);
  routes.Add("POST /api/cloud/logout", this, &CloudAccount::Logout);
  routes.Add("GET /api/cloud/status", this, &CloudAccount::AccountStatus);
  routes.Add("POST /api/cloud/sync", this, &CloudAccount::Sync);
  routes.Add("POST /api/cloud/recover", this, &CloudAccount::Recover);
  routes.Add("POST /api/cloud/change-password", this, &CloudAccount::ChangePassword);
  routes.Add("PUT /api/cloud/server", this, &CloudAccount::ChangeServer);
  routes.Add("GET /api/cloud/sessions", this, &CloudAccount::Sessions);
  routes.Add("POST /api/cloud/sessions/revoke-others", this, &CloudAccount::RevokeOtherSessions);
  routes.Add("DELETE /api/cloud/sessions/{id}", this, &CloudAccount::RevokeSession);
  routes.Add("POST /api/cloud/totp/setup", this, &CloudAccount::TOTPSetup);
  routes.Add("POST /api/cloud/totp/enable", [this](httpd::Request& r) { return TOTPChange(r, true); });
  routes.Add("POST /api/cloud/totp/disable", [this](httpd::Request& r) { return TOTPChange(r, false); });
}

// Checks the fields and the breach count, makes every key and wrapping locally, keeps the recovery
// code sealed, and only then asks the service to make the account.
base::Result<httpd::Answer> CloudAccount::Signup(httpd::Request& r) {
  auto body = PARLOX_TRY(ReadBody(r));
  const std::string email = body->Str("email");
  Secret password(body->Str("password"));
  const bool accept_breached = body->Bool("accept_breached");
  PARLOX_TRY(FieldsOk(body->Fields()));
  if (email.empty() || password.text.empty()) {
    return base::Fail(httpd::Refuse(400, "email and password are required"));
  }
  PARLOX_TRY(BreachAllows(r, password.text, accept_breached));

  // Makes the master key, its password wrapping and its recovery wrapping, together with the
  // recovery code.
  auto secrets = PARLOX_TRY(httpd::MapError(e2ee::SetupAccount(password.text), InternalError));
  const cloudsync::Client client = ServiceClient();
  const cloudsync::Device device = ThisDevice();
  cloudsync::SignupRequest req;
  req.device = device;
  req.email = email;
  req.auth_hash = e2ee::Base64Encode(secrets.password.auth_hash.View());
  req.auth_salt = e2ee::Base64Encode(secrets.password.auth_salt);
  req.kdf_params = e2ee::KDFParamsJSON(secrets.password.kdf_params);
  req.wrapped_master_key = e2ee::Base64Encode(secrets.password.wrapped_master_key);
  req.key_wrap_params = "{}";
  req.recovery_salt = e2ee::Base64Encode(secrets.recovery.recovery_salt);
  req.recovery_auth_hash = e2ee::Base64Encode(secrets.recovery.recovery_auth_hash.View());
  req.recovery_blob = e2ee::Base64Encode(secrets.recovery.recovery_blob);
  req.recovery_kdf_params = e2ee::KDFParamsJSON(secrets.recovery.recovery_kdf_params);
  // Moved into a Secret so the code is zeroed on every return below.
  Secret recovery_code(std::move(secrets.recovery.recovery_code));
  // Until the service's answer tells whether it made the account, the code
  // is kept sealed here: an account is never left whose code was not shown.
  const auto kept = PARLOX_TRY(httpd::MapError(
      Unconfirmed().Keep(email, client.BaseURL(), secrets.master_key, recovery_code.text), InternalError));
  // The code could not be written to disk; the sign-up goes on with the code kept only in memory.
  if (kept.not_saved) {
    srv_.Log(fmt::format("cloud: the recovery code of a sign-up in progress is kept in memory only: {}",
                         kept.not_saved->Message()));
  }
  // The hashes are zeroed right after the request, whatever its outcome.
  auto token = client.Signup(r.Context(), req);
  e2ee::Wipe(req.auth_hash);
  e2ee::Wipe(req.recovery_auth_hash);
  if (!token) {
    // A refusal means the service made nothing, so the kept code is dropped.
    if (cloudsync::Refused(token.error())) {
      // The service made no account.
      (void)Unconfirmed().Drop(kept.key);
      return base::Fail(CloudError(token.error()));
    }
    if (token.error().As<base::http::NotSent>() || token.error().As<base::http::PageAnswered>()) {
      // The request never left this computer, or a network's sign-in page
      // took it in the service's place: no account can exist.
      (void)Unconfirmed().Drop(kept.key);
      return base::Fail(httpd::Refuse(
          502,
          fmt::format("Couldn't reach Parlox Cloud, so no account was made ({}). Check the connection and try again.",
                      token.error().Message()),
          "cloud_unreachable"));
    }
    // The account may exist: its code is shown now, and again at its first sign-in here.
    srv_.Log(fmt::format("cloud: a sign-up was not confirmed: {}", token.error().Message()));
    // Any other failure leaves the sealed code in place, so the first sign-in to this account here
    // can still show it.
    return base::Fail(httpd::Refuse(httpd::Refusal{
        502,
        "Parlox Cloud didn't confirm the sign-up, so the account may have been made. Keep this recovery code, then "
        "log in with this email and password.",
        "signup_unconfirmed", base::JSON{{"email", email}, {"recovery_code", recovery_code.text}}}));
  }
  std::string session_token = std::move(*token);
  // The account exists: every answer from here on carries its code.
  if (auto saved = SaveAccount(email, req.auth_salt, req.kdf_params); !saved) {
    const httpd::Refusal* refusal = httpd::RefusalOf(saved.error());
    httpd::Refusal with_code = refusal ? *refusal : httpd::Refusal{500, saved.error().Message()};
    if (!with_code.extra.is_object()) with_code.extra = base::JSON::object();
    with_code.extra["recovery_code"] = recovery_code.text;
    return base::Fail(httpd::Refuse(std::move(with_code)));
  }
  (void)Unconfirmed().DropAccount(email, client.BaseURL());

  base::JSON answer{{"email", email}, {"recovery_code", recovery_code.text}};
  // An empty token means the e-mail must be verified first: no session begins and the master key
  // is not kept.
  if (session_token.empty()) {
    answer["verification_required"] = true;
    return httpd::Answer::JSON(200, answer);
  }
  // A sign-up's session has no id, so ending it looks the id up at the service.
  auto s = std::make_shared<State>();
  s->email = email;
  s->session_token = std::move(session_token);
  s->master_key = std::make_shared<const e2ee::SecretBytes>(std::move(secrets.master_key));
  s->logged_in_at = base::Time::Now();
  Begin(r.Context(), std::move(s));
  return httpd::Answer::JSON(200, answer);
}

// Gets the account's salt and KDF parameters, stretches the password once, signs in, unwraps the
// master key with the same stretch, and begins the session.
base::Result<httpd::Answer> CloudAccount::Login(httpd::Request& r) {
  auto body = PARLOX_TRY(ReadBody(r));
  const std::string email = body->Str("email");
  Secret password(body->Str("password"));
  const std::string email_code = NormalizeCode(body->Str("email_code"));
  const std::string totp_code = NormalizeCode(body->Str("totp_code"));
  const bool resend = body->Bool("resend");
  PARLOX_TRY(FieldsOk(body->Fields()));
  if (email.empty() || password.text.empty()) {
    return base::Fail(httpd::Refuse(400, "email and password are required"));
  }

  const cloudsync::Client client = ServiceClient();
  const cloudsync::SaltAndParams sp = PARLOX_TRY(httpd::MapError(client.AuthParams(r.Context(), email), CloudError));
  const KDFInput kdf = PARLOX_TRY(CheckKDFInput(sp, "auth salt"));
  // One stretching gives both the auth hash and the key that unwraps the master key.
  auto stretched = PARLOX_TRY(httpd::MapError(e2ee::DeriveAuthKey(password.text, kdf.salt, kdf.params), InternalError));
  auto hash = PARLOX_TRY(httpd::MapError(e2ee::DeriveSubKey(stretched, e2ee::kLabelAuthHash), InternalError));
  Secret auth_hash(e2ee::Base64Encode(hash.View()));

  // A resend only asks for a fresh e-mailed code; no sign-in is tried.
  if (resend) {
    PARLOX_TRY(httpd::MapError(client.ResendCode(r.Context(), email, auth_hash.text), CloudError));
    return httpd::Answer::JSON(200, base::JSON{{"resent", true}});
  }
  // No answer of the service carries the account's two-factor state: it is
  // on when the service asks this very sign-in for an authenticator code and
  // takes it, and off when the sign-in goes through without one. So the
  // sign-in goes without the code first, and with it only once asked: a
  // service that does not need a code ignores one it is sent, and what an
  // earlier sign-in was asked tells nothing of the account now (another
  // computer, or a recovery, may have turned two-factor off since).
  cloudsync::LoginRequest req{email, auth_hash.text, ThisDevice(), email_code, ""};
  auto login = client.LoginWith(r.Context(), req);
  const auto* asked = login ? nullptr : base::AsError<cloudsync::ChallengeError>(login.error());
  // Two-factor counts as on only when the service asked for an authenticator code and one was
  // given. Asked with no code, the first failure stands, and CloudError answers 401 with the step
  // "totp".
  const bool totp_enabled = asked != nullptr && asked->challenge == "totp" && !totp_code.empty();
  if (totp_enabled) {
    req.totp_code = totp_code;
    login = client.LoginWith(r.Context(), req);
  }
  e2ee::Wipe(req.auth_hash);
  PARLOX_TRY(httpd::MapError(login, CloudError));
  auto wrapped = e2ee::Base64Decode(login->wrapped_master_key);
  if (!wrapped) return base::Fail(httpd::Refuse(502, "server returned malformed wrapped master key"));
  auto wrap_key = PARLOX_TRY(httpd::MapError(e2ee::DeriveSubKey(stretched, e2ee::kLabelKeyWrap), InternalError));
  auto master = e2ee::UnwrapKey(*wrapped, wrap_key);
  // The service took the hash, but a key that does not unwrap, or one of the wrong length, is
  // answered as wrong credentials.
  if (!master || master->size() != e2ee::kMasterKeyLen) return base::Fail(InvalidCredentials());
  // Saves the service's salt and parameter texts exactly as received.
  PARLOX_TRY(SaveAccount(email, sp.salt, sp.params));
  base::JSON answer{{"email", email}};
  // The first sign-in to an account made by a sign-up that was never
  // confirmed shows the code that sign-up made.
  if (auto unseen = Unconfirmed().Claim(email, client.BaseURL(), *master); unseen && *unseen) {
    Secret code(std::move(**unseen));
    answer["recovery_code"] = code.text;
  }

  auto s = std::make_shared<State>();
  s->email = email;
  s->session_token = std::move(login->session_token);
  s->session_id = login->session_id;
  s->master_key = std::make_shared<const e2ee::SecretBytes>(std::move(*master));
  s->logged_in_at = base::Time::Now();
  s->totp_enabled = totp_enabled;
  Begin(r.Context(), std::move(s));
  return httpd::Answer::JSON(200, answer);
}

// Always answers ok, signed in or not. The local session goes first, then it is revoked at the
// service with the request's context.
base::Result<httpd::Answer> CloudAccount::Logout(httpd::Request& r) {
  std::shared_ptr<State> s;
  {
    std::lock_guard l(mu_);
    s = std::exchange(session_, nullptr);
  }
  if (s) {
    s->ctx->Cancel();
    EndAtService(r.Context(), *s);
  }
  return OkStatus();
}

// The session and its mutable fields are copied under the lock; the settings snapshot is read
// outside it.
base::Result<httpd::Answer> CloudAccount::AccountStatus(httpd::Request&) {
  const std::shared_ptr<const config::Config> cfg = srv_.Config();
  std::shared_ptr<State> s;
  base::Time last_sync;
  bool totp = false;
  {
    std::lock_guard l(mu_);
    s = session_;
    if (s) {
      last_sync = s->last_sync_at;
      totp = s->totp_enabled;
    }
  }
  const std::string& url = cfg->cloud.api_base_url;
  if (s) {
    return httpd::Answer::JSON(200, base::JSON{{"logged_in", true},
                                               {"email", s->email},
                                               {"logged_in_at", StatusTime(s->logged_in_at)},
                                               {"last_sync_at", StatusTime(last_sync)},
                                               {"api_base_url", url},
                                               {"account_stored", true},
                                               {"totp_enabled", totp}});
  }
  // Without a session, an account counts as stored when any one of its three settings is
  // non-empty.
  const bool stored = !cfg->cloud.email.empty() || !cfg->cloud.auth_salt.empty() || !cfg->cloud.kdf_params.empty();
  return httpd::Answer::JSON(200, base::JSON{{"logged_in", false}, {"api_base_url", url}, {"account_stored", stored}});
}

base::Result<httpd::Answer> CloudAccount::Sync(httpd::Request& r) {
  auto s = PARLOX_TRY(LiveSession());
  // The pass ends with the request or with the session (a sign-out).
  auto ctx = base::WithCancel(r.Context());
  auto reg = s->ctx->OnDone([ctx] { ctx->Cancel(); });
  base::Result<cloudsync::SyncResult> result;
  if (hooks_.sync_now) {
    result = hooks_.sync_now(ctx);
  } else {
    auto home = PARLOX_TRY(httpd::MapError(config::HomeDir(), InternalError));
    cloudsync::SyncOptions opts;
    opts.home = home;
    // Lets the pass tell which meetings still have a live pipeline.
    opts.recording = [this](std::string_view id) { return srv_.FindLivePipeline(std::string(id)) != nullptr; };
    result = cloudsync::Sync(ctx, *srv_.Surface().Store(), ServiceClient(), s->session_token, *s->master_key, opts);
  }
  // The relay is removed before the pass's context is cancelled, so nothing fires into it after
  // this point.
  reg.Reset();
  ctx->Cancel();
  // A token the service refuses in the middle of a pass ends the session as
  // in every signed-in request; what was not pushed stays for the next pass.
  const cloudsync::SyncResult done = PARLOX_TRY(httpd::MapError(std::move(result), [&](const base::Error& err) {
    if (base::IsError(err, cloudsync::kErrUnauthorized)) return SessionEnded(s);
    return CloudError(err);
  }));
  {
    std::lock_guard l(mu_);
    // Stamps whichever session is current now, which may be one that began during the pass.
    if (session_) session_->last_sync_at = base::Time::Now();
  }
  return httpd::Answer::JSON(200, cloudsync::SyncResultJSON(done));
}

// Stretches the recovery code with the service's recovery parameters, recovers the master key from
// the recovery blob, and then sets a new password and a new recovery code in one reset.
base::Result<httpd::Answer> CloudAccount::Recover(httpd::Request& r) {
  auto body = PARLOX_TRY(ReadBody(r));
  const std::string email = body->Str("email");
  Secret code(body->Str("recovery_code"));
  Secret password(body->Str("new_password"));
  const std::string email_code = NormalizeCode(body->Str("email_code"));
  PARLOX_TRY(FieldsOk(body->Fields()));
  if (email.empty() || code.text.empty() || password.text.empty()) {
    return base::Fail(httpd::Refuse(400, "email, recovery_code and new_password are required"));
  }
  const cloudsync::Client client = ServiceClient();
  const cloudsync::SaltAndParams sp =
      PARLOX_TRY(httpd::MapError(client.RecoveryParams(r.Context(), email), CloudError));
  const KDFInput kdf = PARLOX_TRY(CheckKDFInput(sp, "recovery salt"));
  // The code is stretched exactly as typed.
  auto stretched = PARLOX_TRY(httpd::MapError(e2ee::DeriveAuthKey(code.text, kdf.salt, kdf.params), InternalError));
  auto hash = PARLOX_TRY(httpd::MapError(e2ee::DeriveSubKey(stretched, e2ee::kLabelRecoveryAuthHash), InternalError));
  cloudsync::RecoverRequest req{email, e2ee::Base64Encode(hash.View()), ThisDevice(), email_code};
  auto rec = client.Recover(r.Context(), req);
  e2ee::Wipe(req.recovery_auth_hash);
  PARLOX_TRY(httpd::MapError(rec, CloudError));
  auto blob = e2ee::Base64Decode(rec->recovery_blob);
  if (!blob) return base::Fail(httpd::Refuse(502, "server returned malformed recovery blob"));
  auto wrap_key = PARLOX_TRY(httpd::MapError(e2ee::DeriveSubKey(stretched, e2ee::kLabelRecoveryWrap), InternalError));
  auto master = e2ee::UnwrapKey(*blob, wrap_key);
  // A blob that does not unwrap, or unwraps to the wrong length, is answered as a wrong recovery
  // code.
  if (!master || master->size() != e2ee::kMasterKeyLen) {
    return base::Fail(httpd::Refuse(401, "invalid recovery code", "invalid_recovery_code"));
  }
  // The new password's wrapping and a fresh recovery wrapping are both made from the recovered
  // master key.
  auto pw = PARLOX_TRY(httpd::MapError(e2ee::RewrapForPassword(*master, password.text), InternalError));
  auto fresh = PARLOX_TRY(httpd::MapError(e2ee::RewrapForRecovery(*master), InternalError));
  cloudsync::ResetPasswordRequest reset{
      e2ee::Base64Encode(pw.auth_hash.View()), e2ee::Base64Encode(pw.auth_salt),
      e2ee::KDFParamsJSON(pw.kdf_params),      e2ee::Base64Encode(pw.wrapped_master_key),
      e2ee::Base64Encode(fresh.recovery_salt), e2ee::Base64Encode(fresh.recovery_auth_hash.View()),
      e2ee::Base64Encode(fresh.recovery_blob), e2ee::KDFParamsJSON(fresh.recovery_kdf_params)};
  // The reset uses the token the recovery returned, which also becomes the new session's token.
  auto st = client.ResetPassword(r.Context(), rec->session_token, reset);
  e2ee::Wipe(reset.auth_hash);
  e2ee::Wipe(reset.recovery_auth_hash);
  PARLOX_TRY(httpd::MapError(st, CloudError));

  // The account's code is replaced: what an unconfirmed sign-up kept of it goes.
  (void)Unconfirmed().DropAccount(email, client.BaseURL());

  auto s = std::make_shared<State>();
  s->email = email;
  s->session_token = std::move(rec->session_token);
  s->session_id = rec->session_id;
  s->master_key = std::make_shared<const e2ee::SecretBytes>(std::move(*master));
  s->logged_in_at = base::Time::Now();
  Begin(r.Context(), std::move(s));
  // The fresh recovery code is copied into the answer and then zeroed in place.
  base::JSON answer{
      {"email", email}, {"recovery_code", fresh.recovery_code}, {"two_factor_disabled", rec->two_factor_disabled}};
  e2ee::Wipe(fresh.recovery_code);
  return httpd::Answer::JSON(200, answer);
}

// Needs a live session, refuses a new password equal to the current one, and rewraps the master
// key held in memory for the new password.
base::Result<httpd::Answer> CloudAccount::ChangePassword(httpd::Request& r) {
  auto body = PARLOX_TRY(ReadBody(r));
  Secret current(body->Str("current_password"));
  Secret next(body->Str("new_password"));
  const bool sign_out_others = body->Bool("sign_out_others");
  const bool accept_breached = body->Bool("accept_breached");
  PARLOX_TRY(FieldsOk(body->Fields()));
  if (current.text.empty() || next.text.empty()) {
    return base::Fail(httpd::Refuse(400, "current_password and new_password are required"));
  }
  auto s = PARLOX_TRY(LiveSession());
  if (current.text == next.text) {
    return base::Fail(httpd::Refuse(400, "The new password is the same as the current one.", "same_password"));
  }
  PARLOX_TRY(BreachAllows(r, next.text, accept_breached));
  auto session_error = [&](const base::Error& err) { return SessionError(s, err); };
  const cloudsync::Client client = ServiceClient();
  const cloudsync::SaltAndParams sp =
      PARLOX_TRY(httpd::MapError(client.AuthParams(r.Context(), s->email), session_error));
  const KDFInput kdf = PARLOX_TRY(CheckKDFInput(sp, "auth salt"));
  // The current password's hash is derived from the service's current salt and parameters, for the
  // service to check.
  auto current_hash = PARLOX_TRY(
      httpd::MapError(e2ee::AuthHash(current.text, kdf.salt, kdf.params, e2ee::kLabelAuthHash), InternalError));
  auto pw = PARLOX_TRY(httpd::MapError(e2ee::RewrapForPassword(*s->master_key, next.text), InternalError));
  cloudsync::ChangePasswordRequest req{
      e2ee::Base64Encode(current_hash.View()),   e2ee::Base64Encode(pw.auth_hash.View()),
      e2ee::Base64Encode(pw.auth_salt),          e2ee::KDFParamsJSON(pw.kdf_params),
      e2ee::Base64Encode(pw.wrapped_master_key), sign_out_others};
  auto n = client.ChangePassword(r.Context(), s->session_token, req);
  e2ee::Wipe(req.current_auth_hash);
  e2ee::Wipe(req.auth_hash);
  const auto signed_out = PARLOX_TRY(httpd::MapError(std::move(n), [&](const base::Error& err) {
    // A wrong current password is answered 403 and does not end the session.
    if (base::IsError(err, cloudsync::kErrWrongCurrentPassword)) {
      return httpd::Refuse(403, "That isn't your current password.", "wrong_password");
    }
    return SessionError(s, err);
  }));
  // The new salt and parameter texts, as sent to the service, become the stored account settings.
  PARLOX_TRY(SaveAccount(s->email, req.auth_salt, req.kdf_params));
  return httpd::Answer::JSON(200, base::JSON{{"signed_out", signed_out}});
}

// Refused while signed in. A new server clears the stored e-mail, salt and parameters, since they
// belong to the account on the old server.
base::Result<httpd::Answer> CloudAccount::ChangeServer(httpd::Request& r) {
  {
    std::lock_guard l(mu_);
    if (session_) return base::Fail(httpd::Refuse(409, "log out before changing the cloud server", "logout_required"));
  }
  auto body = PARLOX_TRY(ReadBody(r));
  const std::string raw = body->Str("api_base_url");
  PARLOX_TRY(FieldsOk(body->Fields()));
  const std::string url = PARLOX_TRY(httpd::MapError(ValidateCloudServerURL(raw), BadRequest));
  PARLOX_TRY(httpd::MapError(srv_.UpdateConfig([&](config::Config& c) -> base::Status {
    c.cloud.email.clear();
    c.cloud.auth_salt.clear();
    c.cloud.kdf_params.clear();
    c.cloud.api_base_url = url;
    return {};
  }),
                             SettingsSaveError));
  return httpd::Answer::JSON(200, base::JSON{{"api_base_url", url}});
}

base::Result<httpd::Answer> CloudAccount::Sessions(httpd::Request& r) {
  auto s = PARLOX_TRY(LiveSession());
  auto list = PARLOX_TRY(httpd::MapError(ServiceClient().ListSessions(r.Context(), s->session_token),
                                         [&](const base::Error& err) { return SessionError(s, err); }));
  base::JSON out = base::JSON::array();
  for (const auto& d : list) {
    out.push_back(base::JSON{{"id", d.id},
                             {"device_name", d.device_name},
                             {"created_at", d.created_at},
                             {"last_seen_at", d.last_seen_at},
                             {"current", d.current}});
  }
  return httpd::Answer::JSON(200, base::JSON{{"sessions", out}});
}

base::Result<httpd::Answer> CloudAccount::RevokeSession(httpd::Request& r) {
  auto s = PARLOX_TRY(LiveSession());
  const std::string id = r.PathValue("id");
  const cloudsync::Client client = ServiceClient();
  // This session's id is found before the revoke; once this device's session is revoked, its token
  // can no longer list sessions.
  const std::string mine = SessionID(r.Context(), client, *s);
  const bool this_device = !mine.empty() && id == mine;
  PARLOX_TRY(httpd::MapError(client.RevokeSession(r.Context(), s->session_token, id), [&](const base::Error& err) {
    if (base::IsError(err, cloudsync::kErrNotFound)) {
      return httpd::Refuse(404, "That device is already signed out.", "session_not_found");
    }
    return SessionError(s, err);
  }));
  // Revoking this device's own session ends it locally too.
  if (this_device) End(s);
  return httpd::Answer::JSON(200, base::JSON{{"status", "ok"}, {"signed_out", this_device}});
}

base::Result<httpd::Answer> CloudAccount::RevokeOtherSessions(httpd::Request& r) {
  auto s = PARLOX_TRY(LiveSession());
  auto n = PARLOX_TRY(httpd::MapError(ServiceClient().RevokeOtherSessions(r.Context(), s->session_token),
                                      [&](const base::Error& err) { return SessionError(s, err); }));
  return httpd::Answer::JSON(200, base::JSON{{"revoked", n}});
}

// A service that says two-factor is already on marks it on; a set-up that starts marks it off.
base::Result<httpd::Answer> CloudAccount::TOTPSetup(httpd::Request& r) {
  auto s = PARLOX_TRY(LiveSession());
  auto setup =
      PARLOX_TRY(httpd::MapError(ServiceClient().SetupTOTP(r.Context(), s->session_token), [&](const base::Error& err) {
        if (base::IsError(err, cloudsync::kErrTOTPAlreadyEnabled)) SetTOTP(s, true);
        return SessionError(s, err);
      }));
  // The service starts a set-up only while two-factor is off (another
  // computer may have turned it off since this one signed in).
  SetTOTP(s, false);
  return httpd::Answer::JSON(200, base::JSON{{"secret", setup.secret}, {"otpauth_uri", setup.otpauth_uri}});
}

// An empty code is refused before the session is checked. The service's "already on" or "already
// off" answers correct the stored state before the error is returned; success sets it to the state
// that was asked for.
base::Result<httpd::Answer> CloudAccount::TOTPChange(httpd::Request& r, bool enable) {
  auto body = PARLOX_TRY(ReadBody(r));
  const std::string code = NormalizeCode(body->Str("code"));
  PARLOX_TRY(FieldsOk(body->Fields()));
  if (code.empty()) return base::Fail(httpd::Refuse(400, "code is required"));
  auto s = PARLOX_TRY(LiveSession());
  const cloudsync::Client client = ServiceClient();
  auto st = enable ? client.EnableTOTP(r.Context(), s->session_token, code)
                   : client.DisableTOTP(r.Context(), s->session_token, code);
  PARLOX_TRY(httpd::MapError(st, [&](const base::Error& err) {
    if (base::IsError(err, cloudsync::kErrTOTPAlreadyEnabled)) {
      SetTOTP(s, true);
    } else if (base::IsError(err, cloudsync::kErrTOTPNotEnabled)) {
      SetTOTP(s, false);
    }
    return SessionError(s, err);
  }));
  SetTOTP(s, enable);
  return httpd::Answer::JSON(200, base::JSON{{"totp_enabled", enable}});
}

}  // namespace parlox::server
