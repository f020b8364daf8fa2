// Beast WebSocket client. Every connection owns an io_context run by one
// thread; the blocking calls of Conn post their operation there and wait.
#include "stt/websocket.h"

#include "base/lookup.h"
#include "base/proxy.h"
#include "base/time.h"
#include "base/trust.h"
#include "base/unicode.h"
#include "base/url.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace parlox::stt::ws {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr size_t kMaxHandshakeBody = 64 * 1024;
// SO_SNDBUF of a connection: 64 KiB, about 2 s of 16 kHz 16-bit audio.
constexpr int kSendBuffer = 64 * 1024;

// Where a dial goes: the address's parts as the connection and its request need them.
struct DialTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};

base::Result<DialTarget> TargetOf(const std::string& url) {
  PARLOX_TRY(base::http::CheckURL(url));
  const base::URLParts u = PARLOX_TRY(base::ParseURL(url));
  // A blank would end the request's target early.
  if (u.path.find_first_of(" \t") != std::string::npos || u.query.find_first_of(" \t") != std::string::npos)
    return base::Fail(base::Errorf("parse url: a blank in {}", url));
  DialTarget p;
  p.tls = u.scheme == "wss" || u.scheme == "https";
  p.host = u.Hostname();
  p.port = u.PortOrDefault();
  const std::string path = u.path.empty() ? "/" : u.path;
  p.target = u.query.empty() ? path : path + "?" + u.query;
  p.host_header = u.port.empty() ? u.host : u.host + ":" + u.port;
  return p;
}

struct Proxy {
  std::string host;
  std::string port;
  std::string auth;  // "Basic ..." or empty
};

base::Result<std::optional<Proxy>> ProxyFor(const DialTarget& u, const DialOptions& opts) {
  std::optional<base::http::ProxyServer> server;
  if (opts.proxy) {
    if (!opts.proxy->empty()) server = PARLOX_TRY(base::http::ParseProxy(*opts.proxy));
  } else {
    server = PARLOX_TRY(base::http::ProxyFor(base::http::ProxySettings::FromEnvironment(), u.tls, u.host, u.port));
  }
  if (!server) return std::optional<Proxy>();
  if (server->scheme != "http") return base::Fail(base::Errorf("proxy scheme \"{}\" is not supported", server->scheme));
  Proxy p;
  p.host = server->host;
  p.port = server->port;
  if (!server->user.empty()) {
    const std::string cred = server->user + ":" + server->password;
    std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
    enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
    p.auth = "Basic " + enc;
  }
  return std::optional<Proxy>(std::move(p));
}

