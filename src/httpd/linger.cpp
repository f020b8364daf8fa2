// An answer that ends a connection, and the linger after it that drops what
// the client still sends.
#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/write.hpp>

#include "httpd/listener_internal.h"

namespace parlox::httpd::detail {

namespace {

// After a refusal sent at the head, what the client still sends is read and
// dropped before the connection closes: closing with unread bytes would reset
// it, and the client could lose the answer. Most clients send a whole body
// before they read the answer, so the rest of the body is waited for, within
// bounds: the client must go on sending (a pause of kLingerPause ends it),
// the whole may take at most kLingerTime, and at most kLingerMaxBytes are
// dropped. A body of a declared length ends once it has all come (or
// kLingerBytes, should the client send more). It runs on the connection's
// strand and holds no worker.
constexpr auto kLingerPause = std::chrono::seconds(2);
constexpr auto kLingerTime = std::chrono::seconds(30);
constexpr size_t kLingerBytes = 1 << 20;
constexpr size_t kLingerMaxBytes = 64 << 20;

// A fixed answer of the listener's own that ends the connection.
std::string PlainAnswer(int status, std::string body = "") {
  Response r;
  r.status = status;
  r.body = body.empty() ? fmt::format("{} {}", status, StatusText(status)) : std::move(body);
  return ClosingAnswer(r, false);
}

}  // namespace

std::string ClosingAnswer(const Response& r, bool head) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, StatusText(r.status));
  Headers hs = r.headers;
  hs.Del("Content-Length");
  hs.Del("Transfer-Encoding");
  hs.Del("Connection");
  if (!r.body.empty() && !hs.Has("Content-Type")) hs.Set("Content-Type", "text/plain; charset=utf-8");
  hs.Set("Connection", "close");
  hs.Set("Content-Length", std::to_string(r.body.size()));
  for (const auto& [k, v] : hs.All()) out += HeaderSafe(k) + ": " + HeaderSafe(v) + "\r\n";
  out += "\r\n";
  if (!head) out += r.body;
  return out;
}

// Sends one of the listener's own answers, then closes; `to_come` is what
// the client is still to send, nullopt when unknown (see kLingerPause).
void Conn::Refuse(int status, std::string body, std::optional<size_t> to_come) {
  SendClosing(std::make_shared<std::string>(PlainAnswer(status, body)), to_come);
}

// What the client of the current request, refused at its head, is still to
// send: the body its head declared, none when it waits for "100 Continue",
// nullopt when the length is not known (a chunked body).
std::optional<size_t> Conn::BodyToCome(const Request& req) const {
  if (Expects(req)) return 0;
  if (auto declared = parser->content_length()) {
    return static_cast<size_t>(std::min<uint64_t>(*declared, kLingerMaxBytes));
  }
  if (parser->chunked()) return std::nullopt;
  return 0;
}

// Sends an answer that ends the connection, then drops what the client still
// sends (`to_come`, or what it brings when that is unknown) until it closes
// too, within the bounds of kLingerPause.
void Conn::SendClosing(std::shared_ptr<std::string> answer, std::optional<size_t> to_come) {
  Arm(Opts().send_stall);
  asio::async_write(sock, asio::buffer(*answer),
                    [self = shared_from_this(), answer, to_come](beast::error_code ec, size_t) {
                      self->Disarm();
                      if (ec || self->closed) return self->Close();
                      self->DropRest(to_come);
                    });
}

// Once the answer that ends the connection is sent (see SendClosing).
void Conn::DropRest(std::optional<size_t> to_come) {
  beast::error_code sec;
  sock.shutdown(tcp::socket::shutdown_send, sec);
  // What came with the head counts as sent.
  lingered = buf.size();
  buf.consume(buf.size());
  linger_bytes = to_come ? std::clamp(*to_come, kLingerBytes, kLingerMaxBytes) : kLingerMaxBytes;
  linger_until = Clock::now() + kLingerTime;
  Droppable(true);
  Linger();
}
void Conn::Linger() {
  if (lingered >= linger_bytes) return Close();
  const auto left = linger_until - Clock::now();
  if (left <= Clock::duration::zero()) return Close();
  Arm(std::min<Clock::duration>(kLingerPause, left));
  const size_t room = std::min(kBodyReadBytes, linger_bytes - lingered);
  if (buf.capacity() < room) buf.reserve(room);
  sock.async_read_some(buf.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->Disarm();
    self->lingered += n;
    if (ec || self->closed) return self->Close();
    self->Linger();
  });
}

}  // namespace parlox::httpd::detail
