// Beast implementation of the fake-service harness. Each connection runs on a
// thread of its own with blocking HTTP reads; a WebSocket session switches to
// asynchronous reads and writes on a private io_context so that the handler
// can send while a read is pending.
#include "fakes/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace parlox::fakes {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Lowers ASCII letters one byte at a time; the cast to unsigned char keeps bytes above 127 out of
// the negative range that std::tolower does not accept.
std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Strips spaces and tabs from both ends, and also a carriage return at the end, so a header line
// that still ends in '\r' compares cleanly.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A parameter of a header value such as `form-data; name="file"`.
std::string HeaderParam(std::string_view value, std::string_view key) {
  // Walks the semicolon-separated items, skips items without '=' (such as the leading
  // `form-data`), compares keys without regard to case, and strips one pair of surrounding quotes.
  // For `form-data; name="file"` and key "name", the item ` name="file"` trims to key `name`,
  // whose value `"file"` becomes `file`. A key that is absent and a key with an empty value both
  // give "".
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    std::string_view item = value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    pos = semi == std::string_view::npos ? value.size() : semi + 1;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (Lower(Trim(item.substr(0, eq))) != Lower(key)) continue;
    std::string v = Trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

// Splits a multipart body on "--boundary" lines into parts with their name, filename, content type
// and data. For boundary "b" and body `--b\r\nContent-Disposition: form-data;
// name="f"\r\n\r\nhi\r\n--b--`, it yields one part named "f" with data "hi". Without a boundary
// parameter it returns no parts, and a part with no delimiter after it is dropped.
std::vector<Part> ParseMultipart(const std::string& content_type, const std::string& body) {
  std::vector<Part> parts;
  const std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty()) return parts;
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // "--" right after a delimiter marks the closing delimiter, so parsing ends there.
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    const size_t hdr_end = body.find("\r\n\r\n", pos);
    if (hdr_end == std::string::npos) break;
    Part part;
    std::string_view headers(body.data() + pos, hdr_end - pos);
    size_t hp = 0;
    while (hp < headers.size()) {
      size_t eol = headers.find("\r\n", hp);
      std::string_view line = headers.substr(hp, eol == std::string_view::npos ? std::string_view::npos : eol - hp);
      hp = eol == std::string_view::npos ? headers.size() : eol + 2;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // Header names are lowercased, so "Content-Disposition" matches in any letter case.
      const std::string name = Lower(Trim(line.substr(0, colon)));
      const std::string value = Trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        part.name = HeaderParam(value, "name");
        part.filename = HeaderParam(value, "filename");
      } else if (name == "content-type") {
        part.content_type = value;
      }
    }
    const size_t data_start = hdr_end + 4;
    // The CRLF in front of the next delimiter belongs to that delimiter, not to the part's data,
    // so it is searched for along with it.
    const size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) break;
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    // Points at the next "--boundary", so that the loop's `pos += delim.size()` lands just past
    // it.
    pos = next + 2;
  }
  return parts;
}

// ---- test CA and server certificate, made at start-up ----

struct TLSMaterial {
  std::string cert_chain_pem;
  std::string key_pem;
  // The CA certificate alone, which Start writes to a file that clients can trust.
  std::string ca_pem;
};

// A fresh EC key on the P-256 curve for each certificate.
EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Builds the extension from its config text with the issuer and subject set, which "hash" and
// "keyid:always" need in order to derive key identifiers; the certificate keeps its own copy, so
// the built one is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With no issuer the certificate is self-signed: the issuer name is its own subject and it is
// signed with its own key. Version 2 is X.509 v3, since the field counts from zero. It is valid
// from an hour ago for seven days, so a clock that is slightly behind still accepts it.
X509* NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const std::string& address = "127.0.0.1", const std::vector<std::string>& dns_names = {}) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert;
  if (ca) {
    AddExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert, iss, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert, iss, NID_ext_key_usage, "serverAuth");
    std::string names = "DNS:localhost,IP:127.0.0.1";
    if (address != "127.0.0.1") names += ",IP:" + address;
    for (const auto& n : dns_names) names += ",DNS:" + n;
    AddExt(cert, iss, NID_subject_alt_name, names.c_str());
    // Taken from the issuer's subject key identifier, which CA certificates get above.
    AddExt(cert, iss, NID_authority_key_identifier, "keyid:always");
  }
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// The memory BIO owns the bytes that `data` points to, so they are copied into the string before
// the BIO is freed.
std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

