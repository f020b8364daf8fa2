// A name server that never answers: every wait ends at its own call's limit
// or with its context, not with the resolver's 30 s, and what failed names
// the name that did not resolve.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "base/lookup.h"
#include "cloudsync/sync.h"
#include "e2ee/e2ee.h"
#include "fakes/connect_proxy.h"
#include "httpd/guard.h"
#include "httpd/listener.h"
#include "server/live_fakes.h"
#include "server/server_fixture.h"
#include "stt/websocket.h"
#include "stt/whisper.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the resolver's wait: a call that waited for it would take 30 s.
constexpr auto kPromptly = std::chrono::seconds(fakes::kUnansweredLookupSeconds / 3);

// Runs fn and gives how long it took.
template <class Fn>
Clock::duration Timed(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return Clock::now() - start;
}

void ClearProxies() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
    ::unsetenv(name);
}

TEST(UnansweredNameServerTest, RequestsEndAtTheirOwnLimitNamingTheName) {
  ClearProxies();
  struct Case {
    std::string name;
    std::string proxy;  // HTTPS_PROXY
    std::function<base::Result<base::http::Response>()> call;
    std::string want;  // the error begins so
    bool deadline;     // the context's deadline is the cause
  };
  const base::http::Request req{"GET", "https://nowhere.service.test/status"};
  const std::vector<Case> cases = {
      {"the request's limit", "", [&] { return base::http::Client({.timeout = 300ms}).Do(base::Background(), req); },
       "lookup nowhere.service.test: no answer from the name server", false},
      {"the context's deadline", "",
       [&] { return base::http::DefaultClient().Do(base::WithTimeout(base::Background(), 300ms), req); },
       "lookup nowhere.service.test: no answer from the name server: context deadline exceeded", true},
      {"the proxy's name", "http://proxy.service.test:3128",
       [&] { return base::http::Client({.timeout = 300ms}).Do(base::Background(), req); },
       "lookup proxy.service.test: no answer from the name server", false},
  };
  const auto why = fakes::WithUnansweredNameServer([&](const auto&) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.proxy.empty())
        ::unsetenv("HTTPS_PROXY");
      else
        ::setenv("HTTPS_PROXY", c.proxy.c_str(), 1);
      std::optional<base::Result<base::http::Response>> got;
      const auto took = Timed([&] { got.emplace(c.call()); });
      EXPECT_LT(took, kPromptly);
      ASSERT_FALSE(*got);
      EXPECT_TRUE(got->error().Message().starts_with(c.want)) << got->error().Message();
      EXPECT_NE(got->error().As<base::http::Unresolved>(), nullptr);
      EXPECT_EQ(base::IsError(got->error(), base::kErrDeadlineExceeded), c.deadline);
    }
  });
  ::unsetenv("HTTPS_PROXY");
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

