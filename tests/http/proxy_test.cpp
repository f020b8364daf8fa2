// Services reached as a company user reaches them: through an HTTP proxy that
// tunnels (CONNECT) to the service's TLS, with the service's CA in the
// system's trust bundle. Every answer is read as the service gave it: its
// status, its headers and its redirects, never the proxy's "200 Connection
// established".
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/json.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_server.h"
#include "stt/deepgram.h"
#include "stt/elevenlabs.h"
#include "stt/gladia.h"
#include "stt/poll_script.h"
#include "stt/soniox_async.h"
#include "stt/speechmatics.h"
#include "stt/websocket.h"
#include "stt/whisper.h"
#include "summarize/providers.h"
#include "support/confined.h"
#include "support/env.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "translate/translate.h"
#include "update/release.h"

namespace parlox {
namespace {

using fakes::ConnectProxy;
using fakes::FakeServer;
using fakes::Reply;
using namespace std::chrono_literals;

// The name the service goes by: only the proxy knows where it is.
constexpr const char* kServiceName = "api.service.test";

using test::Env;

class ThroughProxy : public ::testing::Test {
 protected:
  FakeServer service_{FakeServer::Options{.tls = true, .names = {kServiceName}}};
  ConnectProxy proxy_;
  Env env_;
  test::TempDir dir_{"proxy"};

