// Routing, path values, queries, JSON bodies and file answers of the service
// core, through the in-process call.
#include <gtest/gtest.h>

#include "base/json.h"
#include "httpd/answer.h"
#include "httpd/fileserve.h"
#include "httpd/http.h"
#include "httpd/json_io.h"
#include "httpd/router.h"

namespace parlox::httpd {
namespace {

// A router whose handlers echo which route took the request and its path values.
Router EchoRouter() {
  Router r;
  // Each handler answers with the route's name and the method, and fills "values" only when the
  // route has path values.
  auto echo = [](std::string name) {
    return [name](ResponseWriter& w, Request& req) {
      base::JSON j = {{"route", name}, {"method", req.method}};
      for (const auto& [k, v] : req.path_values) j["values"][k] = v;
      WriteJSON(w, 200, j);
    };
  };
  r.Handle("GET /healthz", echo("healthz"));
  r.Handle("GET /api/meetings", echo("list"));
  r.Handle("POST /api/meetings", echo("start"));
  r.Handle("GET /api/meetings/{id}", echo("get"));
  r.Handle("DELETE /api/meetings/{id}", echo("delete"));
  r.Handle("POST /api/meetings/import", echo("import"));
  r.Handle("PATCH /api/meetings/{id}/action-items/{index}", echo("action"));
  r.Handle("DELETE /api/cloud/sessions/{id}", echo("revoke"));
  r.Handle("POST /api/cloud/sessions/revoke-others", echo("revoke-others"));
  // A pattern with no method is the catch-all: any method on a path no other route takes lands
  // here, as POST /healthz and BREW / show.
  r.Handle("/", echo("frontend"));
  return r;
}

TEST(Router, MethodAndPatternTable) {
  Router r = EchoRouter();
  struct Case {
    std::string method, target, route;
  } cases[] = {
      {"GET", "/healthz", "healthz"},
      {"HEAD", "/healthz", "healthz"},
      {"POST", "/healthz", "frontend"},
      {"GET", "/api/meetings", "list"},
      {"GET", "/api/meetings?q=x", "list"},
      {"POST", "/api/meetings", "start"},
      {"DELETE", "/api/meetings", "frontend"},  // a listed path with another method
      {"PUT", "/api/meetings", "frontend"},
      {"GET", "/api/meetings/", "frontend"},  // an empty segment is no id
      {"GET", "/api/meetings/abc", "get"},
      {"GET", "/api/meetings/import", "get"},
      {"POST", "/api/meetings/import", "import"},
      {"POST", "/api/meetings/abc", "frontend"},
      {"PATCH", "/api/meetings/a/action-items/3", "action"},
      {"PATCH", "/api/meetings/a/action-items/", "frontend"},
      {"POST", "/api/cloud/sessions/revoke-others", "revoke-others"},
      {"DELETE", "/api/cloud/sessions/revoke-others", "revoke"},
      {"GET", "/settings/cloud", "frontend"},
      {"BREW", "/", "frontend"},
  };
  // For the same method, a literal segment wins over {id}: POST /api/meetings/import goes to
  // import. Since no GET import route exists, GET /api/meetings/import falls to get with id
  // "import".
  for (const auto& c : cases) {
    Response resp = Call(r.AsHandler(), c.method, c.target);
    // Every case expects 200, because the catch-all answers whatever the method-bound routes
    // refuse.
    ASSERT_EQ(resp.status, 200) << c.method << " " << c.target;
    // HEAD takes the GET route but gets no body, so there is no JSON to check.
    if (c.method == "HEAD") {
      EXPECT_TRUE(resp.body.empty());
      continue;
    }
    auto j = base::ParseJSON(resp.body);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)["route"], c.route) << c.method << " " << c.target;
  }
}