// Writes the private key unencrypted: there is no cipher and no passphrase.
std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

// Makes a CA (serial 1) and a leaf signed by it (serial 2), keeps only their PEM text, and frees
// every OpenSSL object before returning.
TLSMaterial MakeTLSMaterial(const std::string& address, const std::vector<std::string>& dns_names) {
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "Fake Service Test CA", 1, nullptr, nullptr, true);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "localhost", 2, ca, ca_key, false, address, dns_names);
  TLSMaterial m;
  m.ca_pem = CertPem(ca);
  m.cert_chain_pem = CertPem(cert) + m.ca_pem;
  m.key_pem = KeyPem(key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return m;
}

struct RouteEntry {
  std::string method;
  std::string path;
  Handler handler;
};

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == path;
}

}  // namespace

// Turns '+' into a space and %XX into its byte, and keeps a '%' without two hex digits after it as
// it is. For example, "a+b%2Fc" becomes "a b/c", and "%G1" stays "%G1".
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // OR-ing with 0x20 lowers 'A'–'F', so 'F' and 'f' both give 15.
      auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ToRecord stores header names in lowercase, so the name asked for is lowered too. The first match
// wins, and "" for a missing header is the same as for an empty one; HasHeader tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  const std::string n = Lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return "";
}
bool RecordedRequest::HasHeader(std::string_view name) const {
  const std::string n = Lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return true;
  return false;
}
// Keys are compared exactly, and for a repeated key the first value is returned.
std::string RecordedRequest::Query(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return "";
}
bool RecordedRequest::HasQuery(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return true;
  return false;
}
// The pointer points into `parts` and lives only as long as this record stays unchanged.
const Part* RecordedRequest::FindPart(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

// Shared by the FakeServer and by every thread it starts, which hold it through shared_from_this.
// `mu` guards the routes, requests, open sockets, connection threads and pacing; `cv` wakes the
// waiters for new requests and for stopping.
struct FakeServer::Impl : std::enable_shared_from_this<FakeServer::Impl> {
  Options opts;
  net::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  // Set only for TLS, and its presence is what makes Connection do a TLS handshake.
  std::optional<ssl::context> ssl_ctx;
  std::string ca_file;
  int port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RouteEntry> routes;
  std::vector<std::pair<std::string, WsHandler>> ws_routes;
  std::vector<RecordedRequest> requests;
  // Native handles of open connections, so that Stop can shut them down and wake reads that are
  // blocked.
  std::set<int> live_fds;
  std::vector<std::thread> conn_threads;
  // Set once, by Stop. Loops read it without the lock, and waits on `cv` check it as their
  // predicate.
  std::atomic<bool> stopping{false};
  // PaceBodies (under mu).
  Millis pace_every{0};
  std::string pace_prefix;
  // Matched against the whole target, query included; an empty prefix paces every request while
  // pace_every is non-zero.
  Millis PaceFor(std::string_view target) {
    std::lock_guard l(mu);
    return target.starts_with(pace_prefix) ? pace_every : Millis(0);
  }

  // The notify wakes WaitForRequests.
  void Record(const RecordedRequest& r) {
    std::lock_guard l(mu);
    requests.push_back(r);
    cv.notify_all();
  }

  // Waits for `d` unless the server stops first; true when the time passed.
  bool SleepUnlessStopping(Millis d) {
    std::unique_lock l(mu);
    // wait_for returns the predicate's value, so a stop gives true here and false to the caller,
    // which then abandons its work.
    return !cv.wait_for(l, d, [&] { return stopping.load(); });
  }
  void WaitStopping() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return stopping.load(); });
  }

  // Searches the newest routes first, so a later Route for the same method and path overrides an
  // earlier one; "*" as the method matches any method. The handler is copied out and runs without
  // the lock.
  std::optional<Handler> FindRoute(const std::string& method, const std::string& path) {
    std::lock_guard l(mu);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if ((it->method == method || it->method == "*") && PathMatches(it->path, path)) return it->handler;
    }
    return std::nullopt;
  }
  std::optional<WsHandler> FindWs(const std::string& path) {
    std::lock_guard l(mu);
    for (auto it = ws_routes.rbegin(); it != ws_routes.rend(); ++it) {
      if (PathMatches(it->first, path)) return it->second;
    }
    return std::nullopt;
  }

  // Must run once, before use. Port 0 lets the kernel pick a free port. If the temp file for the
  // CA cannot be made, ca_file stays empty. The Boost calls without an error_code throw on
  // failure.
  void Start() {
    if (opts.tls) {
      TLSMaterial m = MakeTLSMaterial(opts.address, opts.names);
      ssl_ctx.emplace(ssl::context::tls_server);
      ssl_ctx->use_certificate_chain(net::buffer(m.cert_chain_pem));
      ssl_ctx->use_private_key(net::buffer(m.key_pem), ssl::context::pem);
      char tmpl[] = "/tmp/fake-ca-XXXXXX";
      int fd = mkstemp(tmpl);
      if (fd >= 0) {
        (void)!write(fd, m.ca_pem.data(), m.ca_pem.size());
        close(fd);
        ca_file = tmpl;
      }
    }
    tcp::endpoint ep(net::ip::make_address(opts.address), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    if (opts.socket_buffer > 0) {
      // Set before listening, so that every connection starts with them.
      acceptor.set_option(net::socket_base::receive_buffer_size(opts.socket_buffer));
      acceptor.set_option(net::socket_base::send_buffer_size(opts.socket_buffer));
    }
    acceptor.bind(ep);
    acceptor.listen();
    // Read after listen, so that it is the port the kernel chose.
    port = acceptor.local_endpoint().port();
    // The accept thread holds its own reference, so Impl outlives it even if the FakeServer goes
    // first.
    auto self = shared_from_this();
    accept_thread = std::thread([self] { self->AcceptLoop(); });
  }

  // Each connection gets an io_context of its own for a WebSocket session's asynchronous work.
  // Stop shuts the acceptor down, which fails the accept. invalid_argument and bad_descriptor mean
  // the acceptor is gone, and any other error is retried.
  void AcceptLoop() {
    for (;;) {
      auto ioc = std::make_shared<net::io_context>();
      tcp::socket sock(*ioc);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      if (stopping) return;
      if (ec) {
        if (ec == net::error::invalid_argument || ec == net::error::bad_descriptor) return;
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);  // answers leave at once, as a service's do
      std::lock_guard l(mu);
      // Checked again under the lock, so a connection is either in live_fds before Stop shuts the
      // open sockets down, or it is never started.
      if (stopping) return;
      live_fds.insert(sock.native_handle());
      auto self = shared_from_this();
      conn_threads.emplace_back([self, ioc, s = std::move(sock)]() mutable { self->Connection(ioc, std::move(s)); });
    }
  }

  // Called before the socket closes, so that Stop never shuts down an fd number that a new socket
  // may reuse.
  void Forget(int fd) {
    std::lock_guard l(mu);
    live_fds.erase(fd);
  }

  // Ends a connection with a FIN, or with a reset when a zero linger asks
  // for one: a close sends it (the socket's destructor would turn the linger
  // off first).
  static void EndConnection(tcp::socket& sock) {
    // Once it is shut down, the socket itself is closed when its owner destroys it.
    beast::error_code ec;
    net::socket_base::linger linger;
    sock.get_option(linger, ec);
    if (!ec && linger.enabled() && linger.timeout() == 0) {
      sock.close(ec);
      return;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  // A failed TLS handshake skips Serve but still ends the connection.
  void Connection(std::shared_ptr<net::io_context> ioc, tcp::socket sock) {
    const int fd = sock.native_handle();
    if (ssl_ctx) {
      beast::ssl_stream<tcp::socket> stream(std::move(sock), *ssl_ctx);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) Serve(*ioc, stream);
      Forget(fd);
      // Ends the TCP layer directly, without a TLS close_notify.
      EndConnection(beast::get_lowest_layer(stream));
    } else {
      Serve(*ioc, sock);
      Forget(fd);
      EndConnection(sock);
    }
  }

  // Splits the target at its first '?'. Query items are split on '&', empty items are skipped, a
  // key without '=' gets "", and both sides are unescaped. For example, "/f?a=1&&b&c=x%20y" gives
  // path "/f" and query (a,1), (b,""), (c,"x y"). Header names are lowercased, and their order and
  // any duplicates are kept.
  static RecordedRequest ToRecord(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) {
      r.raw_query = r.target.substr(q + 1);
      std::string_view rest = r.raw_query;
      while (!rest.empty()) {
        const size_t amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        r.query.emplace_back(QueryUnescape(item.substr(0, eq)),
                             eq == std::string_view::npos ? "" : QueryUnescape(item.substr(eq + 1)));
      }
    }
    for (const auto& f : req) r.headers.emplace_back(Lower(std::string(f.name_string())), std::string(f.value()));
    r.body = req.body();
    const std::string ct = r.Header("content-type");
    // Only the type test is case-insensitive; the original value goes to ParseMultipart, whose
    // HeaderParam lowers keys only.
    if (Lower(ct).rfind("multipart/form-data", 0) == 0) r.parts = ParseMultipart(ct, r.body);
    return r;
  }

  template <class Stream>
  void Serve(net::io_context& ioc, Stream& stream);

  template <class Stream>
  bool WriteReply(Stream& stream, const Reply& reply, unsigned version, bool keep_alive, Millis body_pace = Millis(0));
};

