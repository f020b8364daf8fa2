// Guard for serving the API on a loopback port: the API has no
// authentication, so only requests addressed to this port by name
// (Host "127.0.0.1:<port>" or "localhost:<port>") and, when they carry an
// Origin, coming from that same origin are let through. This keeps other web
// pages (cross-origin requests, DNS rebinding) away from it.
#pragma once

#include <cstdint>

#include "httpd/http.h"

namespace parlox::httpd {

// True when the request carries exactly one Host header naming this loopback
// port ("127.0.0.1:<port>" or "localhost:<port>", any case).
bool LoopbackHost(const Request& r, uint16_t port);

Handler LoopbackGuard(Handler next, uint16_t port);

}  // namespace parlox::httpd
