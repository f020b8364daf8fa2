// The loopback listener under the MCP endpoint.
#include "httpd/guard.h"
#include "httpd/http.h"
#include "httpd/listener.h"
#include "mcpserver/http_server.h"

namespace parlox::mcpserver {

namespace {

constexpr size_t kMaxMCPBody = 4 << 20;

class ListenerEndpoint final : public Endpoint {
 public:
  explicit ListenerEndpoint(std::unique_ptr<httpd::Listener> l) : l_(std::move(l)) {}
  void Shutdown(std::chrono::milliseconds grace) override { l_->Shutdown(grace); }

 private:
  std::unique_ptr<httpd::Listener> l_;
};

// The request's head as the endpoint sees it.
HTTPRequest HeadOf(const httpd::Request& r) {
  HTTPRequest req;
  req.method = r.method;
  req.path = r.Path();
  req.headers = r.headers.All();
  return req;
}

void Write(httpd::ResponseWriter& w, const HTTPResponse& resp) {
  for (const auto& [k, v] : resp.headers) w.Header().Add(k, v);
  w.WriteHeader(resp.status);
  if (!resp.body.empty()) w.Write(resp.body);
}

}  // namespace

ListenFunc LoopbackListen() {
  return [](uint16_t port, EndpointCheck check, EndpointHandler handler) -> base::Result<std::unique_ptr<Endpoint>> {
    httpd::Listener::Options opts;
    opts.port = port;
    // Every body is read whole before a worker takes its request: a client
    // that sends slowly holds a connection, never a worker.
    opts.whole_body_bytes = kMaxMCPBody;
    opts.max_body_bytes = kMaxMCPBody;
    auto l = PARLOX_TRY(httpd::Listener::Bind(opts));
    // Host, path, Origin and token are checked on the head, before any of the body is read.
    auto head_check = [bound_port = l->Port(), check = std::move(check)](httpd::ResponseWriter& w,
                                                                         const httpd::Request& r) {
      // A page on another site may resolve its own name to 127.0.0.1 (DNS
      // rebinding): only requests addressed to this port by a loopback name
      // are served.
      if (!httpd::LoopbackHost(r, bound_port)) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(403);
        w.Write("forbidden: unexpected Host\n");
        return;
      }
      if (check) {
        if (auto refused = check(HeadOf(r))) Write(w, *refused);
      }
    };
    auto serve = [handler = std::move(handler)](httpd::ResponseWriter& w, httpd::Request& r) {
      auto body = httpd::ReadAll(r.Body(), kMaxMCPBody);
      if (!body) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(base::IsError(body.error(), httpd::kErrBodyTooLarge) ? 413 : 400);
        w.Write(body.error().Message() + "\n");
        return;
      }
      HTTPRequest req = HeadOf(r);
      req.body = std::move(*body);
      Write(w, handler(r.Context(), req));
    };
    l->Serve(std::move(serve), std::move(head_check));
    return std::unique_ptr<Endpoint>(std::make_unique<ListenerEndpoint>(std::move(l)));
  };
}

}  // namespace parlox::mcpserver
