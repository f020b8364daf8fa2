// The analysis error: a machine kind the caller acts on, a sentence for the
// user, the renewal time of the cloud allowance and the cause.
//
// It travels as a typed base::Error; recognise it with
//   if (auto* e = summarize::AsSummaryError(err)) ... e->kind ...
// The error's text is the message alone, or the message, ": " and the cause's
// text; the cause stays reachable through base::Error::Cause().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::summarize {

// One of the four kind texts below.
using Kind = std::string;

// The provider is not set up or not reachable.
inline constexpr std::string_view kSummaryNotReady = "summary_not_ready";
// The cloud provider lacks the user's permission.
inline constexpr std::string_view kConsentRequired = "consent_required";
// The model or service failed or gave nothing usable.
inline constexpr std::string_view kSummaryFailed = "summary_failed";
// The cloud allowance is used up.
inline constexpr std::string_view kQuotaExceeded = "quota_exceeded";

inline constexpr std::string_view kConsentRequiredMessage =
    "Parlox Cloud needs your permission before it can receive this transcript.";

// Payload of the typed error.
struct Error {
  Kind kind;
  std::string message;
  std::string reset_at;  // "quota_exceeded" only: when the allowance renews, as the service gave it
};

// Builds the error. Its text is `message`, plus ": " and the cause's text when
// there is a cause.
base::Error MakeError(std::string_view kind, std::string message, std::optional<base::Error> cause = std::nullopt,
                      std::string reset_at = "");

// The analysis error inside err (err itself or anything it wraps), or nullptr.
inline const Error* AsSummaryError(const base::Error& err) { return base::AsError<Error>(err); }

// Kind "summary_not_ready".
base::Error NotReady(std::string message, std::optional<base::Error> cause = std::nullopt);
// Kind "summary_failed".
base::Error Failed(std::string message, std::optional<base::Error> cause = std::nullopt);
// Kind "consent_required", fixed message, no cause.
base::Error ConsentRequired();

}  // namespace parlox::summarize
