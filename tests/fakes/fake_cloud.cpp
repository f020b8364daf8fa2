/*
 * A fake of the cloud account and blob service built on FakeServer. Every route is registered
 * through Route, so each request first passes Dispatch, which counts it and applies injected
 * faults from the knobs before or after the real handler. Handlers share accounts (credentials,
 * verification, TOTP, current blobs and every stored version), sessions keyed by bearer token, and
 * sent email codes under mu_. Each route handler locks mu_ itself; Authed, StartSession, SendCode
 * and SignOutOthers expect it already held. Test-side methods read or change the same state
 * directly, so tests can arrange or damage data between requests.
 */
#include "fakes/fake_cloud.h"

#include <openssl/evp.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace parlox::fakes {

using JSON = nlohmann::ordered_json;

namespace {

// Wall-clock seconds, used for timestamps, session expiry and resend throttling.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// SHA-256 gives 32 bytes, turned into 64 lowercase hex characters, high nibble first: byte 0xa5
// becomes "a5".
std::string Sha256Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

// Parsing with exceptions off gives a discarded value on bad input. Anything that is not an object
// becomes an empty object, so every later Str lookup gives "".
JSON Body(const RecordedRequest& r) {
  JSON j = JSON::parse(r.body, nullptr, false);
  return j.is_object() ? j : JSON::object();
}

// A missing or non-string value gives "".
std::string Str(const JSON& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The error code is added after any extra fields; ordered_json keeps insertion order, so Err(401,
// "invalid_code", {challenge}) dumps "challenge" before "error".
Reply Err(int status, const std::string& code, JSON extra = JSON::object()) {
  extra["error"] = code;
  return Reply::JSON(extra.dump(), status);
}

Reply Ok(const JSON& j) { return Reply::JSON(j.dump()); }

// The conflict reply also uses this for a missing blob, with a default Blob.
JSON MetaJSON(const std::string& id, const FakeCloud::Blob& b) {
  return JSON{{"id", id},
              {"version", b.version},
              {"checksum", b.checksum},
              {"size_bytes", b.data.size()},
              {"updated_at", b.updated_at}};
}

// A salt for addresses without an account, so that the answer does not tell
// which addresses exist.
std::string DecoySalt(const std::string& email) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each of the first 21 hex characters is mapped through its byte value mod 64 ('0' is 48, giving
  // 'w'). Then 'A' and "==" are added: 24 characters in the shape of base64 for 16 bytes. The same
  // email always gives the same salt.
  std::string h = Sha256Hex("decoy:" + email), out;
  for (size_t i = 0; i < 21; ++i) out.push_back(kB64[static_cast<unsigned char>(h[i]) % 64]);
  out.push_back('A');
  return out + "==";
}

// Sent as a JSON text string, not an object, for addresses without an account, both as auth and as
// recovery parameters.
constexpr const char* kDefaultParams = R"({"time":2,"memory":19456,"parallelism":1,"key_len":32})";

}  // namespace

// bind turns a member-function pointer into a handler on this object; paths ending in "*" take an
// id after the prefix.
FakeCloud::FakeCloud(bool tls, std::vector<std::string> names)
    : server_(FakeServer::Options{.tls = tls, .names = std::move(names)}) {
  auto bind = [this](Reply (FakeCloud::*fn)(const RecordedRequest&)) {
    return [this, fn](const RecordedRequest& r) { return (this->*fn)(r); };
  };
  Route("GET", "/auth-params", bind(&FakeCloud::AuthParams));
  Route("POST", "/signup", bind(&FakeCloud::Signup));
  Route("POST", "/login", bind(&FakeCloud::Login));
  Route("POST", "/verify/resend", bind(&FakeCloud::Resend));
  Route("GET", "/recovery-params", bind(&FakeCloud::RecoveryParams));
  Route("POST", "/recover", bind(&FakeCloud::Recover));
  Route("POST", "/account/reset-password", bind(&FakeCloud::ResetPassword));
  Route("POST", "/account/change-password", bind(&FakeCloud::ChangePassword));
  Route("GET", "/sessions", bind(&FakeCloud::ListSessions));
  Route("DELETE", "/sessions/*", bind(&FakeCloud::RevokeSession));
  Route("POST", "/sessions/revoke-others", bind(&FakeCloud::RevokeOthers));
  Route("POST", "/totp/setup", bind(&FakeCloud::TOTPSetup));
  Route("POST", "/totp/enable", [this](const RecordedRequest& r) { return TOTPChange(r, true); });
  Route("POST", "/totp/disable", [this](const RecordedRequest& r) { return TOTPChange(r, false); });
  Route("PUT", "/blobs/*", bind(&FakeCloud::PutBlobRoute));
  Route("GET", "/blobs/*", bind(&FakeCloud::GetBlobRoute));
  Route("GET", "/blobs", bind(&FakeCloud::ListBlobs));
}

// Stopping first means no handler, each of which captures this, runs while the members are
// destroyed.
FakeCloud::~FakeCloud() { server_.Stop(); }

void FakeCloud::Route(const std::string& method, const std::string& path,
                      std::function<Reply(const RecordedRequest&)> h) {
  // Wraps every handler so Dispatch runs first.
  server_.Route(method, path, [this, h = std::move(h)](const RecordedRequest& r) { return Dispatch(r, h); });
}

// Each request gets a 0-based index n under the lock, and the fault callback sees it. While
// rate_limited is above zero, each request is throttled regardless of the callback and the counter
// drops by one.
Reply FakeCloud::Dispatch(const RecordedRequest& r, const std::function<Reply(const RecordedRequest&)>& handle) {
  Fault fault = Fault::kNone;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard l(mu_);
    const size_t n = requests_++;
    if (knobs_.fault) fault = knobs_.fault(r, n);
    delay = knobs_.delay;
    if (knobs_.rate_limited > 0) {
      --knobs_.rate_limited;
      fault = Fault::kThrottled;
    }
  }
  // Faults up to here return before the handler, so server state stays as it was.
  if (fault == Fault::kThrottled) {
    Reply limited = Err(429, "rate_limited");
    limited.headers.emplace_back("Retry-After", " 30 ");
    return limited;
  }
  if (fault == Fault::kDropBefore) return Reply::Drop();
  if (fault == Fault::kStall) return Reply::Stall();
  if (fault == Fault::kServerError) return Err(500, "internal_error");
  Reply reply = handle(r);
  // A dropped signup answer still leaves the account created, and a session as well when no
  // verification is required.
  if (r.method == "POST" && r.path == "/signup") {
    std::lock_guard l(mu_);
    if (knobs_.drop_signup_answers > 0) {
      --knobs_.drop_signup_answers;
      fault = Fault::kDropAfter;
    }
  }
  if (fault == Fault::kDropAfter) return Reply::Drop();
  // The body is cut at half its length, at least 1: a 10-byte body stops after 5 bytes, and a 0-
  // or 1-byte body after 1.
  if (fault == Fault::kCutBody || fault == Fault::kResetBody || fault == Fault::kStallBody) {
    reply.cut_body = reply.body.size() > 1 ? reply.body.size() / 2 : 1;
    if (fault == Fault::kResetBody) reply.cut_end = Reply::CutEnd::kReset;
    if (fault == Fault::kStallBody) reply.cut_end = Reply::CutEnd::kStall;
  }
  // The delay only applies to replies that get this far.
  reply.delay = delay;
  return reply;
}

// Knobs change under mu_, so each request sees them either before or after the whole change.
void FakeCloud::Configure(const std::function<void(Knobs&)>& change) {
  std::lock_guard l(mu_);
  change(knobs_);
}

// Gives a copy, so the caller holds no reference into the shared state.
std::optional<FakeCloud::Account> FakeCloud::FindAccount(const std::string& email) const {
  std::lock_guard l(mu_);
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

// Creates the account entry if it is missing. The caller's version is stored as given, and the
// copy also goes into the stored history.
void FakeCloud::PutBlob(const std::string& email, const std::string& id, std::string data, int64_t version) {
  std::lock_guard l(mu_);
  Blob& b = accounts_[email].blobs[id];
  b.checksum = Sha256Hex(data);
  b.data = std::move(data);
  b.version = version;
  b.updated_at = NowSeconds();
  accounts_[email].stored[id].push_back(b);
}

// Only the current blob goes; its history stays, so ReplayBlob can bring back old content.
void FakeCloud::DeleteBlob(const std::string& email, const std::string& id) {
  std::lock_guard l(mu_);
  accounts_[email].blobs.erase(id);
}

// Restores the first stored copy with that version but numbers it one above the current version,
// so it looks like a new write: current 5, replaying 2 gives 2's data as version 6.
bool FakeCloud::ReplayBlob(const std::string& email, const std::string& id, int64_t version) {
  std::lock_guard l(mu_);
  Account& a = accounts_[email];
  for (const Blob& old : a.stored[id]) {
    if (old.version != version) continue;
    Blob& b = a.blobs[id];
    const int64_t next = b.version + 1;
    b = old;
    b.version = next;
    b.updated_at = NowSeconds();
    return true;
  }
  return false;
}

// Flips bit 0x40 of the middle byte (index 2 of 5 bytes) and leaves the checksum, so data and
// checksum no longer agree. Missing or empty data gives false.
bool FakeCloud::DamageBlob(const std::string& email, const std::string& id) {
  std::lock_guard l(mu_);
  auto it = accounts_[email].blobs.find(id);
  if (it == accounts_[email].blobs.end() || it->second.data.empty()) return false;
  std::string& data = it->second.data;
  data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x40);
  return true;
}

// Codes in the order they were sent, or empty if none were.
std::vector<std::string> FakeCloud::SentCodes(const std::string& email) const {
  std::lock_guard l(mu_);
  auto it = codes_.find(email);
  return it == codes_.end() ? std::vector<std::string>{} : it->second;
}

size_t FakeCloud::RequestCount() const {
  std::lock_guard l(mu_);
  return requests_;
}

// The "Bearer " prefix is 7 characters and case-sensitive. The pointer refers into sessions_, so
// it must not be used after that map is changed.
FakeCloud::Session* FakeCloud::Authed(const RecordedRequest& r) {
  const std::string auth = r.Header("authorization");
  if (!auth.starts_with("Bearer ")) return nullptr;
  auto it = sessions_.find(auth.substr(7));
  if (it == sessions_.end()) return nullptr;
  it->second.last_seen_at = NowSeconds();
  return &it->second;
}

// Token and id come from the same counter value before it is incremented. The token is the first
// 24 hex characters of a hash of email and counter, with "tok-" in front.
Reply FakeCloud::StartSession(const std::string& email, const std::string& device_name, std::string& token,
                              std::string& id) {
  token = "tok-" + Sha256Hex(email + std::to_string(next_id_)).substr(0, 24);
  id = "sess-" + std::to_string(next_id_++);
  sessions_[token] = Session{id, email, device_name, NowSeconds(), NowSeconds()};
  return Reply{};
}

std::string FakeCloud::SendCode(const std::string& email) {
  // Gives a six-digit code in 100000..999999, and shares the counter with sessions: a counter of 1
  // gives 107919. The send time feeds Resend's throttle.
  std::string code = std::to_string(100000 + (next_id_++ * 7919) % 900000);
  codes_[email].push_back(code);
  last_code_at_[email] = NowSeconds();
  return code;
}

// Unknown addresses get a decoy salt and the default parameters in the same shape as real ones;
// both overrides apply to known and unknown addresses alike.
Reply FakeCloud::AuthParams(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  const std::string email = r.Query("email");
  auto it = accounts_.find(email);
  std::string salt = it != accounts_.end() ? it->second.auth_salt : DecoySalt(email);
  std::string params = it != accounts_.end() ? it->second.kdf_params : kDefaultParams;
  if (knobs_.auth_salt_override) salt = *knobs_.auth_salt_override;
  if (knobs_.kdf_params_override) params = *knobs_.kdf_params_override;
  return Ok(JSON{{"auth_salt", salt}, {"kdf_params", params}});
}

// Email, auth_hash and wrapped_master_key are required; the other fields are stored as sent, or
// empty. When verification is required, a code is sent and the token comes back empty with
// expires_at 0. Otherwise a session starts that expires in 86400 s.
Reply FakeCloud::Signup(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  JSON b = Body(r);
  const std::string email = Str(b, "email");
  if (email.empty() || Str(b, "auth_hash").empty() || Str(b, "wrapped_master_key").empty()) {
    return Err(400, "bad_request");
  }
  if (accounts_.contains(email)) return Err(409, "email_taken");
  Account a;
  a.auth_hash = Str(b, "auth_hash");
  a.auth_salt = Str(b, "auth_salt");
  a.kdf_params = Str(b, "kdf_params");
  a.wrapped_master_key = Str(b, "wrapped_master_key");
  a.recovery_salt = Str(b, "recovery_salt");
  a.recovery_auth_hash = Str(b, "recovery_auth_hash");
  a.recovery_blob = Str(b, "recovery_blob");
  a.recovery_kdf_params = Str(b, "recovery_kdf_params");
  a.verified = !knobs_.require_verification;
  accounts_[email] = std::move(a);
  if (knobs_.require_verification) {
    SendCode(email);
    return Ok(JSON{{"session_token", ""}, {"expires_at", 0}});
  }
  std::string token, id;
  StartSession(email, Str(b, "device_name"), token, id);
  return Ok(JSON{{"session_token", token}, {"expires_at", NowSeconds() + 86400}});
}

// Checks run in order: password hash, then the email code, then TOTP. An unknown address and a
// wrong hash give the same 401. Only the most recently sent code is accepted, and a passed email
// check stays recorded even when TOTP then fails.
Reply FakeCloud::Login(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  JSON b = Body(r);
  const std::string email = Str(b, "email");
  auto it = accounts_.find(email);
  if (it == accounts_.end() || it->second.auth_hash != Str(b, "auth_hash")) return Err(401, "invalid_credentials");
  Account& a = it->second;
  if (!a.verified || knobs_.email_code_on_login) {
    const std::string code = Str(b, "email_code");
    if (code.empty()) {
      SendCode(email);
      return Err(401, "verification_required", JSON{{"challenge", "email"}});
    }
    const auto& sent = codes_[email];
    if (sent.empty() || sent.back() != code) return Err(401, "invalid_code", JSON{{"challenge", "email"}});
    a.verified = true;
  }
  if (a.totp_enabled) {
    const std::string code = Str(b, "totp_code");
    if (code.empty()) return Err(401, "verification_required", JSON{{"challenge", "totp"}});
    if (code != knobs_.totp_code) return Err(401, "invalid_code", JSON{{"challenge", "totp"}});
  }
  std::string token, id;
  StartSession(email, Str(b, "device_name"), token, id);
  return Ok(JSON{{"session_token", token},
                 {"session_id", id},
                 {"wrapped_master_key", knobs_.wrapped_key_override.value_or(a.wrapped_master_key)},
                 {"key_wrap_params", "{}"}});
}

// Throttling uses wait = last send + interval − now: sent at 100 with interval 60, a resend at 130
// gives 429 with retry_after 30. An address never sent a code counts from 0.
Reply FakeCloud::Resend(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  JSON b = Body(r);
  const std::string email = Str(b, "email");
  auto it = accounts_.find(email);
  if (it == accounts_.end() || it->second.auth_hash != Str(b, "auth_hash")) return Err(401, "invalid_credentials");
  if (it->second.verified && !knobs_.email_code_on_login) return Err(409, "already_verified");
  const int64_t wait = last_code_at_[email] + knobs_.resend_interval_s - NowSeconds();
  if (wait > 0) return Err(429, "resend_throttled", JSON{{"retry_after", wait}});
  SendCode(email);
  return Reply::JSON("", 204);
}

// The decoy salt hashes "recovery:" plus the email, so it differs from the auth decoy. The salt
// override does not apply here.
Reply FakeCloud::RecoveryParams(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  const std::string email = r.Query("email");
  auto it = accounts_.find(email);
  std::string salt = it != accounts_.end() ? it->second.recovery_salt : DecoySalt("recovery:" + email);
  std::string params = it != accounts_.end() ? it->second.recovery_kdf_params : kDefaultParams;
  if (knobs_.kdf_params_override) params = *knobs_.kdf_params_override;
  return Ok(JSON{{"recovery_salt", salt}, {"recovery_kdf_params", params}});
}

// A correct recovery hash switches TOTP off and marks the address verified. two_factor_disabled
// reports whether TOTP had been on.
Reply FakeCloud::Recover(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  JSON b = Body(r);
  const std::string email = Str(b, "email");
  auto it = accounts_.find(email);
  if (it == accounts_.end() || it->second.recovery_auth_hash != Str(b, "recovery_auth_hash")) {
    return Err(401, "invalid_credentials");
  }
  Account& a = it->second;
  const bool disabled = a.totp_enabled;
  a.totp_enabled = false;
  a.verified = true;
  std::string token, id;
  StartSession(email, Str(b, "device_name"), token, id);
  return Ok(JSON{{"session_token", token},
                 {"session_id", id},
                 {"recovery_blob", a.recovery_blob},
                 {"recovery_kdf_params", a.recovery_kdf_params},
                 {"two_factor_disabled", disabled}});
}

// Replaces every credential and recovery field without checking the current hash, and existing
// sessions stay.
Reply FakeCloud::ResetPassword(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  Session* s = Authed(r);
  if (s == nullptr) return Err(401, "unauthorized");
  JSON b = Body(r);
  Account& a = accounts_[s->email];
  a.auth_hash = Str(b, "auth_hash");
  a.auth_salt = Str(b, "auth_salt");
  a.kdf_params = Str(b, "kdf_params");
  a.wrapped_master_key = Str(b, "wrapped_master_key");
  a.recovery_salt = Str(b, "recovery_salt");
  a.recovery_auth_hash = Str(b, "recovery_auth_hash");
  a.recovery_blob = Str(b, "recovery_blob");
  a.recovery_kdf_params = Str(b, "recovery_kdf_params");
  return Ok(JSON{{"status", "ok"}});
}

// Needs the current hash. Recovery fields are kept, and other sessions end only when
// sign_out_others is true.
Reply FakeCloud::ChangePassword(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  Session* s = Authed(r);
  if (s == nullptr) return Err(401, "unauthorized");
  JSON b = Body(r);
  Account& a = accounts_[s->email];
  if (a.auth_hash != Str(b, "current_auth_hash")) return Err(401, "invalid credentials");
  a.auth_hash = Str(b, "auth_hash");
  a.auth_salt = Str(b, "auth_salt");
  a.kdf_params = Str(b, "kdf_params");
  a.wrapped_master_key = Str(b, "wrapped_master_key");
  const int64_t signed_out = b.value("sign_out_others", false) ? SignOutOthers(*s) : 0;
  return Ok(JSON{{"signed_out", signed_out}});
}

// Counts every session erased: all of this address's sessions except the caller's own id.
int64_t FakeCloud::SignOutOthers(const Session& current) {
  const std::string email = current.email, keep = current.id;  // `current` may be among the erased
  return int64_t(std::erase_if(
      sessions_, [&](const auto& entry) { return entry.second.email == email && entry.second.id != keep; }));
}

// Lists only sessions of the caller's address and marks the caller's own as current.
Reply FakeCloud::ListSessions(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  Session* s = Authed(r);
  if (s == nullptr) return Err(401, "unauthorized");
  JSON list = JSON::array();
  for (const auto& [token, other] : sessions_) {
    if (other.email != s->email) continue;
    list.push_back(JSON{{"id", other.id},
                        {"device_name", other.device_name},
                        {"created_at", other.created_at},
                        {"last_seen_at", other.last_seen_at},
                        {"current", other.id == s->id}});
  }
  return Ok(JSON{{"sessions", list}});
}

// The id is URL-unescaped from the path and must belong to the caller's address; the caller may
// revoke its own session. Returning right after erase avoids using the erased iterator.
Reply FakeCloud::RevokeSession(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  Session* s = Authed(r);
  if (s == nullptr) return Err(401, "unauthorized");
  const std::string id = QueryUnescape(r.path.substr(std::string("/sessions/").size()));
  const std::string email = s->email;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.email == email && it->second.id == id) {
      sessions_.erase(it);
      return Reply::JSON("", 204);
    }
  }
  return Err(404, "session_not_found");
}

