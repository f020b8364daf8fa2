/*
 * Serves the web view's custom-scheme requests in this process. Serve checks each request, turns
 * it into an httpd::Request and spawns a worker that runs the handler with a SchemeWriter. The
 * writer buffers the answer and posts it whole on Finish; from the first Flush on, it instead
 * streams through a socket pair whose read end becomes WebKit's body. Each request's Stream is
 * registered in streams_ so that Close can interrupt it.
 */
#include "desktop/scheme.h"

#include <gio/gunixinputstream.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/fs.h"
#include "desktop/main_loop.h"

namespace parlox::desktop {

bool IsPageURI(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

struct SchemeHandler::Stream {
  base::Ctx ctx;
  // Each Stream creates its own cancellable and unrefs it in its destructor. The body reader uses
  // it, so Close can interrupt a blocked read.
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;          // guards write_fd
  base::fs::Fd write_fd;  // the streamed answer's socket while it is open
  ~Stream() { g_object_unref(cancel); }
};

namespace {

// Releases a GObject on the main thread (WebKit's objects belong there); at
// shut-down, when the loop has ended, the reference is left to the process's end.
void UnrefOnMain(gpointer obj) {
  MainLoop::Post([obj] { g_object_unref(obj); });
}

// The request body, read on the worker as the handler asks for it.
class StreamBody : public httpd::BodyReader {
 public:
  StreamBody(GInputStream* in, GCancellable* cancel) : in_(in), cancel_(cancel) {}
  ~StreamBody() override { UnrefOnMain(in_); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    GError* err = nullptr;
    // This read blocks on the worker. Once the cancellable is cancelled it fails, and the handler
    // sees that as an error. A result of 0 means the body has ended.
    const gssize r = g_input_stream_read(in_, buf, n, cancel_, &err);
    if (r < 0) {
      auto e = base::Errorf("read request body: {}", err ? err->message : "unknown error");
      if (err) g_error_free(err);
      return base::Fail(e);
    }
    return static_cast<size_t>(r);
  }

 private:
  GInputStream* in_;
  GCancellable* cancel_;
};

SoupMessageHeaders* ToSoup(const httpd::Headers& h) {
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : h.All()) soup_message_headers_append(out, name.c_str(), value.c_str());
  return out;
}

// Hands the answer's head and body stream to WebKit (main thread).
void FinishRequest(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status,
                   const httpd::Headers& headers) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, length);
  const std::string reason(httpd::StatusText(status));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason.c_str());
  const std::string type = headers.Get("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, ToSoup(headers));
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  // FinishRequest consumes the caller's reference to body, and the caller must not unref it again.
  g_object_unref(body);
}

class SchemeWriter : public httpd::ResponseWriter {
 public:
  SchemeWriter(WebKitURISchemeRequest* request, std::shared_ptr<SchemeHandler::Stream> stream)
      : request_(request), s_(std::move(stream)) {}
  ~SchemeWriter() override {
    // An answer that never reached WebKit: the page's request fails instead of hanging.
    if (!request_) return;
    auto request = request_;
    MainLoop::Post([request] {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no answer");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      g_object_unref(request);
    });
  }
  SchemeWriter(const SchemeWriter&) = delete;
  SchemeWriter& operator=(const SchemeWriter&) = delete;