namespace {

// ---- the WebSocket session ----

template <class Stream>
class Session final : public WsSession {
 public:
  // ws_ wraps a reference to the connection's stream, which lives in Serve's frame, so the session
  // must end before Serve returns.
  Session(FakeServer::Impl& server, net::io_context& ioc, Stream& stream, http::request<http::string_body> req,
          RecordedRequest rec)
      : server_(server), ioc_(ioc), ws_(stream), req_(std::move(req)), rec_(std::move(rec)) {}

  // Finish does its work once; here it covers a session left without an explicit Finish.
  ~Session() override { Finish(); }

  const RecordedRequest& Request() const override { return rec_; }

  // Only works before Accept: it sends a plain HTTP answer with "Connection: close" on the raw
  // stream and ignores write errors. After it, Accept does nothing and Finish neither accepts nor
  // closes.
  void Refuse(int status, std::string body, std::string content_type) override {
    if (accepted_ || refused_) return;
    refused_ = true;
    http::response<http::string_body> res{http::status(status), req_.version()};
    res.set(http::field::content_type, content_type);
    res.set(http::field::connection, "close");
    res.body() = std::move(body);
    res.prepare_payload();
    beast::error_code ec;
    http::write(ws_.next_layer(), res, ec);
  }

  // Called lazily by Read, Close, Drop, WaitEnd, the sends and Finish, so a handler that never
  // calls it is accepted on first use. A failed handshake only marks the session ended. After
  // success an io thread runs ioc_ and the first read is posted to it.
  void Accept() override {
    if (accepted_ || refused_) return;
    beast::error_code ec;
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.accept(req_, ec);
    if (ec) {
      std::lock_guard l(mu_);
      ended_ = true;
      return;
    }
    accepted_ = true;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) OnClientClose();
    });
    work_.emplace(net::make_work_guard(ioc_));
    io_thread_ = std::thread([this] { ioc_.run(); });
    net::post(ioc_, [this] { ReadNext(); });
  }

  // Holds the handler until Stop and never answers the upgrade; refused_ keeps Finish from
  // accepting it afterwards.
  void StallOpening() override {
    server_.WaitStopping();
    refused_ = true;  // nothing more is sent on this connection
  }

  // Frames already queued are still returned after the session ends; nullopt means a timeout, an
  // end or a stop with nothing queued.
  std::optional<WsFrame> Read(Millis timeout) override {
    Accept();
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return !queue_.empty() || ended_ || server_.stopping; });
    if (queue_.empty()) return std::nullopt;
    WsFrame f = std::move(queue_.front());
    queue_.pop_front();
    return f;
  }

  bool SendText(std::string_view text) override { return Write(false, text); }
  bool SendBinary(std::string_view data) override { return Write(true, data); }

  // Runs the close handshake on the io thread and waits for it; closed_by_us_ keeps Finish from
  // closing a second time.
  void Close(uint16_t code, std::string reason) override {
    Accept();
    if (!accepted_) return;
    Run([this, code, reason](std::promise<beast::error_code>& done) {
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                      [&done](beast::error_code ec) { done.set_value(ec); });
    });
    closed_by_us_ = true;
  }

  // Shuts the raw socket in both directions without closing it, so pending asynchronous operations
  // fail and complete, and every waiter wakes on ended_.
  void Drop() override {
    Accept();
    dropped_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    if (sock.is_open()) ::shutdown(sock.native_handle(), SHUT_RDWR);
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // Takes effect when the current read completes: ReadNext is not posted again, so later frames
  // stay in the socket.
  void StopReading() override {
    std::lock_guard l(mu_);
    reading_stopped_ = true;
  }

  void IgnoreClose() override {
    std::lock_guard l(mu_);
    ignore_close_ = true;
  }

  // Frames that arrive later still reach Read through queue_ but are kept out of Frames().
  void ForgetFrames() override {
    std::lock_guard l(mu_);
    forget_frames_ = true;
  }

  // True when the session ended or the server is stopping, false on timeout.
  bool WaitEnd(Millis timeout) override {
    Accept();
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return ended_ || server_.stopping; });
  }

  std::vector<WsFrame> Frames() const override {
    std::lock_guard l(mu_);
    return all_;
  }
  std::optional<uint16_t> ClientCloseCode() const override {
    std::lock_guard l(mu_);
    return client_close_;
  }

  bool Refused() const { return refused_; }

  // Called on the connection thread when the handler has returned.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard l(mu_);
      finishing_ = true;  // releases a close frame held unanswered
    }
    if (!accepted_ && !refused_) Accept();
    if (accepted_ && !closed_by_us_ && !dropped_) {
      bool ended;
      {
        std::lock_guard l(mu_);
        ended = ended_;
      }
      if (!ended) Close(1000, "");
    }
    if (accepted_) {
      // Give the client a moment to answer the close, then end.
      WaitEnd(2000ms);
      // Posted so that the shutdown runs on the thread that drives the stream's operations.
      net::post(ioc_, [this] {
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_);
        if (sock.is_open()) sock.shutdown(tcp::socket::shutdown_both, ec);
      });
      work_.reset();
      ioc_.stop();
      if (io_thread_.joinable()) io_thread_.join();
    }
  }

 private:
  // One read is outstanding at a time. Each message becomes WsFrame{binary, data} and the buffer
  // is emptied. On error the session ends, and a normal close also records the client's close
  // code. The handler runs under mu_.
  void ReadNext() {
    ws_.async_read(rbuf_, [this](beast::error_code ec, size_t) {
      std::lock_guard l(mu_);
      if (ec) {
        if (ec == websocket::error::closed) client_close_ = ws_.reason().code;
        ended_ = true;
        cv_.notify_all();
        return;
      }
      WsFrame f{!ws_.got_text(), beast::buffers_to_string(rbuf_.data())};
      rbuf_.consume(rbuf_.size());
      if (!forget_frames_) all_.push_back(f);
      queue_.push_back(std::move(f));
      cv_.notify_all();
      if (!reading_stopped_) net::post(ioc_, [this] { ReadNext(); });
    });
  }

  // Runs on the io thread as the client's close frame arrives, before the
  // read that got it answers it. When closes are ignored it records the code
  // and keeps the io thread (and so the answer) waiting until the client's
  // side hangs up or the session finishes.
  void OnClientClose() {
    {
      std::lock_guard l(mu_);
      client_close_ = ws_.reason().code;
      if (!ignore_close_) return;
    }
    // POLLRDHUP (Linux) reports the peer's hang-up. The 10 ms poll lets each round check
    // finishing_ and stopping, so Finish or Stop releases the held answer.
    pollfd pfd{beast::get_lowest_layer(ws_).native_handle(), POLLRDHUP, 0};
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (finishing_ || server_.stopping) return;
      }
      if (::poll(&pfd, 1, 10) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
    }
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // Posts fn to the io thread and waits for it to fulfil `done`. After 10 s, Drop fails the stuck
  // operation so that it completes; the wait then continues, so `done`, a local, outlives every
  // use.
  template <class Fn>
  beast::error_code Run(Fn fn) {
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    net::post(ioc_, [&] { fn(done); });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      Drop();
      fut.wait();
    }
    return fut.get();
  }

  // The copy keeps the bytes alive until async_write finishes, which Run waits for. The
  // text/binary flag is set before each message.
  bool Write(bool binary, std::string_view data) {
    Accept();
    if (!accepted_) return false;
    std::string copy(data);
    auto ec = Run([this, binary, &copy](std::promise<beast::error_code>& done) {
      ws_.binary(binary);
      ws_.async_write(net::buffer(copy), [&done](beast::error_code write_ec, size_t) { done.set_value(write_ec); });
    });
    return !ec;
  }

  FakeServer::Impl& server_;
  net::io_context& ioc_;
  websocket::stream<Stream&> ws_;
  http::request<http::string_body> req_;
  RecordedRequest rec_;
  // Keeps ioc_.run() from returning while no operation is pending; Finish resets it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread io_thread_;
  beast::flat_buffer rbuf_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WsFrame> queue_;
  // all_ keeps every received frame unless ForgetFrames is set, while queue_ holds only the frames
  // Read has not taken.
  std::vector<WsFrame> all_;
  std::optional<uint16_t> client_close_;
  bool ended_ = false;
  bool reading_stopped_ = false;
  bool forget_frames_ = false;
  bool ignore_close_ = false;
  bool finishing_ = false;
  bool accepted_ = false, refused_ = false, closed_by_us_ = false, dropped_ = false, finished_ = false;
};

}  // namespace

