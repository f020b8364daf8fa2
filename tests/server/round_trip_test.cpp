// Stored files round-trip whole through the API on the real loopback
// listener: a change through one route keeps every other key and value of
// config.yaml and meeting.md, also of files edited by hand (a byte-order
// mark, a settings file kept as a link into a dotfiles folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/http.h"
#include "httpd/guard.h"
#include "httpd/listener.h"
#include "meeting/store.h"
#include "server_fixture.h"
#include "support/files.h"

namespace parlox::server {
namespace {

namespace fs = std::filesystem;
using testing::ServerFixture;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Every key of the settings set away from its default.
constexpr std::string_view kSettings = R"(setup: selfhost
engine: deepgram
lang: vi
ui_language: vi
whisper_url: http://127.0.0.1:9090
soniox:
    api_key: sx-key
    url: wss://soniox.example/transcribe-websocket
deepgram:
    api_key: dg-key
elevenlabs:
    api_key: el-key
speechmatics:
    api_key: sm-key
gladia:
    api_key: gl-key
translate:
    provider: google
    google:
        api_key: g-key
    host: http://127.0.0.1:11500
    live_model: live:1b
    batch_model: batch:2b
cloud:
    email: an@example.vn
    auth_salt: c2FsdA
    kdf_params: '{"m":65536}'
    api_base_url: https://cloud.example
    device_id: dev-1
summary:
    provider: openai
    ollama_model: qwen:1b
    cloud_consent: true
llm:
    preset: custom
    base_url: https://llm.example/v1
    account_id: acct
    api_key: llm-key
    fast_model: fast-1
    strong_model: strong-1
mcp:
    enabled: true
    allow_writes: true
    http:
        enabled: false
        port: 40123
        token: the-token
profile:
    name: Nguyễn Văn An
    emails:
        - an@example.vn
    aliases:
        - Anh An
)";

// A meeting written by hand: a byte-order mark after the opening line, and
// every key of the document.
constexpr std::string_view kMeetingYaml = R"(schema_version: 1
id: 0123456789abcdef
title: 'Kế hoạch: Q3'
started_at: 2024-05-01T09:30:00.123456789+07:00
ended_at: 2024-05-01T10:00:00Z
participants:
    - Ann
    - Bình
langs:
    - en
    - vi
engine: soniox
audio_source: both
lang: en
translate_to: vi
two_way: true
tags:
    - project:Alpha
    - "123"
decisions:
    - text: Ship v2
      scope: team
action_items:
    - text: Send notes
      owner: Ann
      due: "2024-05-03"
      status: done
    - text: Book room
terms:
    "2": two
    "10": ten
    API: interface
notes:
    - first note
    - |-
        multi
        line note
refined: true
refined_with: whisper
imported: true
speakers:
    "1": Ann
    "2": Chi
    "10": Bob
guests:
    - name: Ann
      email: ann@example.com
me: "1"
)";

class RoundTrip : public ServerFixture {
 protected:
  void Serve() {
    auto l = httpd::Listener::Bind({});
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = std::move(*l);
    listener_->Serve(httpd::LoopbackGuard(srv_->AsHandler(), listener_->Port()));
  }

  void TearDown() override {
    if (listener_) listener_->Shutdown(std::chrono::seconds(1));
    ServerFixture::TearDown();
  }

  base::http::Response Call(std::string method, const std::string& path, std::string body = "") {
    base::http::Request req;
    req.method = std::move(method);
    req.url = listener_->URL() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(body);
    auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto r = base::http::DefaultClient().Do(ctx, req);
    EXPECT_TRUE(r.has_value()) << path << ": " << r.error().Message();
    return r.value_or(base::http::Response{});
  }

  std::unique_ptr<httpd::Listener> listener_;
};

// A settings change through the API (the MCP settings, a new MCP token, a
// settings update) keeps every other key of a config.yaml that opens with a
// byte-order mark and is a link into a dotfiles folder: the link stays, its
// target gets the document.
TEST_F(RoundTrip, SettingsChangesKeepEveryOtherKey) {
  const auto dotfiles = dir_.Path() / "dotfiles";
  fs::create_directories(dotfiles);
  test::WriteFile(dotfiles / "parlox.yaml", std::string(kBOM) + std::string(kSettings));
  const auto path = dir_.Path() / "config.yaml";  // where the service saves
  fs::create_symlink("dotfiles/parlox.yaml", path);
  auto loaded = config::LoadFile(path.string());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  ASSERT_EQ(loaded->deepgram.api_key, "dg-key");
  ASSERT_EQ(loaded->profile.aliases, std::vector<std::string>{"Anh An"});
  cfg_ = *loaded;
  Build();
  Serve();

  config::Config want = cfg_;
  auto put = Call("PUT", "/api/mcp", R"({"allow_writes":false,"port":41234})");
  ASSERT_EQ(put.status, 200) << put.body;
  want.mcp.allow_writes = false;
  want.mcp.http.port = 41234;
  ASSERT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path), "dotfiles/parlox.yaml");
  auto back = config::LoadFile(path.string());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, want);
  EXPECT_EQ(test::ReadFile(dotfiles / "parlox.yaml"), config::Encode(want).value());

  auto token = Call("POST", "/api/mcp/token");
  ASSERT_EQ(token.status, 200) << token.body;
  back = config::LoadFile(path.string());
  ASSERT_TRUE(back.has_value());
  EXPECT_NE(back->mcp.http.token, "the-token");
  want.mcp.http.token = back->mcp.http.token;
  EXPECT_EQ(*back, want);

  // A settings update that names two keys changes those two.
  auto get = Call("GET", "/api/config");
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(config::LoadFile(path.string()).value(), want) << "reading the settings changed them";
  auto update = Call("PUT", "/api/config", R"({"lang":"en","translate":{"live_model":"live:3b"}})");
  ASSERT_EQ(update.status, 200) << update.body;
  want.lang = "en";
  want.translate.live_model = "live:3b";
  back = config::LoadFile(path.string());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, want);
  EXPECT_EQ(test::ReadFile(dotfiles / "parlox.yaml"), config::Encode(want).value());
  EXPECT_TRUE(fs::is_symlink(path));
  for (const auto& e : fs::directory_iterator(dotfiles)) {
    EXPECT_EQ(e.path().filename(), "parlox.yaml") << "left behind: " << e.path();
  }
}