TEST(UnansweredNameServerTest, ALiveStreamsOpeningEndsAtItsLimitOrWithItsContext) {
  ClearProxies();
  const std::string url = "wss://nowhere.service.test/live";
  const auto why = fakes::WithUnansweredNameServer([&](const auto&) {
    std::optional<base::Result<std::shared_ptr<stt::ws::Conn>>> got;
    auto took = Timed([&] { got.emplace(stt::ws::Dial(base::Background(), url, {.handshake_timeout = 300ms})); });
    EXPECT_LT(took, kPromptly);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().Message(),
              "websocket: opening handshake timed out: lookup nowhere.service.test: no answer from the name server "
              "within 300 ms");

    auto ctx = base::WithCancel(base::Background());
    std::thread quit([ctx] {
      std::this_thread::sleep_for(200ms);  // the opening is waiting on its lookup by then
      ctx->Cancel();
    });
    took = Timed([&] { got.emplace(stt::ws::Dial(ctx, url, {})); });
    quit.join();
    EXPECT_LT(took, kPromptly);
    ASSERT_FALSE(*got);
    EXPECT_TRUE(base::IsError(got->error(), base::kErrCanceled)) << got->error().Message();

    auto ended = base::WithCancel(base::Background());
    ended->Cancel();
    took = Timed([&] { got.emplace(stt::ws::Dial(ended, url, {})); });
    EXPECT_LT(took, kPromptly) << "a context ended before the opening";
    ASSERT_FALSE(*got);
    EXPECT_TRUE(base::IsError(got->error(), base::kErrCanceled)) << got->error().Message();

    const auto direct = base::LookUpHost(base::Background(), "nowhere.service.test", 200ms);
    ASSERT_FALSE(direct);
    EXPECT_TRUE(base::IsError(direct.error(), base::kErrLookupTimedOut)) << direct.error().Message();
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// End of a Whisper meeting waits its own limit, and the gap of the audio
// that could not be sent names the name.
TEST(UnansweredNameServerTest, TheEndOfAWhisperMeetingWaitsItsOwnLimit) {
  ClearProxies();
  const auto why = fakes::WithUnansweredNameServer([&](const auto&) {
    stt::WhisperEngine engine("http://whisper.service.test:9000");
    engine.SetRequestLimit(300ms);
    engine.SetTimeScale(1000);
    auto ctx = base::WithCancel(base::Background());
    auto q = engine.Stream(ctx, {});
    ASSERT_TRUE(q) << q.error().Message();
    stt::PCM tone;
    for (size_t i = 0; i < 16000; ++i) {
      const auto v = int16_t(std::lround(3000 * std::sin(2 * M_PI * 440 * double(i) / 16000.0)));
      tone.push_back(uint8_t(uint16_t(v) & 0xff));
      tone.push_back(uint8_t(uint16_t(v) >> 8));
    }
    std::vector<stt::Result> out;
    const auto took = Timed([&] {
      ASSERT_TRUE(q->audio->Send(ctx, tone));
      q->audio->Close();
      while (auto r = q->results->Recv(ctx)) out.push_back(*r);
    });
    ctx->Cancel();
    EXPECT_LT(took, kPromptly);
    ASSERT_FALSE(out.empty());
    for (const auto& r : out) {
      ASSERT_TRUE(r.gap.has_value()) << r.text;
      EXPECT_NE(r.gap->error.find("lookup whisper.service.test: no answer from the name server"), std::string::npos)
          << WireText(r.gap->cause) << ": " << r.gap->error;
    }
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A quit while a request waits on a lookup (a key check of a cloud engine)
// ends the request and the service at once.
TEST(UnansweredNameServerTest, AQuitDoesNotWaitForALookup) {
  ClearProxies();
  test::TempDir dir("quit");
  const auto why = fakes::WithUnansweredNameServer([&](const std::function<bool()>& asked) {
    auto service = testing::NewService(dir.Path(), config::Defaults());
    ASSERT_TRUE(service.srv);
    auto listener = httpd::Listener::Bind({});
    ASSERT_TRUE(listener) << listener.error().Message();
    (*listener)->Serve(httpd::LoopbackGuard(service.srv->AsHandler(), (*listener)->Port()));
    std::thread user([url = (*listener)->URL()] {
      (void)base::http::DefaultClient().Do(base::Background(), {.method = "POST",
                                                                .url = url + "/api/providers/deepgram/verify",
                                                                .headers = {{"Content-Type", "application/json"}},
                                                                .body = R"({"api_key":"k"})"});
    });
    const bool waiting = test::WaitUntil(asked);
    const auto took = Timed([&] {
      (*listener)->Shutdown(0ms);
      service.srv->Shutdown();
    });
    user.join();
    ASSERT_TRUE(waiting) << "the key check never looked its service up";
    EXPECT_LT(took, kPromptly);
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A quit (SIGTERM, the tray's Quit: both shut the service down) while a
// cloud engine's meeting starts and its first connection waits on a lookup
// ends the start and the service at once; the meeting that never recorded
// goes with the start.
TEST(UnansweredNameServerTest, AQuitDoesNotWaitForAStartThatLooksItsServiceUp) {
  ClearProxies();
  test::TempDir dir("quit-start");
  const auto why = fakes::WithUnansweredNameServer([&](const std::function<bool()>& asked) {
    testing::FakeWorld world;
    server::Server::Options opts;
    opts.factories = world.Factories();
    opts.factories.start_pipeline = nullptr;  // the real pipeline and the real engine
    auto service = testing::NewService(dir.Path(), config::Defaults(), std::move(opts));
    ASSERT_TRUE(service.srv);
    ASSERT_EQ(testing::Call(*service.srv, "PUT", "/api/config", R"({"deepgram_api_key":"k"})").status, 200);
    testing::Answer started;
    std::thread user([&] {
      started = testing::Call(*service.srv, "POST", "/api/meetings", R"({"title":"Standup","engine":"deepgram"})");
    });
    const bool waiting = test::WaitUntil(asked);
    const auto took = Timed([&] { service.srv->Shutdown(); });
    user.join();
    ASSERT_TRUE(waiting) << "the start never looked its service up";
    EXPECT_LT(took, kPromptly);
    EXPECT_EQ(started.status, 503) << started.body;
    EXPECT_EQ(started.json.value("code", ""), "shutting_down") << started.body;
    auto listed = service.store->List();
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_TRUE(listed->empty()) << "the meeting of a start that did not happen was kept";
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A sync whose server cannot be resolved or reached ends at the first
// transfer that did not reach it, naming the server, and lists every meeting
// it did not try as failed, rather than wait for each meeting alike.
TEST(UnansweredNameServerTest, ASyncEndsAtTheFirstTransferThatCannotReachItsServer) {
  ClearProxies();
  const std::string closed = testing::ClosedURL();
  struct Case {
    std::string name;
    std::string url;
    std::string named;  // the first meeting's error holds it
  } cases[] = {
      {"a name server that never answers", "https://cloud.service.test:8443",
       "lookup cloud.service.test: no answer from the name server"},
      {"nothing listening", "https://" + closed.substr(closed.find("://") + 3), "127.0.0.1"},
  };
  auto key = e2ee::GenerateMasterKey();
  ASSERT_TRUE(key) << key.error().Message();
  const auto why = fakes::WithUnansweredNameServer([&](const auto&) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::TempDir dir("sync-unreached");
      auto store = meeting::NewStore((dir.Path() / "meetings").string());
      ASSERT_TRUE(store) << store.error().Message();
      for (const char* title : {"One", "Two", "Three", "Four"})
        ASSERT_TRUE((*store)->Start(title, base::Time::NowUTC(), {}));
      // A transfer that moves nothing for a second stalls: the lookup's 30 s are not waited out.
      const cloudsync::Client client(c.url, nullptr, std::chrono::seconds(5), std::chrono::seconds(1));
      cloudsync::SyncOptions opts;
      opts.home = (dir.Path() / "home").string();
      auto r = cloudsync::Sync(base::Background(), **store, client, "token", *key, opts);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->pushed.empty());
      ASSERT_EQ(r->failed.size(), 4u);
      const std::string not_tried = "not tried: Parlox Cloud at " + c.url + " could not be reached, so the pass ended";
      EXPECT_THAT(r->failed[0].error, ::testing::HasSubstr(c.named));
      EXPECT_THAT(r->failed[0].error, ::testing::Not(::testing::HasSubstr("not tried")));
      for (size_t i = 1; i < r->failed.size(); ++i) EXPECT_THAT(r->failed[i].error, ::testing::EndsWith(not_tried));
    }
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

}  // namespace
}  // namespace parlox
