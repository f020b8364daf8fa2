/*
 * Tests the MCP JSON-RPC Protocol and the StreamableHandler that serves it over HTTP, using one
 * echo tool whose input and output are checked against JSON schemas. Protocol::Handle takes a
 * parsed message and returns a reply, or nothing for a notification; HandleText parses the text
 * first. StreamableHandler::Serve adds session ids, status codes and Accept checks around it.
 * TokenMatches, Unauthorized and LoopbackOrigin hold the token and origin rules.
 */
#include "mcpserver/protocol.h"

#include <gtest/gtest.h>

#include "mcpserver/streamable.h"

namespace parlox::mcpserver {
namespace {

// id is the only required field. limit must be an integer, names maps keys to strings, and no
// other key is allowed.
JSON EchoSchemaIn() {
  return JSON::parse(R"({"type":"object","properties":{"id":{"type":"string"},"limit":{"type":"integer"},
    "names":{"type":"object","additionalProperties":{"type":"string"}}},"required":["id"],"additionalProperties":false})");
}
// Requires a string id and nothing else, which the bad-output reply breaks by returning a number.
JSON EchoSchemaOut() {
  return JSON::parse(
      R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"],"additionalProperties":false})");
}

std::shared_ptr<Protocol> MakeProtocol() {
  auto p = std::make_shared<Protocol>(Implementation{"parlox", "Parlox meetings", "1.2.3"}, "Use the tools.");
  p->AddTool(Tool{"echo",
                  "Echo the id.",
                  {.read_only = true},
                  EchoSchemaIn(),
                  EchoSchemaOut(),
                  [](const base::Ctx&, const JSON& args) -> base::Result<JSON> {
                    std::string id = args["id"];
                    if (id == "fail") return base::Fail(base::Error::New("no meeting with id \"fail\""));
                    if (id == "bad-output") return JSON{{"id", 5}};
                    return JSON{{"id", id}};
                  }});
  return p;
}

// Sends a tools/call for echo with request id 7 and returns the reply, or null JSON when Handle
// returns none.
JSON Call(Protocol& p, const JSON& args) {
  auto r = p.Handle(base::Background(), JSON{{"jsonrpc", "2.0"},
                                             {"id", 7},
                                             {"method", "tools/call"},
                                             {"params", {{"name", "echo"}, {"arguments", args}}}});
  return r ? *r : JSON();
}