  httpd::Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
  }

  bool Write(std::string_view data) override {
    WriteHeader(200);
    if (gone_) return false;
    // Before the first flush everything is kept in buf_, so Finish can give WebKit a known length.
    if (!streaming_) {
      buf_.append(data);
      return true;
    }
    return Send(data);
  }

  bool Flush() override {
    WriteHeader(200);
    if (gone_) return false;
    // The first flush switches to streaming and posts the head with whatever status and headers
    // are set at that moment; headers added afterwards never reach the page.
    if (!streaming_ && !StartStream()) return false;
    std::string pending;
    pending.swap(buf_);
    return pending.empty() || Send(pending);
  }

  // The handler has returned: the answer is complete.
  void Finish() {
    WriteHeader(200);
    // Resetting the write end closes it, which the page's stream reads as the end of the body. The
    // lock keeps Close from shutting a descriptor that is being closed.
    if (streaming_) {
      std::lock_guard lock(s_->mu);
      s_->write_fd.Reset();
      return;
    }
    if (gone_) return;
    const gint64 length = static_cast<gint64>(buf_.size());
    GBytes* bytes = g_bytes_new(buf_.data(), buf_.size());
    auto request = request_;
    const int status = status_;
    auto headers = header_;
    // Clearing request_ tells the destructor the answer was handed over, so it posts no error.
    request_ = nullptr;
    const bool posted = MainLoop::Post([request, bytes, length, status, headers] {
      FinishRequest(request, g_memory_input_stream_new_from_bytes(bytes), length, status, headers);
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
    if (!posted) g_bytes_unref(bytes);
  }

 private:
  bool StartStream() {
    int fds[2];
    // SOCK_CLOEXEC keeps both descriptors out of child processes. On failure the answer is marked
    // gone, and the request, still in request_, gets the destructor's error.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      gone_ = true;
      return false;
    }
    {
      std::lock_guard lock(s_->mu);
      s_->write_fd.Reset(fds[1]);
    }
    streaming_ = true;
    auto request = request_;
    const int status = status_;
    auto headers = header_;
    request_ = nullptr;
    base::fs::Fd read_end(fds[0]);
    const int read_fd = read_end.Get();
    if (!MainLoop::Post([request, read_fd, status, headers] {
          FinishRequest(request, g_unix_input_stream_new(read_fd, TRUE), -1, status, headers);
          g_object_unref(request);
        })) {
      gone_ = true;
      return false;
    }
    read_end.Release();  // the posted task's stream owns it now
    return true;
  }

  // Sends bytes of a streamed answer; false (and the request cancelled) once the page is gone.
  bool Send(std::string_view data) {
    int fd;
    {
      std::lock_guard lock(s_->mu);
      fd = s_->write_fd.Get();
    }
    while (!data.empty() && fd >= 0) {
      // MSG_NOSIGNAL turns a closed reader into an error rather than SIGPIPE. A short write loops
      // on the rest: if 10 of 25 bytes are sent, the next send covers the remaining 15.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (data.empty()) return true;
    gone_ = true;
    std::lock_guard lock(s_->mu);
    if (s_->ctx) s_->ctx->Cancel();
    return false;
  }

  WebKitURISchemeRequest* request_;  // until handed to the main thread
  std::shared_ptr<SchemeHandler::Stream> s_;
  httpd::Headers header_;
  int status_ = 200;
  bool wrote_ = false;
  bool streaming_ = false;
  bool gone_ = false;
  std::string buf_;
};

void CollectHeader(const char* name, const char* value, gpointer out) {
  static_cast<httpd::Headers*>(out)->Add(name, value);
}

}  // namespace

SchemeHandler::SchemeHandler(WebKitWebContext* context, httpd::Handler handler, base::Ctx ctx)
    : handler_(std::move(handler)), ctx_(std::move(ctx)) {
  const std::string scheme(kScheme);
  // this is passed as user data with no destroy notify, so the handler must outlive the context's
  // use of the scheme.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &SchemeHandler::OnRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

SchemeHandler::~SchemeHandler() { Close(); }

void SchemeHandler::Close() {
  {
    std::lock_guard lock(mu_);
    // Blocked body reads, handler contexts and streamed sockets are interrupted first, so that
    // workers_.Stop does not wait on a handler stuck on a page that will not read.
    for (const auto& s : streams_) {
      g_cancellable_cancel(s->cancel);
      std::lock_guard stream_lock(s->mu);
      if (s->ctx) s->ctx->Cancel();
      if (s->write_fd) ::shutdown(s->write_fd.Get(), SHUT_RDWR);
    }
  }
  workers_.Stop();
}

void SchemeHandler::OnRequest(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<SchemeHandler*>(self)->Serve(request);
}

void SchemeHandler::Serve(WebKitURISchemeRequest* request) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Requests from any other view, from outside the origin, or arriving after ctx_ is done are
  // refused at once with a permission error.
  if (webkit_uri_scheme_request_get_web_view(request) != view_ || !IsPageURI(uri) || ctx_->Done()) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not served");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  httpd::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  std::string target(uri.substr(kOrigin.size()));
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  req.target = std::move(target);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(h, CollectHeader, &req.headers);
  }
  auto stream = std::make_shared<Stream>();
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    req.body = std::make_shared<StreamBody>(body, stream->cancel);
  }
  {
    std::lock_guard lock(mu_);
    // The stream is registered before spawning, so Close can reach a request whose worker has not
    // started yet.
    streams_.insert(stream);
  }
  // This reference goes to the writer and is dropped by whichever main-thread task ends the
  // request, or below when no worker starts.
  g_object_ref(request);
  const bool started =
      workers_.Spawn(ctx_, [this, request, stream, req = std::move(req)](const base::Ctx& task_ctx) mutable {
        {
          std::lock_guard lock(stream->mu);
          stream->ctx = task_ctx;
        }
        req.ctx = task_ctx;
        {
          // The writer is scoped so that its destructor, which posts an error if nothing was
          // handed over, runs before the body is released and the stream is unregistered.
          SchemeWriter w(request, stream);
          handler_(w, req);
          w.Finish();
        }
        req.body.reset();
        std::lock_guard lock(mu_);
        streams_.erase(stream);
      });
  if (!started) {
    // Closing: the page is going away with the window.
    {
      std::lock_guard lock(mu_);
      streams_.erase(stream);
    }
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "closing");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    g_object_unref(request);
  }
}

}  // namespace parlox::desktop
