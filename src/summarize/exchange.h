// One JSON exchange of a provider with its server, with the failure sorted
// into the step that failed, so that each provider can give its own message.
// Internal to the analysis.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace parlox::summarize {

struct Exchange {
  enum class Failure { kNone, kBadAddress, kTransport, kCancelled, kRead };
  Failure failure = Failure::kNone;
  std::optional<base::Error> error;  // the cause of a failure
  int status = 0;
  std::string body;
  bool truncated = false;  // the answer was longer than the cap
};

// Base URL without trailing "/" plus path.
std::string JoinURL(std::string_view base, std::string_view path);

// Sends the request (nothing is retried) and reads the answer up to max_body bytes.
Exchange RunExchange(const base::Ctx& ctx, const base::http::Client& client, const base::http::Request& req,
                     size_t max_body);

// What a provider tells the user when its exchange fails at each step.
struct ExchangeTexts {
  std::string bad_address;  // not ready: the address in the settings is wrong
  std::string transport;    // not ready: the server cannot be reached
  std::string read;         // failed: the answer broke off
};

// The error of an exchange that failed (with its cause), nullopt once an
// answer came; a cancelled exchange is "The summary was cancelled.".
std::optional<base::Error> ExchangeFailure(const Exchange& x, const ExchangeTexts& texts);

}  // namespace parlox::summarize
