// The answer a handler writes: held until it grows large or is flushed, then
// sent as it is written, in chunks when its length is not known.
#include <charconv>

#include <fmt/format.h>

#include "httpd/listener_internal.h"

namespace parlox::httpd::detail {

namespace {

constexpr size_t kStreamThreshold = 256 * 1024;  // unflushed bytes held before switching to chunked

}  // namespace

std::string HeaderSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

void SocketWriter::WriteHeader(int status) {
  if (wrote_) return;
  if (status < 100 || status > 999) status = 500;
  wrote_ = true;
  status_ = status;
  sent_headers_ = header_;
}

bool SocketWriter::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  if (failed_) return false;
  written_ += data.size();
  if (head_ || !BodyAllowed()) return true;
  if (data.size() > kStreamThreshold) {
    // A large piece (a whole list or transcript, often a buffer the
    // service keeps) goes out from the caller's bytes, not from a copy.
    return Flush() && SendBody(data);
  }
  pending_.append(data);
  if (!head_sent_ && pending_.size() > kStreamThreshold) return Flush();
  if (head_sent_ && pending_.size() > kStreamThreshold) return SendPending();
  return true;
}

bool SocketWriter::Flush() {
  if (!wrote_) WriteHeader(200);
  if (failed_) return false;
  if (!head_sent_) {
    std::string length = sent_headers_.Get("Content-Length");
    fixed_length_ = !length.empty() || head_ || !BodyAllowed();
    if (!length.empty() && !head_ && BodyAllowed()) {
      size_t n = 0;
      auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (ec == std::errc() && p == length.data() + length.size())
        declared_ = n;
      else
        until_close_ = true;  // a length we cannot honour: the connection ends the body
    }
    // An HTTP/1.0 client cannot read chunks: the answer ends with the connection.
    chunked_ = !fixed_length_ && !http10_;
    if (!fixed_length_ && http10_) until_close_ = true;
    if (!SendHead(std::nullopt)) return false;
  }
  return SendPending();
}

// Completes the answer; false when the connection cannot be reused.
bool SocketWriter::Finish() {
  if (!wrote_) WriteHeader(200);
  if (failed_) return false;
  if (!head_sent_) {
    fixed_length_ = true;
    if (!SendHead(head_ ? written_ : pending_.size())) return false;
    return SendPending();
  }
  if (!SendPending()) return false;
  if (chunked_) return Send("0\r\n\r\n");
  // A body shorter or longer than its declared length leaves the framing
  // broken: the connection cannot carry another answer.
  if (declared_ && *declared_ != body_sent_) return false;
  return !until_close_;
}

bool SocketWriter::SendHead(std::optional<size_t> length) {
  head_sent_ = true;
  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
  Headers hs = sent_headers_;
  hs.Del("Transfer-Encoding");
  hs.Del("Connection");
  if (!BodyAllowed()) {
    hs.Del("Content-Length");
  } else if (length) {
    if (!hs.Has("Content-Length") || !head_) hs.Set("Content-Length", std::to_string(*length));
  } else if (chunked_) {
    hs.Del("Content-Length");
    hs.Set("Transfer-Encoding", "chunked");
  }
  if (BodyAllowed() && !hs.Has("Content-Type") && written_ > 0) hs.Set("Content-Type", "text/plain; charset=utf-8");
  close_ = close_after_() || until_close_;
  if (close_) hs.Set("Connection", "close");
  for (const auto& [k, v] : hs.All()) h += HeaderSafe(k) + ": " + HeaderSafe(v) + "\r\n";
  h += "\r\n";
  return Send(h);
}

// Sends body bytes in the answer's framing (the head is sent).
bool SocketWriter::SendBody(std::string_view data) {
  if (data.empty()) return true;
  if (!chunked_) {
    body_sent_ += data.size();
    return Send(data);
  }
  return Send(fmt::format("{:x}\r\n", data.size())) && Send(data) && Send("\r\n");
}

bool SocketWriter::SendPending() {
  if (pending_.empty()) return true;
  std::string data;
  if (chunked_) {
    data = fmt::format("{:x}\r\n", pending_.size());
    data += pending_;
    data += "\r\n";
  } else {
    data = std::move(pending_);
    body_sent_ += data.size();
  }
  pending_.clear();
  return Send(data);
}

bool SocketWriter::Send(std::string_view data) {
  if (c_.Send(data)) {
    failed_ = true;
    if (ctx_) ctx_->Cancel();
    return false;
  }
  return true;
}

}  // namespace parlox::httpd::detail
