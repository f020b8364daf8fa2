// The loopback listener on Boost.Beast: one accept task and one task per
// connection with blocking I/O, so a handler reads its body and writes its
// answer on its own task without callbacks.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "httpd/listener.h"

#include "base/unicode.h"

namespace parlox::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kStreamThreshold = 256 * 1024;  // unflushed bytes held before switching to chunked
constexpr size_t kDrainLimit = 256 * 1024;       // unread body bytes skipped to keep a connection

// Header names and values must not carry line breaks into the answer.
std::string HeaderSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

struct Conn {
  tcp::socket sock;
  int fd = -1;
  bool active = false;     // a request is being handled
  bool body_done = false;  // the active request's body was read to its end
  bool closed = false;     // the socket was closed by its task
  bool finished = false;   // the task has returned
  base::Ctx ctx;           // the active request's context
  std::thread thread;
  explicit Conn(tcp::socket s) : sock(std::move(s)) { fd = sock.native_handle(); }
};

}  // namespace

struct Listener::Impl {
  Handler handler;
  Options opts;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread accept_thread;
  std::thread watch_thread;
  base::Ctx base_ctx = base::WithCancel(base::Background());

  std::mutex mu;
  std::condition_variable cv;
  std::list<Conn> conns;
  bool shutting = false;
  bool stopped = false;

  void AcceptLoop();
  void Accept();
  void ServeConn(Conn* c);
  void WatchLoop();
  void ShutdownFd(Conn& c) {
    if (!c.closed) ::shutdown(c.fd, SHUT_RDWR);
  }
};

namespace {

// The body of the request being handled, read from the socket on demand.
class SocketBody : public BodyReader {
 public:
  SocketBody(tcp::socket& sock, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& p, bool expect,
             std::function<void()> on_done)
      : sock_(sock), buf_(buf), p_(p), expect_(expect), on_done_(std::move(on_done)) {
    if (p_.is_done()) Done();
  }

  base::Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return base::Fail(*failed_);
    if (p_.is_done() || n == 0) return size_t{0};
    if (expect_ && !sent_continue_) {
      sent_continue_ = true;
      beast::error_code ec;
      asio::write(sock_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return Failed(ec);
    }
    for (;;) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      beast::error_code ec;
      http::read_some(sock_, buf_, p_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return Failed(ec);
      size_t got = n - p_.get().body().size;
      if (p_.is_done()) Done();
      if (got > 0 || p_.is_done()) return got;
    }
  }

  bool SentContinue() const { return sent_continue_; }

 private:
  base::Result<size_t> Failed(const beast::error_code& ec) {
    failed_ = base::Errorf("read request body: {}", ec.message());
    return base::Fail(*failed_);
  }
  void Done() {
    if (on_done_) std::exchange(on_done_, nullptr)();
  }

  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body>& p_;
  bool expect_;
  bool sent_continue_ = false;
  std::optional<base::Error> failed_;
  std::function<void()> on_done_;
};

class SocketWriter : public ResponseWriter {
 public:
  // close_after tells, when the head is sent, whether the connection ends after this answer.
  SocketWriter(tcp::socket& sock, bool head, bool http10, std::function<bool()> close_after, base::Ctx ctx)
      : sock_(sock), head_(head), http10_(http10), close_after_(std::move(close_after)), ctx_(std::move(ctx)) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_ = true;
    status_ = status;
    sent_headers_ = header_;
  }

  bool Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    if (failed_) return false;
    written_ += data.size();
    if (head_ || !BodyAllowed()) return true;
    pending_.append(data);
    if (!head_sent_ && pending_.size() > kStreamThreshold) return Flush();
    if (head_sent_ && pending_.size() > kStreamThreshold) return SendPending();
    return true;
  }

  bool Flush() override {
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
  bool Finish() {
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

  bool Failed() const { return failed_; }
  bool Closing() const { return close_; }

 private:
  bool BodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }

  bool SendHead(std::optional<size_t> length) {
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

  bool SendPending() {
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

  bool Send(std::string_view data) {
    beast::error_code ec;
    asio::write(sock_, asio::buffer(data), ec);
    if (ec) {
      failed_ = true;
      if (ctx_) ctx_->Cancel();
      return false;
    }
    return true;
  }

  tcp::socket& sock_;
  bool head_;
  bool http10_;
  bool until_close_ = false;
  std::optional<size_t> declared_;
  size_t body_sent_ = 0;
  std::function<bool()> close_after_;
  bool close_ = false;
  base::Ctx ctx_;
  Headers header_, sent_headers_;
  bool wrote_ = false, head_sent_ = false, chunked_ = false, fixed_length_ = false, failed_ = false;
  int status_ = 200;
  size_t written_ = 0;
  std::string pending_;
};

}  // namespace

void Listener::Impl::AcceptLoop() {
  Accept();
  io.run();
}

void Listener::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      std::lock_guard l(mu);
      if (shutting) return;
      // Reap the tasks of closed connections.
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->finished) {
          if (it->thread.joinable()) it->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      conns.emplace_back(std::move(sock));
      Conn* c = &conns.back();
      c->thread = std::thread([this, c] { ServeConn(c); });
    }
    Accept();
  });
}