Reply FakeCloud::RevokeOthers(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  Session* s = Authed(r);
  if (s == nullptr) return Err(401, "unauthorized");
  return Ok(JSON{{"revoked", SignOutOthers(*s)}});
}

// Stores a fixed pending secret; enabling needs it to be set and clears it.
Reply FakeCloud::TOTPSetup(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  Session* s = Authed(r);
  if (s == nullptr) return Err(401, "unauthorized");
  Account& a = accounts_[s->email];
  if (a.totp_enabled) return Err(409, "totp_already_enabled");
  a.totp_pending = "JBSWY3DPEHPK3PXP";
  return Ok(JSON{{"secret", a.totp_pending},
                 {"otpauth_uri", "otpauth://totp/Parlox:" + s->email + "?secret=" + a.totp_pending}});
}

// Checks run in order: current state, then setup, then the code against knobs_.totp_code, with a
// 403 on a wrong code. Both enabling and disabling clear the pending secret.
Reply FakeCloud::TOTPChange(const RecordedRequest& r, bool enable) {
  std::lock_guard l(mu_);
  Session* s = Authed(r);
  if (s == nullptr) return Err(401, "unauthorized");
  Account& a = accounts_[s->email];
  if (enable && a.totp_enabled) return Err(409, "totp_already_enabled");
  if (!enable && !a.totp_enabled) return Err(409, "totp_not_enabled");
  if (enable && a.totp_pending.empty()) return Err(409, "totp_not_set_up");
  if (Str(Body(r), "code") != knobs_.totp_code) return Err(403, "invalid_code");
  a.totp_enabled = enable;
  a.totp_pending.clear();
  return Ok(JSON{{"totp_enabled", enable}});
}

