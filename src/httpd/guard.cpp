/*
 * Implements the loopback guard. LoopbackHost checks the Host header. LoopbackCheck adds the
 * Origin test and makes a head check that writes a 403 into its writer. LoopbackGuard runs that
 * check into a Recorder, then either calls the wrapped handler or copies the refusal to the real
 * writer.
 */
#include "httpd/guard.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace parlox::httpd {

bool LoopbackHost(const Request& r, uint16_t port) {
  // A missing Host or repeated Host fields fail rather than one being chosen.
  if (r.headers.Values("Host").size() != 1) return false;
  // Trimmed and lowered, so "LocalHost:8080 " matches; a Host with no port or another port fails.
  const std::string host = base::ASCIILower(base::TrimASCII(r.headers.Get("Host")));
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

HeadCheck LoopbackCheck(uint16_t port) {
  // Formatted once when the check is built, not per request.
  const std::string host_ip = fmt::format("127.0.0.1:{}", port);
  const std::string host_name = fmt::format("localhost:{}", port);
  return [=](ResponseWriter& w, const Request& r) {
    if (!LoopbackHost(r, port)) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(403);
      w.Write("forbidden: unexpected Host\n");
      return;
    }
    // A request without Origin passes; one with Origin must be http on this exact host and port,
    // so an https origin or another port is refused.
    if (r.headers.Has("Origin")) {
      std::string origin = base::ASCIILower(base::TrimASCII(r.headers.Get("Origin")));
      if (origin != "http://" + host_ip && origin != "http://" + host_name) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(403);
        w.Write("forbidden: cross-origin request\n");
      }
    }
  };
}

Handler LoopbackGuard(Handler next, uint16_t port) {
  return [check = LoopbackCheck(port), next = std::move(next)](ResponseWriter& w, Request& r) {
    Recorder verdict;
    check(verdict, r);
    // The check wrote nothing, so the request is let through untouched.
    if (!verdict.WroteHeader()) return next(w, r);
    Response refused = verdict.Take();
    for (const auto& [k, v] : refused.headers.All()) w.Header().Add(k, v);
    w.WriteHeader(refused.status);
    w.Write(refused.body);
  };
}

}  // namespace parlox::httpd
