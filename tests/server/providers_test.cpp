// Settings, translation and provider endpoints against a real settings file
// and loopback fakes of Ollama, an OpenAI-compatible server, a Whisper server
// and Google Cloud Translation.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "base/http.h"
#include "base/unicode.h"
#include "config/config.h"
#include "fakes/fake_server.h"
#include "httpd/listener.h"
#include "server/engines.h"
#include "server/providers.h"
#include "server_fixture.h"
#include "stt/deepgram.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/killed_save.h"
#include "support/strict.h"
#include "support/wait.h"
#include "translate/translate.h"

namespace parlox::server {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using testing::Answer;
using testing::ClosedURL;
using testing::ServerFixture;

std::string Tags(std::initializer_list<std::string> names) {
  base::JSON models = base::JSON::array();
  for (const auto& n : names) models.push_back(base::JSON{{"name", n}});
  return base::DumpJSON(base::JSON{{"models", models}});
}

class Providers : public ServerFixture {
 protected:
  FakeServer fake_;

  Answer Put(const base::JSON& body) { return Do("PUT", "/api/config", base::DumpJSON(body)); }
  config::Config Saved() {
    auto c = config::LoadFile((dir_.Path() / "config.yaml").string());
    EXPECT_TRUE(c.has_value());
    return c ? *c : config::Config{};
  }
};

TEST_F(Providers, SettingsAnswerShowsOnlyKeyFlags) {
  cfg_ = config::Defaults();
  Build();
  auto a = Do("GET", "/api/config");
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"setup", "engine", "lang", "ui_language", "whisper_url", "soniox",
                                            "soniox_api_key_set", "deepgram_api_key_set", "elevenlabs_api_key_set",
                                            "speechmatics_api_key_set", "gladia_api_key_set", "translate", "llm",
                                            "llm_api_key_set", "profile", "summary"}));
  EXPECT_EQ(a.json["soniox"], (base::JSON{{"url", config::kDefaultSonioxURL}}));
  EXPECT_EQ(a.json["profile"]["emails"], base::JSON::array());
  EXPECT_EQ(a.json["profile"]["aliases"], base::JSON::array());
  EXPECT_EQ(a.json["summary"]["provider"], "ollama");
  EXPECT_EQ(a.json["llm"]["resolved"].size(), 3u);

  auto set = Put({{"deepgram_api_key", "dg-1"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json["deepgram_api_key_set"], true);
  EXPECT_EQ(set.json["gladia_api_key_set"], false);
  EXPECT_EQ(Do("GET", "/api/config").json, set.json);
  EXPECT_EQ(Saved().deepgram.api_key, "dg-1");
}

// Choices a later version (or a hand edit) stored are answered as stored and
// survive an update of other keys: they reach the file again unchanged.
TEST_F(Providers, UnknownStoredChoicesAreAnsweredAndKept) {
  const std::string path = (dir_.Path() / "config.yaml").string();
  test::WriteFile(path,
                  "setup: later\nengine: Whisper-v9\ntranslate:\n    provider: deepl\nsummary:\n"
                  "    provider: claude\nllm:\n    preset: mistral\n");
  auto loaded = config::LoadFile(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  cfg_ = *loaded;
  Build();
  auto check = [](const base::JSON& j) {
    EXPECT_EQ(j["setup"], "later");
    EXPECT_EQ(j["engine"], "Whisper-v9");
    EXPECT_EQ(j["translate"]["provider"], "deepl");
    EXPECT_EQ(j["summary"]["provider"], "claude");
    EXPECT_EQ(j["llm"]["preset"], "mistral");
  };
  check(Do("GET", "/api/config").json);
  auto put = Put({{"lang", "vi"}});
  ASSERT_EQ(put.status, 200) << put.body;
  check(put.json);
  const std::string saved = test::ReadFile(path);
  EXPECT_THAT(saved, ::testing::StartsWith("setup: later\nengine: Whisper-v9\nlang: vi\n"));
  EXPECT_THAT(saved, ::testing::HasSubstr("translate:\n    provider: deepl\n"));
  EXPECT_THAT(saved, ::testing::HasSubstr("summary:\n    provider: claude\n"));
  EXPECT_THAT(saved, ::testing::HasSubstr("llm:\n    preset: mistral\n"));
}

// Every key, token and salt of the settings is a secret: none shows in any
// answer of the settings or provider endpoints, error answers included.
TEST_F(Providers, SecretsNeverLeave) {
  const std::string marker = "SECRET-MARKER";
  cfg_ = config::Defaults();
  cfg_.soniox.api_key = marker + "-soniox";
  cfg_.deepgram.api_key = marker + "-deepgram";
  cfg_.elevenlabs.api_key = marker + "-elevenlabs";
  cfg_.speechmatics.api_key = marker + "-speechmatics";
  cfg_.gladia.api_key = marker + "-gladia";
  cfg_.translate.google.api_key = marker + "-google";
  cfg_.llm.api_key = marker + "-llm";
  cfg_.summary.openai.api_key = marker + "-legacy";
  cfg_.mcp.http.token = marker + "-mcp";
  cfg_.cloud.auth_salt = marker + "-salt";
  cfg_.cloud.kdf_params = marker + "-kdf";
  cfg_.cloud.email = marker + "-email";
  Build();
  const std::vector<std::pair<std::string, base::JSON>> requests = {
      {"GET", nullptr},
      {"PUT", base::JSON{{"lang", "vi"}}},
      {"PUT", base::JSON{{"engine", marker}}},
      {"PUT", base::JSON{{"llm", {{"preset", marker}}}}},
      {"PUT", base::JSON{{"llm", {{"base_url", "https://" + marker + "@x.example"}}}}},
      {"PUT", base::JSON{{"profile", {{"emails", {marker}}}}}},
      {"PUT", base::JSON{{"llm", {{"fast_model", "other"}}}, {"gladia_api_key", marker + "-new"}}},
  };
  for (const auto& [method, body] : requests) {
    auto a = Do(method, "/api/config", body.is_null() ? "" : base::DumpJSON(body));
    EXPECT_EQ(a.body.find(marker + "-"), std::string::npos) << method << " " << body.dump() << " → " << a.body;
  }
  auto stt = Do("GET", "/api/stt/status");
  EXPECT_EQ(stt.body.find(marker), std::string::npos) << stt.body;
}

// An address may carry a password ("http://alice:secret@host"): it is shown
// as "***" wherever the address is shown or answered, and the settings sent
// back as shown keep the real one.
TEST_F(Providers, PasswordsInAddressesAreShownAsStarsAndKeptOnSave) {
  cfg_ = config::Defaults();
  const std::string closed = ClosedURL();  // http://127.0.0.1:<port>
  const std::string hostport = closed.substr(std::string("http://").size());
  cfg_.whisper_url = "http://alice:w-secret@" + hostport;
  cfg_.soniox.url = "wss://bob:s-secret@stt.example/ws";
  cfg_.translate.host = "http://carol:t-secret@" + hostport;
  cfg_.llm.base_url = "https://dave:l-secret@llm.example/v1";
  cfg_.llm.api_key = "llm-key";
  Build();
  auto got = Do("GET", "/api/config");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.find("-secret"), std::string::npos) << got.body;
  EXPECT_EQ(got.json["whisper_url"], "http://alice:***@" + hostport);
  EXPECT_EQ(got.json["soniox"]["url"], "wss://bob:***@stt.example/ws");
  EXPECT_EQ(got.json["translate"]["host"], "http://carol:***@" + hostport);
  EXPECT_EQ(got.json["llm"]["base_url"], "https://dave:***@llm.example/v1");
  EXPECT_EQ(got.json["llm"]["resolved"]["base_url"], "https://dave:***@llm.example/v1");

  // The Get started card's reason names the server without its password.
  auto stt = Do("GET", "/api/stt/status");
  EXPECT_EQ(stt.json["whisper"]["reason"], "The Whisper server at http://alice:***@" + hostport +
                                               " isn't responding. Start it, or switch to the cloud engine.")
      << stt.body;

  // Saved back as shown: the passwords (and the LLM key that belongs to its server) stay.
  auto saved = Put({{"whisper_url", got.json["whisper_url"]},
                    {"soniox", got.json["soniox"]},
                    {"translate", {{"host", got.json["translate"]["host"]}}},
                    {"llm", {{"base_url", got.json["llm"]["base_url"]}}},
                    {"lang", "de"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find("-secret"), std::string::npos) << saved.body;
  const config::Config after = Saved();
  EXPECT_EQ(after.whisper_url, cfg_.whisper_url);
  EXPECT_EQ(after.soniox.url, cfg_.soniox.url);
  EXPECT_EQ(after.translate.host, cfg_.translate.host);
  EXPECT_EQ(after.llm.base_url, cfg_.llm.base_url);
  EXPECT_EQ(after.llm.api_key, "llm-key");
  EXPECT_EQ(after.lang, "de");

  // An address the user changed is taken as written.
  ASSERT_EQ(Put({{"whisper_url", "http://alice:other@" + hostport}}).status, 200);
  EXPECT_EQ(Saved().whisper_url, "http://alice:other@" + hostport);
}

// An address sent back with "***" as its password but edited: the stored
// password stays where the scheme, the user and the host are the stored
// ones, and goes nowhere else. The literal "***" is never stored: elsewhere
// the save is refused, naming the field and asking for the password.
TEST_F(Providers, AnEditedAddressKeepsItsPasswordOnlyForItsServer) {
  struct Case {
    std::string name;
    std::string field;   // whisper_url, soniox.url or translate.host
    std::string stored;  // as set by the user
    std::string sent;    // as the page sends it back
    std::string want;    // what is stored after; empty: refused, nothing changed
  } cases[] = {
      {"a new port", "whisper_url", "http://alice:s3cret@127.0.0.1:8080", "http://alice:***@127.0.0.1:8081",
       "http://alice:s3cret@127.0.0.1:8081"},
      {"a new path", "whisper_url", "http://alice:s3cret@127.0.0.1:8080", "http://alice:***@127.0.0.1:8080/v2",
       "http://alice:s3cret@127.0.0.1:8080/v2"},
      {"the host in capitals", "whisper_url", "http://alice:s3cret@whisper.lan:8080",
       "http://alice:***@WHISPER.lan:9000", "http://alice:s3cret@WHISPER.lan:9000"},
      {"unchanged", "whisper_url", "http://alice:s3cret@127.0.0.1:8080", "http://alice:***@127.0.0.1:8080",
       "http://alice:s3cret@127.0.0.1:8080"},
      {"a new host", "whisper_url", "http://alice:s3cret@127.0.0.1:8080", "http://alice:***@10.0.0.9:8080", ""},
      {"a new user", "whisper_url", "http://alice:s3cret@127.0.0.1:8080", "http://mallory:***@127.0.0.1:8080", ""},
      {"a new scheme", "whisper_url", "http://alice:s3cret@127.0.0.1:8080", "https://alice:***@127.0.0.1:8080", ""},
      {"no password stored", "whisper_url", "http://alice@127.0.0.1:8080", "http://alice:***@127.0.0.1:8081", ""},
      {"a new host with its password", "whisper_url", "http://alice:s3cret@127.0.0.1:8080",
       "http://alice:other@10.0.0.9:8080", "http://alice:other@10.0.0.9:8080"},
      {"Soniox on a new port", "soniox.url", "wss://bob:s3cret@stt.example/ws", "wss://bob:***@stt.example:8443/ws",
       "wss://bob:s3cret@stt.example:8443/ws"},
      {"Soniox on a new host", "soniox.url", "wss://bob:s3cret@stt.example/ws", "wss://bob:***@stt.evil.example/ws",
       ""},
      {"Ollama on a new port", "translate.host", "http://carol:s3cret@127.0.0.1:11434",
       "http://carol:***@127.0.0.1:11435", "http://carol:s3cret@127.0.0.1:11435"},
      {"Ollama on a new host", "translate.host", "http://carol:s3cret@127.0.0.1:11434",
       "http://carol:***@ollama.lan:11434", ""},
  };
  cfg_ = config::Defaults();
  Build();
  const auto body = [](const std::string& field, const std::string& address) {
    if (field == "soniox.url") return base::JSON{{"soniox", {{"url", address}}}};
    if (field == "translate.host") return base::JSON{{"translate", {{"host", address}}}};
    return base::JSON{{"whisper_url", address}};
  };
  const auto stored = [&](const std::string& field) {
    const config::Config c = Saved();
    if (field == "soniox.url") return c.soniox.url;
    if (field == "translate.host") return c.translate.host;
    return c.whisper_url;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Put(body(c.field, c.stored)).status, 200);
    const std::string file_before = test::ReadFile(dir_.Path() / "config.yaml");
    auto a = Put(body(c.field, c.sent));
    EXPECT_EQ(a.body.find("s3cret"), std::string::npos) << a.body;
    if (c.want.empty()) {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(a.json["code"], "address_password_needed") << a.body;
      EXPECT_EQ(a.json["field"], c.field) << a.body;
      EXPECT_EQ(a.json["error"], c.field + ": type the password of \"" + c.sent +
                                     "\" in place of \"***\": a saved password is sent only to the server and user "
                                     "it was saved for");
      EXPECT_EQ(test::ReadFile(dir_.Path() / "config.yaml"), file_before);
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(stored(c.field), c.want);
    }
    EXPECT_EQ(test::ReadFile(dir_.Path() / "config.yaml").find("***"), std::string::npos);
  }
}

TEST_F(Providers, UpdateRefusalsChangeNothing) {
  Build();
  struct Case {
    base::JSON body;
    std::string error;
  } cases[] = {
      {base::JSON::array(), "bad json"},
      {{{"lang", 5}}, "bad json"},
      {{{"llm", "x"}}, "bad json"},
      {{{"profile", {{"emails", "a@b.c"}}}}, "bad json"},
      {{{"engine", "Deep\"gram"}}, R"(engine: unknown engine "Deep\"gram")"},
      {{{"summary", {{"provider", "claude"}}}}, R"(summary.provider must be "ollama", "parlox-cloud" or "openai")"},
      {{{"setup", "auto"}}, R"(setup must be "cloud", "selfhost" or "custom")"},
      {{{"translate", {{"provider", "deepl"}}}}, R"(translate.provider must be "ollama", "google", "llm" or "none")"},
      {{{"llm", {{"preset", "nope"}}}}, R"(llm.preset: unknown preset "nope")"},
      {{{"llm", {{"base_url", "ftp://host/v1"}}}}, "llm.base_url: must be an absolute http or https URL"},
      {{{"llm", {{"base_url", "/v1"}}}}, "llm.base_url: must be an absolute http or https URL"},
      {{{"llm", {{"base_url", "https:///v1"}}}}, "llm.base_url: must be an absolute http or https URL"},
      {{{"llm", {{"base_url", "https://u:p@host/v1"}}}}, "llm.base_url: userinfo not allowed"},
      {{{"llm", {{"base_url", "https://host/v1?"}}}}, "llm.base_url: query and fragment not allowed"},
      {{{"llm", {{"base_url", "https://host/v1#x"}}}}, "llm.base_url: query and fragment not allowed"},
      {{{"llm", {{"base_url", "https://host/%zz"}}}}, "llm.base_url: invalid URL"},
      {{{"llm", {{"base_url", "https://llm host.example/v1"}}}}, "llm.base_url: invalid URL"},
      {{{"llm", {{"base_url", "https://llm.example\\evil/v1"}}}}, "llm.base_url: invalid URL"},
      {{{"llm", {{"base_url", "https://{llm}.example"}}}}, "llm.base_url: invalid URL"},
      {{{"llm", {{"base_url", "https://llm.example:80x/v1"}}}}, "llm.base_url: invalid URL"},
      {{{"llm", {{"base_url", "1http://llm.example/v1"}}}}, "llm.base_url: invalid URL"},
      {{{"llm", {{"base_url", "https://us er@llm.example/v1"}}}}, "llm.base_url: invalid URL"},
      {{{"llm", {{"base_url", "https://llm\"x.example/v1"}}}}, "llm.base_url: invalid URL"},
      {{{"llm", {{"base_url", "https://<llm>.example/v1"}}}}, "llm.base_url: invalid URL"},
      {{{"llm", {{"base_url", "https://llm!x.example/v1"}}}}, "llm.base_url: invalid URL"},
      {{{"llm", {{"base_url", "https://llm.example/a\\b"}}}}, "llm.base_url: invalid URL"},
      {{{"ui_language", "fr"}}, R"(ui_language must be "system", "en" or "vi")"},
      {{{"profile", {{"name", std::string(81, 'n')}}}}, "profile.name: at most 80 characters"},
      {{{"profile", {{"emails", {"Ann <ann@example.com>"}}}}},
       R"(profile.emails: "ann <ann@example.com>" isn't an email address)"},
      {{{"profile",
         {{"emails",
           {"a1@x.io", "a2@x.io", "a3@x.io", "a4@x.io", "a5@x.io", "a6@x.io", "a7@x.io", "a8@x.io", "a9@x.io",
            "a10@x.io", "a11@x.io"}}}}},
       "profile.emails: at most 10"},
      {{{"profile", {{"aliases", {std::string(81, 'a')}}}}}, "profile.aliases: a name has at most 80 characters"},
      {{{"profile", {{"aliases", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}}}}},
       "profile.aliases: at most 10"},
  };
  const std::string before = Do("GET", "/api/config").body;
  for (const auto& c : cases) {
    auto a = Put(c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.json.value("error", ""), c.error) << c.body.dump();
  }
  EXPECT_EQ(Do("GET", "/api/config").body, before);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "config.yaml"));
}