// Checks run in order: auth, then the x-checksum header against the body's SHA-256 hex, then
// max_blob, then quota. Quota counts the new body plus every other blob, leaving out the one being
// replaced: quota 100, others 60, body 50 makes 110, so 507.
Reply FakeCloud::PutBlobRoute(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  Session* s = Authed(r);
  if (s == nullptr) return Err(401, "unauthorized");
  const std::string id = QueryUnescape(r.path.substr(std::string("/blobs/").size()));
  if (r.Header("x-checksum") != Sha256Hex(r.body)) return Err(400, "checksum_mismatch");
  if (r.body.size() > knobs_.max_blob) return Err(413, "blob_too_large");
  Account& a = accounts_[s->email];
  size_t used = r.body.size();
  for (const auto& [other, b] : a.blobs) used += other == id ? 0 : b.data.size();
  if (used > knobs_.quota) return Err(507, "quota_exceeded");
  const std::string expected_text = r.Header("x-expected-version");
  int64_t expected = -1;
  // A missing or non-numeric expected version makes stoll throw, giving 400.
  try {
    expected = std::stoll(expected_text);
  } catch (...) {
    return Err(400, "bad_expected_version");
  }
  auto it = a.blobs.find(id);
  const int64_t current = it == a.blobs.end() ? 0 : it->second.version;
  // The expected version must equal the current one, 0 for a new id. A mismatch returns the
  // current metadata with 409.
  if (expected != current) {
    Blob none;
    return Reply::JSON(MetaJSON(id, it == a.blobs.end() ? none : it->second).dump(), 409);
  }
  Blob& b = a.blobs[id];
  b.data = r.body;
  b.version = current + 1;
  b.checksum = Sha256Hex(r.body);
  b.updated_at = NowSeconds();
  // Each accepted write is also kept in the history that ReplayBlob reads.
  a.stored[id].push_back(b);
  return Ok(JSON{{"version", b.version}});
}

