// The loopback listener on Boost.Beast: binding, the accept loop and
// shutdown. A few I/O threads run every socket asynchronously, each on a
// strand of its own, so a resting keep-alive connection holds no thread.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "httpd/listener_internal.h"

namespace parlox::httpd {

using detail::Conn;
using detail::kAcceptBackoffFirst;
using detail::kAcceptBackoffMax;
using detail::WorkerPool;

namespace {

// Accept failures that pass once descriptors or memory are given back.
bool OutOfResources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == beast::error_code(ENFILE, boost::system::system_category()) ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

void Listener::Impl::RunIo() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
      // A completion handler failed (out of memory): its connection has
      // ended, the others are still served.
    }
  }
}

// Asio accepts without close-on-exec: a process the program starts meanwhile
// (the web view's helpers) would keep the connection open past our close. The
// connection is taken with accept4 once the listening socket is readable.
void Listener::Impl::Accept() {
  try {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      tcp::socket sock(asio::make_strand(io));
      if (!ec) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR))
          return Accept();
        if (fd < 0) {
          ec = beast::error_code(errno, boost::system::system_category());
        } else {
          sock.assign(tcp::v4(), fd, ec);
          if (ec) ::close(fd);
        }
      }
      // Out of descriptors while idle connections hold them (clients that
      // opened one and send nothing): the oldest gives its descriptor to the
      // one waiting, else the wait would last until their heads' deadlines.
      if (ec == asio::error::no_descriptors && DropOldest()) return;
      if (ec && OutOfResources(ec)) return RetryAccept();
      accept_backoff = kAcceptBackoffFirst;
      if (!ec) Admit(std::move(sock));
      Accept();
    });
  } catch (const std::exception&) {
    RetryAccept();
  }
}

// Accepting again at once would spin while descriptors or memory are short
// and the open connections give nothing back: wait, longer each time, and
// serve those connections meanwhile.
void Listener::Impl::RetryAccept() {
  try {
    accept_timer.expires_after(accept_backoff);
    accept_backoff = std::min<Clock::duration>(accept_backoff * 2, kAcceptBackoffMax);
    accept_timer.async_wait([this](beast::error_code ec) {
      if (!ec) Accept();
    });
  } catch (const std::exception&) {
    accept_stalled = true;  // the next connection to end gives memory back and resumes accepting
  }
}

void Listener::Impl::ResumeAccept() noexcept {
  if (!accept_stalled.exchange(false)) return;
  try {
    asio::post(acceptor.get_executor(), [this] { Accept(); });
  } catch (const std::exception&) {
    accept_stalled = true;
  }
}

void Listener::Impl::Admit(tcp::socket sock) {
  {
    std::lock_guard l(mu);
    // Beyond the cap the socket is closed at once, as it goes out of scope.
    if (shutting || conns.size() >= opts.max_connections) return;
  }
  try {
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    {
      std::lock_guard l(mu);
      conns.insert(c.get());
    }
    asio::post(c->sock.get_executor(), [c] { c->Start(); });
  } catch (const std::exception&) {
    // Out of memory: this connection is closed, accepting goes on.
  }
}

void Listener::Impl::CloseConns(bool idle_only) {
  std::vector<std::shared_ptr<Conn>> close;
  {
    std::lock_guard l(mu);
    for (Conn* c : conns) {
      if (idle_only && c->active) continue;
      if (auto sp = c->weak_from_this().lock()) close.push_back(std::move(sp));
    }
  }
  for (auto& c : close) {
    Conn* raw = c.get();
    asio::post(raw->sock.get_executor(), [c = std::move(c)] { c->Close(); });
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Shutdown(std::chrono::milliseconds(0)); }

base::Result<std::unique_ptr<Listener>> Listener::Start(Handler handler, Options opts) {
  auto l = Bind(opts);
  if (l) (*l)->Serve(std::move(handler));
  return l;
}

void Listener::Serve(Handler handler, HeadCheck check) {
  Impl* raw = impl_.get();
  {
    std::lock_guard l(raw->mu);
    if (!raw->io_threads.empty() || raw->stopped) return;
  }
  raw->handler = std::move(handler);
  raw->check = std::move(check);
  asio::post(raw->acceptor.get_executor(), [raw] { raw->Accept(); });
  for (size_t i = 0; i < std::max<size_t>(raw->opts.io_threads, 1); ++i) {
    try {
      raw->io_threads.emplace_back([raw] { raw->RunIo(); });
    } catch (const std::exception&) {
      break;  // serve with the threads there are
    }
  }
}

base::Result<std::unique_ptr<Listener>> Listener::Bind(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->workers = std::make_unique<WorkerPool>(opts.max_workers, opts.max_reading_workers);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), opts.port);
  // Opened close-on-exec (Asio's own open is not): a process started while
  // the socket is open must not hold the port after the listener has closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ec = beast::error_code(errno, boost::system::system_category());
  if (!ec) {
    impl->acceptor.assign(ep.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  if (!ec) impl->acceptor.non_blocking(true, ec);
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
  asio::post(m.acceptor.get_executor(), [&m] {
    beast::error_code ec;
    m.accept_timer.cancel();
    m.acceptor.close(ec);
  });
  m.CloseConns(true);
  {
    std::unique_lock l(m.mu);
    m.cv.wait_for(l, grace, [&] { return m.active == 0; });
  }
  m.base_ctx->Cancel();
  m.CloseConns(false);
  {
    std::unique_lock l(m.mu);
    m.cv.wait(l, [&] { return m.active == 0; });
  }
  m.workers->Stop();
  m.work.reset();
  m.io.stop();
  for (auto& t : m.io_threads) t.join();
  beast::error_code ec;
  m.acceptor.close(ec);
}

}  // namespace parlox::httpd
