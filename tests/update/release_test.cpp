/*
 * Tests the release feed client against a fake server. FakeFeed pairs a server, whose routes
 * return canned replies and record each request, with a client from feed.Client() pointed at it.
 * ReleaseJSON builds a release document whose asset URLs lead back to that server. Each test
 * routes replies, calls Latest, CheckForUpdate or Download, then inspects the returned Result and
 * the recorded requests. A download is read by calling Read until it returns an empty string (the
 * end) or an error, and the client's request_timeout and stall_timeout are set before the call
 * they are meant to limit.
 */
#include <gtest/gtest.h>

#include "base/http.h"
#include "update/feed.h"
#include "update/installer.h"

namespace parlox::update {
namespace {

using fakes::Reply;
using namespace std::chrono_literals;

// One trailing slash on the base URL is dropped before "/releases/latest" is appended, so
// "/update" and "/update/" ask for the same path, but "/update//" keeps one extra slash and asks
// for "/update//releases/latest".
TEST(Latest, BaseURLTrailingSlashes) {
  struct Case {
    std::string base;
    std::string requested;
  } cases[] = {
      {"/update", "/update/releases/latest"},
      {"/update/", "/update/releases/latest"},
      {"/update//", "/update//releases/latest"},
  };
  for (const auto& c : cases) {
    FakeFeed feed;
    // The "*" route answers any path, so a wrongly built path is still recorded and shows up in
    // the path check below instead of as a failed request.
    feed.server.Route("GET", "*", Reply::JSON(ReleaseJSON(feed, "v1.0.0", {})));
    auto rel = feed.Client(c.base).Latest(base::Background());
    ASSERT_TRUE(rel.has_value()) << c.base << ": " << rel.error().Message();
    const auto reqs = feed.server.Requests();
    // A single recorded request means the client sent no retry and followed no redirect for a
    // plain 200 answer.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.requested) << c.base;
    EXPECT_EQ(reqs[0].Header("accept"), "application/vnd.github+json");
  }
}

// Asset URLs come back absolute: ReleaseJSON given "/dl/s" must decode to feed.URL("/dl/s"), and
// assets keep the order the JSON lists them in.
TEST(Latest, DecodesTheRelease) {
  FakeFeed feed;
  feed.server.Route("GET", "/update/releases/latest",
                    Reply::JSON(ReleaseJSON(feed, "v1.4.0", {{"a.tar.gz", "/dl/a"}, {"a.tar.gz.sha256", "/dl/s"}})));
  auto rel = feed.Client().Latest(base::Background());
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  EXPECT_EQ(rel->tag_name, "v1.4.0");
  EXPECT_EQ(rel->body, "Notes");
  EXPECT_EQ(rel->html_url, "https://example.com/r/v1.4.0");
  // published_at is parsed into a time value, so this compares it after formatting back to RFC
  // 3339 in UTC with a Z suffix.
  EXPECT_EQ(rel->published_at.FormatRFC3339(), "2026-12-01T10:00:00Z");
  ASSERT_EQ(rel->assets.size(), 2u);
  EXPECT_EQ(rel->assets[1].name, "a.tar.gz.sha256");
  EXPECT_EQ(rel->assets[1].browser_download_url, feed.URL("/dl/s"));
}

// Only the start of each message is compared. A 404 gets its own wording, while other bad statuses
// report the number. Text that is not JSON, an HTML page, a wrongly typed field or an unparsable
// time each fail with a decode or fetch message. The last case has a body string of exactly
// kMaxFeedBytes characters, which with the JSON around it is over the limit.
TEST(Latest, Failures) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // prefix of the error text
  } cases[] = {
      {"no release", Reply::JSON(R"({"message":"Not Found"})", 404), "update: no releases published"},
      {"server error", Reply::Text("oops", 500), "fetch latest release: status 500"},
      {"not JSON", Reply::JSON("release v1"), "decode latest release: invalid JSON"},
      {"a web page", Reply::JSON("<html>"), "fetch latest release: a web page answered instead of the update server"},
      {"wrong type", Reply::JSON(R"({"tag_name":5})"), "decode latest release: json: cannot read tag_name"},
      {"bad time", Reply::JSON(R"({"tag_name":"v1.0.0","published_at":"yesterday"})"), "decode latest release: "},
      {"too large", Reply::JSON(R"({"body":")" + std::string(kMaxFeedBytes, 'x') + R"("})"),
       "decode latest release: answer larger than"},
  };
  for (auto& c : cases) {
    FakeFeed feed;
    feed.server.Route("GET", "/update/releases/latest", c.reply);
    auto rel = feed.Client().Latest(base::Background());
    ASSERT_FALSE(rel.has_value()) << c.name;
    EXPECT_TRUE(rel.error().Message().starts_with(c.error)) << c.name << ": " << rel.error().Message();
  }
  // The 404 answer is also checked by error identity through Is, so callers need not match text;
  // the body "{}" shows that the status alone, not a message field, decides this.
  FakeFeed feed;
  feed.server.Route("GET", "/update/releases/latest", Reply::JSON("{}", 404));
  EXPECT_TRUE(feed.Client().Latest(base::Background()).error().Is(kErrNoReleases));
}

