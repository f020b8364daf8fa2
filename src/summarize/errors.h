// The analysis error: a machine kind the caller acts on, a sentence for the
// user, the renewal time of the cloud allowance and the cause.
//
// It travels as a typed base::Error; recognise it with
//   if (auto* e = summarize::AsSummaryError(err)) ... e->kind ...
// The kind reaches callers as its text (WireText), never as a number.
// The error's text is the message alone, or the message, ": " and the cause's
// text; the cause stays reachable through base::Error::Cause().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::summarize {

// What went wrong, as the caller acts on it.
enum class ErrorKind {
  kNotReady,         // "summary_not_ready": the provider is not set up or not reachable
  kConsentRequired,  // "consent_required": the cloud provider lacks the user's permission
  kFailed,           // "summary_failed": the model or service failed or gave nothing usable
  kQuotaExceeded,    // "quota_exceeded": the cloud allowance is used up
};

// The kind's text, as answers and messages carry it ("summary_not_ready", ...).
std::string_view WireText(ErrorKind kind);

inline constexpr std::string_view kConsentRequiredMessage =
    "Parlox Cloud needs your permission before it can receive this transcript.";

// Payload of the typed error.
struct Error {
  ErrorKind kind = ErrorKind::kFailed;
  std::string message;
  std::string reset_at;  // "quota_exceeded" only: when the allowance renews, as the service gave it
};

// Builds the error. Its text is `message`, plus ": " and the cause's text when
// there is a cause.
base::Error MakeError(ErrorKind kind, std::string message, std::optional<base::Error> cause = std::nullopt,
                      std::string reset_at = "");

// The analysis error inside err (err itself or anything it wraps), or nullptr.
inline const Error* AsSummaryError(const base::Error& err) { return base::AsError<Error>(err); }

// Kind ErrorKind::kNotReady.
base::Error NotReady(std::string message, std::optional<base::Error> cause = std::nullopt);
// Kind ErrorKind::kFailed.
base::Error Failed(std::string message, std::optional<base::Error> cause = std::nullopt);
// Kind ErrorKind::kConsentRequired, fixed message, no cause.
base::Error ConsentRequired();

}  // namespace parlox::summarize
