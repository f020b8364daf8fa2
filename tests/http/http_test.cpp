/*
 * Tests the base::http client against an in-process FakeServer, and checks both what the client
 * sends and what the server records. Each fixture test gets its own server and builds request
 * addresses from it. The tests cover request encoding (headers, multipart forms, file bodies, path
 * escaping), refusing unsafe header values, limits on the answer, line-by-line streaming, closing
 * the socket on exec, and ending a request through cancellation, a deadline or the stall guard.
 * They also cover the rules for plain and secure URLs, how AnswerText describes an answer, and
 * checking a TLS peer against an extra CA file.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "base/scope_guard.h"
#include "fakes/fake_server.h"
#include "support/confined.h"
#include "support/descriptors.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::base::http {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using namespace std::chrono_literals;

// Each test gets a fresh server on its own port, so routes and recorded requests never leak from
// one test to the next.
class HTTPClientTest : public ::testing::Test {
 protected:
  FakeServer server_;
  // BaseURL has no trailing slash, so path must begin with "/".
  std::string URL(const std::string& path) { return server_.BaseURL() + path; }
};

// The query is sent as written: the server records %2F raw in raw_query, and Query() decodes it to
// "x/y". No Expect header is sent, so the client never waits for a 100 Continue.
TEST_F(HTTPClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  server_.Route("POST", "/echo", Reply::JSON(R"({"ok":true})", 201));
  Request req;
  req.method = "POST";
  req.url = URL("/echo?a=1&b=x%2Fy");
  req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  req.body = R"({"q":1})";
  auto resp = DefaultClient().Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  // The answer's header is looked up by its lower-case name.
  EXPECT_EQ(resp->Header("content-type"), "application/json");
  auto got = server_.Requests("POST", "/echo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("authorization"), "Bearer k");
  EXPECT_EQ(got[0].body, R"({"q":1})");
  EXPECT_EQ(got[0].Query("b"), "x/y");
  EXPECT_EQ(got[0].raw_query, "a=1&b=x%2Fy");
  EXPECT_FALSE(got[0].HasHeader("expect"));
}

TEST_F(HTTPClientTest, DeleteAndEmptyPost) {
  server_.Route("*", "/thing/*", Reply::Text("", 204));
  Request del{"DELETE", URL("/thing/7")};
  auto r1 = DefaultClient().Do(Background(), del);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 204);
  Request post{"POST", URL("/thing/8")};
  ASSERT_TRUE(DefaultClient().Do(Background(), post));
  auto all = server_.Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "DELETE");
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_EQ(all[1].Header("content-length"), "0");
}

TEST_F(HTTPClientTest, MultipartStreamsFilePartsFromDisk) {
  test::TempDir dir("http-upload");
  const auto path = dir / "upload.wav";
  std::string content(300000, '\0');
  // The bytes cycle through many values, zero included, so any lost, shifted or text-mangled byte
  // makes the part comparison fail.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  std::ofstream(path, std::ios::binary) << content;
  server_.Route("POST", "/upload", Reply::JSON("{}"));
  Request req{"POST", URL("/upload")};
  req.form = {FormPart::File("file", "audio.wav", path.string()), FormPart::Field("client_reference_id", "parlox-1"),
              FormPart::Bytes("chunk", "chunk.wav", "RIFF")};
  auto resp = DefaultClient().Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto got = server_.Requests("POST", "/upload");
  ASSERT_EQ(got.size(), 1u);
  // The parts arrive in the order given, and a Field part has no filename.
  ASSERT_EQ(got[0].parts.size(), 3u);
  EXPECT_EQ(got[0].parts[0].name, "file");
  EXPECT_EQ(got[0].parts[0].filename, "audio.wav");
  EXPECT_EQ(got[0].parts[0].data, content);
  EXPECT_EQ(got[0].parts[1].name, "client_reference_id");
  EXPECT_EQ(got[0].parts[1].filename, "");
  EXPECT_EQ(got[0].parts[1].data, "parlox-1");
  EXPECT_EQ(got[0].parts[2].filename, "chunk.wav");
  EXPECT_EQ(got[0].parts[2].data, "RIFF");
  EXPECT_FALSE(got[0].HasHeader("expect"));
}

// A file part that cannot be opened fails the whole request.
TEST_F(HTTPClientTest, MissingUploadFileFails) {
  Request req{"POST", URL("/upload")};
  req.form = {FormPart::File("file", "x.wav", "/nonexistent/dir/x.wav")};
  EXPECT_FALSE(DefaultClient().Do(Background(), req));
}

// A body_file goes with chunked transfer encoding and no Content-Length. The 700000 bytes are
// checked byte for byte on the server side.
TEST_F(HTTPClientTest, FileBodyIsStreamedWithoutADeclaredLength) {
  test::TempDir dir("http");
  std::string content(700000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 13);
  test::WriteFile(dir / "take.wav", content);
  server_.Route("POST", "/listen", Reply::JSON("{}"));
  Request req{"POST", URL("/listen")};
  req.headers = {{"Content-Type", "audio/wav"}};
  req.body_file = (dir / "take.wav").string();
  auto resp = DefaultClient().Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto got = server_.Requests("POST", "/listen");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, content);
  EXPECT_EQ(got[0].Header("transfer-encoding"), "chunked");
  EXPECT_FALSE(got[0].HasHeader("content-length"));
  EXPECT_EQ(got[0].Header("content-type"), "audio/wav");

  req.body_file = (dir / "missing.wav").string();
  auto missing = DefaultClient().Do(Background(), req);
  ASSERT_FALSE(missing);
  // The message carries the path and the system's error text. Count staying at 1 shows the failure
  // happens before anything is sent.
  EXPECT_EQ(missing.error().Message(), "open " + req.body_file + ": No such file or directory");
  EXPECT_EQ(server_.Count("POST", "/listen"), 1u) << "nothing is sent for a missing file";
}

// CR, LF or NUL anywhere in a header value refuses the request with kErrBadHeaderValue, and the
// message names the header, not its value.
TEST_F(HTTPClientTest, HeaderValuesWithLineBreaksOrNulNeverLeave) {
  server_.Route("GET", "/", Reply::JSON("{}"));
  struct Case {
    std::string name;
    std::string value;
  } cases[] = {
      {"line feed", "key\nX-Injected: 1"},
      {"carriage return", "key\rX-Injected: 1"},
      {"both", "key\r\nX-Injected: 1"},
      {"NUL", std::string("key\0tail", 8)},
  };
  for (const auto& c : cases) {
    Request req{"GET", URL("/")};
    req.headers = {{"Authorization", "Token " + c.value}};
    auto resp = DefaultClient().Do(Background(), req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_TRUE(IsError(resp.error(), kErrBadHeaderValue)) << c.name;
    EXPECT_EQ(resp.error().Message(), "http: header Authorization: header value holds a line break or NUL") << c.name;
  }
  // After all four cases the server has still recorded nothing, so each refusal happens before
  // connecting.
  EXPECT_EQ(server_.Requests().size(), 0u) << "a refused header never reaches the service";
  Request fine{"GET", URL("/")};
  fine.headers = {{"Authorization", "Token key with\ttab and blanks "}};
  // A tab and trailing blanks are allowed inside a value.
  EXPECT_TRUE(DefaultClient().Do(Background(), fine));
}

TEST_F(HTTPClientTest, AnswerIsCutAtTheCap) {
  server_.Route("GET", "/big", Reply::Text(std::string(100000, 'x')));
  // The third argument caps the body. 1000 of 100000 bytes are kept and truncated is set.
  auto resp = DefaultClient().Do(Background(), Request{"GET", URL("/big")}, 1000);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body.size(), 1000u);
  EXPECT_TRUE(resp->truncated);
  // A cap equal to the body's size is not a truncation; truncated means bytes beyond the cap
  // existed.
  auto whole = DefaultClient().Do(Background(), Request{"GET", URL("/big")}, 100000);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), 100000u);
}

TEST_F(HTTPClientTest, LargeAnswerIsReadWhole) {
  // 9 MiB with a marker letter every 4096 bytes, so a dropped or reordered piece changes the
  // content. With no cap argument, a body this size is read whole.
  std::string big(9u << 20, 'z');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + i % 26);
  server_.Route("GET", "/huge", Reply::Text(big));
  auto resp = DefaultClient().Do(Background(), Request{"GET", URL("/huge")});
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->truncated);
  // EXPECT_TRUE on == avoids gtest printing both 9 MiB strings if they differ.
  EXPECT_TRUE(resp->body == big);
}

// The 20 ms line_delay makes the lines arrive in separate pieces. Open returns the status before
// the body is read.
TEST_F(HTTPClientTest, ReadsAStreamedAnswerLineByLine) {
  Reply r = Reply::Lines({R"({"status":"a"})", "", R"({"status":"b"})"});
  r.line_delay = 20ms;
  server_.Route("POST", "/pull", r);
  auto body = DefaultClient().Open(Background(), Request{"POST", URL("/pull")});
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)->Status(), 200);
  std::vector<std::string> lines;
  for (;;) {
    // ReadLine gives an error, or nullopt at the end of the stream, or the next line without its
    // "\n". The empty middle line is kept.
    auto line = (*body)->ReadLine(65536);
    ASSERT_TRUE(line);
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"status":"a"})", "", R"({"status":"b"})"}));
}

// A process the program starts during a request (the web view's helpers)
// must not hold the connection past the program's own close: it is closed on exec.
TEST_F(HTTPClientTest, TheConnectionIsClosedOnExec) {
  Reply r = Reply::Lines({"a", "b"});
  // The 50 ms delay keeps the connection open while its descriptor is inspected.
  r.line_delay = 50ms;
  server_.Route("GET", "/lines", r);
  auto body = DefaultClient().Open(Background(), Request{"GET", URL("/lines")});
  ASSERT_TRUE(body) << body.error().Message();
  // ConnectionsTo finds this process's descriptors connected to the server's port; exactly one
  // must exist for the check to mean anything.
  const std::vector<int> connections = test::ConnectionsTo(server_.Port());
  ASSERT_EQ(connections.size(), 1u) << "the client's connection to the server";
  EXPECT_TRUE(test::ClosedOnExec(connections[0]));
  // Reading to the end lets the streamed answer finish before the fixture's server goes away.
  while (true) {
    auto line = (*body)->ReadLine(65536);
    ASSERT_TRUE(line);
    if (!*line) break;
  }
}

TEST_F(HTTPClientTest, OverlongLineFails) {
  // A single 70000-byte line is longer than the 65536 limit passed to ReadLine, so it fails with
  // kErrLineTooLong.
  server_.Route("GET", "/long", Reply::Lines({std::string(70000, 'y')}));
  auto body = DefaultClient().Open(Background(), Request{"GET", URL("/long")});
  ASSERT_TRUE(body);
  auto line = (*body)->ReadLine(65536);
  ASSERT_FALSE(line);
  EXPECT_TRUE(IsError(line.error(), kErrLineTooLong));
}

TEST_F(HTTPClientTest, CancellingTheContextEndsAStalledRequestAtOnce) {
  // The service never answers until it stops, so only the cancellation can end the request.
  server_.Route("GET", "/stall", Reply::Stall());
  auto ctx = WithCancel(Background());
  test::Notification ended;
  // Starts as a failure that is not kErrCanceled, so a thread that never stores a result cannot
  // pass.
  Result<Response> resp = Fail(Error::New("not ended"));
  std::thread request([&] {
    resp = DefaultClient().Do(ctx, Request{"GET", URL("/stall")});
    ended.Notify();
  });
  // The cancellation is sent only after the request has reached the server, so it really
  // interrupts a request in flight.
  const bool arrived = server_.WaitForRequests(1, test::kPatience);
  ctx->Cancel();
  const bool ended_by_cancel = ended.WaitFor();
  // The join below needs the thread to end even if the cancellation failed, and stopping the
  // server frees the stalled answer.
  if (!ended_by_cancel) server_.Stop();  // releases the stall, so that the request ends
  request.join();
  // The assertions come after the join, since an early ASSERT return with the thread still
  // joinable would end the process.
  ASSERT_TRUE(arrived) << "the request never reached the service";
  ASSERT_TRUE(ended_by_cancel) << "the cancellation did not end the stalled request";
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsError(resp.error(), kErrCanceled)) << resp.error().Message();
}

TEST_F(HTTPClientTest, DeadlineEndsAStreamMidway) {
  // The service sends the answer's head, then holds its first line until the test ends, so
  // only the deadline can end the read.
  auto release = std::make_shared<test::Notification>();
  const ScopeGuard released([&] { release->Notify(); });
  Reply r = Reply::Lines({"1", "2", "3"});
  r.before_line = [release](size_t) { release->WaitFor(); };
  server_.Route("GET", "/slow", r);
  // A deadline that passes before the head has arrived (a busy machine) is tried again, longer.
  for (auto limit = std::chrono::milliseconds(150);; limit *= 2) {
    ASSERT_LE(limit, test::kPatience) << "the answer's head never arrived in time";
    auto ctx = WithTimeout(Background(), limit);
    auto body = DefaultClient().Open(ctx, Request{"GET", URL("/slow")});
    if (!body) {
      ASSERT_TRUE(IsError(body.error(), kErrDeadlineExceeded)) << body.error().Message();
      continue;
    }
    // The head has arrived and the first line is held, so only the context's deadline can end this
    // read.
    auto line = (*body)->ReadLine(100);
    ASSERT_FALSE(line) << "a line arrived although the service held it";
    EXPECT_TRUE(IsError(line.error(), kErrDeadlineExceeded)) << line.error().Message();
    break;
  }
}

// A 302 comes back as the answer itself. Since /elsewhere is never requested, the Authorization
// header is not carried to another address.
TEST_F(HTTPClientTest, RedirectsAreNotFollowed) {
  Reply r = Reply::Text("moved", 302);
  r.headers = {{"Location", "/elsewhere"}};
  server_.Route("GET", "/keyed", r);
  server_.Route("GET", "/elsewhere", Reply::Text("secret sink"));
  Request req{"GET", URL("/keyed")};
  req.headers = {{"Authorization", "Bearer secret"}};
  auto resp = DefaultClient().Do(Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(server_.Count("GET", "/elsewhere"), 0u);
}

TEST_F(HTTPClientTest, DroppedConnectionAndClosedPortFail) {
  server_.Route("GET", "/drop", Reply::Drop());
  EXPECT_FALSE(DefaultClient().Do(Background(), Request{"GET", URL("/drop")}));
  FakeServer other;
  const std::string dead = other.BaseURL();
  // The address of a stopped server makes the connection fail, and the error still carries a
  // message.
  other.Stop();
  auto resp = DefaultClient().Do(Background(), Request{"GET", dead + "/"});
  ASSERT_FALSE(resp);
  EXPECT_FALSE(resp.error().Message().empty());
}

// An address whose path holds a blank or another mark an address bar takes
// reaches its server with them escaped, as a browser sends them.
TEST_F(HTTPClientTest, MarksInThePathGoAsEscapes) {
  server_.Route("GET", "/*", Reply::Text("here"));
  struct Case {
    std::string path, sent;
  } cases[] = {
      {"/a b/x", "/a%20b/x"},
      {"/{x}/y", "/%7Bx%7D/y"},
      {"/a\"b<c>|d^e`f", "/a%22b%3Cc%3E%7Cd%5Ee%60f"},
      {"/đường/x", "/%C4%91%C6%B0%E1%BB%9Dng/x"},
      {"/a%20b/x?q=c d&r=%7B", "/a%20b/x?q=c%20d&r=%7B"},
      {"/v1/chat-completions;x=1@y:z", "/v1/chat-completions;x=1@y:z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Clearing first leaves only this case's request to compare.
    server_.ClearRequests();
    auto resp = DefaultClient().Do(Background(), Request{"GET", URL(c.path)});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "here");
    auto got = server_.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, c.sent);
  }
}

// CheckURL takes http, https, ws and wss to any host. CheckSecureURL also needs TLS or a loopback
// host (127.x, localhost, ::1), matched on the whole host, so "127.0.0.1.evil.com" fails it. Other
// schemes and non-URLs fail both checks.
TEST(HTTPURLTest, PlainHTTPToAnyHostAndSecureAddresses) {
  struct Case {
    std::string url;
    bool any;     // CheckURL: a server on this computer or elsewhere on the network
    bool secure;  // CheckSecureURL: the cloud service, the update feed
  } cases[] = {
      {"http://127.0.0.1:8080/inference", true, true},
      {"http://localhost:11434", true, true},
      {"http://[::1]:80/", true, true},
      {"https://api.example.com/v1", true, true},
      {"wss://stt.example.com/ws", true, true},
      {"ws://127.0.0.2/ws", true, true},
      {"http://example.com/", true, false},
      {"http://192.168.1.5:8080/", true, false},
      {"http://whisper.lan:8080/inference", true, false},
      {"http://[fd00::5]:11434", true, false},
      {"ws://stt.example.com/", true, false},
      {"http://127.0.0.1.evil.com/", true, false},
      {"ftp://127.0.0.1/", false, false},
      {"file:///etc/passwd", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckURL(c.url).has_value(), c.any) << c.url;
    auto secure = CheckSecureURL(c.url);
    EXPECT_EQ(secure.has_value(), c.secure) << c.url;
    if (c.any && !c.secure) {
      EXPECT_TRUE(IsError(secure.error(), kErrInsecureURL)) << c.url;
    }
  }
  // A secure-only client refuses before connecting.
  const Client secure(ClientOptions{.secure_only = true});
  auto resp = secure.Do(Background(), Request{"GET", "http://example.com/"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsError(resp.error(), kErrInsecureURL)) << resp.error().Message();
}

TEST(HTTPURLTest, PlainHTTPReachesAServerElsewhereOnTheNetwork) {
  // OnAnotherHost runs the lambda with an address for the server and returns a reason when that
  // cannot be done. The secure-only refusal below shows the address is not treated as loopback.
  const auto why = test::OnAnotherHost([](const std::string& address) {
    FakeServer lan({.address = address});
    lan.Route("GET", "/inference", Reply::Text("whisper"));
    auto resp = DefaultClient().Do(Background(), Request{"GET", lan.BaseURL() + "/inference"});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "whisper");
    auto refused = Client(ClientOptions{.secure_only = true}).Do(Background(), Request{"GET", lan.BaseURL() + "/"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsError(refused.error(), kErrInsecureURL)) << refused.error().Message();
    // The secure-only client refused before connecting, so the server recorded nothing for "/".
    EXPECT_EQ(lan.Count("GET", "/"), 0u);
  });
  // A non-empty reason means the test could not run here, and the macro decides between skipping
  // and failing.
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

TEST_F(HTTPClientTest, StallGuardCutsOnlyATransferThatStopsMoving) {
  // An answer that keeps moving, slowly, for longer than the guard.
  std::vector<std::string> lines(12, std::string(100, 'x'));
  Reply slow = Reply::Lines(lines);
  slow.line_delay = 60ms;
  server_.Route("GET", "/slow", slow);
  // One that stops after its first line until the test ends.
  auto release = std::make_shared<test::Notification>();
  const ScopeGuard released([&] { release->Notify(); });
  Reply stuck = Reply::Lines({"1", "2"});
  // Line "1" goes out; line index 1 is then held until the test ends, so the answer stops moving
  // partway.
  stuck.before_line = [release](size_t i) {
    if (i == 1) release->WaitFor();
  };
  server_.Route("GET", "/stuck", stuck);
  server_.Route("GET", "/silent", Reply::Stall());

  const Client guarded(ClientOptions{.stall_timeout = 500ms});
  auto moving = guarded.Do(Background(), Request{"GET", URL("/slow")});
  ASSERT_TRUE(moving) << moving.error().Message();
  // Each line arrives with its "\n", so 12 × 101 = 1212 bytes.
  EXPECT_EQ(moving->body.size(), 12u * 101u);
  // A stall after a partial answer (/stuck) and an answer that never starts (/silent) both end
  // with kErrStalled.
  for (const std::string path : {"/stuck", "/silent"}) {
    auto cut = guarded.Do(Background(), Request{"GET", URL(path)});
    ASSERT_FALSE(cut) << path;
    EXPECT_TRUE(IsError(cut.error(), kErrStalled)) << path << ": " << cut.error().Message();
  }
}

// A request whose service works on it before answering (a recording sent to
// be transcribed in one request) is not cut while the service works, only
// when the sending or the answer stops moving, or when the work takes longer
// than its own limit.
TEST_F(HTTPClientTest, StallGuardSparesTheServicesWorkOnARequest) {
  test::TempDir dir{"http-work"};
  // Larger than what the socket buffers of both ends take, so that a server
  // that stops reading holds the sender.
  const std::string long_recording = (dir / "long.wav").string();
  // 8 MiB is more than both ends' socket buffers hold, so the sender blocks once the server stops
  // reading.
  test::WriteFile(long_recording, std::string(8u << 20, 'r'));
  // Small enough to be sent whole before the server reads it: the wait for
  // the answer is the server's alone, however busy this machine is.
  const std::string short_recording = (dir / "short.wav").string();
  // 16 KiB, which fits in the buffers, so the whole upload is sent before the server reads.
  test::WriteFile(short_recording, std::string(16u << 10, 'r'));
  // The server reads one 32 KiB piece per hour on this path, so after the first piece it stops
  // reading.
  server_.PaceBodies(1h, "/stops-reading");
  server_.Route("POST", "/stops-reading", Reply::JSON("{}"));
  Reply works = Reply::JSON(R"({"text":"done"})");
  // The 1 s delay is longer than the 300 ms stall guard, so only answer_after_work can keep these
  // requests alive.
  works.delay = 1s;
  server_.Route("*", "/works", works);
  server_.Route("POST", "/never", Reply::Stall());
  Reply cut = Reply::JSON(std::string(4096, ' ') + "{}");
  // The announced length is 4098 bytes, but 2049 fewer are sent, and then the server stalls. The
  // client waits for bytes that never come.
  cut.cut_body = cut.body.size() / 2;
  cut.cut_end = Reply::CutEnd::kStall;
  server_.Route("POST", "/cut", cut);

  enum class Body { kForm, kFile, kBytes, kNone };
  struct Case {
    std::string name, path;
    Body body;
    bool after_work;
    std::chrono::milliseconds work_limit;
    std::string want;  // the failure's text; empty: the answer comes
  } cases[] = {
      {"a form upload the service stops reading", "/stops-reading", Body::kForm, true, 0ms,
       "http: no data moved for 300 ms"},
      {"a file body the service stops reading", "/stops-reading", Body::kFile, true, 0ms,
       "http: no data moved for 300 ms"},
      {"a form upload the service works on", "/works", Body::kForm, true, 0ms, ""},
      {"a file body the service works on", "/works", Body::kFile, true, 0ms, ""},
      {"a body in memory the service works on", "/works", Body::kBytes, true, 0ms, ""},
      {"a GET the service works on", "/works", Body::kNone, true, 0ms, ""},
      {"work that is not spared is a stall", "/works", Body::kForm, false, 0ms, "http: no data moved for 300 ms"},
      {"work past its limit", "/never", Body::kForm, true, 600ms, "http: no answer within 600 ms of the request"},
      {"an answer that stops midway", "/cut", Body::kForm, true, 0ms, "http: no data moved for 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{c.body == Body::kNone ? "GET" : "POST", URL(c.path)};
    // Only the path that stops reading needs the recording that overfills the buffers.
    const std::string& recording = c.path == "/stops-reading" ? long_recording : short_recording;
    if (c.body == Body::kForm) req.form = {FormPart::File("file", "recording.wav", recording)};
    if (c.body == Body::kFile) req.body_file = recording;
    if (c.body == Body::kBytes) req.body = std::string(16u << 10, 'b');
    // A new client per case, since the options differ from case to case. work_timeout 0 sets no
    // limit on the service's work.
    const Client client(
        ClientOptions{.stall_timeout = 300ms, .answer_after_work = c.after_work, .work_timeout = c.work_limit});
    // The deadline bounds each case, so a guard that fails to act cannot hang the test.
    auto ctx = WithTimeout(Background(), test::kPatience);
    auto got = client.Do(ctx, req);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->body, R"({"text":"done"})");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // A work limit that runs out gives kErrNoAnswer; every other failure here is a stall.
    EXPECT_TRUE(IsError(got.error(), c.work_limit.count() > 0 ? kErrNoAnswer : kErrStalled));
  }
}

// An error page is told by its title, never by its markup, whatever its
// Content-Type says and however it begins; any other text is told as it is.
TEST(HTTPAnswerTextTest, APageIsToldByItsTitleAlone) {
  // A body is taken as a page when its Content-Type is HTML and the body begins with markup, or
  // when, after blanks, an XML prolog or a comment, it begins with a doctype, html or head tag in
  // any case. The title has its tags removed, its named and numeric references decoded, and its
  // blanks collapsed. Any other body is trimmed and returned as it is.
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string want;
  } cases[] = {
      {"an HTML Content-Type", "text/html; charset=utf-8", "<p>Bad gateway</p>", "an HTML page"},
      {"a doctype without an HTML Content-Type", "text/plain",
       "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head></html>",
       "an HTML page titled \"502 Bad Gateway\""},
      {"upper case tags", "", "<HTML><HEAD><TITLE>Acme Guest Wi-Fi - Sign in</TITLE></HEAD></HTML>",
       "an HTML page titled \"Acme Guest Wi-Fi - Sign in\""},
      {"a head first", "application/octet-stream", "\n  <head><title>Blocked</title></head><body>no</body>",
       "an HTML page titled \"Blocked\""},
      {"an XML prolog first", "",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- filter -->\n<html "
       "xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Access denied</title></head></html>",
       "an HTML page titled \"Access denied\""},
      {"tags and references inside the title", "text/html",
       "<html><title>\n <b>Acme</b>&nbsp;Guest &amp; Visitor&#8209;Wi&#x2011;Fi\n</title></html>",
       "an HTML page titled \"Acme Guest & Visitor\u2011Wi\u2011Fi\""},
      {"a page without a title", "", "<html><body>Sign in</body></html>", "an HTML page"},
      {"JSON sent as HTML", "text/html", R"({"error":"busy"})", R"({"error":"busy"})"},
      {"plain text", "text/plain", "  boom  ", "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp{502, {{"Content-Type", c.content_type}}, c.body};
    // An empty content_type stands for no Content-Type header at all, not for a header with an
    // empty value.
    if (c.content_type.empty()) resp.headers.clear();
    EXPECT_EQ(AnswerText(resp), c.want);
  }
}

// A blank becomes %20 (not "+"), "&", "=" and "/" are escaped, "~" is kept, and é becomes its two
// UTF-8 bytes.
TEST(HTTPURLTest, QueryEscape) { EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~"); }

TEST(HTTPTLSTest, VerifiesThePeerAgainstTrustedCAs) {
  FakeServer tls({.tls = true});
  tls.Route("GET", "/", Reply::Text("hello"));
  ASSERT_FALSE(tls.CaFile().empty());
  // The server's certificate comes from a CA made at start-up, which the default client does not
  // trust.
  auto refused = DefaultClient().Do(Background(), Request{"GET", tls.BaseURL() + "/"});
  EXPECT_FALSE(refused) << "a client without the test CA must refuse the server";
  // extra_ca_file adds the test CA to the CAs the client trusts, so the same server is accepted.
  Client trusting(ClientOptions{.extra_ca_file = tls.CaFile()});
  auto ok = trusting.Do(Background(), Request{"GET", tls.BaseURL() + "/"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "hello");
}

}  // namespace
}  // namespace parlox::base::http