// A client made by NewReleaseClient for the same URL, instead of by feed.Client(), must fail to
// fetch from the fake server; the 2 s timeout bounds that attempt.
TEST(Latest, UntrustedFeedAndPlainHTTPElsewhereAreRefused) {
  FakeFeed feed;
  feed.server.Route("GET", "*", Reply::JSON(ReleaseJSON(feed, "v1.0.0", {})));
  ReleaseClient untrusted = NewReleaseClient(feed.URL("/update"));
  untrusted.request_timeout = 2s;
  auto rel = untrusted.Latest(base::Background());
  ASSERT_FALSE(rel.has_value());
  EXPECT_TRUE(rel.error().Message().starts_with("fetch latest release: ")) << rel.error().Message();

  // A plain http URL to a host that is not loopback is refused with the shared kErrInsecureURL
  // error.
  auto plain = NewReleaseClient("http://example.com/update").Latest(base::Background());
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().Is(base::http::kErrInsecureURL)) << plain.error().Message();
}

// The result nests an optional in a Result. An error means the fetch failed, and an empty optional
// means no update. An update is reported only when the tag is newer than the current version by
// IsNewer and the release has the asset named by PlatformAsset for this OS and architecture.
// download_url is that asset's URL, never the other.exe one.
TEST(CheckForUpdate, ReportsANewerReleaseWithThisPlatformsAsset) {
  // Dereferencing assumes PlatformAsset knows an asset name for the platform running the tests.
  const std::string asset = *PlatformAsset(CurrentOS(), CurrentArch());
  struct Case {
    std::string name;
    std::string current, tag;
    bool with_asset;
    bool want_update;
  } cases[] = {
      {"newer", "1.0.0", "v1.1.0", true, true},
      {"same", "1.1.0", "v1.1.0", true, false},
      {"older", "1.2.0", "v1.1.0", true, false},
      {"developer build", "dev", "v9.0.0", true, false},
      {"newer without this platform's asset", "1.0.0", "v1.1.0", false, false},
  };
  for (const auto& c : cases) {
    FakeFeed feed;
    // The case without this platform's asset offers only an installer name that is taken to differ
    // from the asset named above.
    const std::string json = c.with_asset ? ReleaseJSON(feed, c.tag, {{asset, "/dl/app"}, {"other.exe", "/dl/o"}})
                                          : ReleaseJSON(feed, c.tag, {{"parlox-desktop-amd64-installer.exe", "/x"}});
    feed.server.Route("GET", "/update/releases/latest", Reply::JSON(json));
    auto info = CheckForUpdate(base::Background(), feed.Client(), c.current);
    ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().Message();
    ASSERT_EQ(info->has_value(), c.want_update) << c.name;
    if (c.want_update) {
      EXPECT_EQ((*info)->version, c.tag);
      EXPECT_EQ((*info)->notes, "Notes");
      EXPECT_EQ((*info)->notes_url, "https://example.com/r/" + c.tag);
      EXPECT_EQ((*info)->download_url, feed.URL("/dl/app"));
      EXPECT_FALSE((*info)->published_at.IsZero());
    }
  }
  // A feed with no releases stays an error rather than turning into "no update".
  FakeFeed feed;
  feed.server.Route("GET", "/update/releases/latest", Reply::JSON("{}", 404));
  auto none = CheckForUpdate(base::Background(), feed.Client(), "1.0.0");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrNoReleases));
}

