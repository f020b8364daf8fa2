// The texts that turn a failed HTTP answer, a refused WebSocket opening and a
// failed WebSocket read into one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::stt {

// "<prefix>status <n>[: <detail>]", the prefix naming the service for 401/403,
// 402 and 429; the detail from err_msg / message / error of a JSON body, else
// the trimmed body cut to 200 bytes (on a character boundary) plus "…".
std::string HTTPErrorText(int status, std::string_view body, std::string_view service);

// The dial error's own text, or HTTPErrorText over the refused opening's answer.
std::string HandshakeError(const base::Error& dial_error, std::string_view service);

// "<code> <reason>" (or the code alone) for a close sent by the peer, else the error's text.
std::string CloseReason(const base::Error& read_error);

// Whether a service's status code names a passing fault, one that a new
// stream may not meet: a timeout (408), throttling (429) or a fault of the
// service's own (5xx). A refused key, no credit or a bad request do not pass.
constexpr bool PassingStatus(int64_t status) {
  return status == 408 || status == 429 || (status >= 500 && status < 600);
}

}  // namespace parlox::stt
