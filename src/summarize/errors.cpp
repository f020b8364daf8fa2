/*
 * Builds the typed summary errors. MakeError keeps the kind, the message and reset_at as the
 * payload, and makes the error's text the message followed by the cause's text. The helpers below
 * fix the kind.
 */
#include "summarize/errors.h"

namespace parlox::summarize {

std::string_view WireText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotReady: return "summary_not_ready";
    case ErrorKind::kConsentRequired: return "consent_required";
    case ErrorKind::kFailed: return "summary_failed";
    case ErrorKind::kQuotaExceeded: return "quota_exceeded";
  }
  // Reached only for a value outside the enumerators, which then reads as a failure.
  return "summary_failed";
}

base::Error MakeError(ErrorKind kind, std::string message, std::optional<base::Error> cause, std::string reset_at) {
  // The payload keeps the message alone, while the text also carries the cause, e.g. "Lost the
  // connection to Parlox Cloud.: timeout".
  std::string text = message;
  if (cause) {
    text += ": ";
    text += cause->Message();
  }
  return base::Error::Typed(Error{kind, std::move(message), std::move(reset_at)}, std::move(text), std::move(cause));
}

base::Error NotReady(std::string message, std::optional<base::Error> cause) {
  return MakeError(ErrorKind::kNotReady, std::move(message), std::move(cause));
}

base::Error Failed(std::string message, std::optional<base::Error> cause) {
  return MakeError(ErrorKind::kFailed, std::move(message), std::move(cause));
}

base::Error ConsentRequired() { return MakeError(ErrorKind::kConsentRequired, std::string(kConsentRequiredMessage)); }

}  // namespace parlox::summarize
