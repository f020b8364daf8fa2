/*
 * Tests the cloudsync client against a recorded fake server, mostly over TLS. The checks cover how
 * each HTTP status becomes a typed or sentinel error, the exact requests put on the wire, blob
 * conflict and version handling, paginated listing with cursor-loop detection, the limit of plain
 * http to loopback, transport faults, and the password breach range query. The fixture shares one
 * server and one client per test. Each case replaces a route and then reads back the server's
 * recorded requests or counts, so checks depend on the order of the calls before them.
 */
#include "cloudsync/client.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "fakes/fake_server.h"
#include "support/confined.h"
#include "support/strict.h"

namespace parlox::cloudsync {
namespace {

using fakes::FakeServer;
using fakes::Reply;

// Builds an HTTP client that also trusts the fake server's test CA, which TLS calls need to
// connect.
std::shared_ptr<const base::http::Client> Trusting(const FakeServer& s) {
  return std::make_shared<base::http::Client>(base::http::ClientOptions{.extra_ca_file = s.CaFile()});
}

class ClientTest : public ::testing::Test {
 protected:
  FakeServer server_{FakeServer::Options{.tls = true}};
  // Even with the trailing slash on the base URL, request targets carry no double slash, as
  // RequestShapes checks.
  Client client_{server_.BaseURL() + "/", Trusting(server_)};
};

// Every status of the service becomes the documented error.
TEST_F(ClientTest, StatusTable) {
  // An empty message means the call must succeed. The errors in is must all match through IsError.
  // challenge and retry_after say whether a ChallengeError or a ThrottledError is expected, and
  // with what fields.
  struct Case {
    std::string name;
    Reply reply;
    std::string message;
    std::vector<const base::Error*> is;
    std::optional<ChallengeError> challenge;
    std::optional<int64_t> retry_after;
  };
  // Takes the reply by value and returns a copy with one header added.
  auto with_header = [](Reply r, std::string k, std::string v) {
    r.headers.emplace_back(std::move(k), std::move(v));
    return r;
  };
  // Details to note: 201 is a failure while 200, 202 and 204 are not. A 401 or 403 carrying a
  // challenge becomes a ChallengeError, not unauthorized. Known 409 codes match both kErrConflict
  // and their own error. retry_after 0 is reported as 1s. A Retry-After header "  30 " reads as 30
  // but gives no ThrottledError. Bodies are trimmed in messages ("forbidden " becomes
  // "forbidden").
  std::vector<Case> cases = {
      {"200", Reply::JSON("{}"), "", {}, {}, {}},
      {"202", Reply::JSON("{}", 202), "", {}, {}, {}},
      {"204", Reply::JSON("", 204), "", {}, {}, {}},
      {"201 is a failure",
       Reply::JSON(R"({"ok":true})", 201),
       R"(cloudsync: unexpected status 201: {"ok":true})",
       {},
       {},
       {}},
      {"401 verification challenge",
       Reply::JSON(R"({"challenge":"email","error":"verification_required"})", 401),
       "cloudsync: email required",
       {},
       ChallengeError{"email", ""},
       {}},
      {"401 expired code",
       Reply::JSON(R"({"challenge":"email","error":"code_expired"})", 401),
       "cloudsync: email required (code_expired)",
       {},
       ChallengeError{"email", "code_expired"},
       {}},
      {"401 plain",
       Reply::JSON(" {\"error\":\"nope\"}\n", 401),
       R"(cloudsync: unauthorized: {"error":"nope"})",
       {&kErrUnauthorized},
       {},
       {}},
      {"403 totp challenge",
       Reply::JSON(R"({"challenge":"totp","error":"invalid_code"})", 403),
       "cloudsync: totp required (invalid_code)",
       {},
       ChallengeError{"totp", "invalid_code"},
       {}},
      {"403 invalid code",
       Reply::JSON(R"({"error":"invalid_code"})", 403),
       "cloudsync: invalid code",
       {&kErrInvalidCode},
       {},
       {}},
      {"403 other", Reply::Text("forbidden ", 403), "cloudsync: unexpected status 403: forbidden", {}, {}, {}},
      {"404", Reply::Text("gone", 404), "cloudsync: not found: gone", {&kErrNotFound}, {}, {}},
      {"409 totp_not_enabled",
       Reply::JSON(R"({"error":"totp_not_enabled"})", 409),
       "cloudsync: conflict: cloudsync: two-factor not enabled",
       {&kErrConflict, &kErrTOTPNotEnabled},
       {},
       {}},
      {"409 already_verified",
       Reply::JSON(R"({"error":"already_verified"})", 409),
       "cloudsync: conflict: cloudsync: email already verified",
       {&kErrConflict, &kErrAlreadyVerified},
       {},
       {}},
      {"409 other",
       Reply::JSON(R"({"error":"email_taken"})", 409),
       R"(cloudsync: conflict: {"error":"email_taken"})",
       {&kErrConflict},
       {},
       {}},
      {"413", Reply::Text("big", 413), "cloudsync: blob too large: big", {&kErrBlobTooLarge}, {}, {}},
      {"429 throttled at 0",
       Reply::JSON(R"({"error":"resend_throttled","retry_after":0})", 429),
       "cloudsync: resend throttled, retry after 1s",
       {&kErrRateLimited},
       {},
       1},
      {"429 throttled at 42",
       Reply::JSON(R"({"error":"resend_throttled","retry_after":42})", 429),
       "cloudsync: resend throttled, retry after 42s",
       {&kErrRateLimited},
       {},
       42},
      {"429 Retry-After",
       with_header(Reply::JSON(R"({"error":"slow_down"})", 429), "Retry-After", "  30 "),
       "cloudsync: rate limited: retry after 30s",
       {&kErrRateLimited},
       {},
       {}},
      {"429 bare", Reply::Text("slow", 429), "cloudsync: rate limited: slow", {&kErrRateLimited}, {}, {}},
      {"503 email",
       Reply::JSON(R"({"error":"email_unavailable"})", 503),
       "cloudsync: email unavailable",
       {&kErrEmailUnavailable},
       {},
       {}},
      {"503 other", Reply::Text("down", 503), "cloudsync: unexpected status 503: down", {}, {}, {}},
      {"507", Reply::Text("full", 507), "cloudsync: storage quota exceeded: full", {&kErrQuotaExceeded}, {}, {}},
      {"500", Reply::Text("boom", 500), "cloudsync: unexpected status 500: boom", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes through ResendCode on the same route, which is replaced each time.
    server_.Route("POST", "/verify/resend", c.reply);
    auto st = client_.ResendCode(base::Background(), "a@b.c", "hash");
    if (c.message.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.message);
    for (const base::Error* e : c.is) EXPECT_TRUE(base::IsError(st.error(), *e)) << e->Message();
    // AsError gives null when the error is not of that type, so an unexpected typed error fails
    // the check as well.
    const auto* ch = base::AsError<ChallengeError>(st.error());
    EXPECT_EQ(ch != nullptr, c.challenge.has_value());
    if (ch && c.challenge) {
      EXPECT_EQ(ch->challenge, c.challenge->challenge);
      EXPECT_EQ(ch->reason, c.challenge->reason);
    }
    const auto* th = base::AsError<ThrottledError>(st.error());
    EXPECT_EQ(th != nullptr, c.retry_after.has_value());
    if (th && c.retry_after) {
      EXPECT_EQ(th->retry_after, *c.retry_after);
    }
  }
  // An answer record is needed where an operation reads one: an empty 200 is a decoding error.
  server_.Route("POST", "/sessions/revoke-others", Reply::JSON(""));
  EXPECT_FALSE(client_.RevokeOtherSessions(base::Background(), "t").has_value());
  // A wrong current password is its own error; other 401s stay as they are.
  server_.RouteSequence("POST", "/account/change-password",
                        {Reply::JSON(R"({"error":"invalid credentials"})", 401), Reply::JSON("{}", 401)});
  auto wrong = client_.ChangePassword(base::Background(), "t", {});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().SameAs(kErrWrongCurrentPassword));
  auto other = client_.ChangePassword(base::Background(), "t", {});
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::IsError(other.error(), kErrUnauthorized));
  EXPECT_FALSE(other.error().SameAs(kErrWrongCurrentPassword));
}

// What goes on the wire: paths, escaping, headers in order, bodies in field order.
TEST_F(ClientTest, RequestShapes) {
  // Four routes for four calls in this order, so reqs[0] to reqs[3] line up with them.
  server_.Route("GET", "/auth-params", Reply::JSON(R"({"auth_salt":"s","kdf_params":"p"})"));
  server_.Route("POST", "/login", Reply::JSON(R"({"session_token":"t","session_id":"i","wrapped_master_key":"w"})"));
  server_.Route("DELETE", "/sessions/*", Reply::JSON("", 204));
  server_.Route("PUT", "/blobs/*", Reply::JSON(R"({"version":7})"));
  // The email goes in the query with '+', space and '@' percent-encoded; a space becomes %20, not
  // '+'.
  auto sp = client_.AuthParams(base::Background(), "a+b c@x.y");
  ASSERT_TRUE(sp) << sp.error().Message();
  EXPECT_EQ(sp->salt, "s");
  // The expected body keeps the field order and leaves out the empty fourth field.
  auto login = client_.LoginWith(base::Background(), LoginRequest{"e@x", "h", {"dev", "Box"}, "", "123456"});
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(login->session_id, "i");
  // The session id is escaped as one path segment, with '/' becoming %2F.
  ASSERT_TRUE(client_.RevokeSession(base::Background(), "tok", "a/b c"));
  // Token, blob id "m 1", data, and expected version 3, which is sent as the x-expected-version
  // header.
  auto put = client_.PutBlob(base::Background(), "tok", "m 1", "data", 3);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->version, 7);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/auth-params?email=a%2Bb%20c%40x.y");
  EXPECT_FALSE(reqs[0].HasHeader("authorization"));
  EXPECT_EQ(reqs[1].body,
            R"({"email":"e@x","auth_hash":"h","device_id":"dev","device_name":"Box","totp_code":"123456"})");
  EXPECT_EQ(reqs[1].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[2].target, "/sessions/a%2Fb%20c");
  EXPECT_EQ(reqs[2].Header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[3].target, "/blobs/m%201");
  // Only the headers of interest are kept, in the order received, to check that the content type
  // comes first and authorization last.
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[3].headers) {
    if (k == "content-type" || k.starts_with("x-") || k == "authorization") names.push_back(k);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "x-checksum", "x-expected-version", "authorization"}));
  EXPECT_EQ(reqs[3].Header("x-checksum"), base::SHA256Hex("data"));
  EXPECT_EQ(reqs[3].Header("x-expected-version"), "3");
  EXPECT_EQ(reqs[3].Header("content-type"), "application/octet-stream");
}

