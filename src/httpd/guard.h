// Guard for serving the API on a loopback port: the API has no
// authentication, so only requests addressed to this port by name
// (Host "127.0.0.1:<port>" or "localhost:<port>") and, when they carry an
// Origin, coming from that same origin are let through. This keeps other web
// pages (cross-origin requests, DNS rebinding) away from it.
#pragma once

#include <cstdint>

#include "httpd/http.h"
#include "httpd/listener.h"

namespace parlox::httpd {

// True when the request carries exactly one Host header naming this loopback
// port ("127.0.0.1:<port>" or "localhost:<port>", any case).
bool LoopbackHost(const Request& r, uint16_t port);

// The guard as a listener's head check: a request it refuses is answered 403
// before any of its body is read.
HeadCheck LoopbackCheck(uint16_t port);

// The guard in front of a handler (for callers that serve without a listener's check).
Handler LoopbackGuard(Handler next, uint16_t port);

}  // namespace parlox::httpd
