// The cloud account area: the signed-in session (in memory only) and the
// endpoints under /api/cloud/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloudsync/client.h"
#include "cloudsync/sync.h"
#include "cloudsync/unconfirmed.h"
#include "server/routes.h"
#include "summarize/providers.h"

namespace parlox::server {

class CloudAccount : public Area {
 public:
  // What the service's options replace (unset: the defaults).
  struct Hooks {
    std::function<cloudsync::Client(const std::string& base_url)> new_cloud_client;
    std::function<base::Result<cloudsync::SyncResult>(const base::Ctx&)> sync_now;
    std::function<base::Result<int64_t>(const base::Ctx&, std::string_view password)> breach_check;
  };

  CloudAccount(Server& srv, Hooks hooks);
  ~CloudAccount() override;

  void Register(Routes& routes) override;

  // The service's base URL and the session token (empty while signed out).
  summarize::CloudAuth Credentials() const;
  // Installs the session token of a signed-in account (empty signs out).
  void SetSessionToken(std::string token);
  // Ends the session, if any.
  void SignOut() { End(nullptr); }

 private:
  struct State;

  base::Result<httpd::Answer> Signup(httpd::Request& r);
  base::Result<httpd::Answer> Login(httpd::Request& r);
  base::Result<httpd::Answer> Logout(httpd::Request& r);
  base::Result<httpd::Answer> AccountStatus(httpd::Request& r);
  base::Result<httpd::Answer> Sync(httpd::Request& r);
  base::Result<httpd::Answer> Recover(httpd::Request& r);
  base::Result<httpd::Answer> ChangePassword(httpd::Request& r);
  base::Result<httpd::Answer> ChangeServer(httpd::Request& r);
  base::Result<httpd::Answer> Sessions(httpd::Request& r);
  base::Result<httpd::Answer> RevokeSession(httpd::Request& r);
  base::Result<httpd::Answer> RevokeOtherSessions(httpd::Request& r);
  base::Result<httpd::Answer> TOTPSetup(httpd::Request& r);
  base::Result<httpd::Answer> TOTPChange(httpd::Request& r, bool enable);

  cloudsync::Client ServiceClient() const;
  cloudsync::Device ThisDevice();
  // Keeps the account's e-mail, auth salt and KDF parameters in the settings;
  // a failed save is logged and answered 500.
  base::Status SaveAccount(const std::string& email, const std::string& salt, const std::string& params);
  // 409 "password_breached" when the password is known from breaches and not accepted anyway.
  base::Status BreachAllows(httpd::Request& r, std::string_view password, bool accepted);
  // The signed-in session, or 401 "not_logged_in".
  base::Result<std::shared_ptr<State>> LiveSession() const;
  // Makes s this computer's session. A session it replaces (a reset with the
  // recovery code while signed in) is revoked at the service, as a sign-out
  // does: nothing here holds its token any more.
  void Begin(const base::Ctx& ctx, std::shared_ptr<State> s);
  // Asks the service to end the session s, best effort: nothing here uses its
  // token again.
  void EndAtService(const base::Ctx& ctx, const State& s) const;
  // The id of the session s at the service: the one its sign-in gave, or for
  // a sign-up's, which comes without it, the current one of the sessions the
  // service lists with its token; "" when the service cannot tell.
  static std::string SessionID(const base::Ctx& ctx, const cloudsync::Client& client, const State& s);
  // Ends the session s (any session when null) unless another one replaced it.
  void End(const std::shared_ptr<State>& s);
  // Ends the session s and gives the 401 "session_ended" answer.
  base::Error SessionEnded(const std::shared_ptr<State>& s);
  // A service error of a signed-in request: a token the service refuses ends the session.
  base::Error SessionError(const std::shared_ptr<State>& s, const base::Error& err);
  void SetTOTP(const std::shared_ptr<State>& s, bool enabled);
  // Sign-ups whose outcome is not known yet, kept in the application directory.
  cloudsync::UnconfirmedSignups& Unconfirmed();

  Server& srv_;
  Hooks hooks_;
  mutable std::mutex mu_;           // guards session_ (with its changing fields)
  std::shared_ptr<State> session_;  // null when signed out
  std::once_flag unconfirmed_once_;
  std::unique_ptr<cloudsync::UnconfirmedSignups> unconfirmed_;
};

}  // namespace parlox::server