TEST_F(ClientTest, BlobAnswers) {
  // 409 gives the service's record, no error.
  server_.RouteSequence("PUT", "/blobs/*",
                        {Reply::JSON(R"({"id":"m","version":4,"checksum":"c","size_bytes":9,"updated_at":1})", 409),
                         Reply::Text("not json", 409), Reply::JSON(R"({"error":"x"})", 401)});
  auto conflict = client_.PutBlob(base::Background(), "t", "m", "x", 1);
  ASSERT_TRUE(conflict) << conflict.error().Message();
  ASSERT_TRUE(conflict->conflict);
  EXPECT_EQ(conflict->conflict->version, 4);
  EXPECT_EQ(conflict->version, 0);
  auto bad = client_.PutBlob(base::Background(), "t", "m", "x", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("cloudsync: malformed 409 body: ")) << bad.error().Message();
  // A refused token is the unauthorized error, as for a fetch.
  auto unauthorized = client_.PutBlob(base::Background(), "t", "m", "x", 1);
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(base::IsError(unauthorized.error(), kErrUnauthorized));
  EXPECT_EQ(unauthorized.error().Message(), R"(cloudsync: unauthorized: {"error":"x"})");

  // GetBlob takes the version from X-Version. Without that header the blob is refused even though
  // its body arrived, and a 401 is unauthorized.
  Reply with_version = Reply::Text("blob");
  with_version.headers.emplace_back("X-Version", "12");
  server_.RouteSequence("GET", "/blobs/*", {with_version, Reply::Text("blob"), Reply::Text("no", 401)});
  auto got = client_.GetBlob(base::Background(), "t", "m");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->data, "blob");
  EXPECT_EQ(got->version, 12);
  auto missing = client_.GetBlob(base::Background(), "t", "m");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("cloudsync: malformed X-Version header: "));
  auto refused = client_.GetBlob(base::Background(), "t", "m");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::IsError(refused.error(), kErrUnauthorized));
}

