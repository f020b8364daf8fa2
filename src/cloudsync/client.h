// The cloud service client: accounts, signed-in devices, two-factor sign-in
// and encrypted meeting blobs over JSON/HTTPS, and the Pwned Passwords range
// check of new passwords.
//
// Every answer becomes a decoded record or one of the typed errors below.
// Every request runs under the caller's context; a JSON request also under a
// time limit of its own, a blob upload or download under a stall guard
// instead (it fails once no byte has moved for a while, however long it
// takes as a whole, so a large meeting goes through a slow link). Plain http
// reaches only this computer. JSON answers are read up to 1 MiB and blobs up
// to kMaxBlobSize. The client knows nothing about keys: what it sends was
// derived and encoded by its callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace parlox::cloudsync {

inline const base::Error kErrUnauthorized = base::Error::Fixed("cloudsync: unauthorized");
inline const base::Error kErrWrongCurrentPassword = base::Error::Fixed("cloudsync: wrong current password");
inline const base::Error kErrNotFound = base::Error::Fixed("cloudsync: not found");
inline const base::Error kErrConflict = base::Error::Fixed("cloudsync: conflict");
inline const base::Error kErrRateLimited = base::Error::Fixed("cloudsync: rate limited");
inline const base::Error kErrQuotaExceeded = base::Error::Fixed("cloudsync: storage quota exceeded");
inline const base::Error kErrBlobTooLarge = base::Error::Fixed("cloudsync: blob too large");
inline const base::Error kErrInvalidCode = base::Error::Fixed("cloudsync: invalid code");
inline const base::Error kErrEmailUnavailable = base::Error::Fixed("cloudsync: email unavailable");
// The two-factor and verification conflicts are also kErrConflict.
inline const base::Error kErrTOTPAlreadyEnabled =
    base::Error::WithCause("cloudsync: two-factor already enabled", kErrConflict);
inline const base::Error kErrTOTPNotEnabled = base::Error::WithCause("cloudsync: two-factor not enabled", kErrConflict);
inline const base::Error kErrTOTPNotSetUp = base::Error::WithCause("cloudsync: two-factor not set up", kErrConflict);
inline const base::Error kErrAlreadyVerified =
    base::Error::WithCause("cloudsync: email already verified", kErrConflict);
// An answer larger than the client reads.
inline const base::Error kErrAnswerTooLarge = base::Error::Fixed("cloudsync: answer too large");

// The service wants a second sign-in step: "totp" for an authenticator code,
// anything else for an e-mailed one. Reason is the service's error code (empty
// for "verification_required").
struct ChallengeError {
  std::string challenge;
  std::string reason;
};
// No new code may be asked for yet (also kErrRateLimited).
struct ThrottledError {
  int64_t retry_after = 1;  // whole seconds, at least 1
};

// Carried by the error of a JSON request that the service answered with a
// failing status (the error's text and identity are the mapped error's).
struct ServiceStatus {
  int status = 0;
};

// True when the service answered with a refusal (a 4xx status), so it did
// not act on the request. Not reaching it, an answer lost, cut short or
// unreadable, and a server error (5xx) leave unknown whether it acted.
bool Refused(const base::Error& err);

// The largest blob stored or fetched: a 64 MiB bundle sealed.
inline constexpr size_t kMaxBlobSize = (64u << 20) + 40;
inline constexpr size_t kMaxJSONAnswer = 1u << 20;
inline constexpr std::chrono::seconds kRequestLimit{120};
inline constexpr std::chrono::seconds kBlobStallLimit{60};

struct Device {
  std::string device_id;
  std::string device_name;
};

struct SignupRequest {
  Device device;
  std::string email, auth_hash, auth_salt, kdf_params, wrapped_master_key, key_wrap_params, recovery_salt,
      recovery_auth_hash, recovery_blob, recovery_kdf_params;
};

struct LoginRequest {
  std::string email, auth_hash;
  Device device;
  std::string email_code, totp_code;  // left out when empty
};

struct LoginResult {
  std::string session_token, session_id, wrapped_master_key, key_wrap_params;
};

struct RecoverRequest {
  std::string email, recovery_auth_hash;
  Device device;
  std::string email_code;  // left out when empty
};

struct RecoverResult {
  std::string session_token, session_id, recovery_blob, recovery_kdf_params;
  bool two_factor_disabled = false;
};

struct ChangePasswordRequest {
  std::string current_auth_hash, auth_hash, auth_salt, kdf_params, wrapped_master_key;
  bool sign_out_others = false;
};

struct ResetPasswordRequest {
  std::string auth_hash, auth_salt, kdf_params, wrapped_master_key, recovery_salt, recovery_auth_hash, recovery_blob,
      recovery_kdf_params;
};