void Listener::Impl::ServeConn(Conn* c) {
  beast::flat_buffer buf;
  for (;;) {
    {
      std::lock_guard l(mu);
      c->active = false;
      c->ctx = nullptr;
      if (shutting) break;
    }
    http::request_parser<http::buffer_body> p;
    p.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    p.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(c->sock, buf, p, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::not_connected && ec != asio::error::bad_descriptor && ec != asio::error::shut_down &&
          ec != asio::error::operation_aborted) {
        // A request we cannot read: answer 400 and close.
        static constexpr std::string_view kBadRequestBody = "400 Bad Request";
        const std::string answer = fmt::format(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: {}\r\n\r\n{}",
            kBadRequestBody.size(), kBadRequestBody);
        beast::error_code ignored;
        asio::write(c->sock, asio::buffer(answer), ignored);
      }
      break;
    }
    auto& msg = p.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    beast::error_code rec;
    auto ep = c->sock.remote_endpoint(rec);
    if (!rec) req.remote_addr = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    bool expect = base::EqualFold(req.headers.Get("Expect"), "100-continue") && msg.version() >= 11;
    base::Ctx ctx = base::WithCancel(base_ctx);
    req.ctx = ctx;
    bool keep = msg.keep_alive();
    {
      std::lock_guard l(mu);
      c->active = true;
      c->body_done = false;
      c->ctx = ctx;
      if (shutting) keep = false;
    }
    auto body = std::make_shared<SocketBody>(c->sock, buf, p, expect, [this, c] {
      std::lock_guard l(mu);
      c->body_done = true;
    });
    req.body = body;
    auto close_after = [&] {
      if (!keep) return true;
      if (expect && !body->SentContinue() && !p.is_done()) return true;
      std::lock_guard l(mu);
      return shutting;
    };
    SocketWriter w(c->sock, req.method == "HEAD", msg.version() < 11, close_after, ctx);
    try {
      handler(w, req);
    } catch (const std::exception& e) {
      if (!w.Failed()) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(500);
        w.Write("internal error\n");
      }
      keep = false;
    }
    bool ok = w.Finish();
    ctx->Cancel();
    if (!ok || !keep || w.Closing()) break;
    {
      std::lock_guard l(mu);
      if (shutting) break;
    }
    // Skip what the handler left of the body, so the next request can be read.
    if (!p.is_done()) {
      if (expect && !body->SentContinue()) break;  // the client still waits for our go-ahead
      size_t skipped = 0;
      char scratch[16384];
      while (!p.is_done() && skipped < kDrainLimit) {
        auto n = body->Read(scratch, sizeof scratch);
        if (!n || *n == 0) break;
        skipped += *n;
      }
      if (!p.is_done()) break;
    }
  }
  std::lock_guard l(mu);
  c->active = false;
  c->ctx = nullptr;
  beast::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_both, ec);
  c->sock.close(ec);
  c->closed = true;
  c->finished = true;
  cv.notify_all();
}

// Cancels the context of a request whose client has hung up (its body was read
// to the end and the peer closed its side).
void Listener::Impl::WatchLoop() {
  while (!base_ctx->WaitFor(std::chrono::milliseconds(200))) {
    std::vector<std::pair<int, base::Ctx>> watch;
    {
      std::lock_guard l(mu);
      for (auto& c : conns) {
        if (c.active && c.body_done && !c.closed && c.ctx) watch.emplace_back(c.fd, c.ctx);
      }
    }
    if (watch.empty()) continue;
    std::vector<pollfd> fds;
    for (auto& [fd, ctx] : watch) fds.push_back(pollfd{fd, static_cast<short>(POLLRDHUP), 0});
    std::unique_lock l(mu);  // keeps the descriptors open while polled
    if (::poll(fds.data(), fds.size(), 0) <= 0) continue;
    l.unlock();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) watch[i].second->Cancel();
    }
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Shutdown(std::chrono::milliseconds(0)); }

base::Result<std::unique_ptr<Listener>> Listener::Start(Handler handler, Options opts) {
  auto l = Bind(opts);
  if (l) (*l)->Serve(std::move(handler));
  return l;
}

void Listener::Serve(Handler handler) {
  Impl* raw = impl_.get();
  if (raw->accept_thread.joinable() || raw->stopped) return;
  raw->handler = std::move(handler);
  raw->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  raw->watch_thread = std::thread([raw] { raw->WatchLoop(); });
}

base::Result<std::unique_ptr<Listener>> Listener::Bind(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), opts.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("listen 127.0.0.1:{}: {}", opts.port, ec.message()));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

uint16_t Listener::Port() const { return impl_->port; }

std::string Listener::URL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void Listener::Shutdown(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  {
    std::lock_guard l(m.mu);
    if (m.stopped) return;
    m.stopped = true;
    m.shutting = true;
  }
  asio::post(m.io, [&m] {
    beast::error_code ec;
    m.acceptor.close(ec);
  });
  if (m.accept_thread.joinable()) m.accept_thread.join();
  std::unique_lock l(m.mu);
  for (auto& c : m.conns) {
    if (!c.active) m.ShutdownFd(c);
  }
  m.cv.wait_for(l, grace, [&] {
    for (auto& c : m.conns) {
      if (c.active && !c.finished) return false;
    }
    return true;
  });
  l.unlock();
  m.base_ctx->Cancel();
  l.lock();
  for (auto& c : m.conns) m.ShutdownFd(c);
  l.unlock();
  for (auto& c : m.conns) {
    if (c.thread.joinable()) c.thread.join();
  }
  if (m.watch_thread.joinable()) m.watch_thread.join();
  m.conns.clear();
}

}  // namespace parlox::httpd
