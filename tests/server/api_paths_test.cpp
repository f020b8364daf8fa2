// Every path under /api/ answers JSON on the real loopback listener: a path
// the router would rewrite ("." and ".." segments, doubled slashes) or a
// malformed escape gets the API's error body, never a redirect to the front
// end or a plain-text page, and never reaches another meeting's route.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/json.h"
#include "httpd/guard.h"
#include "httpd/listener.h"
#include "server_fixture.h"

namespace parlox::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::ServerFixture;

class APIPaths : public ServerFixture {
 protected:
  void SetUp() override {
    Build();
    auto l = httpd::Listener::Bind({});
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = std::move(*l);
    listener_->Serve(httpd::LoopbackGuard(srv_->AsHandler(), listener_->Port()));
  }

  void TearDown() override {
    if (listener_) listener_->Shutdown(std::chrono::seconds(1));
    ServerFixture::TearDown();
  }

  // Sends the target exactly as given (no client cleans it first).
  http::response<http::string_body> Raw(http::verb method, const std::string& target) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address_v4("127.0.0.1"), listener_->Port()});
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(listener_->Port()));
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return res;
  }

  // The answer is the API's JSON error with that status and "code" ("" for none).
  static void ExpectJSONError(const http::response<http::string_body>& res, int status, const std::string& code) {
    EXPECT_EQ(res.result_int(), status) << res.body();
    EXPECT_EQ(res[http::field::content_type], "application/json");
    auto body = base::ParseJSON(res.body());
    ASSERT_TRUE(body.has_value()) << res.body();
    EXPECT_TRUE(body->contains("error")) << res.body();
    EXPECT_EQ(body->value("code", ""), code);
  }

  std::unique_ptr<httpd::Listener> listener_;
};

// A request under /api/ that no route takes, by an unclean path, a bad
// escape or a path or method without a route, is a JSON error: 404, 400, or
// 405 with the methods that path takes when another method has a route there.
// Every other path is still the front end's, whatever its method.
TEST_F(APIPaths, RequestsNoRouteTakesGetJSONErrors) {
  const std::string id = NewMeeting();
  ASSERT_FALSE(id.empty());
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string code;   // the error body's "code", when it has one
    std::string allow;  // for a 405
  } cases[] = {
      {http::verb::get, "/api/meetings/../../etc/passwd", 404, "meeting_not_found", ""},
      {http::verb::get, "/api/meetings/" + id + "/../../action-items", 404, "meeting_not_found", ""},
      {http::verb::get, "/api/meetings/./" + id, 404, "meeting_not_found", ""},
      {http::verb::get, "/api/meetings/" + id + "/transcript/..", 404, "meeting_not_found", ""},
      // Cleaned, this would be DELETE /api/meetings/<id>.
      {http::verb::delete_, "/api/meetings/" + id + "/notes/..", 404, "meeting_not_found", ""},
      {http::verb::get, "/api/../index.html", 400, "", ""},
      {http::verb::get, "/api//meetings", 400, "", ""},
      {http::verb::get, "/api/meetings/%zz", 400, "", ""},
      {http::verb::get, "/api/meetings/" + id + "%2", 400, "", ""},
      {http::verb::get, "/api/projects/%", 400, "", ""},
      {http::verb::get, "/api/nonexistent", 404, "endpoint_not_found", ""},
      {http::verb::post, "/api/nonexistent", 404, "endpoint_not_found", ""},
      {http::verb::get, "/api", 404, "endpoint_not_found", ""},
      {http::verb::get, "/api/", 404, "endpoint_not_found", ""},
      {http::verb::get, "/api/meetings/" + id + "/nothing/here", 404, "endpoint_not_found", ""},
      {http::verb::delete_, "/api/config", 405, "method_not_allowed", "GET, HEAD, PUT"},
      {http::verb::post, "/api/config", 405, "method_not_allowed", "GET, HEAD, PUT"},
      {http::verb::get, "/api/meetings/" + id + "/notes", 405, "method_not_allowed", "POST"},
      {http::verb::put, "/api/healthz", 404, "endpoint_not_found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto res = Raw(c.method, c.target);
    ExpectJSONError(res, c.status, c.code);
    EXPECT_EQ(std::string(res[http::field::allow]), c.allow);
  }
  // The meeting that an unclean DELETE would have named after cleaning is still there.
  EXPECT_EQ(Do("GET", "/api/meetings/" + id).status, 200);
  // Clean paths still reach their routes.
  EXPECT_EQ(Raw(http::verb::get, "/api/meetings/" + id).result_int(), 200);
  // The front end's paths, under any method, get what the front end gives
  // for its own first page (the page, or its 404 in a build without it).
  const auto page = Raw(http::verb::get, "/");
  for (const auto& [method, target] : std::vector<std::pair<http::verb, std::string>>{
           {http::verb::get, "/settings/cloud"}, {http::verb::get, "/apis"}, {http::verb::post, "/meetings/x"}}) {
    SCOPED_TRACE(target);
    auto res = Raw(method, target);
    EXPECT_EQ(res.result_int(), page.result_int());
    EXPECT_EQ(res[http::field::content_type], page[http::field::content_type]);
    EXPECT_EQ(res.body(), page.body());
  }
}

