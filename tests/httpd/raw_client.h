// A tiny blocking HTTP/1.1 client over a raw socket, for tests that need to
// control exactly what goes over the wire (body pieces, Expect, pipelining).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlox::testing {

class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Ok() const { return ok_; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends what the socket takes at once, without waiting; false once the
  // connection is gone.
  bool TrySend(std::string_view s) {
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Waits up to timeout_ms for data; appends what came to the buffer. False on
  // timeout or end of stream.
  bool Fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads until `marker` is in the buffer; gives everything up to and including it.
  std::optional<std::string> ReadUntil(std::string_view marker, int timeout_ms = 5000) {
    for (;;) {
      if (auto p = buf_.find(marker); p != std::string::npos) {
        std::string out = buf_.substr(0, p + marker.size());
        buf_.erase(0, p + marker.size());
        return out;
      }
      if (!Fill(timeout_ms)) return std::nullopt;
    }
  }
  std::optional<std::string> ReadN(size_t n, int timeout_ms = 5000) {
    while (buf_.size() < n) {
      if (!Fill(timeout_ms)) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Reads until the peer closes.
  std::string ReadToEnd(int timeout_ms = 5000) {
    while (Fill(timeout_ms)) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }
  // True when nothing arrives within timeout_ms.
  bool Quiet(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 0;
  }
  bool Eof() const { return eof_; }
  const std::string& Buffered() const { return buf_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string buf_;
};

// One whole answer: status line, headers, and a body read by Content-Length
// or chunked framing (the chunks joined).
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
  std::vector<std::string> chunks;
};

inline std::string HeaderOf(const std::string& head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    size_t colon = head.find(':', pos);
    size_t eol = head.find("\r\n", pos);
    if (colon == std::string::npos || eol == std::string::npos || colon > eol) continue;
    std::string k = head.substr(pos, colon - pos);
    if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) {
      std::string v = head.substr(colon + 1, eol - colon - 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return "";
}

inline std::optional<RawAnswer> ReadAnswer(RawConn& c, bool head_request = false) {
  auto head = c.ReadUntil("\r\n\r\n");
  if (!head) return std::nullopt;
  RawAnswer a;
  a.head = *head;
  a.status = std::atoi(head->substr(9, 3).c_str());
  if (head_request || a.status == 204 || a.status == 304 || a.status / 100 == 1) return a;
  if (strcasecmp(HeaderOf(a.head, "Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      auto line = c.ReadUntil("\r\n");
      if (!line) return std::nullopt;
      size_t n = std::stoul(*line, nullptr, 16);
      if (n == 0) {
        c.ReadUntil("\r\n");
        return a;
      }
      auto data = c.ReadN(n + 2);
      if (!data) return std::nullopt;
      a.chunks.push_back(data->substr(0, n));
      a.body += data->substr(0, n);
    }
  }
  std::string len = HeaderOf(a.head, "Content-Length");
  if (len.empty()) {
    a.body = c.ReadToEnd();
    return a;
  }
  auto data = c.ReadN(std::stoul(len));
  if (!data) return std::nullopt;
  a.body = *data;
  return a;
}

}  // namespace parlox::testing