namespace {

// The status line and header fields of a reply written by hand, ending with
// `framing` (the fields that say how the body is sent) and the blank line.
std::string ReplyHead(const Reply& reply, std::string_view framing) {
  // The status line always says HTTP/1.1 whatever the request's version, the reason phrase comes
  // from Beast's table, and reply.headers follow in their order after Content-Type.
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(http::obsolete_reason(http::status(reply.status))) +
                     "\r\nContent-Type: " + reply.content_type + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += framing;
  head += "\r\n";
  return head;
}

}  // namespace

// Returns true only when a whole reply went out through Beast without error, the one case where
// the connection may carry another request. A cut body announces the full length but sends less:
// with a 100-byte body and cut_body 30, it declares Content-Length 100 and sends 70 bytes; a
// cut_body at or above the size sends no body.
template <class Stream>
bool FakeServer::Impl::WriteReply(Stream& stream, const Reply& reply, unsigned version, bool keep_alive,
                                  Millis body_pace) {
  beast::error_code ec;
  const std::string length = "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (reply.cut_body > 0) {
    std::string head = ReplyHead(reply, length + "Connection: close\r\n");
    head += reply.body.substr(0, reply.body.size() - std::min(reply.cut_body, reply.body.size()));
    net::write(stream, net::buffer(head), ec);
    // kStall keeps the connection open until Stop. kReset sets a zero linger, so EndConnection
    // closes with a reset. Otherwise it ends with a FIN.
    if (reply.cut_end == Reply::CutEnd::kStall) {
      WaitStopping();
    } else if (reply.cut_end == Reply::CutEnd::kReset) {
      // A zero linger makes the close that ends the connection a reset.
      beast::get_lowest_layer(stream).set_option(net::socket_base::linger(true, 0), ec);
    }
    return false;  // the connection ends short of the announced length
  }
  // A 100 KiB body paced at 50 ms goes out as 32, 32, 32 and 4 KiB, each after a wait, about 200
  // ms in all. A stop ends it mid-body.
  if (reply.lines.empty() && body_pace.count() > 0) {
    // A slow link: the body goes 32 KiB per pace.
    net::write(stream, net::buffer(ReplyHead(reply, length + "Connection: close\r\n")), ec);
    for (size_t at = 0; !ec && at < reply.body.size(); at += 32u << 10) {
      if (!SleepUnlessStopping(body_pace)) return false;
      net::write(stream, net::buffer(reply.body.data() + at, std::min<size_t>(32u << 10, reply.body.size() - at)), ec);
    }
    return false;
  }
  if (reply.lines.empty()) {
    // prepare_payload sets Content-Length, and keep_alive sets the Connection field to suit the
    // request's HTTP version.
    http::response<http::string_body> res{http::status(reply.status), version};
    res.set(http::field::content_type, reply.content_type);
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = reply.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    http::write(stream, res, ec);
    return !ec;
  }
  // Each line plus "\n" goes out as one chunk with a hex size: "ok" becomes "3\r\nok\n\r\n".
  // line_delay comes before each line, and before_line is called with the line's index just before
  // it is written.
  net::write(stream, net::buffer(ReplyHead(reply, "Transfer-Encoding: chunked\r\nConnection: close\r\n")), ec);
  if (ec) return false;
  for (size_t i = 0; i < reply.lines.size(); ++i) {
    const std::string& line = reply.lines[i];
    if (reply.line_delay.count() > 0 && !SleepUnlessStopping(reply.line_delay)) return false;
    if (reply.before_line) reply.before_line(i);
    std::string data = line + "\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string chunk = size + data + "\r\n";
    net::write(stream, net::buffer(chunk), ec);
    if (ec) return false;
  }
  net::write(stream, net::buffer(std::string("0\r\n\r\n")), ec);
  return false;  // the connection closes after a streamed answer
}