struct Session {
  std::string id, device_name;
  int64_t created_at = 0, last_seen_at = 0;
  bool current = false;
};

struct TOTPSetup {
  std::string secret, otpauth_uri;
};

struct BlobMeta {
  std::string id;
  int64_t version = 0;
  std::string checksum;
  int64_t size_bytes = 0;
  int64_t updated_at = 0;
};

struct SaltAndParams {
  std::string salt;    // Base64 text as the service sent it
  std::string params;  // JSON text as the service sent it
};

// A PUT answered either with the new version or, on 409, the service's record.
struct PutResult {
  int64_t version = 0;
  std::optional<BlobMeta> conflict;
};

struct Blob {
  std::string data;
  int64_t version = 0;
};

class Client {
 public:
  // base_url loses one trailing "/"; http gives the options of the requests
  // (the shared default client's when null). limit bounds each JSON request,
  // stall each blob transfer's time without a byte moving.
  explicit Client(std::string base_url, std::shared_ptr<const base::http::Client> http = nullptr,
                  std::chrono::milliseconds limit = kRequestLimit, std::chrono::milliseconds stall = kBlobStallLimit);

  const std::string& BaseURL() const { return base_url_; }

  base::Result<SaltAndParams> AuthParams(const base::Ctx& ctx, std::string_view email) const;
  // The session token (empty while the e-mail address is unverified).
  base::Result<std::string> Signup(const base::Ctx& ctx, const SignupRequest& req) const;
  base::Result<LoginResult> LoginWith(const base::Ctx& ctx, const LoginRequest& req) const;
  base::Status ResendCode(const base::Ctx& ctx, std::string_view email, std::string_view auth_hash) const;
  base::Result<SaltAndParams> RecoveryParams(const base::Ctx& ctx, std::string_view email) const;
  base::Result<RecoverResult> Recover(const base::Ctx& ctx, const RecoverRequest& req) const;
  base::Status ResetPassword(const base::Ctx& ctx, std::string_view token, const ResetPasswordRequest& req) const;
  // Number of other devices signed out; a wrong current password is kErrWrongCurrentPassword.
  base::Result<int64_t> ChangePassword(const base::Ctx& ctx, std::string_view token,
                                       const ChangePasswordRequest& req) const;
  base::Result<std::vector<Session>> ListSessions(const base::Ctx& ctx, std::string_view token) const;
  base::Status RevokeSession(const base::Ctx& ctx, std::string_view token, std::string_view id) const;
  base::Result<int64_t> RevokeOtherSessions(const base::Ctx& ctx, std::string_view token) const;
  base::Result<TOTPSetup> SetupTOTP(const base::Ctx& ctx, std::string_view token) const;
  base::Status EnableTOTP(const base::Ctx& ctx, std::string_view token, std::string_view code) const;
  base::Status DisableTOTP(const base::Ctx& ctx, std::string_view token, std::string_view code) const;

  base::Result<PutResult> PutBlob(const base::Ctx& ctx, std::string_view token, std::string_view id,
                                  std::string_view data, int64_t expected_version) const;
  base::Result<Blob> GetBlob(const base::Ctx& ctx, std::string_view token, std::string_view id) const;
  base::Result<std::vector<BlobMeta>> ListBlobs(const base::Ctx& ctx, std::string_view token) const;

 private:
  // A JSON request, under the time limit.
  base::Result<base::http::Response> Send(const base::Ctx& ctx, base::http::Request req, size_t max_body) const;
  // A blob transfer, under the stall guard and the caller's context alone.
  base::Result<base::http::Response> SendBlob(const base::Ctx& ctx, base::http::Request req, size_t max_body) const;
  // The common JSON request: maps every status but 200/202/204 to an error.
  base::Result<std::string> DoRaw(const base::Ctx& ctx, std::string_view method, std::string_view path,
                                  std::string_view token, const std::string* json_body) const;

  std::string base_url_;
  base::http::Client http_;       // JSON requests
  base::http::Client blob_http_;  // blob transfers: the same options plus the stall guard
  std::chrono::milliseconds limit_;
};

// The error of a failed answer (shared by every operation).
base::Error MapStatusError(int status, std::string_view body, std::string_view retry_after_header);
// The rows that also serve the blob operations (413, 429, 503, 507, any other).
base::Error MapSharedStatusError(int status, std::string_view body, std::string_view retry_after_header);

// The public range service's address (ends in "/range/").
inline constexpr std::string_view kPwnedRangeURL = "https://api.pwnedpasswords.com/range/";

// How often the password occurs in the breach corpus; only the first five
// hexadecimal characters of its SHA-1 leave the machine.
base::Result<int64_t> PasswordBreachCount(const base::Ctx& ctx, const base::http::Client* http,
                                          std::string_view range_url, std::string_view password);

}  // namespace parlox::cloudsync
