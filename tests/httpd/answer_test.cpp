// A handler's answer as a value: what each kind of Answer writes, what a
// refusal's body holds, and that pieces kept by the answer reach a client
// over the loopback listener whole after the handler has returned.
#include <gtest/gtest.h>

#include "base/http.h"
#include "base/json.h"
#include "httpd/answer.h"
#include "httpd/http.h"
#include "httpd/listener.h"

namespace parlox::httpd {
namespace {

// Each call of the handler builds a fresh Answer from the factory and writes it to the writer,
// ignoring the request, so an Answer can be tested by the same in-process Call as any handler.
Handler Serving(std::function<Answer()> make) {
  return [make = std::move(make)](ResponseWriter& w, Request&) { make().WriteTo(w); };
}

TEST(Answer, EachKindWritesItsHeadAndBody) {
  struct Case {
    std::string name;
    std::function<Answer()> make;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The number of Flush calls the recorded response saw; only the stream case flushes, once
    // after each of its two lines.
    int flushes;
  } cases[] = {
      {"json",
       [] {
         // The expected body keeps the keys in insertion order, "b" before "a", written compactly
         // and ended by a line feed.
         return Answer::JSON(201, base::JSON{{"b", 1}, {"a", "x"}});
       },
       201,
       {{"Content-Type", "application/json"}},
       "{\"b\":1,\"a\":\"x\"}\n",
       0},
      {"empty", [] { return Answer::Empty(204); }, 204, {}, "", 0},
      {"bytes with fields in their order",
       [] { return Answer::Bytes(200, "hello").Set("X-B", "1").Set("Content-Type", "text/plain").Set("X-B", "2"); },
       200,
       {{"Content-Type", "text/plain"}, {"X-B", "2"}},
       "hello",
       0},
      {"pieces",
       [] {
         // The view *kept points into the shared string, so the pieces stay valid only as long as
         // the answer holds kept.
         auto kept = std::make_shared<const std::string>("middle");
         return Answer::Pieces(200, kept, {"<", *kept, ">"});
       },
       200,
       {},
       "<middle>",
       0},
      {"stream",
       [] {
         // The callback writes straight to the response writer, so the body is the two lines
         // joined, and the two flushes are counted.
         return Answer::Stream(200,
                               [](ResponseWriter& w) {
                                 for (const char* line : {"one\n", "two\n"}) {
                                   w.Write(line);
                                   w.Flush();
                                 }
                               })
             .Set("Content-Type", "application/x-ndjson");
       },
       200,
       {{"Content-Type", "application/x-ndjson"}},
       "one\ntwo\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Call(Serving(c.make), "GET", "/");
    EXPECT_EQ(r.status, c.status);
    // Headers are compared as an ordered list. In the bytes case, X-B is set twice but appears
    // once with its last value, listed after Content-Type.
    EXPECT_EQ(r.headers.All(), c.headers);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.flushes, c.flushes);
  }
}

TEST(Refusal, BodyHoldsErrorCodeAndExtrasInOrder) {
  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string body;
  } cases[] = {
      {"message", Refuse(400, "bad json"), 400, R"({"error":"bad json"})"},
      {"code", Refuse(404, "meeting not found", "meeting_not_found"), 404,
       R"({"error":"meeting not found","code":"meeting_not_found"})"},
      {"extras after the code",
       Refuse(Refusal{401, "Enter the code.", "challenge", base::JSON{{"challenge", "totp"}, {"reason", ""}}}), 401,
       R"({"error":"Enter the code.","code":"challenge","challenge":"totp","reason":""})"},
      {"extras without a code", Refuse(Refusal{503, "not yet", "", base::JSON{{"kind", "summary_not_ready"}}}), 503,
       R"({"error":"not yet","kind":"summary_not_ready"})"},
      {"a local path is shortened", Refuse(500, "open /proc/self/status: denied"), 500,
       R"({"error":"open status: denied"})"},
      {"a whole refusal keeps its text", Refuse(Refusal{500, "open /proc/self/status", "", nullptr}), 500,
       R"({"error":"open /proc/self/status"})"},
  };
  // The two path cases differ: Refuse with a status and a message shortens "/proc/self/status" to
  // its last component, while a whole Refusal keeps its text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapping keeps the refusal.
    const Refusal* r = RefusalOf(base::Wrap(c.err, "context"));
    ASSERT_NE(r, nullptr);
    // Answer::Of writes the refusal as JSON under its status. The keys are "error", then "code"
    // only when it is non-empty, then the extras in their order.
    Response got = Call(Serving([r] { return Answer::Of(*r); }), "GET", "/");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body + "\n");
  }
  // An error built without Refuse carries no refusal, so RefusalOf returns null.
  EXPECT_EQ(RefusalOf(base::Error::New("plain")), nullptr);
}

TEST(MapError, ReplacesOnlyTheError) {
  auto to_400 = [](const base::Error& err) { return Refuse(400, err.Message()); };
  // A success passes through MapError with its value; to_400 applies only to an error.
  base::Result<int> ok = MapError(base::Result<int>(7), to_400);
  EXPECT_EQ(*ok, 7);
  // The failed Status comes out carrying to_400's refusal in place of the plain error, so
  // RefusalOf finds status 400 on it.
  base::Status failed = MapError(base::Status(base::Fail(base::Error::New("no"))), to_400);
  ASSERT_FALSE(failed);
  ASSERT_NE(RefusalOf(failed.error()), nullptr);
  EXPECT_EQ(RefusalOf(failed.error())->status, 400);
}

// Large pieces go out from the bytes the answer keeps, after the handler has
// returned and its locals are gone.
TEST(Answer, KeptPiecesReachAClientWhole) {
  // 3 << 20 is 3,145,728 bytes, large enough that the pieces are still being sent after the
  // handler has returned.
  const std::string big(3 << 20, 'x');
  auto listener = Listener::Start(Serving([&big] {
    auto kept = std::make_shared<const std::string>(big);
    const std::string_view all = *kept;
    // Four pieces: "[", the two halves of the kept string, and "]". Content-Length is 3,145,728 +
    // 2 = 3,145,730, the sum of the pieces' sizes.
    return Answer::Pieces(200, kept, {"[", all.substr(0, all.size() / 2), all.substr(all.size() / 2), "]"})
        .Set("Content-Length", std::to_string(big.size() + 2));
  }));
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  base::http::Request req;
  req.method = "GET";
  req.url = (*listener)->URL() + "/";
  // A real client over the loopback listener, so the body goes over a socket rather than into a
  // recorder.
  auto got = base::http::DefaultClient().Do(base::Background(), req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "[" + big + "]");
  (*listener)->Shutdown(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace parlox::httpd