template <class NextLayer>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<NextLayer>> {
 public:
  using Stream = websocket::stream<NextLayer>;

  template <class... Args>
  explicit ConnImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  // Stops and joins the io thread before the stream goes. Nothing on the io
  // thread holds the connection, so the last reference never drops there.
  ~ConnImpl() override {
    Close();
    work.reset();
    ioc->stop();
    if (thread.joinable()) thread.join();
  }

  Stream& WS() { return ws_; }
  // Pings the peer after half of `silence` without a frame from it, and fails
  // the pending read after all of it (on the io thread, before any read).
  void WatchSilence(std::chrono::milliseconds silence) {
    silence_ = silence;
    last_heard_ = std::chrono::steady_clock::now();
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { Heard(); });
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), silence, true});
  }
  std::shared_ptr<net::io_context> ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::jthread thread;

  void StartThread() {
    work.emplace(net::make_work_guard(*ioc));
    thread = std::jthread([ioc = ioc] { ioc->run(); });
  }

  base::Status WriteText(std::string_view text) override { return Write(false, text); }
  base::Status WriteBinary(std::string_view data) override { return Write(true, data); }

  base::Result<Message> Read() override { return ReadLimited(std::nullopt); }
  base::Result<Message> ReadUntil(std::chrono::steady_clock::time_point limit) override { return ReadLimited(limit); }

  base::Status WriteClose(int code, std::string_view reason) override {
    if (closed_) return base::Fail(base::Error::New("use of closed network connection"));
    const websocket::close_reason why(static_cast<websocket::close_code>(code), std::string(reason));
    // The handshake ends when the peer's answer reaches a pending Read, or
    // when the connection is closed; nothing waits for it here.
    net::post(*ioc, [this, why] { ws_.async_close(why, [](beast::error_code) {}); });
    return base::Ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // Runs on the io thread so that it never races an operation in progress.
    std::promise<void> done;
    auto fut = done.get_future();
    net::post(*ioc, [this, &done] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      done.set_value();
    });
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
      fut.wait();
    }
  }

 private:
  base::Result<Message> ReadLimited(std::optional<std::chrono::steady_clock::time_point> limit) {
    if (closed_) return base::Fail(base::Error::New("use of closed network connection"));
    std::promise<base::Result<Message>> done;
    auto fut = done.get_future();
    net::steady_timer timer(*ioc);
    bool timed_out = false;  // touched on the io thread only
    net::post(*ioc, [this, &done, &timer, &timed_out, limit] {
      if (limit) {
        timer.expires_at(*limit);
        timer.async_wait([this, &timed_out](beast::error_code ec) {
          if (ec) return;
          timed_out = true;
          beast::error_code cancel_ec;
          beast::get_lowest_layer(ws_).socket().cancel(cancel_ec);
        });
      }
      ws_.async_read(rbuf_, [this, &done, &timer, &timed_out](beast::error_code ec, size_t) {
        timer.cancel();
        if (!ec) Heard();
        if (!timed_out) NoteSilence(ec);
        if (ec) {
          done.set_value(base::Fail(timed_out ? kErrReadTimeout : ReadError(ec)));
          return;
        }
        Message m{!ws_.got_text(), beast::buffers_to_string(rbuf_.data())};
        rbuf_.consume(rbuf_.size());
        done.set_value(std::move(m));
      });
    });
    auto result = fut.get();
    if (limit) {
      // Let the timer's handler run (or be cancelled) before the timer goes.
      std::promise<void> drained;
      net::post(*ioc, [&] { drained.set_value(); });
      drained.get_future().wait();
    }
    return result;
  }

  base::Error ReadError(const beast::error_code& ec) {
    // Once the peer's close frame has been read, the read ends with that
    // close, whatever ended it: our answer to the close that failed, or a
    // read aborted when our own closing handshake or our close ended.
    const bool peer_closed = ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none;
    if (peer_closed) {
      const auto& r = ws_.reason();
      CloseInfo info{r.code == websocket::close_code::none ? 1005 : int(r.code), std::string(r.reason.c_str())};
      std::string text = "websocket: close " + std::to_string(info.code);
      if (!info.reason.empty()) text += ": " + info.reason;
      return base::Error::Typed<CloseInfo>(info, text);
    }
    if (closed_) return base::Error::New("use of closed network connection");
    if (silent_ && (ec == beast::error::timeout || ec == net::error::operation_aborted)) return SilenceError();
    return base::Error::New(ec.message());
  }

  base::Error SilenceError() const {
    return base::Wrapf(kErrSilent, "{} for {}", kErrSilent.Message(), base::SpanText(silence_));
  }

  // The stream hands its silence timeout to the first of its pending
  // operations that resumes, which may be its own keep-alive ping rather
  // than a read or a write of ours: those then see only the socket closed
  // under them. So a read or write that ends so, with nothing heard from the
  // peer for the whole silence, is taken as the silence too. On the io thread.
  void NoteSilence(const beast::error_code& ec) {
    const bool quiet =
        silence_ > std::chrono::milliseconds::zero() && std::chrono::steady_clock::now() - last_heard_ >= silence_;
    if (ec == beast::error::timeout || (ec == net::error::operation_aborted && quiet && !closed_)) silent_ = true;
  }
  void Heard() { last_heard_ = std::chrono::steady_clock::now(); }

  base::Status Write(bool binary, std::string_view data) {
    if (closed_) return base::Fail(base::Error::New("use of closed network connection"));
    std::lock_guard l(write_mu_);
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    net::post(*ioc, [this, binary, data, &done] {
      ws_.binary(binary);
      ws_.async_write(net::buffer(data.data(), data.size()), [this, &done](beast::error_code ec, size_t) {
        NoteSilence(ec);
        done.set_value(ec);
      });
    });
    const beast::error_code ec = fut.get();
    if (ec) {
      if (closed_) return base::Fail(base::Error::New("use of closed network connection"));
      if (silent_ && (ec == beast::error::timeout || ec == net::error::operation_aborted))
        return base::Fail(SilenceError());
      return base::Fail(base::Error::New(ec.message()));
    }
    return base::Ok();
  }

  Stream ws_;
  std::chrono::milliseconds silence_{0};
  std::atomic<bool> silent_{false};                   // set on the io thread (NoteSilence)
  std::chrono::steady_clock::time_point last_heard_;  // a frame from the peer; io thread only
  beast::flat_buffer rbuf_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
};

