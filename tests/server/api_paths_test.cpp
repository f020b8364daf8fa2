// Every path under /api/ answers JSON on the real loopback listener: a path
// the router would rewrite ("." and ".." segments, doubled slashes) or a
// malformed escape gets the API's error body, never a redirect to the front
// end or a plain-text page, and never reaches another meeting's route.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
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

  std::unique_ptr<httpd::Listener> listener_;
};

TEST_F(APIPaths, UncleanPathsAndBadEscapesGetJSONErrors) {
  const std::string id = NewMeeting();
  ASSERT_FALSE(id.empty());
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string code;  // the error body's "code", when it has one
  } cases[] = {
      {http::verb::get, "/api/meetings/../../etc/passwd", 404, "meeting_not_found"},
      {http::verb::get, "/api/meetings/" + id + "/../../action-items", 404, "meeting_not_found"},
      {http::verb::get, "/api/meetings/./" + id, 404, "meeting_not_found"},
      {http::verb::get, "/api/meetings/" + id + "/transcript/..", 404, "meeting_not_found"},
      // Cleaned, this would be DELETE /api/meetings/<id>.
      {http::verb::delete_, "/api/meetings/" + id + "/notes/..", 404, "meeting_not_found"},
      {http::verb::get, "/api/../index.html", 400, ""},
      {http::verb::get, "/api//meetings", 400, ""},
      {http::verb::get, "/api/meetings/%zz", 400, ""},
      {http::verb::get, "/api/meetings/" + id + "%2", 400, ""},
      {http::verb::get, "/api/projects/%", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto res = Raw(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    EXPECT_EQ(res[http::field::content_type], "application/json");
    auto body = base::ParseJSON(res.body());
    ASSERT_TRUE(body.has_value()) << res.body();
    EXPECT_TRUE(body->contains("error")) << res.body();
    EXPECT_EQ(body->value("code", ""), c.code);
  }
  // The meeting that an unclean DELETE would have named after cleaning is still there.
  EXPECT_EQ(Do("GET", "/api/meetings/" + id).status, 200);
  // Clean paths still reach their routes.
  EXPECT_EQ(Raw(http::verb::get, "/api/meetings/" + id).result_int(), 200);
}

}  // namespace
}  // namespace parlox::server
