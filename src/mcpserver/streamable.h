// MCP streamable HTTP, independent of any HTTP server: one handler for every
// request to the endpoint's path. Sessions start with initialize (the answer
// carries Mcp-Session-Id) and later requests must name theirs. Answers are
// single JSON documents; a POST that holds only notifications or responses
// gets 202 without a body; GET is 405 (no server-initiated stream).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "mcpserver/protocol.h"

namespace parlox::mcpserver {

struct HTTPRequest {
  std::string method;
  std::string path;  // decoded path, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header (case-insensitive name), empty when absent.
  std::string Header(std::string_view name) const;
};

struct HTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class StreamableHandler {
 public:
  explicit StreamableHandler(std::shared_ptr<Protocol> protocol, size_t max_sessions = 1024);
  HTTPResponse Serve(const base::Ctx& ctx, const HTTPRequest& req);

 private:
  bool KnownSession(const std::string& id);
  std::string NewSession();

  std::shared_ptr<Protocol> protocol_;
  const size_t max_sessions_;
  std::mutex mu_;
  std::set<std::string> sessions_;
  std::deque<std::string> order_;
};

// Whether a request's Authorization value gives `token` by the Bearer scheme:
// the scheme's name in any case (HTTP compares it so), one or more spaces,
// then the token, compared in constant time (length differences leak only the
// length).
bool TokenMatches(std::string_view token, std::string_view authorization);

// The endpoint's answer to a request without the right token.
HTTPResponse Unauthorized();

// True for an Origin header that is absent or names a loopback host.
bool LoopbackOrigin(std::string_view origin);

}  // namespace parlox::mcpserver