TEST_F(Providers, UpdateRules) {
  cfg_ = config::Defaults();
  cfg_.lang = "en";
  Build();
  // No plain text can be emptied.
  auto empty = Put({{"lang", ""},
                    {"engine", ""},
                    {"whisper_url", ""},
                    {"translate", {{"host", ""}, {"live_model", ""}}},
                    {"summary", {{"ollama_model", ""}}}});
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json["lang"], "en");
  EXPECT_EQ(empty.json["engine"], "whisper");
  EXPECT_EQ(empty.json["whisper_url"], config::kDefaultWhisperURL);
  EXPECT_EQ(empty.json["translate"]["host"], config::kDefaultOllamaHost);
  EXPECT_EQ(empty.json["summary"]["ollama_model"], config::kDefaultSummaryModel);

  // Soniox translates by itself.
  auto soniox = Put({{"engine", "soniox"}, {"translate", {{"provider", "google"}}}});
  EXPECT_EQ(soniox.json["translate"]["provider"], "none");
  EXPECT_EQ(Saved().translate.provider, "none");

  // Profile values are cleaned; an empty list or name clears.
  auto profile = Put({{"profile",
                       {{"name", "  Ann \t Lee "},
                        {"emails", {" Ann@Example.COM ", "ann@example.com", ""}},
                        {"aliases", {"Annie", " annie ", "A  L"}}}}});
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(profile.json["profile"],
            (base::JSON{{"name", "Ann Lee"}, {"emails", {"ann@example.com"}}, {"aliases", {"Annie", "A L"}}}));
  EXPECT_EQ(store_->Self().name, "Ann Lee");
  auto cleared = Put({{"profile", {{"name", ""}, {"emails", base::JSON::array()}}}});
  EXPECT_EQ(cleared.json["profile"],
            (base::JSON{{"name", ""}, {"emails", base::JSON::array()}, {"aliases", {"Annie", "A L"}}}));
  auto name80 = Put({{"profile", {{"name", std::string(40, 'n') + "    " + std::string(39, 'n')}}}});
  EXPECT_EQ(name80.status, 200);

  // Base URL: trailing slashes go; consent follows the flag.
  auto url = Put({{"llm", {{"preset", "custom"}, {"base_url", " https://llm.example/v1/// "}}},
                  {"summary", {{"cloud_consent", true}}}});
  ASSERT_EQ(url.status, 200) << url.body;
  EXPECT_EQ(url.json["llm"]["base_url"], "https://llm.example/v1");
  EXPECT_EQ(url.json["llm"]["resolved"]["base_url"], "https://llm.example/v1");
  EXPECT_EQ(url.json["summary"]["cloud_consent"], true);
}