// What GET /api/config gives, put back unchanged with PUT, is taken and
// changes nothing: not the answer, not the settings the service holds, for
// settings left at their defaults, every key set, and stored values that
// the page could not have chosen itself.
TEST_F(RoundTrip, TheSettingsAnswerPutBackChangesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"every key at its default", ""},
      {"every key set", std::string(kSettings)},
      {"no preset, a summary provider left to be worked out, blank texts",
       "engine: whisper\nwhisper_url: http://127.0.0.1:9090\nllm:\n    base_url: https://llm.example/v1\n"
       "summary:\n    ollama_model: qwen:1b\nprofile:\n    name: ''\n"},
      {"a preset with its key", "llm:\n    preset: openai\n    api_key: sk-1\n    fast_model: gpt-x\n"},
      {"a name with extra spaces, set by hand", "profile:\n    name: '  An   Nguyen '\n"},
      {"a profile set by hand that the page would refuse",
       "ui_language: fr\nprofile:\n    emails:\n        - not an address\n    aliases: [a, b, c, d, e, f, g, h, i, j, k, l]\n"},
  };
  for (const auto& [name, yaml] : cases) {
    SCOPED_TRACE(name);
    test::TempDir dir("settings-round-trip");
    const auto path = dir.Path() / "config.yaml";
    test::WriteFile(path, yaml);
    auto loaded = config::LoadFile(path.string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    testing::Service s = testing::NewService(dir.Path(), *loaded);
    ASSERT_TRUE(s.srv);
    const auto got = testing::Call(*s.srv, "GET", "/api/config");
    ASSERT_EQ(got.status, 200) << got.body;
    const auto put = testing::Call(*s.srv, "PUT", "/api/config", got.body);
    EXPECT_EQ(put.status, 200) << put.body;
    const auto again = testing::Call(*s.srv, "GET", "/api/config");
    EXPECT_EQ(again.json, got.json);
    EXPECT_EQ(*s.srv->Config(), *loaded) << "the settings held changed";
    s.srv->Shutdown();
  }
}

// Every change of a meeting through the API keeps every other key and value
// of its document, written by hand with a byte-order mark: what reads back is
// the document before the change with only the change made, and the file
// holds exactly what the writer makes of that.
TEST_F(RoundTrip, MeetingChangesKeepEveryOtherKey) {
  Build();
  const std::string id = "0123456789abcdef";
  const auto doc_path = dir_.Path() / "meetings" / id / "meeting.md";
  test::WriteFile(doc_path, "---\n" + std::string(kBOM) + std::string(kMeetingYaml) +
                                "---\n\n<!-- parlox meeting document; frontmatter is the query surface -->\n\n"
                                "# Kế hoạch: Q3\n\nLine one.\nLine two.\n");
  auto start = store_->Get(id);
  ASSERT_TRUE(start.has_value()) << start.error().Message();
  ASSERT_EQ(start->terms.size(), 3u);
  ASSERT_EQ(start->me, "1");
  Serve();

  struct Step {
    std::string method, path, body;
    std::function<void(meeting::Meeting&)> change;
  } steps[] = {
      {"PATCH", "/api/meetings/" + id, R"({"title":"Kế hoạch Q4"})", [](auto& m) { m.title = "Kế hoạch Q4"; }},
      {"POST", "/api/meetings/" + id + "/notes", R"({"note":"ghi chú mới"})",
       [](auto& m) { m.notes.push_back("ghi chú mới"); }},
      {"PATCH", "/api/meetings/" + id + "/action-items/1", R"({"status":"done"})",
       [](auto& m) { m.action_items[1].status = "done"; }},
      {"PATCH", "/api/meetings/" + id, R"({"speakers":{"2":"Chi Lan"}})", [](auto& m) { m.speakers["2"] = "Chi Lan"; }},
      {"PATCH", "/api/meetings/" + id, R"({"tags":["project:Alpha","mới"]})",
       [](auto& m) {
         m.tags = {"project:Alpha", "mới"};
       }},
  };
  meeting::Meeting want = *start;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path + " " + s.body);
    auto a = Call(s.method, s.path, s.body);
    ASSERT_EQ(a.status, 200) << a.body;
    s.change(want);
    auto fresh = meeting::NewStore((dir_.Path() / "meetings").string());
    ASSERT_TRUE(fresh.has_value());
    auto back = (*fresh)->Get(id);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, want);
    EXPECT_EQ(test::ReadFile(doc_path), meeting::EncodeDoc(want).value());
  }
}

}  // namespace
}  // namespace parlox::server