// Values are decoded only after the path is split on '/'. So %2F gives an id holding '/', '+'
// stays literal as it would not in a query, and %2E%2E gives ".." without being cleaned away.
TEST(Router, PathValuesAreDecodedAfterSplitting) {
  Router r = EchoRouter();
  struct Case {
    std::string target, id;
  } cases[] = {
      {"/api/meetings/a%2Fb", "a/b"}, {"/api/meetings/a%20b", "a b"},       {"/api/meetings/a+b", "a+b"},
      {"/api/meetings/%2E%2E", ".."}, {"/api/meetings/%C3%A9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    Response resp = Call(r.AsHandler(), "GET", c.target);
    auto j = base::ParseJSON(resp.body);
    ASSERT_TRUE(j.has_value()) << c.target;
    EXPECT_EQ((*j)["route"], "get") << c.target;
    EXPECT_EQ((*j)["values"]["id"], c.id) << c.target;
  }
  // The index is passed on as the raw string "-1"; the router does not check that it is a number.
  Response resp = Call(r.AsHandler(), "PATCH", "/api/meetings/x%2Fy/action-items/-1");
  auto j = base::ParseJSON(resp.body);
  EXPECT_EQ((*j)["values"]["id"], "x/y");
  EXPECT_EQ((*j)["values"]["index"], "-1");
}

TEST(Router, UncleanPathsRedirectAndBadEscapesAreRefused) {
  Router r = EchoRouter();
  // The empty segment and ".." are cleaned, so /api//meetings/../meetings becomes /api/meetings,
  // and the query is carried into Location.
  Response resp = Call(r.AsHandler(), "GET", "/api//meetings/../meetings?q=1");
  EXPECT_EQ(resp.status, 301);
  EXPECT_EQ(resp.headers.Get("Location"), "/api/meetings?q=1");
  // A malformed escape is refused with 400 rather than routed to get.
  resp = Call(r.AsHandler(), "GET", "/api/meetings/%zz");
  EXPECT_EQ(resp.status, 400);
}

TEST(Query, DecodesPairs) {
  // In a query, '+' decodes to a space and %21 to '!'. Get returns the first of the duplicated q
  // values. A key without '=' is present with an empty value, and a pair with a bad escape is
  // dropped whole.
  Query q = Query::Parse("q=a+b%21&cursor=5&empty=&flag&q=second&bad=%zz");
  EXPECT_EQ(q.Get("q"), "a b!");
  EXPECT_EQ(q.Get("cursor"), "5");
  EXPECT_EQ(q.Get("empty"), "");
  EXPECT_EQ(q.Get("flag"), "");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("missing"));
}

// StringBody hands the body out in reads of at most chunk bytes; SIZE_MAX gives it all in one
// read.
Request JSONRequest(std::string body, size_t chunk = SIZE_MAX) {
  Request r;
  r.method = "POST";
  r.target = "/x";
  r.body = std::make_shared<StringBody>(std::move(body), chunk);
  return r;
}

// The reader stops where the first value ends, so bytes after it are never parsed, even an
// unmatched '{'. Braces inside strings, escaped quotes included, do not end the value. Only an
// object or null is accepted.
TEST(JSONBody, ReadsOneObjectAndStopsWhereItEnds) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"title":"a"})", true},
      {R"(  {"title":"a"} trailing garbage that is never read)", true},
      {R"({"title":"a}"} {)", true},
      {R"({"t":"\"}"})", true},
      {"null", true},
      {"", false},
      {"   ", false},
      {"not json", false},
      {R"({"title":"a")", false},
      {R"(["a"])", false},
      {R"("text")", false},
      {"42", false},
      {R"({"a":1,})", false},
  };
  for (const auto& c : cases) {
    // Chunks of 1 and 3 bytes split strings, escapes and braces across reads, so finding the
    // value's end cannot depend on one read.
    for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
      Request r = JSONRequest(c.body, chunk);
      auto v = ReadJSONObject(r);
      EXPECT_EQ(v.has_value(), c.ok) << c.body << " chunk " << chunk;
      if (!v) {
        EXPECT_TRUE(base::IsError(v.error(), kErrBadJSON));
      }
    }
  }
}