// profile.emails takes what RFC 5322's mailbox syntax gives back as the
// address itself; guests keep their own, stricter rule.
TEST_F(Providers, ProfileEmailsAreMailboxAddresses) {
  Build();
  struct Case {
    std::string entry;
    bool ok;
  } cases[] = {
      {"ann@localhost", true},
      {"ann@example.com", true},
      {"a.b+tag@sub.example.co", true},
      {"o'brien@example.com", true},
      {"ann@[192.168.1.2]", true},
      {"lan@máy.vn", true},
      {"ann", false},
      {"ann@", false},
      {"@example.com", false},
      {".ann@example.com", false},
      {"ann..lee@example.com", false},
      {"ann@example..com", false},
      {"ann@example.com.", false},
      {"\"ann\"@example.com", false},
      {"ann lee@example.com", false},
      {"ann@example.com (home)", false},
      {"<ann@example.com>", false},
      {"ann@[1.2.3.4", false},
      {"ann@b@example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto a = Put({{"profile", {{"emails", {c.entry}}}}});
    if (c.ok) {
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.json["profile"]["emails"], (base::JSON{c.entry}));
    } else {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(a.json.value("error", ""), "profile.emails: " + base::Quote(c.entry) + " isn't an email address");
    }
  }
}

// The LLM key belongs to the server it was made for.
TEST_F(Providers, LLMKeyFollowsTheResolvedBaseURL) {
  cfg_ = config::Defaults();
  cfg_.llm.preset = "custom";
  cfg_.llm.base_url = "https://one.example/v1";
  cfg_.llm.api_key = "k1";
  Build();
  struct Step {
    std::string name;
    base::JSON llm;
    bool key_set;
    std::string stored;
  } steps[] = {
      {"models only", {{"fast_model", " small "}, {"strong_model", "big"}}, true, "k1"},
      {"same base URL", {{"base_url", "https://one.example/v1/"}}, true, "k1"},
      {"new base URL with a key", {{"base_url", "https://two.example/v1"}, {"api_key", "k2"}}, true, "k2"},
      {"new base URL without a key", {{"base_url", "https://three.example/v1"}}, false, ""},
      {"a key again", {{"api_key", "k3"}}, true, "k3"},
      {"new preset", {{"preset", "openai"}}, false, ""},
  };
  for (const auto& s : steps) {
    auto a = Put({{"llm", s.llm}});
    ASSERT_EQ(a.status, 200) << s.name << ": " << a.body;
    EXPECT_EQ(a.json["llm_api_key_set"], s.key_set) << s.name;
    EXPECT_EQ(Saved().llm.api_key, s.stored) << s.name;
  }
  EXPECT_EQ(Saved().llm.fast_model, "small");
}