  void SetUp() override {
    env_.Set("HTTPS_PROXY", proxy_.URL());
    for (const char* name : {"https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                             "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      env_.Set(name, std::nullopt);
  }

  // The service's address as a user has it: its name, not where it listens.
  std::string URL(std::string_view path = "") const {
    return "https://" + std::string(kServiceName) + ":" + std::to_string(service_.Port()) + std::string(path);
  }

  // Runs fn where the service's CA is in the system's trust bundle.
  void InCompany(const std::function<void()>& fn) {
    if (auto why = fakes::CompanyNetwork({service_.CaFile()}, fn); !why.empty()) PARLOX_SKIP_OR_FAIL(why);
  }

  void ExpectTunnelled() {
    const auto targets = proxy_.Targets();
    ASSERT_FALSE(targets.empty()) << "nothing went through the proxy";
    EXPECT_EQ(targets[0], std::string(kServiceName) + ":" + std::to_string(service_.Port()));
  }

  std::string Recording() {
    test::WriteFile(dir_ / "take.wav", "RIFF-take");
    return (dir_ / "take.wav").string();
  }
};

// The status, the headers and the body of each answer are the service's.
TEST_F(ThroughProxy, TheAnswerIsTheServices) {
  Reply versioned = Reply::JSON(R"({"v":7})", 200);
  versioned.headers.emplace_back("X-Version", "7");
  struct Case {
    std::string name;
    Reply reply;
    int status;
    std::string header;  // X-Version
  } cases[] = {
      {"200 with a header", versioned, 200, "7"},
      {"401", Reply::JSON(R"({"error":"bad key"})", 401), 401, ""},
      {"409", Reply::JSON(R"({"version":3})", 409), 409, ""},
      {"429", Reply::JSON(R"({"message":"slow down"})", 429), 429, ""},
      {"500", Reply::Text("boom", 500), 500, ""},
  };
  InCompany([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      service_.Route("GET", "/thing", c.reply);
      auto got = base::http::DefaultClient().Do(base::Background(), {.url = URL("/thing")});
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->Header("X-Version"), c.header);
      EXPECT_EQ(got->body, c.reply.body);
    }
    ExpectTunnelled();
  });
}

// A redirected release file is fetched from where the redirect points.
TEST_F(ThroughProxy, ARedirectedReleaseDownloads) {
  Reply moved = Reply::Text("moved", 302);
  moved.headers.emplace_back("Location", "/store/parlox.tar.gz");
  service_.Route("GET", "/releases/parlox.tar.gz", moved);
  service_.Route("GET", "/store/parlox.tar.gz", Reply::Text("the archive"));
  InCompany([&] {
    update::ReleaseClient client = update::NewReleaseClient(URL("/update"));
    client.request_timeout = 5s;
    client.stall_timeout = 5s;
    auto reader = client.Download(base::Background(), URL("/releases/parlox.tar.gz"));
    ASSERT_TRUE(reader) << reader.error().Message();
    std::string got;
    for (;;) {
      auto piece = (*reader)->Read(1 << 16);
      ASSERT_TRUE(piece) << piece.error().Message();
      if (piece->empty()) break;
      got += *piece;
    }
    EXPECT_EQ(got, "the archive");
    EXPECT_EQ(service_.Count("GET", "/store/parlox.tar.gz"), 1u);
  });
}

// A key the service refuses, or cannot check now, is no good key.
TEST_F(ThroughProxy, KeyChecksReadTheServicesAnswer) {
  service_.Route("GET", "/deepgram/projects", Reply::JSON(R"({"err_msg":"Invalid credentials"})", 401));
  const std::vector<std::pair<int, std::string>> answers = {
      {401, R"({"message":"invalid key"})"}, {429, R"({"message":"slow down"})"}, {500, "boom"}};
  struct Engine {
    std::string name;
    std::function<base::Status()> verify;
  };
  const std::vector<Engine> engines = {
      {"deepgram",
       [&] { return stt::DeepgramEngine({.api_key = "k", .rest_url = URL("/v1")}).VerifyKey(base::Background()); }},
      {"elevenlabs",
       [&] { return stt::ElevenLabsEngine({.api_key = "k", .rest_url = URL("/v1")}).VerifyKey(base::Background()); }},
      {"speechmatics",
       [&] {
         return stt::SpeechmaticsEngine({.api_key = "k", .batch_url = URL("/v2")}).VerifyKey(base::Background());
       }},
      {"gladia",
       [&] { return stt::GladiaEngine({.api_key = "k", .api_url = URL("/v2")}).VerifyKey(base::Background()); }},
      {"google", [&] { return translate::VerifyGoogle(base::Background(), nullptr, URL("/google"), "k"); }},
  };
  InCompany([&] {
    for (const auto& [status, body] : answers) {
      service_.Route("*", "/*", Reply::JSON(body, status));
      for (const auto& e : engines) {
        SCOPED_TRACE(e.name + " " + std::to_string(status));
        const auto st = e.verify();
        ASSERT_FALSE(st) << "the key check passed";
        EXPECT_NE(st.error().Message().find(std::to_string(status)), std::string::npos) << st.error().Message();
      }
    }
    ExpectTunnelled();
  });
}

// A key check accepts the key only on the answer the service's API documents
// for it: a 200 of any other JSON or text (a filter's or a gateway's own
// answer) names what is missing.
TEST_F(ThroughProxy, AKeyCheckPassesOnlyOnTheServicesDocumentedAnswer) {
  struct Engine {
    std::string name;
    std::string path;        // of the key check
    std::string documented;  // the service's answer to it
    std::function<base::Status()> verify;
  };
  const std::vector<Engine> engines = {
      {"Deepgram", "/v1/projects", R"({"projects":[]})",
       [&] { return stt::DeepgramEngine({.api_key = "k", .rest_url = URL("/v1")}).VerifyKey(base::Background()); }},
      {"ElevenLabs", "/v1/user", R"({"subscription":{"tier":"free"}})",
       [&] { return stt::ElevenLabsEngine({.api_key = "k", .rest_url = URL("/v1")}).VerifyKey(base::Background()); }},
      {"Speechmatics", "/v2/jobs", R"({"jobs":[]})",
       [&] {
         return stt::SpeechmaticsEngine({.api_key = "k", .batch_url = URL("/v2")}).VerifyKey(base::Background());
       }},
      {"Gladia", "/v2/pre-recorded", R"({"items":[]})",
       [&] { return stt::GladiaEngine({.api_key = "k", .api_url = URL("/v2")}).VerifyKey(base::Background()); }},
      {"Google Translate", "/google/languages", R"({"data":{"languages":[{"language":"vi"}]}})",
       [&] { return translate::VerifyGoogle(base::Background(), nullptr, URL("/google"), "k"); }},
  };
  const std::vector<std::pair<std::string, Reply>> foreign = {
      {"other JSON", Reply::JSON(R"({"status":"ok"})")},
      {"a JSON list", Reply::JSON("[]")},
      {"text", Reply::Text("OK")},
  };
  InCompany([&] {
    for (const auto& e : engines) {
      SCOPED_TRACE(e.name);
      service_.Route("GET", e.path, Reply::JSON(e.documented));
      const auto ok = e.verify();
      EXPECT_TRUE(ok) << ok.error().Message();
      for (const auto& [name, reply] : foreign) {
        SCOPED_TRACE(name);
        service_.Route("GET", e.path, reply);
        const auto st = e.verify();
        EXPECT_FALSE(st) << "the key check took it for " << e.name << "'s answer";
        if (!st) {
          EXPECT_NE(st.error().Message().find(e.name), std::string::npos) << st.error().Message();
        }
      }
    }
    ExpectTunnelled();
  });
}

// Throttled polls of a batch job are waited out, and a refused key names the key.
TEST_F(ThroughProxy, BatchJobsReadTheServicesAnswer) {
  auto throttled = Reply::JSON(R"({"message":"slow down"})", 429);
  struct Case {
    std::string name;
    std::function<void()> routes;
    std::function<base::Result<std::vector<meeting::Utterance>>(const std::string&)> run;
    std::string want;          // empty: the line "Hi"; else the failure begins so
    std::string mention = "";  // and names this
  };
  auto gladia = [&](const std::string& path) {
    stt::GladiaSettings s{.api_key = "k", .api_url = URL("/v2"), .poll = 5ms};
    return stt::GladiaEngine(s).TranscribeFile(base::Background(), path, {});
  };
  auto speechmatics = [&](const std::string& path) {
    stt::SpeechmaticsSettings s{.api_key = "k", .batch_url = URL("/v2"), .poll = 5ms};
    return stt::SpeechmaticsEngine(s).TranscribeFile(base::Background(), path, {});
  };
  auto soniox = [&](const std::string& path) {
    auto e = stt::NewSonioxAsyncEngine("k", URL(), {[](stt::SonioxAsyncEngine& x) {
                                         x.poll_start = 5ms;
                                         x.poll_max = 10ms;
                                       }});
    return e->TranscribeFile(base::Background(), path, {});
  };
  const std::vector<Case> cases = {
      {"gladia throttled",
       [&] {
         service_.Route("POST", "/v2/upload", Reply::JSON(R"({"audio_url":"u"})"));
         service_.Route("POST", "/v2/pre-recorded", Reply::JSON(R"({"id":"j1"})", 201));
         service_.RouteSequence("GET", "/v2/pre-recorded/j1",
                                {throttled, throttled, throttled, throttled,
                                 Reply::JSON(R"({"status":"done","result":{"transcription":{"utterances":[
                {"text":"Hi","start":0,"end":1}]}}})")});
         service_.Route("DELETE", "/v2/pre-recorded/*", Reply::JSON("", 202));
       },
       gladia, ""},
      {"gladia refused key",
       [&] { service_.Route("POST", "/v2/upload", Reply::JSON(R"({"message":"invalid key"})", 401)); }, gladia,
       "gladia: ", "401"},
      {"speechmatics throttled",
       [&] {
         service_.Route("POST", "/v2/jobs", Reply::JSON(R"({"id":"j1"})", 201));
         service_.RouteSequence(
             "GET", "/v2/jobs/j1",
             {throttled, throttled, throttled, throttled, Reply::JSON(R"({"job":{"status":"done"}})")});
         service_.Route("GET", "/v2/jobs/j1/transcript",
                        Reply::JSON(R"({"results":[{"type":"word","start_time":0,"end_time":1,)"
                                    R"("alternatives":[{"content":"Hi","speaker":"S1"}]}]})"));
         service_.Route("DELETE", "/v2/jobs/j1", Reply::JSON("{}"));
       },
       speechmatics, ""},
      {"soniox throttled",
       [&] {
         service_.Route("POST", "/v1/files", Reply::JSON(R"({"id":"f1"})", 201));
         service_.Route("POST", "/v1/transcriptions", Reply::JSON(R"({"id":"t1","status":"queued"})", 201));
         service_.RouteSequence(
             "GET", "/v1/transcriptions/t1",
             {throttled, throttled, throttled, throttled, Reply::JSON(R"({"id":"t1","status":"completed"})")});
         service_.Route("GET", "/v1/transcriptions/t1/transcript",
                        Reply::JSON(R"({"tokens":[{"text":"Hi","start_ms":0,"end_ms":900}]})"));
         service_.Route("DELETE", "/v1/*", Reply::Text("", 204));
       },
       soniox, ""},
      {"soniox refused key",
       [&] { service_.Route("POST", "/v1/files", Reply::JSON(R"({"error":"invalid key"})", 401)); }, soniox,
       stt::kErrSonioxKeyRejected.Message()},
  };
  InCompany([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      service_.Route("*", "/*", Reply::JSON(R"({"error":"not routed"})", 404));
      service_.ClearRequests();
      c.routes();
      auto lines = c.run(Recording());
      stt::testing::ExpectPollEnd({.name = c.name, .want = c.want}, lines);
      if (!lines) {
        EXPECT_NE(lines.error().Message().find(c.mention), std::string::npos) << lines.error().Message();
      }
      for (const auto& r : service_.Requests()) {
        EXPECT_FALSE(r.path.ends_with("/")) << "a request without an id: " << r.method << " " << r.path;
      }
    }
    ExpectTunnelled();
  });
}