TEST(Protocol, InitializeNegotiatesVersion) {
  auto p = MakeProtocol();
  struct {
    const char* asked;
    const char* got;
  } cases[] = {{"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-06-18"}};
  for (const auto& c : cases) {
    auto r = p->Handle(base::Background(),
                       JSON{{"jsonrpc", "2.0"},
                            {"id", "a"},
                            {"method", "initialize"},
                            {"params", {{"protocolVersion", c.asked}, {"capabilities", JSON::object()}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], "a");
    EXPECT_EQ((*r)["result"]["protocolVersion"], c.got);
    EXPECT_EQ((*r)["result"]["serverInfo"]["title"], "Parlox meetings");
    EXPECT_EQ((*r)["result"]["instructions"], "Use the tools.");
  }
  // A message without an id is a notification and gets no reply.
  EXPECT_FALSE(p->Handle(base::Background(), JSON{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
}

TEST(Protocol, ToolCallOutcomes) {
  auto p = MakeProtocol();
  JSON ok = Call(*p, {{"id", "abc"}});
  EXPECT_EQ(ok["result"]["structuredContent"], JSON({{"id", "abc"}}));
  // The text content is the structured result dumped as compact JSON.
  EXPECT_EQ(ok["result"]["content"][0]["text"], R"({"id":"abc"})");
  EXPECT_FALSE(ok["result"].contains("isError"));

  JSON failed = Call(*p, {{"id", "fail"}});
  // A failing tool still produces a result, marked isError with the message as text, not a
  // JSON-RPC error.
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "no meeting with id \"fail\"");

  // Each of these fails the input schema: no id, a numeric id, a fractional limit, an extra key,
  // or a names value that is not a string.
  for (const JSON& bad : {JSON::object(), JSON{{"id", 3}}, JSON{{"id", "x"}, {"limit", 1.5}},
                          JSON{{"id", "x"}, {"extra", 1}}, JSON{{"id", "x"}, {"names", {{"1", 2}}}}}) {
    JSON r = Call(*p, bad);
    EXPECT_EQ(r["result"]["isError"], true) << bad;
    EXPECT_TRUE(r["result"]["content"][0]["text"].get<std::string>().starts_with("validating \"arguments\": ")) << r;
  }
  EXPECT_EQ(Call(*p, {{"id", "x"}, {"limit", 2.0}})["result"]["structuredContent"]["id"], "x") << "2.0 is an integer";

  // Output that breaks the tool's own schema becomes a JSON-RPC internal error, not a tool error.
  JSON broken = Call(*p, {{"id", "bad-output"}});
  EXPECT_EQ(broken["error"]["code"], kInternalError);
  EXPECT_TRUE(broken["error"]["message"].get<std::string>().starts_with("validating tool output: "));

  auto unknown =
      p->Handle(base::Background(),
                JSON{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "nope"}}}});
  EXPECT_EQ((*unknown)["error"]["code"], kInvalidParams);
}

TEST(Protocol, MalformedMessages) {
  auto p = MakeProtocol();
  auto parse = p->HandleText(base::Background(), "{not json");
  EXPECT_EQ((*parse)["error"]["code"], kParseError);
  auto method = p->Handle(base::Background(), JSON{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "resources/list"}});
  EXPECT_EQ((*method)["error"]["code"], kMethodNotFound);
  // An array is handled as a batch and answered with an array, so the non-object 1 gets an
  // invalid-request error at index 0.
  auto notobj = p->Handle(base::Background(), JSON::array({1}));
  EXPECT_EQ((*notobj)[0]["error"]["code"], kInvalidRequest);
  auto list = p->Handle(base::Background(), JSON{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  const JSON& tool = (*list)["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "echo");
  // read_only sets readOnlyHint, and idempotentHint is false when it is not set.
  EXPECT_EQ(tool["annotations"], JSON({{"idempotentHint", false}, {"readOnlyHint", true}}));
}

// Accept comes first among the headers, which the 406 case relies on. The session header is added
// only when a session is given.
HTTPRequest Post(std::string body, std::string session = "") {
  HTTPRequest r{
      "POST", "/mcp", {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}}, body};
  if (!session.empty()) r.headers.emplace_back("Mcp-Session-Id", session);
  return r;
}

TEST(Streamable, SessionsAndStatusRules) {
  StreamableHandler h(MakeProtocol());
  auto ctx = base::Background();
  HTTPResponse init =
      h.Serve(ctx, Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"));
  ASSERT_EQ(init.status, 200);
  std::string sid;
  for (auto& [k, v] : init.headers) {
    if (k == "Mcp-Session-Id") sid = v;
  }
  // initialize creates the session, and its 32-character id comes back in the Mcp-Session-Id
  // header.
  ASSERT_EQ(sid.size(), 32u);

  // A notification is accepted with 202. A request gets 200 with a valid session, 400 with no
  // session id, and 404 with an id that matches no session.
  EXPECT_EQ(h.Serve(ctx, Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", sid)).status, 202);
  EXPECT_EQ(h.Serve(ctx, Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", sid)).status, 200);
  EXPECT_EQ(h.Serve(ctx, Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})")).status, 400) << "no session";
  EXPECT_EQ(h.Serve(ctx, Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "feed")).status, 404);
  // A body that does not parse gets 400 even with a valid session.
  EXPECT_EQ(h.Serve(ctx, Post("{oops", sid)).status, 400);
  HTTPRequest get{"GET", "/mcp", {{"Accept", "text/event-stream"}}, ""};
  EXPECT_EQ(h.Serve(ctx, get).status, 405);
  HTTPRequest no_accept = Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", sid);
  no_accept.headers[0].second = "application/json";
  // Removing text/event-stream from Accept gives 406.
  EXPECT_EQ(h.Serve(ctx, no_accept).status, 406);
  HTTPRequest del{"DELETE", "/mcp", {{"Mcp-Session-Id", sid}}, ""};
  // DELETE ends the session, and its id then gets 404.
  EXPECT_EQ(h.Serve(ctx, del).status, 200);
  EXPECT_EQ(h.Serve(ctx, Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", sid)).status, 404) << "ended session";
}

TEST(Streamable, TokenAndOriginChecks) {
  struct {
    const char* authorization;
    bool matches;
  } tokens[] = {
      {"Bearer abc", true},   {"bearer abc", true},  // the scheme's name is compared without case
      {"BEARER abc", true},   {"bEaReR  abc", true}, {"Bearer ABC", false},  // the token is not
      {"Bearer abcd", false}, {"Bearer", false},     {"Bearer ", false},
      {"Bearerabc", false},   {"Basic abc", false},  {"", false},
  };
  // With abc as the expected token, the scheme matches in any case and may be followed by several
  // spaces, but the token must match exactly.
  for (const auto& t : tokens) EXPECT_EQ(TokenMatches("abc", t.authorization), t.matches) << t.authorization;
  // An empty expected token matches nothing, not even an empty bearer value.
  EXPECT_FALSE(TokenMatches("", "Bearer "));
  HTTPResponse u = Unauthorized();
  EXPECT_EQ(u.status, 401);
  EXPECT_EQ(u.body, "missing or wrong token: copy it from Parlox → Settings → MCP\n");
  for (const char* ok : {"", "http://127.0.0.1:4655", "http://localhost", "http://[::1]:80"}) {
    EXPECT_TRUE(LoopbackOrigin(ok)) << ok;
  }
  // These are all rejected: hosts that only begin with a loopback name, userinfo in front of
  // another host, the origin null, and file URLs.
  for (const char* bad : {"http://evil.example", "http://127.0.0.1.evil.example", "http://localhost:80@evil", "null",
                          "file://", "http://localhostx"}) {
    EXPECT_FALSE(LoopbackOrigin(bad)) << bad;
  }
}

}  // namespace
}  // namespace parlox::mcpserver
