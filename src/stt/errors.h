// The texts that turn a failed HTTP answer, a refused WebSocket opening and a
// failed WebSocket read into one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::stt {

// "<prefix>status <n>[: <detail>]", the prefix naming the service for 401/403,
// 402 and 429; the detail from err_msg / message / error of a JSON body, a
// web page by its title (base::http::AnswerText, by the Content-Type when
// given, else by the body), else the trimmed body cut to 200 bytes (on a
// character boundary) plus "…".
std::string HTTPErrorText(int status, std::string_view body, std::string_view service,
                          std::string_view content_type = "");

// The dial error's own text, or HTTPErrorText over the refused opening's
// answer; an opening answered by a web page with a success status (a
// network's sign-in page) names that page (WebSocketPage).
std::string HandshakeError(const base::Error& dial_error, std::string_view service);
// The page that answered a WebSocket opening with a success status in place
// of the service (base::http::PageInstead), when it was one.
std::optional<base::Error> WebSocketPage(const base::Error& dial_error, std::string_view service);

// "<code> <reason>" (or the code alone) for a close sent by the peer, else the error's text.
std::string CloseReason(const base::Error& read_error);

// Whether a service's status code names a passing fault, one that a new
// stream may not meet: a timeout (408), throttling (429) or a fault of the
// service's own (5xx). A refused key, no credit or a bad request do not pass.
constexpr bool PassingStatus(int64_t status) {
  return status == 408 || status == 429 || (status >= 500 && status < 600);
}

}  // namespace parlox::stt