// A server that refuses response_format gets the next format down; a refused
// key says so.
TEST_F(ThroughProxy, SummariesReadTheServersAnswer) {
  InCompany([&] {
    service_.RouteSequence("POST", "/v1/chat/completions",
                           {Reply::JSON(R"({"error":{"message":"response_format json_schema is not supported"}})", 400),
                            Reply::JSON(R"({"choices":[{"message":{"content":"{\"ok\":true}"}}]})")});
    summarize::OpenAI llm;
    llm.base_url = URL("/v1");
    llm.model = "m";
    llm.api_key = "k";
    auto got = llm.Complete(base::Background(), summarize::ReplyFormat{.name = "x"}, "system", "user");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, R"({"ok":true})");
    EXPECT_EQ(llm.FormatLevel(), summarize::OpenAI::ResponseFormat::kJSONObject);

    service_.Route("POST", "/v1/chat/completions", Reply::JSON(R"({"error":{"message":"Incorrect API key"}})", 401));
    auto refused = llm.Complete(base::Background(), summarize::ReplyFormat{.name = "x"}, "system", "user");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message().rfind("The summary server rejected the API key.", 0), 0u)
        << refused.error().Message();
    ExpectTunnelled();
  });
}

// A model download the server refuses is no finished download.
TEST_F(ThroughProxy, AnOllamaPullReadsTheServersAnswer) {
  Reply refused = Reply::Lines({R"({"status":"pulling manifest"})", R"({"status":"success"})"}, 401);
  service_.Route("POST", "/api/pull", refused);
  InCompany([&] {
    auto st = translate::Pull(base::Background(), URL(), "llama3");
    ASSERT_FALSE(st) << "the pull looked finished";
    EXPECT_EQ(st.error().Message(), "ollama: status 401");
    ExpectTunnelled();
  });
}