// The raw bytes come back with the version in an X-Version header.
Reply FakeCloud::GetBlobRoute(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  Session* s = Authed(r);
  if (s == nullptr) return Err(401, "unauthorized");
  const std::string id = QueryUnescape(r.path.substr(std::string("/blobs/").size()));
  Account& a = accounts_[s->email];
  auto it = a.blobs.find(id);
  if (it == a.blobs.end()) return Err(404, "not_found");
  Reply reply;
  reply.body = it->second.data;
  reply.content_type = "application/octet-stream";
  reply.headers.emplace_back("X-Version", std::to_string(it->second.version));
  return reply;
}

Reply FakeCloud::ListBlobs(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  Session* s = Authed(r);
  if (s == nullptr) return Err(401, "unauthorized");
  const std::string cursor = r.Query("cursor");
  // The override can answer a cursor with its own body; nullopt falls through to the real listing.
  if (knobs_.list_override) {
    if (auto body = knobs_.list_override(cursor)) return Reply::JSON(*body);
  }
  Account& a = accounts_[s->email];
  size_t start = 0;
  if (!cursor.empty()) {
    try {
      // The cursor's first character is skipped and the rest is the index to start at, so "c4"
      // starts at the fifth blob.
      start = std::stoul(cursor.substr(1));
    } catch (...) {
      return Err(400, "bad_cursor");
    }
  }
  JSON list = JSON::array();
  size_t i = 0;
  for (const auto& [id, b] : a.blobs) {
    if (i++ < start) continue;
    if (list.size() == knobs_.page_size) break;
    list.push_back(MetaJSON(id, b));
  }
  // With 5 blobs and a page size of 2, cursors go "" then "c2" then "c4", and the last page has a
  // null next_cursor.
  const size_t next = start + list.size();
  JSON page{{"blobs", list}, {"next_cursor", nullptr}};
  if (next < a.blobs.size()) page["next_cursor"] = "c" + std::to_string(next);
  return Ok(page);
}

}  // namespace parlox::fakes