// One opening of a connection, run on the connection's own io thread in named
// steps: resolve the host (or the proxy), connect, through a proxy send
// CONNECT and read its answer, TLS for wss://, then the WebSocket upgrade.
// Each step starts the next from its completion handler. The first failure,
// the handshake limit or the caller's cancellation ends the opening.
template <class Impl>
class Opening {
 public:
  Opening(const base::Ctx& ctx, Impl& conn, const DialTarget& u, const DialOptions& opts, ssl::context* tls,
          const std::optional<Proxy>& proxy)
      : ctx_(ctx),
        conn_(conn),
        u_(u),
        opts_(opts),
        tls_(tls),
        proxy_(proxy),
        timer_(*conn.ioc),
        dial_host_(proxy ? proxy->host : u.host),
        dial_port_(proxy ? proxy->port : u.port) {}

  base::Status Run() {
    conn_.WS().set_option(websocket::stream_base::decorator([headers = opts_.headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "parlox");
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    conn_.WS().read_message_max(64u << 20);

    auto fut = done_.get_future();
    auto alive = alive_;
    const base::Ctx watched = ctx_ ? ctx_ : base::Background();
    base::Registration reg = watched->OnDone([this, ioc = conn_.ioc, alive] {
      net::post(*ioc, [this, alive] {
        if (*alive) AbortAll();
      });
    });
    net::post(*conn_.ioc, [this] { Start(); });
    base::Status st = fut.get();
    reg.Reset();
    // Let any handler still queued for this opening run before it goes.
    std::promise<void> drained;
    net::post(*conn_.ioc, [&] {
      *alive = false;
      if (lookup_) lookup_->Abandon();
      timer_.cancel();
      drained.set_value();
    });
    drained.get_future().wait();
    return st;
  }

 private:
  // Arms the handshake limit and looks up the first host to dial. The
  // lookup's answer comes back on the io thread; an opening that ends first
  // leaves the lookup behind (the system's resolver cannot be cut short).
  void Start() {
    if (ctx_ && ctx_->Err()) return Finish(base::Fail(*ctx_->Err()));
    timer_.expires_after(opts_.handshake_timeout);
    timer_.async_wait([this](beast::error_code ec) { OnTimeout(ec); });
    auto alive = alive_;
    net::io_context* ioc = conn_.ioc.get();
    lookup_ = base::HostLookup::Start(dial_host_, [this, ioc, alive](base::Result<std::vector<std::string>> got) {
      net::post(*ioc, [this, alive, got = std::move(got)]() mutable {
        if (*alive) OnLookedUp(std::move(got));
      });
    });
  }

  void OnTimeout(beast::error_code ec) {
    if (ec) return;  // cancelled: the opening ended first
    timed_out_ = true;
    AbortAll();
  }

  void OnLookedUp(base::Result<std::vector<std::string>> got) {
    if (finished_) return;
    looking_up_ = false;
    if (!got) return FailWith(got.error().Message(), proxy_ ? "proxyconnect tcp" : "dial tcp");
    const auto port = static_cast<unsigned short>(std::stoi(dial_port_));
    for (const auto& a : *got) {
      boost::system::error_code ec;
      const auto addr = net::ip::make_address(a, ec);
      if (!ec) endpoints_.emplace_back(addr, port);
    }
    ConnectNext(net::error::host_not_found);
  }

  // Dials the resolved addresses in turn, each over a socket opened
  // close-on-exec (Asio opens its own without it): a process the program
  // starts meanwhile (the web view's helpers) must not hold the connection.
  // A step aborted by the time limit or the caller ends the dialling.
  void ConnectNext(beast::error_code last) {
    if (next_endpoint_ >= endpoints_.size() || timed_out_ || (ctx_ && ctx_->Err())) return OnConnected(last);
    const tcp::endpoint ep = endpoints_[next_endpoint_++];
    auto& sock = beast::get_lowest_layer(conn_.WS()).socket();
    beast::error_code ec;
    sock.close(ec);
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return ConnectNext(beast::error_code(errno, boost::system::system_category()));
    sock.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return ConnectNext(ec);
    }
    beast::get_lowest_layer(conn_.WS()).async_connect(ep, [this](beast::error_code connect_ec) {
      if (connect_ec) return ConnectNext(connect_ec);
      OnConnected(connect_ec);
    });
  }

  void OnConnected(beast::error_code ec) {
    if (ec) return Fail(ec, (proxy_ ? "proxyconnect tcp " : "dial tcp ") + dial_host_ + ":" + dial_port_);
    // Audio goes in small frames at a steady pace: each leaves at once instead
    // of waiting for the peer to acknowledge the one before.
    beast::error_code no_delay_ec;
    beast::get_lowest_layer(conn_.WS()).socket().set_option(tcp::no_delay(true), no_delay_ec);
    // A send buffer of a few seconds of audio (the system doubles the size
    // asked for): a service that stops reading shows as a write that waits
    // within seconds, not after the minutes of audio an unbounded buffer hides.
    beast::get_lowest_layer(conn_.WS())
        .socket()
        .set_option(net::socket_base::send_buffer_size(kSendBuffer), no_delay_ec);
    if (proxy_) return SendConnect();
    StartTLS();
  }

  void SendConnect() {
    const std::string authority = u_.host.find(':') != std::string::npos && u_.host.front() != '['
                                      ? "[" + u_.host + "]:" + u_.port
                                      : u_.host + ":" + u_.port;
    connect_req_ = http::request<http::empty_body>(http::verb::connect, authority, 11);
    connect_req_.set(http::field::host, authority);
    if (!proxy_->auth.empty()) connect_req_.set(http::field::proxy_authorization, proxy_->auth);
    awaiting_proxy_ = true;
    http::async_write(beast::get_lowest_layer(conn_.WS()), connect_req_,
                      [this](beast::error_code ec, size_t) { OnConnectSent(ec); });
  }

  void OnConnectSent(beast::error_code ec) {
    if (ec) return Fail(ec, "proxyconnect");
    connect_res_.skip(true);  // an answer to CONNECT has no body
    http::async_read_header(beast::get_lowest_layer(conn_.WS()), proxy_buf_, connect_res_,
                            [this](beast::error_code read_ec, size_t) { OnConnectAnswered(read_ec); });
  }

  void OnConnectAnswered(beast::error_code ec) {
    if (ec) return Fail(ec, "proxyconnect");
    awaiting_proxy_ = false;
    if (connect_res_.get().result_int() != 200) {
      return Finish(
          base::Fail(base::Errorf("proxyconnect: proxy answered status {}", connect_res_.get().result_int())));
    }
    StartTLS();
  }

  // The TLS handshake of a wss:// connection (the peer's certificate and host
  // name verified); a ws:// connection goes straight to the upgrade.
  void StartTLS() {
    if constexpr (std::is_same_v<typename Impl::Stream, websocket::stream<beast::tcp_stream>>) {
      Upgrade();
    } else {
      auto& stream = conn_.WS().next_layer();
      if (tls_) {
        boost::system::error_code addr_ec;
        net::ip::make_address(u_.host, addr_ec);
        if (addr_ec) SSL_set_tlsext_host_name(stream.native_handle(), u_.host.c_str());
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification(u_.host));
      }
      stream.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) return Fail(ec, "tls");
        Upgrade();
      });
    }
  }

  void Upgrade() {
    conn_.WS().async_handshake(res_, u_.host_header, u_.target, [this](beast::error_code ec) { OnUpgraded(ec); });
  }

  // A refused upgrade carries the answer's status and (the start of) its body.
  // Only an answer that arrived is a refusal: the stream presets status 500
  // before it reads, so a read that fails (a cancellation, the time limit, a
  // drop) is explained by Fail.
  void OnUpgraded(beast::error_code ec) {
    if (!ec) {
      if (opts_.silence > std::chrono::milliseconds::zero()) conn_.WatchSilence(opts_.silence);
      return Finish(base::Ok());
    }
    if (ec == websocket::error::upgrade_declined) {
      HandshakeFailure hf{int(res_.result_int()), res_.body().substr(0, kMaxHandshakeBody),
                          std::string(res_[http::field::content_type])};
      // The status tells a refusal from a redirect elsewhere (a network's sign-in page).
      const std::string text = fmt::format("{} (status {})", kErrBadHandshake.Message(), hf.status);
      return Finish(base::Fail(base::Error::Typed<HandshakeFailure>(hf, text, kErrBadHandshake)));
    }
    Fail(ec, "websocket");
  }

  // A failed step: the time limit and the caller's cancellation explain it
  // before the step's own error does.
  void Fail(const beast::error_code& ec, std::string_view what) { FailWith(ec.message(), what); }

  void FailWith(const std::string& why, std::string_view what) {
    if (timed_out_) {
      // A name that never resolved is named: the limit went by on its lookup.
      if (looking_up_)
        return Finish(
            base::Fail(base::Errorf("websocket: opening handshake timed out: lookup {}: no answer from "
                                    "the name server within {}",
                                    dial_host_, base::SpanText(opts_.handshake_timeout))));
      if (awaiting_proxy_)
        return Finish(base::Fail(base::Errorf(
            "websocket: opening handshake timed out: the proxy at {}:{} did not answer", proxy_->host, proxy_->port)));
      return Finish(base::Fail(base::Error::New("websocket: opening handshake timed out")));
    }
    if (ctx_ && ctx_->Err()) return Finish(base::Fail(*ctx_->Err()));
    Finish(base::Fail(base::Errorf("{}: {}", what, why)));
  }

  void Finish(base::Status st) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    done_.set_value(std::move(st));
  }

  // Makes the step in progress fail at once.
  void AbortAll() {
    beast::error_code ec;
    if (looking_up_ && lookup_) {
      lookup_->Abandon();
      FailWith("operation aborted", proxy_ ? "proxyconnect tcp" : "dial tcp");
    }
    beast::get_lowest_layer(conn_.WS()).socket().close(ec);
  }

  const base::Ctx& ctx_;
  Impl& conn_;
  const DialTarget& u_;
  const DialOptions& opts_;
  ssl::context* const tls_;
  const std::optional<Proxy>& proxy_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // touched on the io thread only
  std::shared_ptr<base::HostLookup> lookup_;
  bool looking_up_ = true;                // io thread only
  bool awaiting_proxy_ = false;           // the proxy has the CONNECT and has not answered; io thread only
  std::vector<tcp::endpoint> endpoints_;  // what the host resolved to, dialled in turn
  size_t next_endpoint_ = 0;
  net::steady_timer timer_;
  const std::string dial_host_;
  const std::string dial_port_;
  std::promise<base::Status> done_;
  bool finished_ = false;   // io thread only
  bool timed_out_ = false;  // io thread only
  websocket::response_type res_;
  http::request<http::empty_body> connect_req_;
  beast::flat_buffer proxy_buf_;
  http::response_parser<http::empty_body> connect_res_;
};

}  // namespace