// Two settings updates and an MCP settings update on different keys at the
// same time: the file and the held settings keep all three.
TEST_F(Providers, ConcurrentUpdatesKeepEveryChange) {
  Build();
  for (int round = 0; round < 10; ++round) {
    const std::string n = std::to_string(round);
    std::thread a([&] { EXPECT_EQ(Put({{"lang", "l" + n}}).status, 200); });
    std::thread b([&] { EXPECT_EQ(Put({{"profile", {{"name", "Name " + n}}}}).status, 200); });
    std::thread c([&] {
      EXPECT_EQ(Do("PUT", "/api/mcp", base::DumpJSON(base::JSON{{"allow_writes", round % 2 == 0}})).status, 200);
    });
    a.join();
    b.join();
    c.join();
    for (const config::Config& held : {*srv_->Config(), Saved()}) {
      EXPECT_EQ(held.lang, "l" + n);
      EXPECT_EQ(held.profile.name, "Name " + n);
      EXPECT_EQ(held.mcp.allow_writes, round % 2 == 0);
    }
  }
}

// The settings file edited by hand while the service runs, as the user the
// service runs as: a save starts from the file as the user left it, so the
// change lands on top of the edit (keys this program does not know
// included); a file that cannot be read or no longer parses refuses the
// save with a clear error and stays byte for byte, and the settings held
// stay as they were; so does a file another program keeps open for writing
// all the while, refused as one to try again once it is done (409). A file
// removed by hand starts again from the defaults.
TEST_F(Providers, ASaveStartsFromTheFileAsTheUserLeftIt) {
  namespace fs = std::filesystem;
  const fs::path path = ConfigPath();
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = test::ReadFile(path);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    test::WriteFile(path, text);
  };
  struct Case {
    std::string name;
    std::function<void()> edit;  // by hand, while the service runs
    base::JSON change;
    std::string refusal;  // the start of the error; empty: the save goes through
    std::function<void(const config::Config& saved, const std::string& text, const base::JSON& answer)> check;
    int status = 500;  // of a refusal
    std::string code;  // of a refusal
  };
  int writer = -1;  // another program's descriptor of the file, open for writing
  const Case cases[] = {
      {"a setting changed by hand",
       [&] { replace("lang: \"\"\n", "lang: vi\n"); },
       {{"ui_language", "en"}},
       "",
       [](const config::Config& saved, const std::string&, const base::JSON& answer) {
         EXPECT_EQ(saved.lang, "vi");
         EXPECT_EQ(saved.ui_language, "en");
         EXPECT_EQ(saved.engine, "deepgram");
         EXPECT_EQ(answer["lang"], "vi");
         EXPECT_EQ(answer["ui_language"], "en");
       }},
      {"keys added by hand that the program does not know",
       [&] {
         replace("translate:\n", "translate:\n    region: eu\n");
         test::WriteFile(path, test::ReadFile(path) + "theme: dark # my own\n");
       },
       {{"lang", "fr"}},
       "",
       [](const config::Config& saved, const std::string& text, const base::JSON&) {
         EXPECT_EQ(saved.lang, "fr");
         EXPECT_EQ(saved.engine, "deepgram");
         EXPECT_THAT(text, ::testing::HasSubstr("    batch_model: translategemma:12b\n    region: eu\ncloud:\n"));
         EXPECT_TRUE(text.ends_with("profile: {}\ntheme: dark\n")) << text;
       }},
      {"a file that no longer parses",
       [&] { replace("engine: deepgram\n", "engine: [deepgram\n"); },
       {{"ui_language", "en"}},
       "config.yaml was changed outside Parlox and cannot be read (yaml: line 3: ",
       nullptr},
      {"a file the service may not read",
       [&] { fs::permissions(path, fs::perms::none); },
       {{"ui_language", "en"}},
       "the settings file cannot be read: ",
       nullptr},
      {"a file another program holds open for writing",
       [&] { writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC); },
       {{"ui_language", "en"}},
       "config.yaml is being written by another program: change the setting again once it is done",
       nullptr,
       409,
       "config_being_written"},
      {"a file removed by hand",
       [&] { fs::remove(path); },
       {{"ui_language", "vi"}},
       "",
       [](const config::Config& saved, const std::string&, const base::JSON& answer) {
         EXPECT_EQ(saved.engine, "whisper");
         EXPECT_EQ(saved.ui_language, "vi");
         EXPECT_EQ(answer["engine"], "whisper");
       }},
  };
  const auto user = test::OrdinaryUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      if (srv_) srv_->Shutdown();
      fs::remove(path);
      cfg_ = config::Defaults();
      server::Server::Options opts;
      opts.config_save_hooks.wait = [] {};
      Build(std::move(opts));
      test::GiveTo(dir_.Path(), user);
      // The service's own save, then the edit, then the change asked for.
      Answer first, second;
      auto why = test::RunAs(user, [&] { first = Put({{"engine", "deepgram"}}); });
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      ASSERT_EQ(first.status, 200) << first.body;
      c.edit();
      test::GiveTo(dir_.Path(), user);
      const std::string edited = test::ReadFile(path);
      const std::string held = Do("GET", "/api/config").body;
      ASSERT_TRUE(test::RunAs(user, [&] { second = Put(c.change); }).empty());
      if (writer >= 0) ::close(std::exchange(writer, -1));
      if (!c.refusal.empty()) {
        EXPECT_EQ(second.status, c.status) << second.body;
        EXPECT_THAT(second.json.value("error", ""), ::testing::StartsWith(c.refusal));
        EXPECT_EQ(second.json.value("code", ""), c.code);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(test::ReadFile(path), edited);
        EXPECT_EQ(Do("GET", "/api/config").body, held);
        return;
      }
      ASSERT_EQ(second.status, 200) << second.body;
      const std::string text = test::ReadFile(path);
      c.check(Saved(), text, second.json);
      EXPECT_EQ(Do("GET", "/api/config").json, second.json);
    }();
  }
}

