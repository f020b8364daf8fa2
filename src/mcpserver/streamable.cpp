/*
 * Implements the streamable HTTP endpoint as plain request-to-response logic. Serve checks the
 * method, Accept and Content-Type, then parses the body. For initialize it opens a session; for
 * anything else it requires a known Mcp-Session-Id. It then passes the message to the shared
 * Protocol. Session ids live in a set guarded by mu_, and a deque keeps their creation order so
 * the oldest are evicted past max_sessions_. The free functions at the end check bearer tokens and
 * Origin values for whatever serves this handler.
 */
#include "mcpserver/streamable.h"

#include <openssl/crypto.h>

#include "base/random.h"
#include "base/unicode.h"

namespace parlox::mcpserver {
namespace {

HTTPResponse JSONAnswer(int status, const JSON& body) {
  HTTPResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = base::DumpJSON(body);
  r.body.push_back('\n');
  return r;
}

HTTPResponse RpcError(int status, int code, std::string message) {
  return JSONAnswer(status,
                    JSON{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", code}, {"message", message}}}});
}

bool Accepts(const std::string& accept, std::string_view type) {
  std::string lower = base::ASCIILower(accept);
  return lower.find(type) != std::string::npos || lower.find("*/*") != std::string::npos;
}

}  // namespace

std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::ASCIILower(k) == base::ASCIILower(name)) return v;
  }
  return {};
}

StreamableHandler::StreamableHandler(std::shared_ptr<Protocol> protocol, size_t max_sessions)
    : protocol_(std::move(protocol)), max_sessions_(max_sessions) {}

bool StreamableHandler::KnownSession(const std::string& id) {
  std::lock_guard l(mu_);
  return sessions_.contains(id);
}

std::string StreamableHandler::NewSession() {
  auto id = base::RandomHex(16);
  // If no random id can be made, the id falls back to the hex form of this handler's address as
  // decimal text.
  std::string sid = id ? *id : base::HexEncode(std::to_string(reinterpret_cast<uintptr_t>(this)));
  std::lock_guard l(mu_);
  sessions_.insert(sid);
  order_.push_back(sid);
  // Evicts oldest first. With max_sessions_ at 1024, creating the 1025th session removes the first
  // one created, and later requests naming it get 404.
  while (order_.size() > max_sessions_) {
    sessions_.erase(order_.front());
    order_.pop_front();
  }
  return sid;
}

HTTPResponse StreamableHandler::Serve(const base::Ctx& ctx, const HTTPRequest& req) {
  const std::string session = req.Header("Mcp-Session-Id");
  if (req.method == "DELETE") {
    if (session.empty()) return RpcError(400, -32000, "Bad Request: Mcp-Session-Id header is required");
    std::lock_guard l(mu_);
    if (!sessions_.erase(session)) return RpcError(404, -32001, "Session not found");
    // Keeps order_ in step with sessions_, so eviction counts only live sessions.
    std::erase(order_, session);
    return HTTPResponse{200, {}, ""};
  }
  if (req.method != "POST") {
    HTTPResponse r = RpcError(405, -32000, "Method Not Allowed");
    r.headers.emplace_back("Allow", "POST, DELETE");
    return r;
  }
  const std::string accept = req.Header("Accept");
  if (!Accepts(accept, "application/json") || !Accepts(accept, "text/event-stream")) {
    return RpcError(406, -32000, "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  const std::string ctype = base::ASCIILower(req.Header("Content-Type"));
  if (ctype.find("application/json") == std::string::npos) {
    return RpcError(415, -32000, "Unsupported Media Type: Content-Type must be application/json");
  }
  auto msg = base::ParseJSON(req.body);
  if (!msg) return RpcError(400, kParseError, "Parse error: " + msg.error().Message());

  std::string new_session;
  // Initialize needs no session header. It starts a new session whose id is returned in the
  // response header.
  if (Protocol::IsInitialize(*msg)) {
    if (msg->is_array() && msg->size() > 1) {
      return RpcError(400, kInvalidRequest, "Invalid Request: initialize must be sent alone");
    }
    new_session = NewSession();
  } else {
    if (session.empty()) return RpcError(400, -32000, "Bad Request: Mcp-Session-Id header is required");
    if (!KnownSession(session)) return RpcError(404, -32001, "Session not found");
    const std::string version = req.Header("MCP-Protocol-Version");
    // A missing MCP-Protocol-Version header is accepted. A present one must equal one of the
    // supported versions exactly.
    if (!version.empty()) {
      bool ok = false;
      for (const auto& v : SupportedProtocolVersions()) ok = ok || v == version;
      if (!ok) return RpcError(400, -32000, "Bad Request: Unsupported protocol version: " + version);
    }
  }

  // Notifications and responses still reach Protocol, but the client gets 202 with an empty body
  // whatever Handle returns.
  if (!Protocol::HasRequest(*msg)) {
    protocol_->Handle(ctx, *msg);
    return HTTPResponse{202, {}, ""};
  }
  auto reply = protocol_->Handle(ctx, *msg);
  // If Handle gives no reply, an empty object is sent so the body stays JSON.
  HTTPResponse r = JSONAnswer(200, reply ? *reply : JSON::object());
  if (!new_session.empty()) r.headers.emplace_back("Mcp-Session-Id", new_session);
  return r;
}

bool TokenMatches(std::string_view token, std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer";
  // The header must be longer than the scheme and have a space right after it. So a bare "Bearer"
  // or "Bearerx" fails before any token comparison.
  if (token.empty() || authorization.size() <= kScheme.size() ||
      !base::ASCIIEqualFold(authorization.substr(0, kScheme.size()), kScheme) || authorization[kScheme.size()] != ' ')
    return false;
  std::string_view got = authorization.substr(kScheme.size());
  while (got.starts_with(' ')) got.remove_prefix(1);
  if (got.size() != token.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The length check above guarantees
  // both spans are equal in size.
  return CRYPTO_memcmp(token.data(), got.data(), token.size()) == 0;
}

HTTPResponse Unauthorized() {
  HTTPResponse r;
  r.status = 401;
  r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"parlox\"");
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = "missing or wrong token: copy it from Parlox \xE2\x86\x92 Settings \xE2\x86\x92 MCP\n";
  return r;
}

bool LoopbackOrigin(std::string_view origin) {
  if (origin.empty()) return true;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!base::HasPrefix(origin, scheme)) continue;
    std::string_view host = origin.substr(scheme.size());
    // "[::1]" is five characters. What follows it must be empty or a port.
    if (host.starts_with("[::1]")) {
      host.remove_prefix(5);
    } else {
      size_t colon = host.find(':');
      std::string_view name = host.substr(0, colon);
      if (name != "localhost" && name != "127.0.0.1") return false;
      host.remove_prefix(name.size());
    }
    if (host.empty()) return true;
    if (host.front() != ':') return false;
    host.remove_prefix(1);
    if (host.empty()) return false;
    // The port must be all digits. A colon with nothing after it was already rejected.
    for (char c : host) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

}  // namespace parlox::mcpserver
