/*
 * Turns a failed HTTP answer, a refused WebSocket opening or a failed WebSocket read into one line
 * of text. HandshakeError tries WebSocketPage first, so an opening answered by a web page with a
 * 2xx status is named as that page. Other refused openings go through HTTPErrorText, and any other
 * error keeps its own message.
 */
#include "stt/errors.h"

#include "base/http.h"
#include "base/json.h"
#include "base/unicode.h"
#include "stt/websocket.h"

namespace parlox::stt {

std::string HTTPErrorText(int status, std::string_view body, std::string_view service, std::string_view content_type) {
  std::string detail;
  // The first non-empty of err_msg, message, then a string error wins; a body that is not a JSON
  // object leaves the detail empty here.
  if (auto j = base::ParseJSON(body); j && j->is_object()) {
    const std::string err_msg = base::JSONString(*j, "err_msg");
    const std::string message = base::JSONString(*j, "message");
    if (!err_msg.empty()) {
      detail = err_msg;
    } else if (!message.empty()) {
      detail = message;
    } else if (const auto* e = base::JSONMember(*j, "error"); e && e->is_string()) {
      detail = e->get<std::string>();
    }
  }
  if (detail.empty()) detail = base::http::AnswerText(content_type, body, 200);
  std::string prefix;
  if (status == 401 || status == 403) {
    prefix = std::string(service) + " rejected the API key. ";
  } else if (status == 402) {
    prefix = std::string(service) + " says the account is out of credit. ";
  } else if (status == 429) {
    prefix = std::string(service) + " is limiting requests (too many at once). ";
  }
  // Example: status 401 with body {"message":"bad key"} from service S gives "S rejected the API
  // key. status 401: bad key".
  if (detail.empty()) return fmt::format("{}status {}", prefix, status);
  return fmt::format("{}status {}: {}", prefix, status, detail);
}

std::optional<base::Error> WebSocketPage(const base::Error& dial_error, std::string_view service) {
  const auto* hf = base::AsError<ws::HandshakeFailure>(dial_error);
  // Only a handshake refused with a 2xx status can be a page in place of the service; other
  // statuses are left to HTTPErrorText.
  if (!hf || hf->status < 200 || hf->status > 299) return std::nullopt;
  auto page = base::http::AsWebPage(hf->content_type, hf->body);
  if (!page) return std::nullopt;
  return base::http::PageInstead(*page, service);
}

std::string HandshakeError(const base::Error& dial_error, std::string_view service) {
  if (auto page = WebSocketPage(dial_error, service)) return page->Message();
  if (const auto* hf = base::AsError<ws::HandshakeFailure>(dial_error)) {
    // At most 65536 bytes of the answer's body are passed on.
    return HTTPErrorText(hf->status, std::string_view(hf->body).substr(0, 65536), service, hf->content_type);
  }
  return dial_error.Message();
}

std::string CloseReason(const base::Error& read_error) {
  if (const auto* ci = base::AsError<ws::CloseInfo>(read_error)) {
    // A peer's close with code 1000 and no reason reads "1000".
    if (ci->reason.empty()) return std::to_string(ci->code);
    return fmt::format("{} {}", ci->code, ci->reason);
  }
  return read_error.Message();
}

}  // namespace parlox::stt