// A company's settings as users write them: a proxy address without a
// scheme, and the company CA given only in SSL_CERT_FILE. The HTTP side and
// the live streams' WebSocket side both go through the proxy and trust it.
TEST_F(ThroughProxy, BothSidesTakeTheProxyWithoutASchemeAndTheCAOfSSLCertFile) {
  service_.Route("GET", "/thing", Reply::JSON(R"({"ok":true})"));
  service_.WebSocket("/live", [](fakes::WsSession& s) { s.SendText("hello"); });
  env_.Set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy_.Port()));
  env_.Set("SSL_CERT_FILE", service_.CaFile());

  auto got = base::http::DefaultClient().Do(base::Background(), {.url = URL("/thing")});
  EXPECT_TRUE(got) << got.error().Message();
  if (got) {
    EXPECT_EQ(got->status, 200);
  }
  auto conn = stt::ws::Dial(base::Background(),
                            "wss://" + std::string(kServiceName) + ":" + std::to_string(service_.Port()) + "/live",
                            {.handshake_timeout = 5s});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto m = (*conn)->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "hello");
  EXPECT_EQ(proxy_.Targets().size(), 2u);
}

// Every form of NO_PROXY that names a server elsewhere on the network sends
// it direct, on both sides alike; a list that does not name it sends it
// through the proxy. The server goes by its address, by a name (the test's
// own hosts file holds it, with and without its final dot) and by its
// IPv4-mapped IPv6 address. The HTTP side reaches the proxy, which answers a
// plain request itself (502), or the server (200); the WebSocket side
// reaches the server or, through the proxy, nothing.
TEST(ProxySettingsTest, NoProxyIsReadAlikeByBothSides) {
  Env env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
    env.Set(name, std::nullopt);
  test::TempDir dir{"hosts"};
  std::string mounted;  // why the hosts file could not be put in place
  const auto why = test::OnAnotherHost([&](const std::string& address) {
    test::WriteFile(dir / "hosts", "127.0.0.1 localhost\n::1 localhost\n" + address +
                                       " whisper.lan whisper.lan. whisper.lan.example\n");
    const std::string made = test::WithMountsOfItsOwn([&] {
      if (::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        mounted = std::string("bind the hosts file: ") + std::strerror(errno);
        return;
      }
      FakeServer lan({.address = address});
      lan.Route("GET", "/inference", Reply::Text("whisper"));
      lan.WebSocket("/live", [](fakes::WsSession& s) { s.SendText("direct"); });
      ConnectProxy proxy;
      env.Set("HTTP_PROXY", proxy.URL());
      env.Set("http_proxy", proxy.URL());
      const std::string port = std::to_string(lan.Port());
      const std::string mapped = "[::ffff:" + address + "]";
      struct Case {
        std::string host;  // as the address names the server
        std::string no_proxy;
        bool direct;
      } cases[] = {
          {address, "*", true},
          {address, "intranet,*", true},
          {address, address, true},
          {address, "198.51.100.0/24", true},
          {address, address + ":" + port, true},
          {address, address + ":1", false},
          {address, "corp.example", false},
          {"whisper.lan", "whisper.lan", true},
          {"whisper.lan", ".lan", true},
          {"whisper.lan", "lan", true},
          {"whisper.lan", "a.example whisper.lan", true},
          {"whisper.lan", "a.example \t whisper.lan", true},
          {"whisper.lan", "a.example , whisper.lan,", true},
          {"whisper.lan", "whisper.lan.", true},
          {"whisper.lan", ".lan.", true},
          {"whisper.lan", "whisper.lan:" + port, true},
          {"whisper.lan", "whisper.lan:1", false},
          {"whisper.lan", "isper.lan", false},
          {"whisper.lan", "a.example whisper.lan.example", false},
          {"whisper.lan.", "whisper.lan", true},
          {"whisper.lan.", ".lan", true},
          {"whisper.lan.", "whisper.lan.", true},
          {"whisper.lan.", "a.example", false},
          {"whisper.lan.example", "whisper.lan", false},
          {mapped, address, true},
          {mapped, "198.51.100.0/24", true},
          {mapped, "::ffff:198.51.100.0/120", true},
          {mapped, address + ":" + port, true},
          {mapped, "192.0.2.0/24", false},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " with NO_PROXY=\"" + c.no_proxy + "\"");
        env.Set("NO_PROXY", c.no_proxy);
        const std::string at = c.host + ":" + port;
        auto got = base::http::DefaultClient().Do(base::Background(), {.url = "http://" + at + "/inference"});
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->status, c.direct ? 200 : 502) << "HTTP side";
        auto conn = stt::ws::Dial(base::Background(), "ws://" + at + "/live", {.handshake_timeout = 5s});
        if (c.direct) {
          EXPECT_TRUE(conn) << "WebSocket side: " << conn.error().Message();
        } else {
          EXPECT_FALSE(conn) << "WebSocket side went direct";
        }
      }
    });
    if (!made.empty()) mounted = made;
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
  if (!mounted.empty()) PARLOX_SKIP_OR_FAIL(mounted);
}

