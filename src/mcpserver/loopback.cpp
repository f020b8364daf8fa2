// The loopback listener under the MCP endpoint.
#include "mcpserver/http_server.h"
#include "server/json_io.h"
#include "server/listener.h"
#include "server/server.h"

namespace parlox::server {

namespace {

constexpr size_t kMaxMCPBody = 4 << 20;

class ListenerEndpoint final : public mcpserver::Endpoint {
 public:
  explicit ListenerEndpoint(std::unique_ptr<Listener> l) : l_(std::move(l)) {}
  void Shutdown(std::chrono::milliseconds grace) override { l_->Shutdown(grace); }

 private:
  std::unique_ptr<Listener> l_;
};

}  // namespace

mcpserver::ListenFunc LoopbackListen() {
  return [](uint16_t port, mcpserver::EndpointHandler handler) -> base::Result<std::unique_ptr<mcpserver::Endpoint>> {
    Listener::Options opts;
    opts.port = port;
    auto l = Listener::Start(
        [handler = std::move(handler)](ResponseWriter& w, Request& r) {
          auto body = ReadAll(r.Body(), kMaxMCPBody);
          if (!body) {
            w.Header().Set("Content-Type", "text/plain; charset=utf-8");
            w.WriteHeader(base::IsError(body.error(), kErrBodyTooLarge) ? 413 : 400);
            w.Write(body.error().Message() + "\n");
            return;
          }
          mcpserver::HttpRequest req;
          req.method = r.method;
          req.path = r.Path();
          req.headers = r.headers.All();
          req.body = std::move(*body);
          mcpserver::HttpResponse resp = handler(r.Context(), req);
          for (const auto& [k, v] : resp.headers) w.Header().Add(k, v);
          w.WriteHeader(resp.status);
          if (!resp.body.empty()) w.Write(resp.body);
        },
        opts);
    if (!l) return base::Fail(l.error());
    return std::unique_ptr<mcpserver::Endpoint>(std::make_unique<ListenerEndpoint>(std::move(*l)));
  };
}

}  // namespace parlox::server