// An editor's save of config.yaml (a new file renamed over it) that lands
// while a settings save is between its read of the file and its write: the
// save never overwrites it. It makes its change again on what the editor
// left, so the file keeps the whole hand edit plus the saved change; when
// the file keeps being replaced at every attempt, the save gives up with a
// clear error and leaves the editor's last file whole.
TEST_F(Providers, AnEditorsSaveDuringASettingsSaveIsKeptWhole) {
  namespace fs = std::filesystem;
  const fs::path path = ConfigPath();
  // Saves text the way editors do: a new file beside it, renamed over it.
  const auto editor_save = [&](const std::string& text) {
    test::WriteFile(dir_.Path() / ".config.yaml.swp", text);
    fs::rename(dir_.Path() / ".config.yaml.swp", path);
  };
  // The file as the service saved it, edited by hand.
  std::string before_edits;
  const auto edited = [&](std::string_view lang) {
    std::string text = before_edits;
    const auto at = text.find("lang: \"\"\n");
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) text.replace(at, 9, fmt::format("lang: {}\n", lang));
    text.replace(text.find("translate:\n"), 11, "translate:\n    region: eu\n");
    return text + "theme: dark\n";
  };
  struct Case {
    std::string name;
    int edits;   // how many attempts of the save the editor's saves land in
    bool saved;  // whether the save goes through
  };
  const Case cases[] = {
      {"once", 1, true},
      {"at every attempt", config::kSaveAttempts, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (srv_) srv_->Shutdown();
    fs::remove(path);
    int calls = 0;
    std::string last_edit;
    server::Server::Options opts;
    opts.config_save_hooks.before_write = [&] {
      if (calls++ >= c.edits || last_edit.empty()) return;
      last_edit = edited("v" + std::to_string(calls));
      editor_save(last_edit);
    };
    Build(std::move(opts));
    ASSERT_EQ(Put({{"engine", "deepgram"}}).status, 200);
    before_edits = test::ReadFile(path);
    calls = 0;
    last_edit = "armed";
    const std::string held = Do("GET", "/api/config").body;
    const Answer saved = Put({{"ui_language", "en"}});
    if (!c.saved) {
      EXPECT_EQ(saved.status, 500) << saved.body;
      EXPECT_EQ(saved.json.value("error", ""),
                "config.yaml kept being changed by another program while the setting was saved: change the setting "
                "again");
      EXPECT_EQ(calls, config::kSaveAttempts);
      EXPECT_EQ(test::ReadFile(path), last_edit);
      EXPECT_EQ(Do("GET", "/api/config").body, held);
      continue;
    }
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(calls, 2);
    const config::Config file = Saved();
    EXPECT_EQ(file.lang, "v1");
    EXPECT_EQ(file.engine, "deepgram");
    EXPECT_EQ(file.ui_language, "en");
    const std::string text = test::ReadFile(path);
    EXPECT_THAT(text, ::testing::HasSubstr("    region: eu\n"));
    EXPECT_TRUE(text.ends_with("profile: {}\ntheme: dark\n")) << text;
    EXPECT_EQ(saved.json["lang"], "v1");
    EXPECT_EQ(saved.json["ui_language"], "en");
    EXPECT_EQ(Do("GET", "/api/config").json, saved.json);
  }
}