TEST_F(ClientTest, ListingPagesAndCursors) {
  // The first page is keyed by the empty cursor. A cursor of "" ends the listing. In the cycle
  // case A, B, A fails on the third request, so the client checks every cursor seen so far, not
  // only the previous one.
  struct Case {
    std::string name;
    std::map<std::string, std::string> pages;  // cursor → body
    size_t want_blobs;                         // when no error
    std::string error;                         // prefix
    size_t requests;
  } cases[] = {
      {"one page without next_cursor", {{"", R"({"blobs":[{"id":"a","version":1}]})"}}, 1, "", 1},
      {"three pages",
       {{"", R"({"blobs":[{"id":"a","version":1}],"next_cursor":"p2"})"},
        {"p2", R"({"blobs":[{"id":"b","version":1}],"next_cursor":"p3"})"},
        {"p3", R"({"blobs":[],"next_cursor":""})"}},
       2,
       "",
       3},
      {"cursor repeats itself",
       {{"", R"({"blobs":[],"next_cursor":"x"})"}, {"x", R"({"blobs":[],"next_cursor":"x"})"}},
       0,
       "cloudsync: list cursor did not advance (\"x\")",
       2},
      {"cursor cycle",
       {{"", R"({"blobs":[],"next_cursor":"A"})"},
        {"A", R"({"blobs":[],"next_cursor":"B"})"},
        {"B", R"({"blobs":[],"next_cursor":"A"})"}},
       0,
       "cloudsync: list cursor did not advance (\"A\")",
       3},
      {"missing blobs", {{"", R"({"next_cursor":null})"}}, 0, "cloudsync: list response missing \"blobs\"", 1},
      {"not an object", {{"", "[]"}}, 0, "cloudsync: malformed list response: ", 1},
      {"cursor not text", {{"", R"({"blobs":[],"next_cursor":5})"}}, 0, "cloudsync: malformed \"next_cursor\"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // c is captured by reference. A cursor with no page gets a 500, so any extra request shows up
    // as an error and in the count.
    server_.Route("GET", "/blobs", [&](const fakes::RecordedRequest& r) {
      auto it = c.pages.find(r.Query("cursor"));
      return it == c.pages.end() ? Reply::Text("no page", 500) : Reply::JSON(it->second);
    });
    auto list = client_.ListBlobs(base::Background(), "t");
    if (c.error.empty()) {
      ASSERT_TRUE(list) << list.error().Message();
      EXPECT_EQ(list->size(), c.want_blobs);
    } else {
      ASSERT_FALSE(list);
      EXPECT_TRUE(list.error().Message().starts_with(c.error)) << list.error().Message();
    }
    // The count shows the client stops right at the end of the listing or at the first bad page.
    EXPECT_EQ(server_.Count("GET", "/blobs"), c.requests);
  }
}

// Transport faults end in an error, never a hang or a half answer taken as whole.
// The cloud service keeps https: plain http reaches only this computer, even
// with a client whose other requests may go anywhere.
TEST(CloudAddress, PlainHTTPOnlyToThisComputer) {
  // No TLS here: plain http to loopback must work with the default client.
  FakeServer local;
  local.Route("GET", "/sessions", Reply::JSON(R"({"sessions":[]})"));
  EXPECT_TRUE(Client(local.BaseURL()).ListSessions(base::Background(), "t")) << "plain http on loopback";
  // Neither target is this computer, so both are refused with kErrInsecureURL even through a
  // client with no extra trust.
  for (const std::string url : {"http://192.0.2.1:9", "http://cloud.lan"}) {
    auto r = Client(url, std::make_shared<base::http::Client>()).ListSessions(base::Background(), "t");
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(base::IsError(r.error(), base::http::kErrInsecureURL)) << url << ": " << r.error().Message();
  }
  // Nor a cloud server on another host of a network of the test's own.
  const auto why = test::OnAnotherHost([](const std::string& address) {
    FakeServer lan({.address = address});
    lan.Route("GET", "/sessions", Reply::JSON(R"({"sessions":[]})"));
    auto r = Client(lan.BaseURL()).ListSessions(base::Background(), "t");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsError(r.error(), base::http::kErrInsecureURL)) << r.error().Message();
    EXPECT_EQ(lan.Count("GET", "/sessions"), 0u);
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

TEST_F(ClientTest, TransportFaults) {
  // A redirect is not followed.
  Reply redirect = Reply::Text("", 307);
  redirect.headers.emplace_back("Location", server_.BaseURL() + "/elsewhere");
  server_.Route("GET", "/sessions", redirect);
  server_.Route("GET", "/elsewhere", Reply::JSON(R"({"sessions":[]})"));
  auto r = client_.ListSessions(base::Background(), "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("cloudsync: unexpected status 307")) << r.error().Message();
  EXPECT_EQ(server_.Count("GET", "/elsewhere"), 0u);

  // A body cut short of its Content-Length.
  Reply cut = Reply::JSON(R"({"sessions":[{"id":"a","device_name":"b"}]})");
  // The body stops 10 bytes in, short of its Content-Length, and must not be parsed as a whole
  // answer.
  cut.cut_body = 10;
  server_.Route("GET", "/sessions", cut);
  auto short_body = client_.ListSessions(base::Background(), "t");
  ASSERT_FALSE(short_body);

  // A stall ends at the client's limit.
  Client impatient(server_.BaseURL(), Trusting(server_), std::chrono::milliseconds(300));
  server_.Route("GET", "/sessions", Reply::Stall());
  auto stalled = impatient.ListSessions(base::Background(), "t");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(base::IsError(stalled.error(), base::kErrDeadlineExceeded)) << stalled.error().Message();

  // An answer larger than the client reads.
  server_.Route("GET", "/sessions", Reply::JSON(std::string(kMaxJSONAnswer + 10, ' ') + "{}"));
  auto large = client_.ListSessions(base::Background(), "t");
  ASSERT_FALSE(large);
  EXPECT_TRUE(base::IsError(large.error(), kErrAnswerTooLarge));

  // A client that does not trust the test CA refuses the connection.
  server_.Route("GET", "/sessions", Reply::JSON(R"({"sessions":[]})"));
  server_.ClearRequests();
  // Built without the test CA, so the TLS handshake fails and the cleared server records no
  // request.
  Client untrusting(server_.BaseURL());
  auto refused = untrusting.ListSessions(base::Background(), "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(server_.Count("GET", "/sessions"), 0u);
  // An absent list is an empty one.
  auto empty = client_.ListSessions(base::Background(), "t");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

// The password's upper-case SHA-1 hex is split into a five-character prefix, sent in the path, and
// a suffix matched in the answer regardless of case. A padding line with 0, an absent suffix and a
// count that is not a number all give 0, not an error. A non-200 status is an error.
TEST(BreachCheck, RangeQuery) {
  FakeServer range(FakeServer::Options{.tls = true});
  const std::string hex = base::SHA1HexUpper("hunter2");
  std::string suffix_lower = hex.substr(5);
  // The lower-case suffix checks that matching ignores case.
  for (char& c : suffix_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    Reply reply;
    int64_t count;
    std::string error;
  } cases[] = {
      {"lower-case suffix", Reply::Text("0000000000000000000000000000000000A:5\r\n" + suffix_lower + ":3\r\n"), 3, ""},
      {"padding line with 0", Reply::Text(hex.substr(5) + ":0\n"), 0, ""},
      {"absent", Reply::Text("0000000000000000000000000000000000A:5\n"), 0, ""},
      {"junk count", Reply::Text(hex.substr(5) + ":many\n"), 0, ""},
      {"status", Reply::Text("", 503), 0, "pwned passwords: status 503"},
  };
  auto http = Trusting(range);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    range.ClearRequests();
    range.Route("GET", "/range/*", c.reply);
    // The prefix is appended directly after "/range/".
    auto n = PasswordBreachCount(base::Background(), http.get(), range.BaseURL() + "/range/", "hunter2");
    if (c.error.empty()) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, c.count);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), c.error);
    }
    auto reqs = range.Requests();
    // Each call makes exactly one GET carrying the padding and user-agent headers, and the plain
    // password never appears in the body.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/range/" + hex.substr(0, 5));
    EXPECT_EQ(reqs[0].Header("add-padding"), "true");
    EXPECT_EQ(reqs[0].Header("user-agent"), "Parlox");
    EXPECT_EQ(reqs[0].body.find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace parlox::cloudsync
