/*
 * Gives a handler the request body: first the bytes that arrived with the head (early_body), then
 * reads from the connection, sending "100 Continue" once before the first socket read when the
 * client expects it. When the parser reports the body done, StartWatch is posted to the
 * connection's executor rather than run on this thread. A read or send error is kept in failed_
 * and returned on every later call.
 */
#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "httpd/listener_internal.h"

namespace parlox::httpd::detail {

base::Result<size_t> SocketBody::Read(char* out, size_t n) {
  if (failed_) return base::Fail(*failed_);
  if (n == 0) return size_t{0};
  if (c_.early_read < c_.early_body.size()) {
    const size_t got = std::min(n, c_.early_body.size() - c_.early_read);
    std::memcpy(out, c_.early_body.data() + c_.early_read, got);
    c_.early_read += got;
    return got;
  }
  if (c_.parser->is_done()) return size_t{0};
  if (expect_ && !sent_continue_) {
    sent_continue_ = true;
    if (auto ec = c_.Send("HTTP/1.1 100 Continue\r\n\r\n")) return Failed(ec);
  }
  for (;;) {
    auto [ec, got] = c_.ReadBody(out, n);
    if (ec) return Failed(ec);
    if (c_.parser->is_done())
      asio::post(c_.sock.get_executor(), [self = c_.shared_from_this()] { self->StartWatch(); });
    // A read that got no bytes without ending the body loops again, so 0 is returned only once the
    // body is done.
    if (got > 0 || c_.parser->is_done()) return got;
  }
}

base::Result<size_t> SocketBody::Failed(const beast::error_code& ec) {
  failed_ = base::Errorf("read request body: {}", ec.message());
  return base::Fail(*failed_);
}

}  // namespace parlox::httpd::detail
