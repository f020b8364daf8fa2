// The texts that turn a failed HTTP answer, a refused WebSocket opening and a
// failed WebSocket read into one line.
#pragma once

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

}  // namespace parlox::stt
