/*
 * Tests language choice and language names, then three translators, each against a FakeServer that
 * records requests and plays back scripted replies: GoogleTranslator, LLMTranslator over a
 * chat-completions API, and OllamaTranslator. It also tests the verify, model-list and pull
 * helpers beside them. The checks pin exact request bodies and headers, the trimming of replies,
 * and the full text of each error, including that failures carry neither the key nor the endpoint
 * path. Sequences of replies, through RouteSequence, serve consecutive calls in order.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "translate/translate.h"

namespace parlox::translate {
namespace {

using base::Background;
using fakes::FakeServer;
using fakes::Reply;

// Each row gives a text, two codes and the code expected. The rows cover trimming and lower-casing
// of codes, the other code winning when one is empty, "" when both are, equal codes after folding,
// and the second code for the empty text and for the raw-byte row.
TEST(DetectLanguageTest, Table) {
  struct Case {
    std::string text, a, b, want;
  } cases[] = {
      {"voil\u00e0", "en", "vi", "vi"},    {"hello there", "en", "vi", "en"},
      {"hello there", "vi", "en", "en"},   {"hello", " EN ", "vi", "en"},
      {"xin ch\u00e0o", "en", "xx", "en"}, {"anything", "", "vi", "vi"},
      {"anything", "en", "", "en"},        {"anything", "", "", ""},
      {"hello", "Fr", "DE", "fr"},         {"m\u01a1 \u01b0", "vi", "en", "en"},
      {"\u0110i", "vi", "en", "vi"},       {"", "vi", "en", "en"},
      {"\xff\xfe", "vi", "en", "en"},      {"same", "vi", "VI", "vi"},
  };
  // The message prints the text and both codes, so a failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(DetectLanguage(c.text, c.a, c.b), c.want) << c.text << " " << c.a << "/" << c.b;
}

// The lookup is case-sensitive: "VI" and an unknown code such as "sw" come back unchanged.
TEST(LanguageNameTest, TableAndFallback) {
  EXPECT_EQ(LanguageName("vi"), "Vietnamese");
  EXPECT_EQ(LanguageName("zh"), "Chinese (Simplified)");
  EXPECT_EQ(LanguageName("ko"), "Korean");
  EXPECT_EQ(LanguageName("VI"), "VI");
  EXPECT_EQ(LanguageName("sw"), "sw");
}

class GoogleTest : public ::testing::Test {
 protected:
  FakeServer server_;
  // The '&' in the key would be mangled if it were put into a query string, so its exact arrival
  // in the header shows it travels only there.
  GoogleTranslator tr_{"secret&key", ""};
  // The endpoint is set after construction because the fake server's address is known only at run
  // time.
  void SetUp() override { tr_.endpoint = server_.BaseURL() + "/language/translate/v2"; }
};

TEST_F(GoogleTest, SendsTheRequestWithTheKeyInAHeader) {
  server_.Route("POST", "/language/translate/v2",
                Reply::JSON(R"({"data":{"translations":[{"translatedText":"  xin chào \n"}]}})"));
  // Surrounding blanks and the newline in translatedText are trimmed from the result.
  auto r = tr_.Translate(Background(), "hello", "vi");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "xin chào");
  auto got = server_.Requests("POST", "/language/translate/v2");
  ASSERT_EQ(got.size(), 1u);
  // The body is compared byte for byte: q is an array, and format is "text".
  EXPECT_EQ(got[0].body, R"({"q":["hello"],"target":"vi","format":"text"})");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  EXPECT_EQ(got[0].Header("x-goog-api-key"), "secret&key");
  EXPECT_EQ(got[0].raw_query, "") << "the key never travels in the URL";
}

TEST_F(GoogleTest, ChineseTargetAndErrors) {
  // The handler echoes the target it received, so each row sees what the translator sent for that
  // target.
  server_.Route("POST", "/language/translate/v2", [](const fakes::RecordedRequest& r) {
    auto j = base::ParseJSON(r.body);
    const std::string target = (*j)["target"];
    if (target == "zh-CN" || target == "ZH" || target == "zh-TW")
      return Reply::JSON(R"({"data":{"translations":[{"translatedText":")" + target + R"("}]}})");
    if (target == "empty") return Reply::JSON(R"({"data":{"translations":[]}})");
    if (target == "forbidden") return Reply::Text("  denied \n", 403);
    if (target == "msg") return Reply::JSON(R"({"error":{"code":400,"message":"Invalid Value"}})", 400);
    return Reply::JSON(R"({"error":{"code":200,"message":"odd"}})");
  });
  struct Case {
    std::string target, want, err;
  } cases[] = {
      {"zh", "zh-CN", ""},
      {"ZH", "ZH", ""},
      {"zh-TW", "zh-TW", ""},
      {"empty", "", "google translate: empty response"},
      {"forbidden", "", "google translate: status 403: denied"},
      {"msg", "", "google translate: status 400: Invalid Value"},
      {"other", "", "google translate: status 200: odd"},
  };
  for (const auto& c : cases) {
    auto r = tr_.Translate(Background(), "x", c.target);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.target;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST_F(GoogleTest, NoKeyAndTransportFailureTextsHoldNoURL) {
  // A translator built with no arguments has no key and fails with the no-key text.
  GoogleTranslator none;
  auto r = none.Translate(Background(), "x", "vi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "google translate: no API key set");
  FakeServer dead;
  tr_.endpoint = dead.BaseURL() + "/language/translate/v2";
  // Stopping the server before the call leaves a dead address, so the failure comes from the
  // transport, not from an HTTP status.
  dead.Stop();
  auto f = tr_.Translate(Background(), "x", "vi");
  ASSERT_FALSE(f);
  // The message starts with the translator's prefix, yet neither the key nor the endpoint path
  // shows in it.
  EXPECT_EQ(f.error().Message().rfind("google translate: ", 0), 0u);
  EXPECT_EQ(f.error().Message().find("secret"), std::string::npos);
  EXPECT_EQ(f.error().Message().find("/language/"), std::string::npos);
}

TEST_F(GoogleTest, VerifyGoogle) {
  server_.RouteSequence("GET", "/language/translate/v2/languages",
                        {Reply::JSON(R"({"data":{"languages":[{"language":"vi"}]}})"),
                         Reply::JSON(R"({"error":{"message":"API key not valid"}})", 400), Reply::Text("nope", 403)});
  const std::string ep = server_.BaseURL() + "/language/translate/v2";
  EXPECT_TRUE(VerifyGoogle(Background(), nullptr, ep, "k1"));
  auto e1 = VerifyGoogle(Background(), nullptr, ep, "k2");
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Message(), "status 400: API key not valid");
  auto e2 = VerifyGoogle(Background(), nullptr, ep, "k3");
  ASSERT_FALSE(e2);
  // The plain-text body of the 403 is not added to the message; only the status is.
  EXPECT_EQ(e2.error().Message(), "status 403");
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Header("x-goog-api-key"), "k1");
  // The verify request also sends the key as a header and leaves the query empty.
  EXPECT_EQ(got[0].raw_query, "");
}

class ChatTest : public ::testing::Test {
 protected:
  FakeServer server_;
};

TEST_F(ChatTest, PromptVerbatimAndReasoningRemoved) {
  server_.Route("POST", "/v1/chat/completions",
                Reply::JSON(R"({"choices":[{"message":{"content":"<think>\nhmm\nok</think>  Xin chào  "}}]})"));
  // The doubled trailing slash on the base URL still reaches /v1/chat/completions, as the request
  // lookup below shows.
  LLMTranslator tr(server_.BaseURL() + "/v1//", "sk-1", "m1");
  auto r = tr.Translate(Background(), "Hello", "vi");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "Xin chào");
  auto got = server_.Requests("POST", "/v1/chat/completions");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("authorization"), "Bearer sk-1");
  const std::string want =
      R"({"model":"m1","messages":[{"role":"system","content":"You translate meeting transcript lines into Vietnamese. )"
      R"(Reply with only the translation of the user's text: no quotes, notes or explanations. Keep names, numbers and )"
      R"(technical terms as they are. If the text is already in Vietnamese, repeat it unchanged."},)"
      R"({"role":"user","content":"Hello"}],"stream":false})";
  EXPECT_EQ(got[0].body, want);
  LLMTranslator other(server_.BaseURL() + "/v1", "sk-1", "m1");
  ASSERT_TRUE(other.Translate(Background(), "Hello", "sw"));
  // A code with no name goes into the prompt as the bare code.
  EXPECT_NE(server_.Requests().back().body.find("lines into sw."), std::string::npos);
}

TEST_F(ChatTest, Errors) {
  const std::string long_body(500, 'e');
  server_.RouteSequence("POST", "/chat/completions",
                        {Reply::Text(long_body, 500), Reply::JSON(R"({"error":{"message":"bad model"}})", 404),
                         Reply::JSON(R"({"choices":[]})")});
  LLMTranslator tr(server_.BaseURL(), "k", "m");
  auto e1 = tr.Translate(Background(), "x", "vi");
  ASSERT_FALSE(e1);
  // A 500-byte error body is cut to 300 characters and ends in an ellipsis.
  EXPECT_EQ(e1.error().Message(), "llm translate: status 500: " + std::string(300, 'e') + "\u2026");
  auto e2 = VerifyChat(Background(), nullptr, server_.BaseURL(), "k", "m");
  ASSERT_FALSE(e2);
  // VerifyChat's message has no "llm translate:" prefix; its request sends only a user message and
  // no system prompt, as the body check below shows.
  EXPECT_EQ(e2.error().Message(), "status 404: bad model");
  auto e3 = tr.Translate(Background(), "x", "vi");
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().Message(), "llm translate: empty response");
  // An empty API key fails with the not-set text.
  LLMTranslator unset(server_.BaseURL(), "", "m");
  EXPECT_EQ(unset.Translate(Background(), "x", "vi").error().Message(),
            "llm translate: server, model or API key not set");
  EXPECT_EQ(server_.Requests()[1].body,
            R"({"model":"m","messages":[{"role":"user","content":"Reply with OK."}],"stream":false})");
}

TEST_F(ChatTest, LongErrorDetailIsCutOnACharacterBoundary) {
  // The 299 'a' bytes plus the first byte of the first 'é' would make 300 bytes. The cut drops the
  // whole 'é', leaving 299 'a' and the ellipsis.
  std::string body = std::string(299, 'a') + "\u00e9\u00e9";  // the cut falls inside the first é
  server_.Route("POST", "/chat/completions", Reply::Text(body, 502));
  // ChatComplete is called directly, so the message carries no translator prefix.
  auto r = ChatComplete(Background(), base::http::DefaultClient(), server_.BaseURL(), "k", {"m", {}, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "status 502: " + std::string(299, 'a') + "\u2026");
}

class OllamaTest : public ::testing::Test {
 protected:
  FakeServer server_;
};

TEST_F(OllamaTest, TranslatePromptUsesTheCode) {
  server_.Route("POST", "/api/generate", Reply::JSON(R"({"response":"  Bonjour \n"})"));
  OllamaTranslator tr(server_.BaseURL(), "llama3");
  auto r = tr.Translate(Background(), "Hello", "fr");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Bonjour");
  // This prompt holds the target code itself ("fr"), not a language name.
  EXPECT_EQ(server_.Requests()[0].body,
            R"({"model":"llama3","prompt":"Translate the following text to fr. Respond with only the translation, )"
            R"(no commentary or explanation.\n\nHello","stream":false})");
  server_.Route("POST", "/api/generate", Reply::JSON("{}", 201));
  // Translate accepts only status 200, so even 201 is an error.
  EXPECT_EQ(tr.Translate(Background(), "Hello", "fr").error().Message(), "ollama: status 201");
}

TEST_F(OllamaTest, ListModels) {
  server_.Route("GET", "/api/tags", Reply::JSON(R"({"models":[{"name":"b:latest"},{"name":"a:7b","size":1}]})"));
  auto r = ListModels(Background(), server_.BaseURL());
  ASSERT_TRUE(r);
  // Models come in the server's order, with their extra fields ignored.
  EXPECT_EQ(*r, (std::vector<std::string>{"b:latest", "a:7b"}));
  server_.Route("GET", "/api/tags", Reply::JSON("{}"));
  // A reply with no "models" key gives an empty list, not an error.
  EXPECT_TRUE(ListModels(Background(), server_.BaseURL())->empty());
  FakeServer dead;
  const std::string host = dead.BaseURL();
  dead.Stop();
  auto e = ListModels(Background(), host);
  ASSERT_FALSE(e);
  // An address nobody listens on gives kErrOllamaUnreachable with its prefix.
  EXPECT_TRUE(base::IsError(e.error(), kErrOllamaUnreachable));
  EXPECT_EQ(e.error().Message().rfind("ollama unreachable: ", 0), 0u);
}

TEST_F(OllamaTest, PullStreamsStatusLines) {
  server_.Route("POST", "/api/pull",
                Reply::Lines({R"({"status":"pulling manifest"})", "", R"({"status":"","completed":5})",
                              R"({"status":"success"})"}));
  std::vector<std::string> seen;
  auto st = Pull(Background(), server_.BaseURL(), "qwen", [&](const std::string& s) { seen.push_back(s); });
  ASSERT_TRUE(st) << st.error().Message();
  // The blank line gives no callback; a frame whose status is "" still passes "" to the callback.
  EXPECT_EQ(seen, (std::vector<std::string>{"pulling manifest", "", "success"}));
  // The pull asks for a streamed reply.
  EXPECT_EQ(server_.Requests()[0].body, R"({"model":"qwen","stream":true})");
}

TEST_F(OllamaTest, PullErrors) {
  struct Case {
    Reply reply;
    std::string err;
    size_t statuses;
  } cases[] = {
      {Reply::Lines({R"({"status":"a"})", R"({"error":"pull model manifest: file does not exist"})"}),
       "ollama: pull failed: pull model manifest: file does not exist", 1},
      {Reply::Lines({"not json"}), "ollama: decode pull frame: ", 0},
      {Reply::Lines({std::string(70000, 'x')}), "ollama: read pull stream: ", 0},
      {Reply::JSON("{}", 500), "ollama: status 500", 0},
      {Reply::Lines({R"({"status":"ok"})"}, 201), "", 1},
  };
  for (auto& c : cases) {
    server_.Route("POST", "/api/pull", c.reply);
    size_t n = 0;
    auto st = Pull(Background(), server_.BaseURL(), "m", [&](const std::string&) { ++n; });
    if (c.err.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message().substr(0, c.err.size()), c.err);
    }
    EXPECT_EQ(n, c.statuses);
  }
}

TEST_F(OllamaTest, CancelledPullEndsPromptly) {
  Reply r = Reply::Lines({R"({"status":"a"})", R"({"status":"b"})"});
  // Each frame is held back 5 s, far past the 200 ms deadline set below.
  r.line_delay = std::chrono::seconds(5);
  server_.Route("POST", "/api/pull", r);
  auto ctx = base::WithTimeout(Background(), std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  auto st = Pull(ctx, server_.BaseURL(), "m");
  EXPECT_FALSE(st);
  // Returning within 2 s shows the pull stops at the deadline instead of waiting for the next
  // frame.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace parlox::translate