base::Result<std::shared_ptr<Conn>> Dial(const base::Ctx& ctx, const std::string& url, const DialOptions& opts) {
  auto target = PARLOX_TRY(TargetOf(url));
  PARLOX_TRY(base::http::CheckHeaders(opts.headers));
  auto proxy = PARLOX_TRY(ProxyFor(target, opts));
  auto ioc = std::make_shared<net::io_context>();
  if (target.tls) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    // The trusted CAs the HTTP client uses too, read once for both.
    auto trusted = PARLOX_TRY(base::http::SharedTrustStore(opts.extra_ca_file));
    SSL_CTX_set1_cert_store(tls->native_handle(), trusted.get());
    tls->set_verify_mode(ssl::verify_peer);
    using Next = beast::ssl_stream<beast::tcp_stream>;
    auto conn = std::make_shared<ConnImpl<Next>>(*ioc, *tls);
    conn->ioc = ioc;
    conn->StartThread();
    PARLOX_TRY(Opening(ctx, *conn, target, opts, tls.get(), proxy).Run());
    // The TLS context must live as long as the connection.
    struct Holder final : Conn {
      std::shared_ptr<ssl::context> tls;
      std::shared_ptr<Conn> inner;
      base::Status WriteText(std::string_view t) override { return inner->WriteText(t); }
      base::Status WriteBinary(std::string_view d) override { return inner->WriteBinary(d); }
      base::Status WriteClose(int code, std::string_view reason) override { return inner->WriteClose(code, reason); }
      base::Result<Message> Read() override { return inner->Read(); }
      base::Result<Message> ReadUntil(std::chrono::steady_clock::time_point limit) override {
        return inner->ReadUntil(limit);
      }
      void Close() override { inner->Close(); }
    };
    auto h = std::make_shared<Holder>();
    h->inner = conn;
    h->tls = tls;
    return std::shared_ptr<Conn>(h);
  }
  auto conn = std::make_shared<ConnImpl<beast::tcp_stream>>(*ioc);
  conn->ioc = ioc;
  conn->StartThread();
  PARLOX_TRY(Opening(ctx, *conn, target, opts, nullptr, proxy).Run());
  return std::shared_ptr<Conn>(conn);
}

}  // namespace parlox::stt::ws