// Only an answer that is the Whisper server's makes it ready: not a
// gateway's error, not a proxy's, not a network's sign-in page.
TEST(WhisperReadinessTest, OnlyTheServersOwnAnswerMakesItReady) {
  Env env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
    env.Set(name, std::nullopt);
  FakeServer whisper;
  auto redirect = [](std::string to) {
    Reply r = Reply::Text("", 302);
    r.headers.emplace_back("Location", std::move(to));
    return r;
  };
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // empty: ready
  } cases[] = {
      {"its page", Reply::Text("<html>whisper.cpp server</html>"), ""},
      {"an API that serves no page", Reply::JSON(R"({"detail":"Not Found"})", 404), ""},
      {"its own redirect", redirect("/docs"), ""},
      {"a sign-in page elsewhere", redirect("http://portal.hotel.example/login"),
       "whisper server: " + whisper.BaseURL() +
           "/ answered status 302 sending to \"http://portal.hotel.example/login\": not the Whisper server"},
      {"a gateway's error", Reply::Text("Bad Gateway", 502), "whisper server: status 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    whisper.Route("GET", "/", c.reply);
    const auto st = stt::WhisperReachable(base::Background(), whisper.BaseURL() + "/");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  // A server on the network reached through a proxy that answers for it.
  ConnectProxy proxy;
  env.Set("HTTP_PROXY", proxy.URL());
  const auto through = stt::WhisperReachable(base::Background(), "http://whisper.lan.test:9000/");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().Message(), "whisper server: status 502");
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"http://whisper.lan.test:9000/"});
}

