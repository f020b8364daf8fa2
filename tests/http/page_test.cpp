// Behind a guest network's or a web filter's sign-in page: an inspecting
// proxy whose own server answers every request, the WebSocket opening
// included, with "200 text/html" and the network's page, under each
// service's name and with a CA the system trusts (as a company's or a
// hotel's does). No path takes the page for its service's answer: each names
// the page that answered, by its title and without its markup, and keeps
// nothing of it.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/unicode.h"
#include "config/config.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_server.h"
#include "server/live_fakes.h"
#include "server/server_fixture.h"
#include "stt/whisper.h"
#include "support/env.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "update/release.h"

namespace parlox {
namespace {

using fakes::ConnectProxy;
using fakes::FakeServer;
using fakes::Reply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kTitle = "Acme Guest Wi-Fi - Sign in";
const std::string kPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Acme Guest Wi-Fi - Sign in</title>"
    "</head><body><form method=\"post\"><input type=\"password\" name=\"code\"><button>Connect</button></form>"
    "</body></html>\n";

// The names every service of the program goes by; the network's server
// answers for all of them.
const std::vector<std::string> kServiceNames = {
    "api.deepgram.com",        "api.elevenlabs.io",    "eu1.asr.api.speechmatics.com",
    "eu2.rt.speechmatics.com", "api.gladia.io",        "translation.googleapis.com",
    "api.openai.com",          "stt-rt.soniox.com",    "api.soniox.com",
    "api.parlox.app",          "updates.service.test",
};

constexpr const char* kEmail = "ann@example.com";
constexpr const char* kPassword = "correct horse battery staple";

class SignInPage : public ::testing::Test {
 protected:
  FakeServer network_{FakeServer::Options{.tls = true, .names = kServiceNames}};
  fakes::FakeCloud cloud_{true, {"api.parlox.app"}};
  ConnectProxy proxy_;
  test::Env env_;
  test::TempDir dir_{"page"};
  testing::FakeWorld world_;
  testing::Service service_;

  void SetUp() override {
    Reply page = Reply::Text(kPage);
    page.content_type = "text/html; charset=utf-8";
    network_.Route("*", "/*", page);
    network_.WebSocket("/*", [](fakes::WsSession& s) { s.Refuse(200, kPage, "text/html; charset=utf-8"); });
    proxy_.SetPlainAnswer(200, kPage);
    for (const char* name : {"https_proxy", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy",
                             "SSL_CERT_FILE", "SSL_CERT_DIR"})
      env_.Set(name, std::nullopt);
    env_.Set("HTTPS_PROXY", proxy_.URL());
    env_.Set("HTTP_PROXY", proxy_.URL());
    env_.Set("PARLOX_HOME", dir_.Path().string());
  }

  void TearDown() override {
    if (service_.srv) service_.srv->Shutdown();
  }

  // Runs fn where the CAs of the network's server and of the cloud service
  // are trusted as the system's.
  void InCompany(const std::function<void()>& fn) {
    if (auto why = fakes::CompanyNetwork({network_.CaFile(), cloud_.CaFile()}, fn); !why.empty())
      PARLOX_SKIP_OR_FAIL(why);
  }

  // The service as the program builds it, with every provider set up; only
  // the sound server is a stand-in.
  void Build() {
    server::Server::Options opts;
    opts.factories = world_.Factories();
    // The real pipeline and translators, with the real engines.
    opts.factories.start_pipeline = nullptr;
    opts.factories.new_translator = nullptr;
    opts.breach_check = [](const base::Ctx&, std::string_view) -> base::Result<int64_t> { return 0; };
    service_ = testing::NewService(dir_.Path(), config::Defaults(), std::move(opts));
    ASSERT_TRUE(service_.srv);
    Settings({{"deepgram_api_key", "k"},
              {"elevenlabs_api_key", "k"},
              {"speechmatics_api_key", "k"},
              {"gladia_api_key", "k"},
              {"soniox_api_key", "k"},
              {"whisper_url", "http://whisper.lan.test:8080"},
              {"translate", {{"google_api_key", "k"}, {"host", "http://ollama.lan.test:11434"}}},
              {"llm", {{"preset", "openai"}, {"api_key", "k"}}},
              {"summary", {{"provider", "openai"}, {"ollama_model", "llama3"}}}});
  }