// What another program wrote into config.yaml that a save has to leave
// beside it (the file it wrote into cannot go back in place: an editor
// saved right before) is named in the log, also when the save is then
// refused: by what the editor left, which does not parse, or while the
// editor keeps the file open for writing. The program wrote into the file
// this save pushed out, or into the one that a save killed after its swap
// left behind.
TEST_F(Providers, TextASaveLeavesAsideIsLoggedAlsoWhenTheSaveIsRefused) {
  namespace fs = std::filesystem;
  const fs::path path = ConfigPath();
  const std::string program_text = "engine: deepgram\nlang: de\ntheme: dark\n";
  // The program opens the file before the save's swap and writes right after it.
  int program = -1;
  const auto program_opens = [&] { program = ::open(path.c_str(), O_WRONLY | O_CLOEXEC); };
  const auto program_writes = [&] {
    EXPECT_EQ(::pwrite(program, program_text.data(), program_text.size(), 0),
              static_cast<ssize_t>(program_text.size()));
    EXPECT_EQ(::ftruncate(program, static_cast<off_t>(program_text.size())), 0);
    ::close(std::exchange(program, -1));
  };
  int editor = -1;  // the editor's descriptor of its save, open for writing
  struct Case {
    std::string name;
    bool killed;         // the program wrote into what a killed save pushed out, else into what this one did
    std::string edited;  // what the editor saves
    bool keeps_writing;  // the editor keeps its save open for writing
    int status;
    std::string refusal;  // the end of the error
  };
  const Case cases[] = {
      {"this save's own undo; the editor's save does not parse", false, "engine: [deepgram\n", false, 500,
       "config.yaml was changed outside Parlox and cannot be read (yaml: "},
      {"a killed save's leftover taken up; the editor keeps writing", true, "engine: whisper\n", true, 409,
       "config.yaml is being written by another program: change the setting again once it is done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (srv_) srv_->Shutdown();
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path());
    test::WriteFile(path, "engine: deepgram\n");
    if (c.killed) {
      ASSERT_TRUE(test::KillSaveAfterSwap(path.string(), program_opens, program_writes))
          << "the saving child ended on its own";
    }
    std::vector<std::string> logged;
    server::Server::Options opts;
    opts.log = [&](std::string_view line) { logged.emplace_back(line); };
    opts.config_save_hooks.now = [] { return INT64_MAX / 2; };
    opts.config_save_hooks.wait = [] {};
    bool opened = false;
    if (!c.killed) {
      opts.config_save_hooks.before_write = [&] {
        if (!std::exchange(opened, true)) program_opens();
      };
      opts.config_save_hooks.after_swap = [&] {
        if (program >= 0) program_writes();
      };
    }
    bool saved_by_editor = false;
    opts.config_save_hooks.before_put_back = [&] {
      if (std::exchange(saved_by_editor, true)) return;
      test::WriteFile(dir_.Path() / ".config.yaml.swp", c.edited);
      fs::rename(dir_.Path() / ".config.yaml.swp", path);
      if (c.keeps_writing) editor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    };
    Build(std::move(opts));
    const Answer answer = Put({{"ui_language", "en"}});
    if (editor >= 0) ::close(std::exchange(editor, -1));
    EXPECT_TRUE(saved_by_editor);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_THAT(answer.json.value("error", ""), ::testing::HasSubstr(c.refusal));
    EXPECT_EQ(test::ReadFile(path), c.edited);
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      if (e.path().filename().string().starts_with("config.yaml.")) aside.push_back(e.path().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::ReadFile(aside[0]), program_text);
    EXPECT_THAT(logged, ::testing::Contains(fmt::format(
                            "another program wrote into {} while a setting was saved; what it wrote is kept in {}",
                            path.string(), aside[0])));
  }
}

TEST_F(Providers, TranslationStatus) {
  fake_.Route("GET", "/api/tags", Reply::JSON(Tags({"translategemma:12b", "llama3:latest"})));
  const std::string closed = ClosedURL();
  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    base::JSON want;
  } cases[] = {
      {"llm not ready",
       [](config::Config& c) { c.translate.provider = "llm"; },
       {{"provider", "llm"}, {"ready", false}, {"reason", "Set up your AI provider (API key and model)."}}},
      {"llm ready",
       [](config::Config& c) {
         c.translate.provider = "llm";
         c.llm.base_url = "https://x.example/v1";
         c.llm.fast_model = "m";
         c.llm.api_key = "k";
       },
       {{"provider", "llm"}, {"ready", true}}},
      {"none",
       [](config::Config& c) { c.translate.provider = "none"; },
       {{"provider", "none"},
        {"ready", false},
        {"reason", "Only the transcription engine's own translation (Soniox) is used."}}},
      {"google without a key",
       [](config::Config& c) { c.translate.provider = "google"; },
       {{"provider", "google"}, {"ready", false}, {"reason", "Add your Google Cloud Translation API key."}}},
      {"google",
       [](config::Config& c) {
         c.translate.provider = "google";
         c.translate.google.api_key = "g";
       },
       {{"provider", "google"}, {"ready", true}}},
      {"ollama lists only the batch model",
       [](config::Config&) {},
       {{"provider", "ollama"},
        {"ready", false},
        {"ollama_reachable", true},
        {"live_model", {{"name", "translategemma:4b"}, {"installed", false}}},
        {"batch_model", {{"name", "translategemma:12b"}, {"installed", true}}}}},
      {"a model pulled without a tag",
       [](config::Config& c) { c.translate.live_model = "llama3"; },
       {{"provider", "ollama"},
        {"ready", true},
        {"ollama_reachable", true},
        {"live_model", {{"name", "llama3"}, {"installed", true}}},
        {"batch_model", {{"name", "translategemma:12b"}, {"installed", true}}}}},
      {"ollama unreachable",
       [&closed](config::Config& c) {
         c.translate.provider = "other";
         c.translate.host = closed;
       },
       {{"provider", "ollama"},
        {"ready", false},
        {"ollama_reachable", false},
        {"live_model", {{"name", "translategemma:4b"}, {"installed", false}}},
        {"batch_model", {{"name", "translategemma:12b"}, {"installed", false}}}}},
  };
  for (const auto& c : cases) {
    cfg_ = config::Defaults();
    cfg_.translate.host = fake_.BaseURL();
    c.set(cfg_);
    Build();
    auto a = Do("GET", "/api/translate/status");
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.json, c.want) << c.name;
  }
}

TEST(ModelInstalled, NameOrLatestTag) {
  const std::vector<std::string> listed = {"qwen3.5:9b", "llama3:latest", "mistral:7b"};
  struct Case {
    std::string model;
    bool installed;
  } cases[] = {{"qwen3.5:9b", true}, {"llama3", true}, {"llama3:latest", true}, {"mistral", false},
               {"qwen3.5", false},   {"", false},      {"llama", false},        {"mistral:7", false}};
  for (const auto& c : cases) EXPECT_EQ(ModelInstalled(listed, c.model), c.installed) << c.model;
}

TEST_F(Providers, TrialTranslation) {
  fake_.Route("POST", "/api/generate", [](const fakes::RecordedRequest& r) {
    auto body = base::ParseJSON(r.body);
    return Reply::JSON(base::DumpJSON(base::JSON{{"response", "xin chào (" + body->value("model", "") + ")"}}));
  });
  cfg_ = config::Defaults();
  cfg_.translate.host = fake_.BaseURL();
  Build();
  struct Case {
    base::JSON body;
    int status;
    base::JSON want;
  } cases[] = {
      {{{"text", "hello"}, {"target_lang", "vi"}},
       200,
       {{"translated", std::string("xin chào (") + std::string(config::kDefaultLiveModel) + ")"}}},
      {{{"text", "hello"}, {"target_lang", "vi"}, {"target", "summary"}},
       200,
       {{"translated", std::string("xin chào (") + std::string(config::kDefaultSummaryModel) + ")"}}},
      {{{"text", "hello"}, {"target_lang", "vi"}, {"target", "x"}},
       400,
       {{"error", R"(target must be "live" or "batch")"}}},
      {{{"text", ""}, {"target_lang", "vi"}}, 400, {{"error", "text and target_lang are required"}}},
      {{{"text", 1}}, 400, {{"error", "bad json"}}},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", "/api/translate/test", base::DumpJSON(c.body));
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.json, c.want) << c.body.dump();
  }
  ASSERT_EQ(Put({{"translate", {{"provider", "none"}}}}).status, 200);
  auto none = Do("POST", "/api/translate/test", R"({"text":"hi","target_lang":"vi"})");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.json["error"], kErrNoTranslationProvider.Message());
}