// A proxy that takes the connection and never answers the tunnel's request:
// both sides end at their limit and say that the proxy did not answer.
TEST_F(ThroughProxy, AProxyThatDoesNotAnswerIsNamed) {
  proxy_.SetMode(ConnectProxy::Mode::kSilent);
  const std::string proxy_at = "the proxy at 127.0.0.1:" + std::to_string(proxy_.Port()) + " did not answer";
  auto got = base::http::Client({.timeout = 300ms}).Do(base::Background(), {.url = URL("/thing")});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(proxy_at)) << got.error().Message();
  auto conn = stt::ws::Dial(base::Background(),
                            "wss://" + std::string(kServiceName) + ":" + std::to_string(service_.Port()) + "/live",
                            {.handshake_timeout = 300ms});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "websocket: opening handshake timed out: " + proxy_at);
}

// Only whether a call failed, and why.
template <class T>
base::Status Outcome(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Messages name what answered: the service's status through the proxy, and a
// network's sign-in page by where it sends or its title, never its markup.
TEST_F(ThroughProxy, MessagesNameWhatAnswered) {
  Reply portal = Reply::Text("<html><head><title>Hotel WiFi</title></head><body>Sign in</body></html>", 302);
  portal.content_type = "text/html";
  portal.headers.emplace_back("Location", "http://portal.hotel.test/login");
  Reply page = Reply::Text("<!DOCTYPE html><html><title> Hotel WiFi </title><body>Sign in</body></html>", 403);
  page.content_type = "text/html";
  struct Case {
    std::string name;
    std::function<void()> routes;
    std::function<base::Status()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the update feed's 500", [&] { service_.Route("GET", "/update/*", Reply::Text("boom", 500)); },
       [&] {
         auto c = update::NewReleaseClient(URL("/update"));
         c.request_timeout = 5s;
         return Outcome(c.Latest(base::Background()));
       },
       "fetch latest release: status 500"},
      {"a translator's refusal",
       [&] { service_.Route("POST", "/translate", Reply::JSON(R"({"error":{"message":"API key not valid"}})", 403)); },
       [&] {
         return Outcome(translate::GoogleTranslator("k", URL("/translate")).Translate(base::Background(), "hi", "vi"));
       },
       "google translate: status 403: API key not valid"},
      {"a key check sent to a sign-in page", [&] { service_.Route("POST", "/v1/chat/completions", portal); },
       [&] { return translate::VerifyChat(base::Background(), nullptr, URL("/v1"), "k", "m"); },
       "status 302: sending to \"http://portal.hotel.test/login\""},
      {"a key check answered by a page", [&] { service_.Route("POST", "/v1/chat/completions", page); },
       [&] { return translate::VerifyChat(base::Background(), nullptr, URL("/v1"), "k", "m"); },
       "status 403: an HTML page titled \"Hotel WiFi\""},
      {"an Ollama address answered by a sign-in page", [&] { service_.Route("GET", "/api/tags", portal); },
       [&] { return Outcome(translate::ListModels(base::Background(), URL())); },
       "ollama: status 302: sending to \"http://portal.hotel.test/login\""},
  };
  InCompany([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.routes();
      const auto st = c.call();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  });
  // A live stream's address answered by a sign-in page.
  FakeServer lan;
  lan.WebSocket("/live", [](fakes::WsSession& s) { s.Refuse(302, "<html>Sign in</html>", "text/html"); });
  auto conn = stt::ws::Dial(base::Background(), lan.WsBaseURL() + "/live", {.handshake_timeout = 5s});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "websocket: bad handshake (status 302)");
}

}  // namespace
}  // namespace parlox
