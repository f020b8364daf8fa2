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
  std::string content_type;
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
  std::string service;      // the server by name, for a web page that answers in its place
};

// The error of an exchange that failed (with its cause), nullopt once an
// answer came; a cancelled exchange is "The summary was cancelled.". A
// success answered by a web page in the server's place (a network's sign-in
// page) is not ready either (PageSentence).
std::optional<base::Error> ExchangeFailure(const Exchange& x, const ExchangeTexts& texts);

// The page that answered a successful exchange in `service`'s place, as a
// sentence of the summary's errors ("A sign-in page answered instead of
// Ollama: \"…\""), or nullopt for any other answer.
std::optional<std::string> PageSentence(const Exchange& x, std::string_view service);

// An error answer's body for a message: a web page by its title (never its
// markup), else the body trimmed and cut at n bytes (Truncate).
std::string BodyText(std::string_view content_type, std::string_view body, size_t n);

}  // namespace parlox::summarize
