#include "summarize/errors.h"

namespace parlox::summarize {

base::Error MakeError(std::string_view kind, std::string message, std::optional<base::Error> cause,
                      std::string reset_at) {
  std::string text = message;
  if (cause) {
    text += ": ";
    text += cause->Message();
  }
  return base::Error::Typed(Error{std::string(kind), std::move(message), std::move(reset_at)}, std::move(text),
                            std::move(cause));
}

base::Error NotReady(std::string message, std::optional<base::Error> cause) {
  return MakeError(kSummaryNotReady, std::move(message), std::move(cause));
}

base::Error Failed(std::string message, std::optional<base::Error> cause) {
  return MakeError(kSummaryFailed, std::move(message), std::move(cause));
}

base::Error ConsentRequired() { return MakeError(kConsentRequired, std::string(kConsentRequiredMessage)); }

}  // namespace parlox::summarize