template <class Stream>
void FakeServer::Impl::Serve(net::io_context& ioc, Stream& stream) {
  // `buf` lasts across requests, since it may already hold bytes of the next request. Each request
  // gets a fresh parser allowing a 1 GiB body and 1 MiB of headers. The headers are read first, so
  // that pacing can be chosen by the target before the body is read.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    parser.header_limit(1 << 20);
    beast::error_code ec;
    http::read_header(stream, buf, parser, ec);
    const Millis body_pace = ec ? Millis(0) : PaceFor(std::string_view(parser.get().target()));
    if (body_pace.count() > 0) {
      // A slow link: one read of the body per pace, through small socket
      // buffers, so the sender sees its bytes go out at that pace.
      beast::error_code ignored;
      // Small buffers on this socket alone, so that the client's bytes wait on the client's side.
      beast::get_lowest_layer(stream).set_option(net::socket_base::receive_buffer_size(32 << 10), ignored);
      beast::get_lowest_layer(stream).set_option(net::socket_base::send_buffer_size(32 << 10), ignored);
      while (!ec && !parser.is_done()) {
        if (!SleepUnlessStopping(body_pace)) return;
        buf.reserve(32 << 10);  // each read takes what the socket holds, up to 32 KiB
        http::read_some(stream, buf, parser, ec);
      }
    } else if (!ec) {
      http::read(stream, buf, parser, ec);
    }
    // A read error, the client hanging up among them, or a stop ends the connection without an
    // answer.
    if (ec || stopping) return;
    http::request<http::string_body> req = parser.release();
    RecordedRequest rec = ToRecord(req);
    // The upgrade is recorded before routing, and an unknown path gets a 404. The handler runs on
    // this connection thread, and the connection ends after the session, whatever the handler did.
    if (websocket::is_upgrade(req)) {
      rec.websocket = true;
      Record(rec);
      auto handler = FindWs(rec.path);
      if (!handler) {
        Reply nf = Reply::Text("no such WebSocket route", 404);
        WriteReply(stream, nf, req.version(), false);
        return;
      }
      Session<Stream> session(*this, ioc, stream, std::move(req), rec);
      (*handler)(session);
      session.Finish();
      return;
    }
    // Recorded before the handler runs, so WaitForRequests sees it even when the reply is delayed
    // or stalls.
    Record(rec);
    auto handler = FindRoute(rec.method, rec.path);
    Reply reply = handler ? (*handler)(rec) : Reply::Text("not found", 404);
    // A stop during the delay ends the connection with no answer.
    if (reply.delay.count() > 0 && !SleepUnlessStopping(reply.delay)) return;
    if (reply.drop) return;
    if (reply.stall) {
      WaitStopping();
      return;
    }
    // Only a reply written whole to a keep-alive request keeps the connection for another.
    if (!WriteReply(stream, reply, req.version(), req.keep_alive(), body_pace)) return;
    if (!req.keep_alive()) return;
  }
}