// A JSON body over its route's limit is 413 with the limit named, and the
// rest of it is dropped before the connection closes, so that a client that
// sends its whole body before it reads (as most do) reads the answer rather
// than a reset; a body within the limit is still taken, up to the limit's
// last byte, whether its length is declared or it comes in chunks.
TEST_F(APIPaths, AJSONBodyOverTheLimitIs413AndDrained) {
  const std::string id = NewMeeting();
  ASSERT_FALSE(id.empty());
  const std::string notes = "/api/meetings/" + id + "/notes";
  struct Case {
    std::string name;
    std::string target;
    size_t size;  // of the body sent
    int status;
    std::string limit;     // named in the error, "" for none
    bool chunked = false;  // sent in chunks, without a declared length
  } cases[] = {
      {"a note just over 1 MiB", notes, (1u << 20) + 10, 413, "1 MiB"},
      {"a note of 6 MiB", notes, 6u << 20, 413, "1 MiB"},
      {"settings of 3 MiB", "/api/config", 3u << 20, 413, "1 MiB"},
      {"pasted guests over their own limit", "/api/guests/parse", 300u << 10, 413, "256 KiB"},
      {"a note within the limit", notes, 900u << 10, 200, ""},
      {"a note of exactly 1 MiB", notes, 1u << 20, 200, ""},
      {"a note of 1 MiB and a byte", notes, (1u << 20) + 1, 413, "1 MiB"},
      {"a note of exactly 1 MiB in chunks", notes, 1u << 20, 200, "", true},
      {"a note of 1 MiB and a byte in chunks", notes, (1u << 20) + 1, 413, "1 MiB", true},
      {"pasted guests of exactly their limit", "/api/guests/parse", 256u << 10, 200, ""},
      {"pasted guests of their limit and a byte", "/api/guests/parse", (256u << 10) + 1, 413, "256 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.target.ends_with("/notes") ? "note" : c.target.ends_with("/parse") ? "text" : "lang";
    std::string body = R"({")" + key + R"(":")";
    body += std::string(c.size - body.size() - 2, 'n');
    body += R"("})";
    ASSERT_EQ(body.size(), c.size);
    const std::string method = c.target == "/api/config" ? "PUT" : "POST";
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n",
                                      method, c.target, listener_->Port());
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      constexpr size_t kChunk = 64u << 10;
      for (size_t at = 0; at < body.size(); at += kChunk) {
        const size_t n = std::min(kChunk, body.size() - at);
        request += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request += fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
    }
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address_v4("127.0.0.1"), listener_->Port()});
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(request), ec);
    EXPECT_FALSE(ec) << "the connection was cut while the client sent its body: " << ec.message();
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res, ec);
    ASSERT_FALSE(ec) << "no answer: " << ec.message();
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    auto answer = base::ParseJSON(res.body());
    ASSERT_TRUE(answer.has_value()) << res.body();
    if (c.status == 413) {
      EXPECT_EQ(answer->value("code", ""), "body_too_large");
      EXPECT_NE(answer->value("error", "").find(c.limit), std::string::npos) << res.body();
      EXPECT_EQ(answer->value("limit_bytes", 0u), c.limit == "1 MiB" ? 1u << 20 : 256u << 10);
    }
  }
  auto meeting = Do("GET", "/api/meetings/" + id);
  ASSERT_EQ(meeting.status, 200);
  EXPECT_EQ(meeting.json["notes"].size(), 3u) << "only the notes within the limit";
}

}  // namespace
}  // namespace parlox::server