  testing::Answer Do(const std::string& method, const std::string& target, const base::JSON& body = nullptr) {
    return testing::Call(*service_.srv, method, target, body.is_null() ? "" : base::DumpJSON(body));
  }

  void Settings(const base::JSON& change) {
    auto a = Do("PUT", "/api/config", change);
    ASSERT_EQ(a.status, 200) << a.body;
  }

  // An ended meeting with a line and a recording, as a refine takes it.
  std::string RecordedMeeting() {
    auto a = Do("POST", "/api/meetings", {{"title", "Planning"}});
    const std::string id = a.json.value("id", "");
    meeting::Utterance u;
    u.text = "We ship on Friday.";
    u.source = "mic";
    EXPECT_TRUE(service_.store->Append(id, u));
    EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
    test::WriteFile(std::filesystem::path(service_.store->Dir(id)) / "audio.wav", "RIFF-recording");
    return id;
  }
};

// What an answer of the service says went wrong.
std::string Said(const testing::Answer& a) {
  for (const char* key : {"error", "capture_error", "reason"}) {
    if (a.json.is_object() && a.json.contains(key) && a.json[key].is_string()) return a.json[key].get<std::string>();
  }
  return a.body;
}

// The last line of a streamed answer, as what it says.
std::string LastLineSaid(const testing::Answer& a) {
  std::string body = a.body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  const size_t nl = body.rfind('\n');
  testing::Answer last;
  last.body = nl == std::string::npos ? body : body.substr(nl + 1);
  if (auto j = base::ParseJSON(last.body)) last.json = *j;
  return Said(last);
}

// Every path names the page that answered in its service's place, as the
// service: a key check is never accepted, and nothing of the page is kept.
TEST_F(SignInPage, EveryPathNamesThePageThatAnswered) {
  InCompany([&] {
    // Signed in to the cloud before the network put its page in the way.
    proxy_.SetTunnelPort(cloud_.Server().Port());
    Build();
    ASSERT_EQ(Do("POST", "/api/cloud/signup", {{"email", kEmail}, {"password", kPassword}}).status, 200);
    const std::string synced = RecordedMeeting();
    proxy_.SetTunnelPort(network_.Port());

    struct Case {
      std::string name;
      std::string service;  // as the page is named instead of it
      std::function<std::string()> said;
    };
    std::vector<Case> cases;
    // The cloud engines by id, and the service each is.
    const std::vector<std::pair<std::string, std::string>> engines = {{"soniox", "Soniox"},
                                                                      {"deepgram", "Deepgram"},
                                                                      {"elevenlabs", "ElevenLabs"},
                                                                      {"speechmatics", "Speechmatics"},
                                                                      {"gladia", "Gladia"}};
    auto checked = engines;  // every engine but Soniox has a key check
    checked.erase(checked.begin());
    checked.insert(checked.end(), {{"google", "Google Translate"}, {"llm", "the AI model provider"}});
    for (const auto& [provider, service] : checked) {
      cases.push_back({"key check of " + provider, service, [this, provider = provider] {
                         auto a = Do("POST", "/api/providers/" + provider + "/verify", {{"api_key", "k"}});
                         EXPECT_EQ(a.status, 200) << a.body;
                         EXPECT_EQ(a.json.value("ok", true), false) << "a key check took the page for " << provider;
                         return Said(a);
                       }});
    }
    for (const auto& [provider, service] : std::vector<std::pair<std::string, std::string>>{
             {"google", "Google Translate"}, {"llm", "the AI model provider"}, {"ollama", "Ollama"}}) {
      cases.push_back({"trial translation with " + provider, service, [this, provider = provider] {
                         Settings({{"translate", {{"provider", provider}}}});
                         auto a = Do("POST", "/api/translate/test", {{"text", "hello"}, {"target_lang", "vi"}});
                         EXPECT_EQ(a.status, 502) << a.body;
                         return Said(a);
                       }});
    }
    cases.push_back({"Ollama's model list", "Ollama", [this] {
                       Settings({{"summary", {{"provider", "ollama"}}}});
                       auto a = Do("GET", "/api/summary/status");
                       Settings({{"summary", {{"provider", "openai"}}}});
                       EXPECT_EQ(a.json.value("ready", true), false) << a.body;
                       return Said(a);
                     }});
    cases.push_back({"Ollama's model download", "Ollama", [this] {
                       return LastLineSaid(Do("POST", "/api/translate/pull", {{"target", "live"}}));
                     }});
    cases.push_back({"summary by the AI model provider", "the summary server", [this] {
                       return Said(Do("POST", "/api/meetings/" + RecordedMeeting() + "/refine", {{"engine", "none"}}));
                     }});
    auto batch = engines;
    batch.emplace_back("whisper", "the Whisper server");
    for (const auto& [engine, service] : batch) {
      cases.push_back({"refine with " + engine, service, [this, engine = engine] {
                         return Said(Do("POST", "/api/meetings/" + RecordedMeeting() + "/refine",
                                        {{"engine", engine}, {"summarize", "if_ready"}}));
                       }});
    }
    for (const auto& [engine, service] : engines) {
      cases.push_back({"live meeting with " + engine, service, [this, engine = engine] {
                         auto a = Do("POST", "/api/meetings", {{"title", "Live"}, {"engine", engine}});
                         EXPECT_EQ(a.status, 200) << a.body;
                         EXPECT_EQ(a.json.value("capture_error_kind", ""), "engine") << a.body;
                         (void)Do("POST", "/api/meetings/" + a.json.value("id", "") + "/end");
                         return Said(a);
                       }});
    }
    cases.push_back({"live meeting with the Whisper server", "the Whisper server", [] {
                       stt::WhisperEngine whisper("http://whisper.lan.test:8080");
                       auto r = whisper.Transcribe(base::Background(), stt::PCM(32000), "");
                       EXPECT_FALSE(r);
                       return r ? std::string() : r.error().Message();
                     }});
    cases.push_back({"sync", "Parlox Cloud", [this] {
                       auto a = Do("POST", "/api/cloud/sync");
                       EXPECT_EQ(a.status, 200) << a.body;
                       const base::JSON failed = a.json.value("failed", base::JSON::array());
                       EXPECT_FALSE(failed.empty()) << a.body;
                       return failed.empty() ? a.body : failed[0].value("error", "");
                     }});
    cases.push_back({"sign-in to the cloud", "Parlox Cloud", [this] {
                       auto a = Do("POST", "/api/cloud/login", {{"email", kEmail}, {"password", kPassword}});
                       EXPECT_EQ(a.status, 502) << a.body;
                       return Said(a);
                     }});
    cases.push_back({"cloud summary", "Parlox Cloud", [this] {
                       Settings({{"summary", {{"provider", "parlox-cloud"}, {"cloud_consent", true}}}});
                       auto a = Do("POST", "/api/meetings/" + RecordedMeeting() + "/refine", {{"engine", "none"}});
                       Settings({{"summary", {{"provider", "openai"}}}});
                       return Said(a);
                     }});
    cases.push_back({"update check", "the update server", [] {
                       auto c = update::NewReleaseClient("https://updates.service.test");
                       c.request_timeout = 10s;
                       auto r = update::CheckForUpdate(base::Background(), c, "0.0.1");
                       EXPECT_FALSE(r);
                       return r ? std::string() : r.error().Message();
                     }});
    cases.push_back({"update download", "the update server", [] {
                       auto c = update::NewReleaseClient("https://updates.service.test");
                       c.request_timeout = 10s;
                       auto r = c.Download(base::Background(), "https://updates.service.test/parlox-setup.exe");
                       EXPECT_FALSE(r);
                       return r ? std::string() : r.error().Message();
                     }});

    const std::string titled = ": " + base::Quote(kTitle);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string said = c.said();
      EXPECT_THAT(said, HasSubstr("ign-in page answered instead of " + c.service + titled));
      EXPECT_EQ(said.find('<'), std::string::npos) << "markup shown: " << said;
    }
    EXPECT_FALSE(network_.Requests().empty());
    // The meeting the sync could not push is as it was, and the settings hold none of the page.
    EXPECT_THAT(test::ReadFile(std::filesystem::path(service_.store->Dir(synced)) / "meeting.md"),
                ::testing::Not(HasSubstr("Acme")));
    EXPECT_THAT(test::ReadFile(testing::ConfigPathIn(dir_.Path())), ::testing::Not(HasSubstr("Acme")));
  });
}

}  // namespace
}  // namespace parlox