FakeServer::FakeServer() : FakeServer(Options{}) {}

// The port is bound and the accept thread is running by the time the constructor returns.
FakeServer::FakeServer(Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = opts;
  impl_->Start();
}

FakeServer::~FakeServer() { Stop(); }

// Runs once, via the exchange. It wakes every waiter and shuts down open connections under the
// lock, shuts the acceptor down to unblock accept, joins the accept thread so that no new
// connection threads appear, then joins the connection threads, closes the acceptor and removes
// the CA file.
void FakeServer::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  {
    std::lock_guard l(impl_->mu);
    impl_->cv.notify_all();
    for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->mu);
    threads.swap(impl_->conn_threads);
  }
  // Joined outside the lock, since connection threads take `mu` in Forget and Record.
  for (auto& t : threads) t.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  if (!impl_->ca_file.empty()) std::remove(impl_->ca_file.c_str());
}

int FakeServer::Port() const { return impl_->port; }
std::string FakeServer::BaseURL() const { return std::string(impl_->opts.tls ? "https" : "http") + "://" + HostPort(); }
std::string FakeServer::WsBaseURL() const { return std::string(impl_->opts.tls ? "wss" : "ws") + "://" + HostPort(); }
// IPv6 addresses are bracketed: "::1" with port 8080 gives "[::1]:8080".
std::string FakeServer::HostPort() const {
  const std::string& a = impl_->opts.address;
  return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(impl_->port);
}
// Pacing applies to targets starting with path_prefix; an `every` of zero turns it off.
// Connections already open get small buffers only when a paced request arrives on them.
void FakeServer::PaceBodies(Millis every, std::string path_prefix) {
  std::lock_guard l(impl_->mu);
  impl_->pace_every = every;
  impl_->pace_prefix = std::move(path_prefix);
  // Connections accepted from now on get a small receive window, so that a
  // client's bytes wait on its side rather than in the server's queue.
  beast::error_code ignored;
  if (every.count() > 0) impl_->acceptor.set_option(net::socket_base::receive_buffer_size(32 << 10), ignored);
}

