/*
 * Talks to the sync service over HTTP: JSON endpoints go through DoRaw, which adds the bearer
 * token, bounds the answer and turns failure statuses into typed errors via MapStatusError and its
 * shared fallback. Blob upload and download build their own requests, send them on a second
 * transport that has a stall guard but no overall deadline, and map only the statuses they treat
 * specially. ListBlobs follows cursors page by page until the service stops giving one.
 * PasswordBreachCount stands apart: it asks a range service for hashes sharing a five-character
 * prefix and matches the rest locally.
 */
#include "cloudsync/client.h"

#include <charconv>
#include <set>

#include "base/digest.h"
#include "base/json.h"
#include "base/unicode.h"

namespace parlox::cloudsync {

using base::JSON;

namespace {

// ASCII white space, as the service's bodies and header values carry it.
std::string_view Trim(std::string_view s) { return base::TrimASCII(s, " \t\r\n\f\v"); }

// The service as a page that answers in its place names it.
constexpr std::string_view kService = "Parlox Cloud";

// What an error answer's body says in a message: the body trimmed, or a web
// page by its title, never its markup.
std::string BodyText(std::string_view body) {
  // With an empty content type the body alone decides whether it is a page; a page is reduced to
  // its title text.
  if (base::http::AsWebPage("", body)) return base::http::AnswerText("", body);
  return std::string(Trim(body));
}

JSON ParseObject(std::string_view body) {
  auto j = base::ParseJSON(body);
  // A parse failure or any non-object becomes a null JSON, so ErrorCode and Challenge see nothing
  // rather than failing.
  if (j && j->is_object()) return std::move(*j);
  return JSON();
}

std::string ErrorCode(const JSON& obj) { return obj.is_object() ? base::JSONString(obj, "error") : ""; }

// The fixed error stays the cause, so callers can still match the sentinel while the message
// carries the body, for example "<sentinel message>: quota reached".
base::Error WrapText(const base::Error& fixed, std::string_view trimmed) {
  return base::Error::WithCause(fmt::format("{}: {}", fixed.Message(), trimmed), fixed);
}

base::Error StatusError(int status, std::string_view trimmed) {
  return base::Errorf("cloudsync: unexpected status {}: {}", status, trimmed);
}

// A challenge from a 401 or 403 body, when it names one.
std::optional<base::Error> Challenge(const JSON& obj) {
  if (!obj.is_object()) return std::nullopt;
  std::string challenge = base::JSONString(obj, "challenge");
  if (challenge.empty()) return std::nullopt;
  std::string reason = base::JSONString(obj, "error");
  // That code only restates the challenge, so it is dropped:
  // {"challenge":"x","error":"verification_required"} gives "cloudsync: x required", while an
  // error of "y" gives "cloudsync: x required (y)".
  if (reason == "verification_required") reason.clear();
  std::string msg = "cloudsync: " + challenge + " required";
  if (!reason.empty()) msg += " (" + reason + ")";
  return base::Error::Typed(ChallengeError{std::move(challenge), std::move(reason)}, std::move(msg));
}

// Unknown codes give nullptr, so the 409 case falls back to the body text.
const base::Error* CodeError(std::string_view code) {
  if (code == "totp_already_enabled") return &kErrTOTPAlreadyEnabled;
  if (code == "totp_not_enabled") return &kErrTOTPNotEnabled;
  if (code == "totp_not_set_up") return &kErrTOTPNotSetUp;
  if (code == "already_verified") return &kErrAlreadyVerified;
  return nullptr;
}

using base::http::QueryEscape;

template <class T>
base::Result<T> Decode(const std::string& body, T (*from)(const JSON&)) {
  const auto j = PARLOX_TRY(base::ParseJSON(body));
  if (!j.is_object()) return base::Fail(base::Error::New("cloudsync: answer is not a JSON object"));
  return from(j);
}

void PutDevice(JSON& j, const Device& d) {
  j["device_id"] = d.device_id;
  j["device_name"] = d.device_name;
}

void PutOptional(JSON& j, const char* key, const std::string& v) {
  // An empty value means absent, and the key is left out of the body entirely.
  if (!v.empty()) j[key] = v;
}

// Accepts only an integer-typed member and leaves out untouched otherwise, which keeps a caller's
// default.
bool ReadInt64(const JSON& obj, const char* key, int64_t& out) {
  const JSON* m = base::JSONMember(obj, key);
  if (m == nullptr || !m->is_number_integer()) return false;
  out = m->get<int64_t>();
  return true;
}

// Only id and an integer version are required; checksum, size_bytes and updated_at keep their
// defaults when missing.
std::optional<BlobMeta> ParseBlobMeta(const JSON& j) {
  if (!j.is_object()) return std::nullopt;
  BlobMeta b;
  const JSON* id = base::JSONMember(j, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  b.id = id->get<std::string>();
  if (!ReadInt64(j, "version", b.version)) return std::nullopt;
  b.checksum = base::JSONString(j, "checksum");
  (void)ReadInt64(j, "size_bytes", b.size_bytes);
  (void)ReadInt64(j, "updated_at", b.updated_at);
  return b;
}

}  // namespace

// Statuses shared by the JSON path and the blob path; everything else becomes a plain status error
// with the body text.
base::Error MapSharedStatusError(int status, std::string_view body, std::string_view retry_after_header) {
  const std::string trimmed = BodyText(body);
  const JSON obj = ParseObject(body);
  const std::string code = ErrorCode(obj);
  switch (status) {
    case 413: return WrapText(kErrBlobTooLarge, trimmed);
    case 429: {
      if (code == "resend_throttled") {
        int64_t retry = 0;
        (void)ReadInt64(obj, "retry_after", retry);
        // A missing, zero or negative retry_after still yields a wait of 1 second.
        if (retry < 1) retry = 1;
        return base::Error::Typed(ThrottledError{retry},
                                  fmt::format("cloudsync: resend throttled, retry after {}s", retry), kErrRateLimited);
      }
      // The header is quoted as text, not parsed: "120" gives "...: retry after 120s".
      const std::string_view header = Trim(retry_after_header);
      if (!header.empty()) {
        return base::Error::WithCause(fmt::format("{}: retry after {}s", kErrRateLimited.Message(), header),
                                      kErrRateLimited);
      }
      return WrapText(kErrRateLimited, trimmed);
    }
    case 503:
      // This sentinel is returned bare, without the body text.
      if (code == "email_unavailable") return kErrEmailUnavailable;
      return StatusError(status, trimmed);
    case 507: return WrapText(kErrQuotaExceeded, trimmed);
    default: return StatusError(status, trimmed);
  }
}

base::Error MapStatusError(int status, std::string_view body, std::string_view retry_after_header) {
  const std::string trimmed = BodyText(body);
  const JSON obj = ParseObject(body);
  const std::string code = ErrorCode(obj);
  switch (status) {
    case 401:
      // A named challenge takes precedence over any error code in the same body.
      if (auto c = Challenge(obj)) return *c;
      return WrapText(kErrUnauthorized, trimmed);
    case 403:
      if (auto c = Challenge(obj)) return *c;
      if (code == "invalid_code") return kErrInvalidCode;
      return StatusError(status, trimmed);
    case 404: return WrapText(kErrNotFound, trimmed);
    case 409:
      // The specific error becomes the cause and its message is appended to the conflict message.
      if (const base::Error* e = CodeError(code)) {
        return base::Error::WithCause(fmt::format("{}: {}", kErrConflict.Message(), e->Message()), *e);
      }
      return WrapText(kErrConflict, trimmed);
    default: return MapSharedStatusError(status, body, retry_after_header);
  }
}

namespace {

// The options of the cloud's requests: plain http only to this computer, and
// the stall guard when one is given.
base::http::ClientOptions CloudOptions(const std::shared_ptr<const base::http::Client>& http,
                                       std::chrono::milliseconds stall) {
  // Without a given client the default client's options are used; secure_only and the stall
  // timeout are set regardless of what that client had.
  base::http::ClientOptions opts = http ? http->Options() : base::http::DefaultClient().Options();
  opts.secure_only = true;
  opts.stall_timeout = stall;
  return opts;
}

}  // namespace

// http_ has no stall guard and relies on limit_ in Send; blob_http_ has only the stall guard,
// since SendBlob applies no overall deadline.
Client::Client(std::string base_url, std::shared_ptr<const base::http::Client> http, std::chrono::milliseconds limit,
               std::chrono::milliseconds stall)
    : base_url_(std::move(base_url)),
      http_(CloudOptions(http, std::chrono::milliseconds(0))),
      blob_http_(CloudOptions(http, stall)),
      limit_(limit) {
  if (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

base::Result<base::http::Response> Client::Send(const base::Ctx& ctx, base::http::Request req, size_t max_body) const {
  // A null context falls back to the background one; the timeout wraps the whole exchange
  // including the body read.
  auto bounded = base::WithTimeout(ctx ? ctx : base::Background(), limit_);
  auto resp = http_.Do(bounded, req, max_body);
  bounded->Cancel();  // releases the deadline timer at once
  auto answer = PARLOX_TRY(std::move(resp));
  // A body longer than max_body fails instead of being handed on partly read.
  if (answer.truncated) return base::Fail(kErrAnswerTooLarge);
  return answer;
}

base::Result<base::http::Response> Client::SendBlob(const base::Ctx& ctx, base::http::Request req,
                                                    size_t max_body) const {
  auto resp = PARLOX_TRY(blob_http_.Do(ctx ? ctx : base::Background(), req, max_body));
  if (resp.truncated) return base::Fail(kErrAnswerTooLarge);
  return resp;
}

base::Result<std::string> Client::DoRaw(const base::Ctx& ctx, std::string_view method, std::string_view path,
                                        std::string_view token, const std::string* json_body) const {
  base::http::Request req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  if (json_body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *json_body;
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  auto resp = PARLOX_TRY(Send(ctx, std::move(req), kMaxJSONAnswer));
  // Only these three count as success; any other status, such as 201, goes through the error
  // mapping.
  if (resp.status == 200 || resp.status == 202 || resp.status == 204) {
    // A success answer that is really a web page fails here instead of being parsed as the
    // service's body.
    PARLOX_TRY(base::http::NotAPage(resp, kService));
    return std::move(resp.body);
  }
  base::Error mapped = MapStatusError(resp.status, resp.body, resp.Header("Retry-After"));
  std::string text = mapped.Message();
  // The status is kept in the error's type, so Refused can tell that the service itself answered,
  // with the mapped error as cause.
  return base::Fail(base::Error::Typed(ServiceStatus{resp.status}, std::move(text), std::move(mapped)));
}

bool Refused(const base::Error& err) {
  const auto* answered = base::AsError<ServiceStatus>(err);
  // Transport failures and 5xx answers are not refusals; only a 4xx carried through DoRaw is.
  return answered != nullptr && answered->status >= 400 && answered->status < 500;
}

namespace {

SaltAndParams ToSaltAndParams(const JSON& j, const char* salt_key, const char* params_key) {
  return SaltAndParams{base::JSONString(j, salt_key), base::JSONString(j, params_key)};
}

}  // namespace

base::Result<SaltAndParams> Client::AuthParams(const base::Ctx& ctx, std::string_view email) const {
  // The email is escaped into the query, and no token is sent before sign-in.
  const std::string body = PARLOX_TRY(DoRaw(ctx, "GET", "/auth-params?email=" + QueryEscape(email), "", nullptr));
  return Decode<SaltAndParams>(body, [](const JSON& j) { return ToSaltAndParams(j, "auth_salt", "kdf_params"); });
}

base::Result<SaltAndParams> Client::RecoveryParams(const base::Ctx& ctx, std::string_view email) const {
  const std::string body = PARLOX_TRY(DoRaw(ctx, "GET", "/recovery-params?email=" + QueryEscape(email), "", nullptr));
  return Decode<SaltAndParams>(
      body, [](const JSON& j) { return ToSaltAndParams(j, "recovery_salt", "recovery_kdf_params"); });
}

base::Result<std::string> Client::Signup(const base::Ctx& ctx, const SignupRequest& r) const {
  JSON j = JSON::object();
  PutDevice(j, r.device);
  j["email"] = r.email;
  j["auth_hash"] = r.auth_hash;
  j["auth_salt"] = r.auth_salt;
  j["kdf_params"] = r.kdf_params;
  j["wrapped_master_key"] = r.wrapped_master_key;
  j["key_wrap_params"] = r.key_wrap_params;
  j["recovery_salt"] = r.recovery_salt;
  j["recovery_auth_hash"] = r.recovery_auth_hash;
  j["recovery_blob"] = r.recovery_blob;
  j["recovery_kdf_params"] = r.recovery_kdf_params;
  const std::string text = base::DumpJSON(j);
  // Signup and login send no token; the session token comes back in the answer.
  const std::string body = PARLOX_TRY(DoRaw(ctx, "POST", "/signup", "", &text));
  return Decode<std::string>(body, [](const JSON& a) { return base::JSONString(a, "session_token"); });
}

base::Result<LoginResult> Client::LoginWith(const base::Ctx& ctx, const LoginRequest& r) const {
  JSON j = JSON::object();
  j["email"] = r.email;
  j["auth_hash"] = r.auth_hash;
  PutDevice(j, r.device);
  PutOptional(j, "email_code", r.email_code);
  PutOptional(j, "totp_code", r.totp_code);
  const std::string text = base::DumpJSON(j);
  const std::string body = PARLOX_TRY(DoRaw(ctx, "POST", "/login", "", &text));
  return Decode<LoginResult>(body, [](const JSON& a) {
    return LoginResult{base::JSONString(a, "session_token"), base::JSONString(a, "session_id"),
                       base::JSONString(a, "wrapped_master_key"), base::JSONString(a, "key_wrap_params")};
  });
}

base::Status Client::ResendCode(const base::Ctx& ctx, std::string_view email, std::string_view auth_hash) const {
  const std::string text = base::DumpJSON(JSON{{"email", email}, {"auth_hash", auth_hash}});
  PARLOX_TRY(DoRaw(ctx, "POST", "/verify/resend", "", &text));
  return {};
}

base::Result<RecoverResult> Client::Recover(const base::Ctx& ctx, const RecoverRequest& r) const {
  JSON j = JSON::object();
  j["email"] = r.email;
  j["recovery_auth_hash"] = r.recovery_auth_hash;
  PutDevice(j, r.device);
  PutOptional(j, "email_code", r.email_code);
  const std::string text = base::DumpJSON(j);
  const std::string body = PARLOX_TRY(DoRaw(ctx, "POST", "/recover", "", &text));
  return Decode<RecoverResult>(body, [](const JSON& a) {
    return RecoverResult{base::JSONString(a, "session_token"), base::JSONString(a, "session_id"),
                         base::JSONString(a, "recovery_blob"), base::JSONString(a, "recovery_kdf_params"),
                         base::JSONBool(a, "two_factor_disabled")};
  });
}

base::Status Client::ResetPassword(const base::Ctx& ctx, std::string_view token, const ResetPasswordRequest& r) const {
  JSON j = JSON::object();
  j["auth_hash"] = r.auth_hash;
  j["auth_salt"] = r.auth_salt;
  j["kdf_params"] = r.kdf_params;
  j["wrapped_master_key"] = r.wrapped_master_key;
  j["recovery_salt"] = r.recovery_salt;
  j["recovery_auth_hash"] = r.recovery_auth_hash;
  j["recovery_blob"] = r.recovery_blob;
  j["recovery_kdf_params"] = r.recovery_kdf_params;
  const std::string text = base::DumpJSON(j);
  PARLOX_TRY(DoRaw(ctx, "POST", "/account/reset-password", token, &text));
  return {};
}

base::Result<int64_t> Client::ChangePassword(const base::Ctx& ctx, std::string_view token,
                                             const ChangePasswordRequest& r) const {
  JSON j = JSON::object();
  j["current_auth_hash"] = r.current_auth_hash;
  j["auth_hash"] = r.auth_hash;
  j["auth_salt"] = r.auth_salt;
  j["kdf_params"] = r.kdf_params;
  j["wrapped_master_key"] = r.wrapped_master_key;
  j["sign_out_others"] = r.sign_out_others;
  const std::string text = base::DumpJSON(j);
  // The result is checked by hand so one kind of 401 can be told apart from the rest.
  auto body = DoRaw(ctx, "POST", "/account/change-password", token, &text);
  if (!body) {
    // A 401 whose body mentions invalid credentials means the current password was wrong; other
    // 401s, such as an ended session, stay unauthorized.
    if (base::IsError(body.error(), kErrUnauthorized) &&
        body.error().Message().find("invalid credentials") != std::string::npos) {
      return base::Fail(kErrWrongCurrentPassword);
    }
    return base::Fail(body.error());
  }
  return Decode<int64_t>(*body, [](const JSON& a) { return base::JSONInt(a, "signed_out"); });
}

base::Result<std::vector<Session>> Client::ListSessions(const base::Ctx& ctx, std::string_view token) const {
  const std::string body = PARLOX_TRY(DoRaw(ctx, "GET", "/sessions", token, nullptr));
  const auto j = PARLOX_TRY(base::ParseJSON(body));
  if (!j.is_object()) return base::Fail(base::Error::New("cloudsync: answer is not a JSON object"));
  std::vector<Session> out;
  const JSON* list = base::JSONMember(j, "sessions");
  // An absent or null list is an empty result, but any entry that is not an object fails the whole
  // call.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return base::Fail(base::Error::New("cloudsync: malformed \"sessions\""));
  for (const JSON& s : *list) {
    if (!s.is_object()) return base::Fail(base::Error::New("cloudsync: malformed \"sessions\""));
    out.push_back(Session{base::JSONString(s, "id"), base::JSONString(s, "device_name"), base::JSONInt(s, "created_at"),
                          base::JSONInt(s, "last_seen_at"), base::JSONBool(s, "current")});
  }
  return out;
}

base::Status Client::RevokeSession(const base::Ctx& ctx, std::string_view token, std::string_view id) const {
  // The id is escaped so it stays a single path segment.
  PARLOX_TRY(DoRaw(ctx, "DELETE", "/sessions/" + QueryEscape(id), token, nullptr));
  return {};
}

base::Result<int64_t> Client::RevokeOtherSessions(const base::Ctx& ctx, std::string_view token) const {
  const std::string body = PARLOX_TRY(DoRaw(ctx, "POST", "/sessions/revoke-others", token, nullptr));
  return Decode<int64_t>(body, [](const JSON& a) { return base::JSONInt(a, "revoked"); });
}

base::Result<TOTPSetup> Client::SetupTOTP(const base::Ctx& ctx, std::string_view token) const {
  // An empty object is sent so the request still carries a JSON body and content type.
  const std::string text = "{}";
  const std::string body = PARLOX_TRY(DoRaw(ctx, "POST", "/totp/setup", token, &text));
  return Decode<TOTPSetup>(body, [](const JSON& a) {
    return TOTPSetup{base::JSONString(a, "secret"), base::JSONString(a, "otpauth_uri")};
  });
}

base::Status Client::EnableTOTP(const base::Ctx& ctx, std::string_view token, std::string_view code) const {
  const std::string text = base::DumpJSON(JSON{{"code", code}});
  PARLOX_TRY(DoRaw(ctx, "POST", "/totp/enable", token, &text));
  return {};
}

base::Status Client::DisableTOTP(const base::Ctx& ctx, std::string_view token, std::string_view code) const {
  const std::string text = base::DumpJSON(JSON{{"code", code}});
  PARLOX_TRY(DoRaw(ctx, "POST", "/totp/disable", token, &text));
  return {};
}

base::Result<PutResult> Client::PutBlob(const base::Ctx& ctx, std::string_view token, std::string_view id,
                                        std::string_view data, int64_t expected_version) const {
  // Oversized data is refused before any request, with the same limit GetBlob uses when reading.
  if (data.size() > kMaxBlobSize) return base::Fail(WrapText(kErrBlobTooLarge, "larger than the client sends"));
  base::http::Request req;
  req.method = "PUT";
  req.url = base_url_ + "/blobs/" + QueryEscape(id);
  // The checksum covers exactly the bytes sent, and the expected version lets the service refuse a
  // write based on a stale version.
  req.headers = {{"Content-Type", "application/octet-stream"},
                 {"X-Checksum", base::SHA256Hex(data)},
                 {"X-Expected-Version", std::to_string(expected_version)},
                 {"Authorization", "Bearer " + std::string(token)}};
  req.body = std::string(data);
  // Only a small JSON answer comes back from an upload, hence the JSON answer bound.
  auto resp = PARLOX_TRY(SendBlob(ctx, std::move(req), kMaxJSONAnswer));
  if (resp.status == 200) {
    PARLOX_TRY(base::http::NotAPage(resp, kService));
    auto j = base::ParseJSON(resp.body);
    int64_t version = 0;
    // Success requires an integer version; the message says whether parsing failed or the field
    // was missing.
    if (!j || !j->is_object() || !ReadInt64(*j, "version", version)) {
      return base::Fail(base::Errorf("cloudsync: malformed PUT response: {}",
                                     j ? std::string("no integer \"version\"") : j.error().Message()));
    }
    // A successful upload carries no conflict record.
    return PutResult{version, std::nullopt};
  }
  if (resp.status == 409) {
    auto j = base::ParseJSON(resp.body);
    std::optional<BlobMeta> meta = j ? ParseBlobMeta(*j) : std::nullopt;
    if (!meta) {
      return base::Fail(base::Errorf("cloudsync: malformed 409 body: {}",
                                     j ? std::string("not a blob record") : j.error().Message()));
    }
    // A conflict is a result, not an error: version 0 plus the service's current record, from
    // which the caller can read the stored version.
    return PutResult{0, std::move(meta)};
  }
  // A refused token is the session's end, as for every other request.
  if (resp.status == 401) return base::Fail(WrapText(kErrUnauthorized, BodyText(resp.body)));
  // Status 403, 404 and 409 on upload take the shared mapping, so they become plain status errors.
  return base::Fail(MapSharedStatusError(resp.status, resp.body, resp.Header("Retry-After")));
}

base::Result<Blob> Client::GetBlob(const base::Ctx& ctx, std::string_view token, std::string_view id) const {
  base::http::Request req;
  req.method = "GET";
  req.url = base_url_ + "/blobs/" + QueryEscape(id);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  // The body may be as large as the biggest blob an upload accepts.
  auto resp = PARLOX_TRY(SendBlob(ctx, std::move(req), kMaxBlobSize));
  if (resp.status == 200) {
    // A blob is sealed bytes: a page in its place is never taken for one.
    PARLOX_TRY(base::http::NotAPage(resp, kService));
    const std::string header = std::string(Trim(resp.Header("X-Version")));
    int64_t version = 0;
    auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), version);
    // The header must be a whole integer after trimming: "7" passes, while "7a" or a missing
    // header fails.
    if (header.empty() || ec != std::errc() || end != header.data() + header.size()) {
      return base::Fail(base::Errorf("cloudsync: malformed X-Version header: {}",
                                     header.empty() ? std::string("missing") : base::QuoteJSON(header)));
    }
    return Blob{std::move(resp.body), version};
  }
  if (resp.status == 401) return base::Fail(WrapText(kErrUnauthorized, BodyText(resp.body)));
  // A missing blob keeps the not-found sentinel so callers can match it.
  if (resp.status == 404) return base::Fail(WrapText(kErrNotFound, BodyText(resp.body)));
  return base::Fail(MapSharedStatusError(resp.status, resp.body, resp.Header("Retry-After")));
}

base::Result<std::vector<BlobMeta>> Client::ListBlobs(const base::Ctx& ctx, std::string_view token) const {
  std::vector<BlobMeta> out;
  // Every cursor received so far is kept to detect a service that loops.
  std::set<std::string> seen;
  std::string cursor;
  // The first request carries no cursor; later ones send the last cursor received.
  for (bool first = true;; first = false) {
    const std::string body = PARLOX_TRY(
        DoRaw(ctx, "GET", first ? std::string("/blobs") : "/blobs?cursor=" + QueryEscape(cursor), token, nullptr));
    auto j = base::ParseJSON(body);
    if (!j || !j->is_object()) {
      return base::Fail(base::Errorf("cloudsync: malformed list response: {}",
                                     j ? std::string("not a JSON object") : j.error().Message()));
    }
    const JSON* blobs = base::JSONMember(*j, "blobs");
    // Unlike the session list, a missing blobs member is an error.
    if (blobs == nullptr || blobs->is_null())
      return base::Fail(base::Error::New("cloudsync: list response missing \"blobs\""));
    if (!blobs->is_array())
      return base::Fail(base::Error::New("cloudsync: malformed list response: \"blobs\" is not a list"));
    for (const JSON& b : *blobs) {
      auto meta = ParseBlobMeta(b);
      if (!meta) return base::Fail(base::Error::New("cloudsync: malformed list response: bad blob record"));
      out.push_back(std::move(*meta));
    }
    const JSON* next = base::JSONMember(*j, "next_cursor");
    // A missing, null or empty cursor ends the listing normally.
    if (next == nullptr || next->is_null()) break;
    if (!next->is_string()) return base::Fail(base::Error::New("cloudsync: malformed \"next_cursor\": not text"));
    std::string n = next->get<std::string>();
    if (n.empty()) break;
    // Any cursor seen before would only repeat pages: the listing ends with an error.
    if (n == cursor || !seen.insert(n).second) {
      return base::Fail(base::Errorf("cloudsync: list cursor did not advance ({})", base::QuoteJSON(n)));
    }
    cursor = std::move(n);
  }
  return out;
}

base::Result<int64_t> PasswordBreachCount(const base::Ctx& ctx, const base::http::Client* http,
                                          std::string_view range_url, std::string_view password) {
  // Only the first five hex characters of the upper-case SHA-1 leave the machine; the remaining 35
  // are compared locally.
  const std::string hex = base::SHA1HexUpper(password);
  const std::string_view prefix = std::string_view(hex).substr(0, 5), suffix = std::string_view(hex).substr(5);
  base::http::Request req;
  // An empty range_url falls back to kPwnedRangeURL.
  req.url = std::string(range_url.empty() ? kPwnedRangeURL : range_url) + std::string(prefix);
  req.headers = {{"Add-Padding", "true"}, {"User-Agent", "Parlox"}};
  // With no client given the default one is used, without the options CloudOptions sets.
  const base::http::Client& client = http ? *http : base::http::DefaultClient();
  const auto reader = PARLOX_TRY(client.Open(ctx ? ctx : base::Background(), req));
  if (reader->Status() != 200) return base::Fail(base::Errorf("pwned passwords: status {}", reader->Status()));
  // A page in place of the range list would match no line: it is no answer.
  for (const auto& [name, value] : reader->ResponseHeaders()) {
    // A page is detected from the content type alone, before any line is read.
    if (!base::ASCIIEqualFold(name, "Content-Type") || !base::http::AsWebPage(value, "")) continue;
    base::http::Response page{reader->Status(), reader->ResponseHeaders(), ""};
    // Up to 64 KiB of the page is read so NotAPage can name it in the error; if NotAPage accepts
    // it anyway, a generic error is returned.
    page.body = PARLOX_TRY(reader->ReadAll(64u << 10));
    const auto named = base::http::NotAPage(page, "Pwned Passwords");
    return base::Fail(
        base::Wrap(named ? base::Error::New("an answer that is no range list") : named.error(), "pwned passwords"));
  }
  // Lines are streamed one at a time, each bounded to 64 KiB, and the end of the stream means no
  // match, giving 0.
  for (;;) {
    const auto line = PARLOX_TRY(reader->ReadLine(64u << 10));
    if (!line) return 0;
    std::string_view l = Trim(*line);
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    // The suffix is compared without regard to case, so lower-case hex lines also match.
    if (!base::EqualFold(l.substr(0, colon), suffix)) continue;
    const std::string_view num = Trim(l.substr(colon + 1));
    int64_t count = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), count);
    // A count that is not a whole integer becomes 0; the first matching line decides, so
    // "SUFFIX:12" returns 12.
    if (ec != std::errc() || end != num.data() + num.size()) count = 0;
    return count;
  }
}

}  // namespace parlox::cloudsync
