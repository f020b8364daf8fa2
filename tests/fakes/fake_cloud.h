// A loopback stand-in for the vendor's cloud service (over TLS by default):
// accounts with e-mailed and authenticator codes, a resend throttle, recovery,
// signed-in devices, versioned blobs with 409 bodies, 413 and 507, cursor
// paging and 429 — plus scripted faults: a connection dropped before or after
// the service commits (a sign-up whose answer is lost), a stall, a body cut
// short of its Content-Length, reset or stalled halfway, a 500 or a 429,
// hostile answers (parameters, ids, cursors) set through its knobs, an older
// blob given again under a new version (a replay) and a blob damaged where it
// is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace parlox::fakes {

class FakeCloud {
 public:
  enum class Fault {
    kNone,
    kDropBefore,   // the connection ends before the service acts
    kDropAfter,    // the service acts, then the connection ends unanswered
    kStall,        // no answer until the server stops
    kCutBody,      // the answer's body ends halfway, short of its Content-Length
    kResetBody,    // the connection is reset halfway through the answer's body
    kStallBody,    // halfway through the answer's body, nothing more until the server stops
    kServerError,  // 500 without acting
    kThrottled,    // 429 with Retry-After, without acting
  };

  struct Blob {
    std::string data;
    int64_t version = 0;
    std::string checksum;
    int64_t updated_at = 0;
  };

  struct Account {
    std::string auth_hash, auth_salt, kdf_params, wrapped_master_key;
    std::string recovery_salt, recovery_auth_hash, recovery_blob, recovery_kdf_params;
    bool verified = true;
    bool totp_enabled = false;
    std::string totp_pending;  // secret of a started set-up
    std::map<std::string, Blob> blobs;
    std::map<std::string, std::vector<Blob>> stored;  // every blob stored under an id, oldest first
  };

  struct Knobs {
    bool require_verification = false;   // a sign-up's address must be verified with an e-mailed code
    bool email_code_on_login = false;    // every sign-in asks for an e-mailed code
    int64_t resend_interval_s = 60;      // resend throttle
    std::string totp_code = "246810";    // the authenticator's current code
    size_t max_blob = 64u << 20;         // larger: 413
    size_t quota = SIZE_MAX;             // an account's bytes; more: 507
    size_t page_size = 100;              // blobs per listing page
    int rate_limited = 0;                // the next N requests answer 429 with Retry-After
    int drop_signup_answers = 0;         // the next N sign-ups make the account, then drop the connection
    std::chrono::milliseconds delay{0};  // before every answer
    // Replace the answers' texts (hostile service).
    std::optional<std::string> kdf_params_override, auth_salt_override, wrapped_key_override;
    // Replaces the answer of a listing page (cursor "" for the first).
    std::function<std::optional<std::string>(const std::string& cursor)> list_override;
    // Decides a fault for the n-th request (0-based, over every request).
    std::function<Fault(const RecordedRequest&, size_t n)> fault;
  };

  // `names`: host names its certificate holds besides "localhost", as the
  // real service's, reached through a ConnectProxy.
  explicit FakeCloud(bool tls = true, std::vector<std::string> names = {});
  ~FakeCloud();

  FakeServer& Server() { return server_; }
  std::string BaseURL() const { return server_.BaseURL(); }
  std::string CaFile() const { return server_.CaFile(); }

  // Changes the knobs under the fake's lock.
  void Configure(const std::function<void(Knobs&)>& change);
  // A copy of an account, when it exists.
  std::optional<Account> FindAccount(const std::string& email) const;
  // Stores a blob as if uploaded (hostile ids and contents in tests).
  void PutBlob(const std::string& email, const std::string& id, std::string data, int64_t version);
  void DeleteBlob(const std::string& email, const std::string& id);
  // Gives the blob once stored as `version` again, as the next version (a
  // replay: the version lies outside what the blob seals). False when no
  // such blob was stored.
  bool ReplayBlob(const std::string& email, const std::string& id, int64_t version);
  // Flips a byte in the middle of the blob kept under id (its version and
  // listed checksum stay); false when there is none.
  bool DamageBlob(const std::string& email, const std::string& id);
  // The e-mailed codes sent to an address, oldest first.
  std::vector<std::string> SentCodes(const std::string& email) const;
  // Requests the service handled so far.
  size_t RequestCount() const;

 private:
  struct Session {
    std::string id, email, device_name;
    int64_t created_at = 0, last_seen_at = 0;
  };

  Reply Dispatch(const RecordedRequest& r, const std::function<Reply(const RecordedRequest&)>& handle);
  void Route(const std::string& method, const std::string& path, std::function<Reply(const RecordedRequest&)> h);
  // The session of the request's bearer token (lock held).
  Session* Authed(const RecordedRequest& r);
  // Ends every other session of current's account (mu_ held); how many ended.
  int64_t SignOutOthers(const Session& current);
  Reply StartSession(const std::string& email, const std::string& device_name, std::string& token, std::string& id);
  std::string SendCode(const std::string& email);

  Reply AuthParams(const RecordedRequest& r);
  Reply Signup(const RecordedRequest& r);
  Reply Login(const RecordedRequest& r);
  Reply Resend(const RecordedRequest& r);
  Reply RecoveryParams(const RecordedRequest& r);
  Reply Recover(const RecordedRequest& r);
  Reply ResetPassword(const RecordedRequest& r);
  Reply ChangePassword(const RecordedRequest& r);
  Reply ListSessions(const RecordedRequest& r);
  Reply RevokeSession(const RecordedRequest& r);
  Reply RevokeOthers(const RecordedRequest& r);
  Reply TOTPSetup(const RecordedRequest& r);
  Reply TOTPChange(const RecordedRequest& r, bool enable);
  Reply PutBlobRoute(const RecordedRequest& r);
  Reply GetBlobRoute(const RecordedRequest& r);
  Reply ListBlobs(const RecordedRequest& r);

  mutable std::mutex mu_;
  Knobs knobs_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Session> sessions_;  // by token
  std::map<std::string, std::vector<std::string>> codes_;
  std::map<std::string, int64_t> last_code_at_;
  size_t requests_ = 0;
  int64_t next_id_ = 1;
  FakeServer server_;  // last: stopped first, while the state above still lives
};

}  // namespace parlox::fakes