TEST_F(Providers, SpeechEngineStatus) {
  fake_.Route("GET", "/*", Reply::Text("whisper.cpp server", 404));
  cfg_ = config::Defaults();
  cfg_.whisper_url = fake_.BaseURL();
  cfg_.soniox.api_key = "s";
  cfg_.deepgram.api_key = "d";
  Build();
  auto a = Do("GET", "/api/stt/status");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["default_engine"], "whisper");
  EXPECT_EQ(a.json["whisper"], (base::JSON{{"ready", true}}));
  EXPECT_EQ(a.json["soniox"], (base::JSON{{"ready", true}}));
  // Engines with a key are ready; the others ask for one, each with the
  // article its name takes.
  const std::map<std::string, std::string> asks = {
      {"elevenlabs", "Add an ElevenLabs API key in Settings → Transcription."},
      {"speechmatics", "Add a Speechmatics API key in Settings → Transcription."},
      {"gladia", "Add a Gladia API key in Settings → Transcription."},
  };
  for (const auto& row : CloudEngines()) {
    ASSERT_TRUE(a.json.contains(row.id)) << row.id;
    if (row.id == "soniox") continue;
    if (!row.key(cfg_).empty()) {
      EXPECT_EQ(a.json[row.id], (base::JSON{{"ready", true}})) << row.id;
    } else {
      ASSERT_TRUE(asks.contains(row.id)) << row.id;
      EXPECT_EQ(a.json[row.id], (base::JSON{{"ready", false}, {"reason", asks.at(row.id)}})) << row.id;
    }
  }

  ASSERT_EQ(Put({{"engine", "soniox"}, {"whisper_url", ClosedURL()}}).status, 200);
  auto down = Do("GET", "/api/stt/status");
  EXPECT_EQ(down.json["default_engine"], "soniox");
  EXPECT_EQ(down.json["whisper"]["ready"], false);
  EXPECT_EQ(down.json["whisper"]["reason"], "The Whisper server at " + srv_->Config()->whisper_url +
                                                " isn't responding. Start it, or switch to the cloud engine.");
}