// The trailing bytes after the object stay unread in the body.
TEST(JSONBody, LeavesTheRestUnread) {
  auto body = std::make_shared<StringBody>(R"({"a":1}REST)", 1);
  Request r;
  r.body = body;
  ASSERT_TRUE(ReadJSONObject(r).has_value());
  char buf[16];
  // The buffer holds 16 bytes, but the 1-byte chunk gives one byte per read: the reader consumed
  // exactly through '}', so "R" comes next.
  auto n = body->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "R");
}

TEST(JSONBody, LimitAppliesToWhereTheValueEnds) {
  // big is 9 + 300 + 2 = 311 bytes.
  std::string big = R"({"text":")" + std::string(300, 'x') + R"("})";
  Request r = JSONRequest(big);
  // 311 > 256, so the read fails.
  EXPECT_FALSE(ReadJSONObject(r, 256).has_value());
  Request r2 = JSONRequest(big + std::string(1000, ' '));
  // The limit is exactly 311, and the 1000 trailing spaces do not count, because the limit applies
  // only up to where the value ends.
  EXPECT_TRUE(ReadJSONObject(r2, big.size()).has_value());
  // Leading whitespace counts toward kMaxJSONBody, so a value that ends past the limit is refused.
  Request r3 = JSONRequest(std::string(kMaxJSONBody + 10, ' ') + "{}");
  EXPECT_FALSE(ReadJSONObject(r3).has_value());
}

TEST(JSONBody, FieldsCheckTypes) {
  auto j = *base::ParseJSON(R"({"s":"x","n":null,"b":true,"l":["a",null],"m":{"1":"A"},"bad":5})");
  BodyFields f(j);
  EXPECT_EQ(f.Str("s"), "x");
  // Null and missing fields give nullopt without failing; f.Ok() is still true afterwards.
  EXPECT_EQ(f.Str("n"), std::nullopt);
  EXPECT_EQ(f.Str("missing"), std::nullopt);
  EXPECT_EQ(f.Bool("b"), true);
  // A null inside a list becomes an empty string.
  EXPECT_EQ(f.StrList("l"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(f.StrMap("m")->at("1"), "A");
  EXPECT_TRUE(f.Ok());
  // A field of the wrong type, here a number read as a string, gives nullopt and marks the fields
  // as not Ok.
  EXPECT_EQ(f.Str("bad"), std::nullopt);
  EXPECT_FALSE(f.Ok());
}

TEST(JSONAnswer, CompactWithLineFeedAndEscapes) {
  Recorder rec;
  Answer::Of(*RefusalOf(Refuse(404, "meeting <not> found", "meeting_not_found"))).WriteTo(rec);
  Response r = rec.Take();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"meeting \\u003cnot\\u003e found\",\"code\":\"meeting_not_found\"}\n");
}

TEST(ServeContent, Ranges) {
  const std::string data = "0123456789";
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"", 200, data, ""},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=20-30", 416, "", "bytes */10"},
      {"bytes=1-2,4-5", 200, data, ""},
      {"items=1-2", 200, data, ""},
      {"bytes=x-y", 200, data, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.target = "/f.txt";
    if (!c.range.empty()) r.headers.Set("Range", c.range);
    Recorder rec;
    ServeContent(rec, r, data, "text/plain; charset=utf-8");
    Response resp = rec.Take();
    EXPECT_EQ(resp.status, c.status) << c.range;
    // The body of a 416 answer is not checked.
    if (c.status != 416) {
      EXPECT_EQ(resp.body, c.body) << c.range;
    }
    EXPECT_EQ(resp.headers.Get("Content-Range"), c.content_range) << c.range;
  }
}

}  // namespace
}  // namespace parlox::httpd