TEST(Download, TimeLimits) {
  FakeFeed feed;
  Reply slow_body = Reply::Lines({"first", "second"});
  slow_body.line_delay = 2s;
  feed.server.Route("GET", "/slow", slow_body);
  Reply trickle = Reply::Lines(std::vector<std::string>(16, "x"));
  trickle.line_delay = 80ms;
  feed.server.Route("GET", "/trickle", trickle);
  feed.server.Route("GET", "/silent", Reply::Stall());

  ReleaseClient client = feed.Client();
  client.request_timeout = 300ms;
  client.stall_timeout = 300ms;

  // Silence before the answer: the request limit.
  auto silent = client.Download(base::Background(), feed.URL("/silent"));
  ASSERT_FALSE(silent.has_value());
  // The exact text shows kErrNoResponse's own message wrapped under the "download asset: " prefix.
  EXPECT_EQ(silent.error().Message(), "download asset: update: no response from server");
  EXPECT_TRUE(silent.error().Is(kErrNoResponse));

  // A body that pauses longer than the stall limit.
  client.request_timeout = 5s;
  auto slow = client.Download(base::Background(), feed.URL("/slow"));
  ASSERT_TRUE(slow.has_value()) << slow.error().Message();
  base::Result<std::string> chunk;
  // Reading continues until an empty chunk or an error; the 2 s pause between the two lines is
  // over the 300 ms stall limit, so the loop must end on an error.
  do chunk = (*slow)->Read(1024);
  while (chunk && !chunk->empty());
  ASSERT_FALSE(chunk.has_value());
  EXPECT_TRUE(chunk.error().Is(kErrStalled)) << chunk.error().Message();

  // A body that keeps delivering, each pause shorter than the limit, may take
  // longer than the limit as a whole.
  client.stall_timeout = 1s;
  auto ok = client.Download(base::Background(), feed.URL("/trickle"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  std::string all;
  for (;;) {
    auto c = (*ok)->Read(1024);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    if (c->empty()) break;
    all += *c;
  }
  // Sixteen lines of "x" give 32 bytes, so each line arrives with its newline (16 × 2).
  EXPECT_EQ(all.size(), 32u);

  // A non-success status fails Download itself, before any Read, and the route can be added after
  // the client was built.
  feed.server.Route("GET", "/gone", Reply::Text("no", 404));
  auto gone = client.Download(base::Background(), feed.URL("/gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "download asset: status 404");
}

// Relative Location values are resolved against the current URL, and a chain of 5 redirects is
// followed. /many1b takes 5 hops (many2, many3, many4, many5, file) and succeeds, while /many0
// needs 6 and, like /loop, stops at the limit. Going from https to http or to a non-http scheme is
// refused.
TEST(Download, Redirects) {
  FakeFeed feed;
  fakes::FakeServer plain;  // http on loopback
  plain.Route("GET", "/file", Reply::Text("plain"));
  auto redirect = [](std::string to, int status = 302) {
    Reply r = Reply::Text("", status);
    r.headers = {{"Location", std::move(to)}};
    return r;
  };
  feed.server.Route("GET", "/file", Reply::Text("payload"));
  feed.server.Route("GET", "/hop1", redirect(feed.URL("/hop2"), 301));
  feed.server.Route("GET", "/hop2", redirect("/file", 307));  // relative
  feed.server.Route("GET", "/to-http", redirect(plain.BaseURL() + "/file"));
  feed.server.Route("GET", "/loop", redirect("/loop"));
  feed.server.Route("GET", "/ftp", redirect("ftp://127.0.0.1/file"));
  feed.server.Route("GET", "/many0", redirect("/many1"));
  feed.server.Route("GET", "/many1", redirect("/many2"));
  feed.server.Route("GET", "/many2", redirect("/many3"));
  feed.server.Route("GET", "/many3", redirect("/many4"));
  feed.server.Route("GET", "/many4", redirect("/many5"));
  feed.server.Route("GET", "/many5", redirect("/file"));
  feed.server.Route("GET", "/many1b", redirect("/many2"));

  struct Case {
    std::string path;
    std::string body;   // when it succeeds
    std::string error;  // else a part of the error
  } cases[] = {
      {"/hop1", "payload", ""},
      {"/many1b", "payload", ""},  // exactly the allowed number of hops
      {"/to-http", "", "redirect from https to http refused"},
      {"/loop", "", "stopped after 5 redirects"},
      {"/many0", "", "stopped after 5 redirects"},
      {"/ftp", "", "redirect to unsupported protocol scheme \"ftp\""},
  };
  // Each hop is a connection of its own, which a sanitizer build makes slow:
  // the limit here is for an answer that never comes, not for the hops.
  ReleaseClient client = feed.Client();
  client.request_timeout = std::chrono::seconds(20);
  for (const auto& c : cases) {
    auto d = client.Download(base::Background(), feed.URL(c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(d.has_value()) << c.path << ": " << d.error().Message();
      // One Read of up to 1024 bytes is expected to return the whole short body.
      auto chunk = (*d)->Read(1024);
      ASSERT_TRUE(chunk.has_value()) << c.path;
      EXPECT_EQ(*chunk, c.body) << c.path;
    } else {
      ASSERT_FALSE(d.has_value()) << c.path;
      EXPECT_NE(d.error().Message().find(c.error), std::string::npos) << c.path << ": " << d.error().Message();
    }
  }
  // The plain server never received a request, so the https-to-http redirect is refused before it
  // is followed.
  EXPECT_EQ(plain.Count("GET", "/file"), 0u);
}

TEST(Download, RedirectRules) {
  struct Case {
    std::string from, to;
    bool allowed;
  } cases[] = {
      {"https://releases.example.com/a", "https://cdn.example.net/a", true},
      {"https://127.0.0.1:9/a", "https://127.0.0.1:9/b", true},
      {"http://127.0.0.1:9/a", "http://localhost:9/b", true},
      {"https://127.0.0.1:9/a", "http://127.0.0.1:9/b", false},
      {"https://releases.example.com/a", "http://cdn.example.net/a", false},
      {"https://releases.example.com/a", "https://127.0.0.1/a", false},
      {"https://releases.example.com/a", "https://localhost/a", false},
      {"https://releases.example.com/a", "https://[::1]/a", false},
      {"https://releases.example.com/a", "file:///etc/passwd", false},
      {"https://releases.example.com/a", "wss://cdn.example.net/a", false},
  };
  // An empty error in the returned Result means the redirect is allowed.
  for (const auto& c : cases)
    EXPECT_EQ(base::http::CheckRedirect(c.from, c.to).has_value(), c.allowed) << c.from << " → " << c.to;
}

}  // namespace
}  // namespace parlox::update
