#include "base/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fs.h"
#include "base/proxy.h"
#include "base/time.h"
#include "base/trust.h"
#include "base/unicode.h"
#include "base/url.h"

namespace parlox::base::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets a context callback wake the transfer without outliving the multi handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard l(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

// The parts of an address the checks judge.
Result<URLParts> Parts(std::string_view url) { return PARLOX_TRY_WRAP(ParseURL(url), "parse url"); }

constexpr size_t kPauseAbove = 4u << 20;  // buffered bytes before the transfer is paused

class Transfer final : public BodyReader {
 public:
  Transfer(Ctx ctx, const ClientOptions& opts) : ctx_(ctx ? std::move(ctx) : Background()), opts_(opts) {}

  ~Transfer() override {
    reg_.Reset();
    {
      std::lock_guard l(waker_->mu);
      waker_->multi = nullptr;
    }
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (mime_) curl_mime_free(mime_);
    if (headers_list_) curl_slist_free_all(headers_list_);
  }

  base::Status Start(const Request& req) {
    PARLOX_TRY(opts_.secure_only ? CheckSecureURL(req.url) : CheckURL(req.url));
    PARLOX_TRY(CheckHeaders(req.headers));
    GlobalInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return Fail(Error::New("http: cannot create a transfer"));
    waker_->multi = multi_;

    // A blank and the like in the path go as escapes, as a browser sends them
    // (the HTTP library refuses a blank and would send the rest as they are).
    const std::string url = RequestURL(req.url);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // A transfer ended while its host name is still being looked up (its
    // limit, its context) leaves the resolver's thread to finish on its own
    // instead of waiting for a name server that may never answer.
    curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    const URLParts parts = PARLOX_TRY(Parts(url));
    tls_ = parts.scheme == "https";
    if (tls_) {
      // libcurl reads no bundle of its own: every TLS context of the transfer
      // (the service's, an https proxy's) takes the shared store instead.
      trust_ = PARLOX_TRY(SharedTrustStore(opts_.extra_ca_file));
      curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, nullptr);
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::UseTrustStore);
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, trust_.get());
    }
    // The proxy is chosen here, as the WebSocket side chooses it, never by
    // libcurl's own reading of the environment.
    const auto proxy =
        PARLOX_TRY(ProxyFor(ProxySettings::FromEnvironment(), tls_, parts.Hostname(), parts.PortOrDefault()));
    proxy_address_ = proxy ? proxy->Address() : "";
    lookup_host_ = proxy ? proxy->host : parts.Hostname();
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_address_.c_str());
    // An empty list: libcurl takes the proxy chosen above for this host as it
    // is, never matching NO_PROXY of the environment in its own way.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    if (proxy && !proxy->user.empty()) {
      proxy_user_ = proxy->user;
      proxy_password_ = proxy->password;
      curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy_user_.c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy_password_.c_str());
    }
    // The proxy's "200 Connection established" and its blank line are not
    // the service's answer: without this they would read as its head.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (opts_.timeout.count() > 0) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, long(opts_.timeout.count()));
    if (opts_.connect_timeout.count() > 0)
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, long(opts_.connect_timeout.count()));
    if (opts_.fresh_connections) {
      curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OpenSocket);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (opts_.stall_timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
      curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    }

    headers_list_ = curl_slist_append(headers_list_, "Expect:");
    for (const auto& [k, v] : req.headers) {
      std::string line = k + ": " + v;
      if (v.empty()) line = k + ";";  // libcurl's way of sending an empty value
      headers_list_ = curl_slist_append(headers_list_, line.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_list_);

    const std::string method = ASCIILower(req.method) == "get" ? "GET" : req.method;
    if (!req.body_file.empty()) {
      body_file_ = PARLOX_TRY(fs::File::OpenRead(req.body_file));
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (!req.form.empty()) {
      mime_ = curl_mime_init(easy_);
      for (const auto& p : req.form) {
        curl_mimepart* part = curl_mime_addpart(mime_);
        curl_mime_name(part, p.name.c_str());
        if (!p.file_path.empty()) {
          if (curl_mime_filedata(part, p.file_path.c_str()) != CURLE_OK)
            return Fail(Errorf("open {}: cannot read file", p.filename));
        } else {
          curl_mime_data(part, p.value.data(), p.value.size());
        }
        if (!p.filename.empty() || !p.file_path.empty()) curl_mime_filename(part, p.filename.c_str());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      }
      curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
      if (!req.body.empty()) return Fail(Error::New("http: a GET request carries no body"));
    } else if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      body_ = req.body;
      const bool has_body = !body_.empty() || method == "POST" || method == "PUT" || method == "PATCH";
      if (has_body) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_.size()));
      }
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (auto e = ctx_->Err()) return Fail(*e);
    curl_multi_add_handle(multi_, easy_);
    auto waker = waker_;
    reg_ = ctx_->OnDone([waker] { waker->Wake(); });
    while (!headers_done_ && !done_) {
      if (auto pumped = Pump(); !pumped) return Fail(Unsent(pumped.error()));
    }
    if (done_ && result_ != CURLE_OK) return Fail(Unsent(TransferError()));
    if (!headers_done_) {
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      status_ = int(code);
    }
    return Ok();
  }

  int Status() const override { return status_; }
  const Headers& ResponseHeaders() const override { return headers_; }

  Result<std::optional<std::string>> ReadLine(size_t max_line) override {
    limit_ = std::max(kPauseAbove, max_line + 2);
    for (;;) {
      const size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        if (nl - pos_ > max_line) return Fail(kErrLineTooLong);
        std::string line = buf_.substr(pos_, nl - pos_);
        Consume(nl + 1 - pos_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      if (buf_.size() - pos_ > max_line) return Fail(kErrLineTooLong);
      if (done_) {
        if (result_ != CURLE_OK) return Fail(TransferError());
        if (pos_ < buf_.size()) {
          std::string line = buf_.substr(pos_);
          Consume(line.size());
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return std::optional<std::string>(std::move(line));
        }
        return std::optional<std::string>();
      }
      PARLOX_TRY(Pump());
    }
  }

  Result<std::string> ReadSome(size_t max_bytes) override {
    limit_ = std::max(kPauseAbove, max_bytes);
    while (!done_ && buf_.size() == pos_) PARLOX_TRY(Pump());
    if (buf_.size() == pos_) {
      if (result_ != CURLE_OK) return Fail(TransferError());
      return std::string();
    }
    std::string out = buf_.substr(pos_, std::min(buf_.size() - pos_, max_bytes));
    Consume(out.size());
    return out;
  }

  Result<std::string> ReadAll(size_t max_bytes, bool* truncated) override {
    limit_ = std::max(kPauseAbove, max_bytes + 1);
    while (!done_ && buf_.size() - pos_ <= max_bytes) {
      PARLOX_TRY(Pump());
    }
    if (done_ && result_ != CURLE_OK) return Fail(TransferError());
    const size_t have = buf_.size() - pos_;
    const bool more = have > max_bytes;
    if (truncated) *truncated = more;
    std::string out = buf_.substr(pos_, std::min(have, max_bytes));
    Consume(out.size());
    return out;
  }

 private:
  // libcurl opens its connections without close-on-exec: a process the
  // program starts meanwhile (the web view's helpers) would hold them.
  static curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  // Puts the shared store in a TLS context of the transfer, with the
  // verification flags libcurl gives a store of its own: the trusted
  // issuers first, and an intermediate CA trusted as an anchor.
  static CURLcode UseTrustStore(CURL*, void* ssl_ctx, void* store) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(store));
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return CURLE_OK;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user_data) {
    auto* self = static_cast<Transfer*>(user_data);
    self->headers_done_ = true;
    ++self->progress_;
    if (self->buf_.size() - self->pos_ > self->limit_) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buf_.append(data, size * n);
    return size * n;
  }

  static size_t OnRead(char* buffer, size_t size, size_t n, void* user_data) {
    auto* self = static_cast<Transfer*>(user_data);
    auto got = self->body_file_.ReadAt(self->body_off_, size * n);
    if (!got) return CURL_READFUNC_ABORT;
    std::memcpy(buffer, got->data(), got->size());
    self->body_off_ += static_cast<int64_t>(got->size());
    if (got->empty()) self->body_read_ = true;
    return got->size();
  }

  // Notes when a byte last moved either way, for the stall guard.
  static int OnProgress(void* user_data, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow) {
    auto* self = static_cast<Transfer*>(user_data);
    self->up_total_ = ultotal;
    if (dlnow != self->moved_down_ || ulnow != self->moved_up_) {
      self->moved_down_ = dlnow;
      self->moved_up_ = ulnow;
      self->last_moved_ = Clock::now();
    }
    return 0;
  }

  // The whole request has gone and no byte of the answer has come: the
  // service is working on it. The request's head goes first; a body read
  // from a file has gone once the file is read to its end, any other once
  // the bytes sent reach its size.
  bool Working() const {
    if (answer_started_) return false;
    long sent = 0;  // bytes of the request's head sent so far
    if (curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK || sent <= 0) return false;
    if (body_file_.IsOpen()) return body_read_;
    return moved_up_ >= up_total_;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user_data) {
    auto* self = static_cast<Transfer*>(user_data);
    self->answer_started_ = true;
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (HasPrefix(line, "HTTP/")) {
      self->headers_.clear();
      const size_t sp = line.find(' ');
      self->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (self->status_ >= 200) self->headers_done_ = true;
      ++self->progress_;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->headers_.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(TrimASCII(line.substr(colon + 1), " \t")));
    }
    return size * n;
  }

  void Consume(size_t n) {
    pos_ += n;
    if (pos_ > (1u << 20) && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (paused_ && buf_.size() - pos_ <= limit_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }

  // One round of the transfer: perform, then wait for activity or a wake-up.
  base::Status Pump() {
    if (auto e = ctx_->Err()) return Fail(Cut(*e));
    if (paused_) {  // the reader wants more: let the transfer go on
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    const uint64_t before = progress_;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    performed_ = true;
    if (mc != CURLM_OK) return Fail(Errorf("http: {}", curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || progress_ != before) return Ok();
    if (auto e = ctx_->Err()) return Fail(Cut(*e));
    int wait_ms = 1000;
    if (opts_.stall_timeout.count() > 0) {
      const auto now = Clock::now();
      // A paused transfer waits for its reader, not for the peer: no stall.
      if (paused_) last_moved_ = now;
      if (!opts_.answer_after_work || !Working()) {
        work_started_.reset();
      } else {
        // The service's work is no stall; its own limit, if any, bounds it.
        last_moved_ = now;
        if (!work_started_) work_started_ = now;
        if (opts_.work_timeout.count() > 0) {
          const auto until_late =
              std::chrono::duration_cast<std::chrono::milliseconds>(*work_started_ + opts_.work_timeout - now);
          if (until_late.count() <= 0)
            return Fail(Error::WithCause(
                fmt::format("http: no answer within {} of the request", SpanText(opts_.work_timeout)), kErrNoAnswer));
          wait_ms = int(std::min<int64_t>(wait_ms, until_late.count() + 1));
        }
      }
      const auto until_stalled =
          std::chrono::duration_cast<std::chrono::milliseconds>(last_moved_ + opts_.stall_timeout - now);
      // A stall while the name is still being looked up is the name server's.
      if (until_stalled.count() <= 0)
        return Fail(Cut(
            Error::WithCause(fmt::format("http: no data moved for {}", SpanText(opts_.stall_timeout)), kErrStalled)));
      wait_ms = int(std::min<int64_t>(wait_ms, until_stalled.count() + 1));
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    if (auto e = ctx_->Err()) return Fail(Cut(*e));
    return Ok();
  }

  // The error of a transfer that failed before any of its answer came,
  // marked NotSent when none of the request can have reached the service: an
  // https request goes only once the TLS handshake is done, an http one once
  // a connection is open.
  Error Unsent(const Error& e) const {
    curl_off_t t = 0;
    const CURLINFO reached = tls_ ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T;
    if (performed_ && (curl_easy_getinfo(easy_, reached, &t) != CURLE_OK || t > 0)) return e;
    return Error::Typed(NotSent{}, e.Message(), e);
  }

  // Whether the transfer has begun and its host's name (the proxy's, through
  // a proxy) is not resolved yet.
  bool Resolving() const {
    curl_off_t t = 0;
    return performed_ && curl_easy_getinfo(easy_, CURLINFO_NAMELOOKUP_TIME_T, &t) == CURLE_OK && t == 0;
  }

  // Whether the proxy took the connection and has not answered the tunnel's CONNECT.
  bool ProxySilent() const {
    if (proxy_address_.empty() || !tls_) return false;
    // The connection's address is known once it is open; its connect time
    // only once the tunnel is through.
    const char* ip = nullptr;
    curl_off_t secured = 0;
    long code = 0;
    return curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
           curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &secured) == CURLE_OK && secured == 0 &&
           curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &code) == CURLE_OK && code == 0;
  }

  // A transfer cut short (its context, its limit) while it waited on a name
  // server or on the proxy says which, the cut's own error kept as the cause.
  Error Cut(const Error& e) const {
    if (Resolving())
      return Error::Typed(Unresolved{lookup_host_},
                          fmt::format("lookup {}: no answer from the name server: {}", lookup_host_, e.Message()), e);
    if (ProxySilent()) return Wrapf(e, "the proxy at {} did not answer: {}", ProxyHostPort(), e.Message());
    return e;
  }

  std::string ProxyHostPort() const {
    const std::string_view a = proxy_address_;
    const size_t start = a.find("://");
    return std::string(start == std::string_view::npos ? a : a.substr(start + 3));
  }

  Error TransferError() const {
    if (auto e = ctx_->Err()) return Cut(*e);
    std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    if (result_ == CURLE_OPERATION_TIMEDOUT) return Cut(Error::New(std::move(text)));
    return Error::New(std::move(text));
  }

  Ctx ctx_;
  ClientOptions opts_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_mime* mime_ = nullptr;
  fs::File body_file_;  // the request's body, read from body_off_ on
  int64_t body_off_ = 0;
  curl_slist* headers_list_ = nullptr;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  Registration reg_;
  std::shared_ptr<X509_STORE> trust_;  // the trusted CAs of an https transfer
  std::string proxy_address_, proxy_user_, proxy_password_;
  std::string lookup_host_;  // the name the transfer looks up first
  bool performed_ = false;   // the transfer has begun
  bool tls_ = false;         // an https address
  std::string body_;
  std::string buf_;
  size_t pos_ = 0;
  bool headers_done_ = false, done_ = false, paused_ = false;
  bool body_read_ = false;       // the body file has been read to its end
  bool answer_started_ = false;  // a byte of the answer has come
  uint64_t progress_ = 0;
  curl_off_t moved_down_ = 0, moved_up_ = 0, up_total_ = 0;
  Clock::time_point last_moved_ = Clock::now();
  std::optional<Clock::time_point> work_started_;  // when the service began its work
  size_t limit_ = kPauseAbove;                     // buffered bytes above which the transfer pauses
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  Headers headers_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

// The absolute address a Location value names, relative to `base`.
Result<std::string> ResolveReference(std::string_view base, std::string_view location) {
  CURLU* u = curl_url();
  const std::string b(base), loc(location);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail(Errorf("http: redirect to a malformed address: {}", curl_url_strerror(rc)));
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ASCIILower(k) == ASCIILower(name)) return v;
  }
  return "";
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

Result<std::unique_ptr<BodyReader>> Client::Open(const Ctx& ctx, const Request& req) const {
  const std::string method = ASCIILower(req.method);
  const bool may_follow = opts_.max_redirects > 0 && (method == "get" || method == "head");
  Request hop = req;
  for (int followed = 0;; ++followed) {
    auto t = std::make_unique<Transfer>(ctx, opts_);
    PARLOX_TRY(t->Start(hop));
    const int status = t->Status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string location;
    for (const auto& [k, v] : t->ResponseHeaders()) {
      if (ASCIILower(k) == "location") location = v;
    }
    if (!may_follow || !redirect || location.empty()) return std::unique_ptr<BodyReader>(std::move(t));
    if (followed == opts_.max_redirects) return Fail(Errorf("http: stopped after {} redirects", followed));
    const std::string next = PARLOX_TRY(ResolveReference(RequestURL(hop.url), location));
    PARLOX_TRY(CheckRedirect(hop.url, next));
    if (ASCIILower(PARLOX_TRY(Parts(next)).host) != ASCIILower(PARLOX_TRY(Parts(hop.url)).host)) hop.headers.clear();
    hop.url = next;
  }
}

Result<Response> Client::Do(const Ctx& ctx, const Request& req, size_t max_body) const {
  auto r = PARLOX_TRY(Open(ctx, req));
  Response resp;
  resp.status = r->Status();
  resp.headers = r->ResponseHeaders();
  resp.body = PARLOX_TRY(r->ReadAll(max_body, &resp.truncated));
  return resp;
}

const Client& DefaultClient() {
  static const Client kClient;
  return kClient;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ASCIILower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  if (HasPrefix(h, "127.")) {
    int dots = 0;
    for (char c : h) {
      if (c == '.')
        ++dots;
      else if (c < '0' || c > '9')
        return false;
    }
    return dots == 3;
  }
  return false;
}

Status CheckURL(std::string_view url) {
  const URLParts u = PARLOX_TRY(Parts(url));
  if (u.scheme != "https" && u.scheme != "wss" && u.scheme != "http" && u.scheme != "ws")
    return Fail(Errorf("unsupported protocol scheme \"{}\"", u.scheme));
  if (u.host.empty()) return Fail(Errorf("parse url: no host in {}", url));
  return Ok();
}

Status CheckSecureURL(std::string_view url) {
  PARLOX_TRY(CheckURL(url));
  const URLParts u = PARLOX_TRY(Parts(url));
  if (u.scheme == "https" || u.scheme == "wss" || IsLoopbackHost(u.host)) return Ok();
  return Fail(Error::WithCause(fmt::format("{}: {}", kErrInsecureURL.Message(), u.host), kErrInsecureURL));
}

Status CheckRedirect(std::string_view from, std::string_view to) {
  const URLParts src = PARLOX_TRY(Parts(from));
  const URLParts dst = PARLOX_TRY(Parts(to));
  if (dst.scheme != "http" && dst.scheme != "https")
    return Fail(Errorf("http: redirect to unsupported protocol scheme \"{}\"", dst.scheme));
  PARLOX_TRY(CheckURL(to));
  if (src.scheme == "https" && dst.scheme == "http")
    return Fail(Error::New("http: redirect from https to http refused"));
  if (IsLoopbackHost(dst.host) && !IsLoopbackHost(src.host))
    return Fail(Errorf("http: redirect from {} to a loopback host refused", src.host));
  return Ok();
}

Status CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Fail(
          Error::WithCause(fmt::format("http: header {}: {}", name, kErrBadHeaderValue.Message()), kErrBadHeaderValue));
  }
  return Ok();
}

std::string QueryEscape(std::string_view s) { return PercentEncode(s, "-._~"); }

}  // namespace parlox::base::http