// Whisper, Ollama and OpenAI-compatible servers may run on another machine of
// the network, over plain http as self-hosted servers usually are.
TEST_F(Providers, ServersElsewhereOnTheNetwork) {
  cfg_ = config::Defaults();
  Build();
  struct Case {
    std::string host;  // scheme, host and port
  } cases[] = {{"http://192.168.1.20:8080"},
               {"http://whisper.lan"},
               {"http://[fd00::20]:8080"},
               {"https://gpu-box.example.net:8443"},
               {"http://127.0.0.1:8080"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string soniox = "ws" + c.host.substr(4) + "/transcribe-websocket";
    auto a = Put({{"whisper_url", c.host},
                  {"soniox", {{"url", soniox}}},
                  {"translate", {{"host", c.host}}},
                  {"llm", {{"preset", "custom"}, {"base_url", c.host + "/v1"}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["whisper_url"], c.host);
    EXPECT_EQ(a.json["soniox"]["url"], soniox);
    EXPECT_EQ(a.json["translate"]["host"], c.host);
    EXPECT_EQ(a.json["llm"]["resolved"]["base_url"], c.host + "/v1");
    EXPECT_EQ(Saved().whisper_url, c.host);
  }

  // None of those is reached: the settings only keep them. A stand-in for
  // all three on another host of a network of the test's own is reached over
  // plain http.
  const auto why = test::OnAnotherHost([&](const std::string& address) {
    FakeServer lan({.address = address});
    lan.Route("GET", "/*", Reply::Text("whisper.cpp server", 404));
    lan.Route("GET", "/api/tags", Reply::JSON(Tags({std::string(config::kDefaultLiveModel)})));
    lan.Route("POST", "/v1/chat/completions",
              Reply::JSON(R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})"));
    ASSERT_EQ(Put({{"whisper_url", lan.BaseURL()},
                   {"translate", {{"provider", "ollama"}, {"host", lan.BaseURL()}}},
                   {"llm", {{"preset", "custom"}, {"base_url", lan.BaseURL() + "/v1"}, {"fast_model", "m"}}}})
                  .status,
              200);
    auto stt = Do("GET", "/api/stt/status");
    EXPECT_EQ(stt.json["whisper"], (base::JSON{{"ready", true}})) << stt.body;
    auto translation = Do("GET", "/api/translate/status");
    EXPECT_EQ(translation.json["ollama_reachable"], true) << translation.body;
    EXPECT_EQ(translation.json["ready"], true) << translation.body;
    auto verify = Do("POST", "/api/providers/llm/verify", R"({"api_key":"k"})");
    EXPECT_EQ(verify.json, (base::JSON{{"ok", true}})) << verify.body;
    EXPECT_EQ(lan.Count("POST", "/v1/chat/completions"), 1u);
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A summary server's address whose path holds a blank and braces is kept as
// typed and reached with them escaped.
TEST_F(Providers, AnLLMAddressWithABlankReachesItsServer) {
  fake_.Route("POST", "/*", Reply::JSON(R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})"));
  cfg_ = config::Defaults();
  Build();
  const std::string url = fake_.BaseURL() + "/my llm/{v1}";
  auto put = Put({{"llm", {{"preset", "custom"}, {"base_url", url}, {"fast_model", "m"}, {"api_key", "k"}}}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json["llm"]["base_url"], url);
  auto verify = Do("POST", "/api/providers/llm/verify");
  EXPECT_EQ(verify.json, (base::JSON{{"ok", true}})) << verify.body;
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/my%20llm/%7Bv1%7D/chat/completions");
}

TEST_F(Providers, KeyChecks) {
  // The OpenAI-compatible server accepts one key.
  fake_.Route("POST", "/v1/chat/completions", [](const fakes::RecordedRequest& r) {
    if (r.Header("authorization") != "Bearer good") return Reply::JSON(R"({"error":{"message":"bad key"}})", 401);
    return Reply::JSON(R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})");
  });
  fake_.Route("GET", "/google/languages", [](const fakes::RecordedRequest& r) {
    if (r.Query("key") != "g-good" && r.Header("x-goog-api-key") != "g-good")
      return Reply::JSON(R"({"error":{"message":"API key not valid"}})", 400);
    return Reply::JSON(R"({"data":{"languages":[]}})");
  });
  // Deepgram's key check lists the projects the key may see.
  fake_.Route("GET", "/deepgram/projects", [](const fakes::RecordedRequest& r) {
    if (r.Header("authorization") != "Token dg-good") return Reply::JSON(R"({"err_msg":"Invalid credentials"})", 401);
    return Reply::JSON(R"({"projects":[]})");
  });
  cfg_ = config::Defaults();
  Build([&] {
    Server::Options opts;
    const std::string google = fake_.BaseURL() + "/google";
    const std::string deepgram = fake_.BaseURL() + "/deepgram";
    opts.factories.verify_provider = [google, deepgram](const base::Ctx& ctx, std::string_view provider,
                                                        const std::string& key, const auto& current) -> base::Status {
      if (provider == "google") return translate::VerifyGoogle(ctx, nullptr, google, key);
      if (provider == "deepgram") return stt::DeepgramEngine({.api_key = key, .rest_url = deepgram}).VerifyKey(ctx);
      return VerifyProviderKey(ctx, provider, key, current);
    };
    return opts;
  }());
  struct Case {
    std::string name, body;
    int status;
    base::JSON want;
  } cases[] = {
      {"soniox",
       "",
       400,
       {{"error", R"(provider must be "google", "llm" or a transcription engine with a key check)"}}},
      {"nope",
       R"({"api_key":"x"})",
       400,
       {{"error", R"(provider must be "google", "llm" or a transcription engine with a key check)"}}},
      {"llm", R"({"api_key":"x"})", 400, {{"error", "choose a provider (and model) first"}}},
      {"google", "", 400, {{"error", "no API key to check"}}},
      {"google", "{", 400, {{"error", "bad json"}}},
      {"google", R"({"api_key":"g-good"})", 200, {{"ok", true}}},
      {"deepgram", "", 400, {{"error", "no API key to check"}}},
      {"deepgram", R"({"api_key":"dg-good"})", 200, {{"ok", true}}},
      {"deepgram",
       R"({"api_key":"dg-bad"})",
       200,
       {{"ok", false}, {"error", "Deepgram rejected the API key. status 401: Invalid credentials"}}},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", "/api/providers/" + c.name + "/verify", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << " " << c.body;
    EXPECT_EQ(a.json, c.want) << c.name << " " << c.body;
  }
  auto bad_google = Do("POST", "/api/providers/google/verify", R"({"api_key":"g-bad"})");
  EXPECT_EQ(bad_google.status, 200);
  EXPECT_EQ(bad_google.json["ok"], false);
  EXPECT_FALSE(bad_google.json.value("error", "").empty());

  ASSERT_EQ(
      Put({{"llm",
            {{"preset", "custom"}, {"base_url", fake_.BaseURL() + "/v1"}, {"fast_model", "m"}, {"api_key", "good"}}}})
          .status,
      200);
  EXPECT_EQ(Do("POST", "/api/providers/llm/verify").json, (base::JSON{{"ok", true}}));
  auto wrong = Do("POST", "/api/providers/llm/verify", R"({"api_key":"bad"})");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.json["ok"], false);
  // The key tried is the one sent; the stored one stays.
  EXPECT_EQ(fake_.Requests("POST", "/v1/chat/completions").back().Header("authorization"), "Bearer bad");
  EXPECT_EQ(Saved().llm.api_key, "good");
}

// The download streams: the first progress line reaches the client while the
// fake is still sending; a failure ends with an error line under status 200;
// a client that hangs up ends the handler at once.
class Pull : public Providers {
 protected:
  std::unique_ptr<httpd::Listener> listener_;
  test::Notification handler_returned_;
  void Serve() {
    cfg_ = config::Defaults();
    cfg_.translate.host = fake_.BaseURL();
    Build();
    auto l = httpd::Listener::Start([this, h = srv_->AsHandler()](httpd::ResponseWriter& w, httpd::Request& r) {
      h(w, r);
      handler_returned_.Notify();
    });
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
  }
  void TearDown() override {
    if (listener_) listener_->Shutdown(std::chrono::seconds(1));
    Providers::TearDown();
  }
  base::Result<std::unique_ptr<base::http::BodyReader>> Open(const base::Ctx& ctx, const std::string& target) {
    base::http::Request req;
    req.method = "POST";
    req.url = listener_->URL() + "/api/translate/pull";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = base::DumpJSON(base::JSON{{"target", target}});
    return base::http::DefaultClient().Open(ctx, req);
  }
};

TEST_F(Pull, StreamsEachLineAsItComes) {
  // The fake holds its last line back until the client has read the first.
  test::Notification first_read;
  std::atomic<bool> first_read_in_time{false};
  fake_.Route("POST", "/api/pull", [&](const fakes::RecordedRequest&) {
    Reply r = Reply::Lines({R"({"status":"pulling manifest"})", R"({"status":"success"})"});
    r.before_line = [&](size_t i) {
      if (i == 1) first_read_in_time = first_read.WaitFor();
    };
    return r;
  });
  Serve();
  auto ctx = base::WithTimeout(base::Background(), test::kPatience);
  auto reader = Open(ctx, "summary");
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  EXPECT_EQ((*reader)->Status(), 200);
  auto line = (*reader)->ReadLine(4096);
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ(**line, R"({"status":"pulling manifest"})");
  first_read.Notify();
  auto second = (*reader)->ReadLine(4096);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, R"({"status":"success"})");
  EXPECT_TRUE(first_read_in_time.load());
  auto end = (*reader)->ReadLine(4096);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  auto body = base::ParseJSON(fake_.Requests("POST", "/api/pull").back().body);
  EXPECT_EQ(body->value("model", ""), config::kDefaultSummaryModel);
}

TEST_F(Pull, FailureEndsWithAnErrorLine) {
  fake_.Route(
      "POST", "/api/pull",
      Reply::Lines({R"({"status":"pulling manifest"})", R"({"error":"pull model manifest: file does not exist"})"}));
  Serve();
  auto bad = Do("POST", "/api/translate/pull", R"({"target":"other"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], R"(target must be "live", "batch" or "summary")");
  auto a = Do("POST", "/api/translate/pull", R"({"target":"live"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(a.body,
            "{\"status\":\"pulling manifest\"}\n"
            "{\"error\":\"ollama: pull failed: pull model manifest: file does not exist\"}\n");
}

TEST_F(Pull, HangUpEndsTheDownload) {
  // A download far longer than the test's patience.
  fake_.Route("POST", "/api/pull", [](const fakes::RecordedRequest&) {
    Reply r = Reply::Lines(std::vector<std::string>(1000, R"({"status":"downloading"})"));
    r.line_delay = std::chrono::milliseconds(50);
    return r;
  });
  Serve();
  auto ctx = base::WithCancel(base::Background());
  auto reader = Open(ctx, "batch");
  ASSERT_TRUE(reader.has_value());
  auto line = (*reader)->ReadLine(4096);
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_FALSE(handler_returned_.Notified());
  ctx->Cancel();
  reader->reset();
  EXPECT_TRUE(handler_returned_.WaitFor());
}

}  // namespace
}  // namespace parlox::server