std::string FakeServer::CaFile() const { return impl_->ca_file; }

// Appended; FindRoute searches newest first, so this route wins over earlier matching ones.
void FakeServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard l(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}
void FakeServer::Route(std::string method, std::string path, Reply reply) {
  Route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}
// The counter is shared by every copy of the handler and locked against concurrent connections.
// Request k gets replies[k] and the last reply repeats: with 3 replies, requests 1 to 5 get
// replies 0, 1, 2, 2, 2.
void FakeServer::RouteSequence(std::string method, std::string path, std::vector<Reply> replies) {
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  Route(std::move(method), std::move(path), [state, replies](const RecordedRequest&) {
    std::lock_guard l(state->first);
    const size_t i = std::min(state->second++, replies.size() - 1);
    return replies[i];
  });
}
// Matched newest first, like Route.
void FakeServer::WebSocket(std::string path, WsHandler handler) {
  std::lock_guard l(impl_->mu);
  impl_->ws_routes.emplace_back(std::move(path), std::move(handler));
}

// A copy made under the lock, WebSocket upgrades included.
std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}
// The method and path must match exactly; the path excludes the query.
std::vector<RecordedRequest> FakeServer::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard l(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}
size_t FakeServer::Count(std::string_view method, std::string_view path) const { return Requests(method, path).size(); }
// Counts every recorded request, upgrades included, since the last ClearRequests.
bool FakeServer::WaitForRequests(size_t n, Millis timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->requests.size() >= n; });
}
void FakeServer::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->requests.clear();
}

}  // namespace parlox::fakes
