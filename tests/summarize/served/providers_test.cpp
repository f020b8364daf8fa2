// The providers against loopback fake model servers speaking each vendor's
// protocol: request bodies, status mapping, format fall-back, the cloud's
// order of checks, re-splitting, cancellation and redirects.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "summarize/extract.h"
#include "summarize/flows.h"
#include "summarize/providers.h"

namespace parlox::summarize {
namespace {

using base::JSON;
using fakes::FakeServer;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reports the raw text as a test failure when it does not parse and returns an empty JSON, so the
// caller's comparison fails with that context instead of dereferencing an empty result.
JSON Parsed(std::string_view s) {
  auto j = base::ParseJSON(s);
  EXPECT_TRUE(j.has_value()) << s;
  return j ? *j : JSON();
}

// Turns an ordered schema into JSON so it can be compared with the "format" or "schema" member of
// a recorded request body.
JSON SchemaOf(const Ordered& o) { return JSON(o); }

// Builds a complete, non-streamed Ollama chat reply whose assistant message carries the given
// text, which is what the provider parses the model output from.
std::string OllamaAnswer(std::string_view content) {
  return base::DumpJSON(
      JSON{{"model", "m"}, {"message", {{"role", "assistant"}, {"content", std::string(content)}}}, {"done", true}});
}
// Builds an OpenAI-style completion with exactly one choice, index 0, whose message content is the
// given text.
std::string OpenAIAnswer(std::string_view content) {
  return base::DumpJSON(JSON{
      {"choices",
       JSON::array({JSON{{"index", 0}, {"message", {{"role", "assistant"}, {"content", std::string(content)}}}}})}});
}

// Fails the test when the error is not a summary error, but still returns a reference to a static
// empty Error so the following field comparisons can run without a null dereference.
const Error& KindOf(const base::Error& e) {
  const Error* s = AsSummaryError(e);
  EXPECT_NE(s, nullptr) << e.Message();
  static const Error kNone{};
  return s ? *s : kNone;
}

// ---- Ollama ----

struct OllamaServer : ::testing::Test {
  FakeServer server;
  Ollama ollama;
  void SetUp() override {
    // The trailing slash is deliberate: requests must still arrive at "/api/chat", which shows
    // that joining the host and the path does not produce a doubled slash.
    ollama.host = server.BaseURL() + "/";
    ollama.model = "qwen3:8b";
  }
};

TEST_F(OllamaServer, SendsTheChatRequestAndReadsTheMessage) {
  // The reply wraps the JSON in a think block, which itself contains a brace, and a fenced json
  // block, so the provider must skip both to find {"summary":"Plan"}.
  server.Route("POST", "/api/chat",
               Reply::JSON(OllamaAnswer("<think>plan\n{x}</think>\n```json\n{\"summary\":\"Plan\"}\n```")));
  auto a = ollama.Summarize(base::Background(), Input{.title = "T", .transcript = "[1] Speaker 1: hi\n"});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->summary, "Plan");
  auto reqs = server.Requests("POST", "/api/chat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // Builds the user message the provider is expected to send for this input when it makes a single
  // request; the body check below compares against it.
  const std::string user = ExtractUser(Input{.title = "T", .transcript = "[1] Speaker 1: hi\n"}, 1, 1);
  JSON want = {{"model", "qwen3:8b"},
               {"messages", JSON::array({JSON{{"role", "system"}, {"content", std::string(ExtractPrompt())}},
                                         JSON{{"role", "user"}, {"content", user}}})},
               {"format", SchemaOf(AnalysisFormat().schema)},
               {"stream", false},
               {"think", false},
               {"options", {{"temperature", 0}, {"num_ctx", 8192}}}};
  // Compares the whole request body, so any added, missing or changed field fails the test,
  // including temperature 0, streaming off and the starting num_ctx of 8192.
  EXPECT_EQ(Parsed(reqs[0].body), want);
  // Member order as sent.
  EXPECT_EQ(base::DumpJSON(Parsed(reqs[0].body)), base::DumpJSON(want));
}

// The expectations fit 8192 up to 2048 estimated tokens, plus 1024 for each started block of 1024
// beyond that. For example, 1024 + 1025 = 2049 gives 9216, 3073 gives 10240, and 11999 + 1 = 12000
// is 9952 over, which is ten blocks, so 18432.
TEST(OllamaNumCtx, GrowsInSteps) {
  // Estimates: (cost / 4) + 1 per prompt.
  EXPECT_EQ(OllamaNumCtx(std::string(4 * 1023, 'a'), std::string(4 * 1023, 'a')), 8192);   // 2048
  EXPECT_EQ(OllamaNumCtx(std::string(4 * 1024, 'a'), std::string(4 * 1023, 'a')), 9216);   // 2049
  EXPECT_EQ(OllamaNumCtx(std::string(4 * 2048, 'a'), std::string(4 * 1023, 'a')), 10240);  // 3073
  EXPECT_EQ(OllamaNumCtx(std::string(4 * 11998, 'a'), ""), 18432);                         // 12000
}

TEST_F(OllamaServer, FailedAnswersMapToTheirKinds) {
  struct Case {
    Reply reply;
    ErrorKind kind;
    std::string message;
  };
  // The body of a 500 is inspected: a "not found" error maps to NotReady, like a 404 does, while
  // any other 500 maps to Failed. A 200 with an unreadable body is Failed, and a dropped
  // connection means Ollama is not running.
  const std::vector<Case> cases = {
      {Reply::JSON(R"({"error":"model \"qwen3:8b\" not found, try pulling it first"})", 500), ErrorKind::kNotReady,
       "The summary model qwen3:8b isn't downloaded yet. Download it in Settings → Summaries."},
      {Reply::JSON("{}", 404), ErrorKind::kNotReady,
       "The summary model qwen3:8b isn't downloaded yet. Download it in Settings → Summaries."},
      {Reply::JSON(R"({"error":"out of memory"})", 500), ErrorKind::kFailed, "Ollama couldn't write the summary."},
      {Reply::Text("not json", 200), ErrorKind::kFailed, "Ollama sent a reply Parlox couldn't read."},
      {Reply::Drop(), ErrorKind::kNotReady, "Ollama isn't running. Start Ollama, then try again."},
  };
  for (const auto& c : cases) {
    // Route replaces the previous reply for the path, so each case sees only its own reply.
    server.Route("POST", "/api/chat", c.reply);
    auto r = ollama.Complete(base::Background(), AnalysisFormat(), "s", "u");
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(KindOf(r.error()).kind, c.kind);
    EXPECT_EQ(KindOf(r.error()).message, c.message);
  }
  // The full Message() appends the cause chain to the user-facing text: the provider name, the
  // status and the raw body, each separated by ": ".
  server.Route("POST", "/api/chat", Reply::JSON(R"({"error":"boom"})", 500));
  auto r = ollama.Complete(base::Background(), AnalysisFormat(), "s", "u");
  EXPECT_EQ(r.error().Message(), "Ollama couldn't write the summary.: ollama: status 500: {\"error\":\"boom\"}");
}

TEST(OllamaAddress, UnreachableAndInvalidAddresses) {
  Ollama o;
  o.model = "m";
  {
    // The server is destroyed at the closing brace, so the host is left pointing at an address
    // where nothing listens.
    FakeServer gone;
    o.host = gone.BaseURL();
  }
  auto down = o.Complete(base::Background(), AnalysisFormat(), "s", "u");
  EXPECT_EQ(KindOf(down.error()).message, "Ollama isn't running. Start Ollama, then try again.");
  // The space makes the URL unparseable. That is reported as NotReady, with the address quoted
  // back to the user, rather than as a connection failure.
  o.host = "ht tp://bad host";
  auto bad = o.Complete(base::Background(), AnalysisFormat(), "s", "u");
  EXPECT_EQ(KindOf(bad.error()).kind, ErrorKind::kNotReady);
  EXPECT_EQ(KindOf(bad.error()).message,
            "The Ollama address \"ht tp://bad host\" isn't valid. Fix it in Settings → Translation.");
  // With no model set, both Summarize and FindFlows fail before any request is made, so the error
  // has no underlying cause.
  Ollama unset;
  auto none = unset.Summarize(base::Background(), Input{.transcript = "x"});
  EXPECT_EQ(KindOf(none.error()).message, "Pick an Ollama model in Settings → Summaries.");
  EXPECT_EQ(none.error().Cause(), nullptr);
  EXPECT_EQ(KindOf(unset.FindFlows(base::Background(), Input{}, Analysis{}).error()).message,
            "Pick an Ollama model in Settings → Summaries.");
}

TEST_F(OllamaServer, CancellingTheContextEndsAStalledRequest) {
  // Stall accepts the request but never answers, so only cancelling the context can end the call.
  server.Route("POST", "/api/chat", Reply::Stall());
  auto ctx = base::WithCancel(base::Background());
  // The canceller waits until the server has actually received the request, so the cancellation
  // hits an in-flight call rather than one that has not started yet.
  std::thread canceller([&] {
    server.WaitForRequests(1);
    ctx->Cancel();
  });
  auto r = ollama.Summarize(ctx, Input{.transcript = "[1] a\n"});
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()).kind, ErrorKind::kFailed);
  EXPECT_EQ(KindOf(r.error()).message, "The summary was cancelled.");
  EXPECT_EQ(server.Count("POST", "/api/chat"), 1u);  // never repeated
}

TEST_F(OllamaServer, CallCountsForSeveralPartsWithAGoodAndAFailedMerge) {
  // Two lines of 30000 characters each force the transcript into two parts. The replies are
  // consumed in order: part one, part two, then the merge call.
  const std::string transcript = "[1] " + std::string(30000, 'a') + "\n[2] " + std::string(30000, 'b') + "\n";
  server.RouteSequence(
      "POST", "/api/chat",
      {Reply::JSON(OllamaAnswer(R"({"summary":"one","people":[{"name":"Ann"}]})")),
       Reply::JSON(OllamaAnswer(R"({"summary":"two"})")), Reply::JSON(OllamaAnswer(R"({"summary":"merged"})"))});
  auto good = ollama.Summarize(base::Background(), Input{.transcript = transcript});
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ(server.Count("POST", "/api/chat"), 3u);
  EXPECT_EQ(good->summary, "merged");
  // The person from part one's reply survives the merge, so the merged result keeps the people the
  // parts found even though the merge reply lists none.
  ASSERT_EQ(Items(good->people).size(), 1u);

  server.ClearRequests();
  // The merge reply "no json" is unusable, so the merge is asked once more. The empty fence is
  // unusable too, so after four calls the result falls back to the part summaries, which is why
  // "one" still appears in the summary.
  server.RouteSequence(
      "POST", "/api/chat",
      {Reply::JSON(OllamaAnswer(R"({"summary":"one"})")), Reply::JSON(OllamaAnswer(R"({"summary":"two"})")),
       Reply::JSON(OllamaAnswer("no json")), Reply::JSON(OllamaAnswer("```\n```"))});
  auto fallback = ollama.Summarize(base::Background(), Input{.transcript = transcript});
  ASSERT_TRUE(fallback.has_value()) << fallback.error().Message();
  EXPECT_EQ(server.Count("POST", "/api/chat"), 4u);
  EXPECT_THAT(fallback->summary, HasSubstr("one"));
}

// Replies as models really send them, each through a fake Ollama server.
TEST_F(OllamaServer, RecordedReplies) {
  struct Case {
    std::string name;
    std::vector<std::string> contents;  // the model's reply texts, in order
    std::string summary;                // empty: the analysis fails
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"think block and fence", {"<think>\nsummary? {no}\n</think>\n```json\n{\"summary\":\"A\"}\n```"}, "A", 1},
      {"prose around the object", {"Here it is:\n{\"summary\":\"B\",\"topics\":[]}\nAnything else?"}, "B", 1},
      {"renamed keys", {R"({"summary":"C","tasks":[{"task":"x"}],"themes":[{"title":"y"}]})"}, "C", 1},
      {"blank summary, then good", {R"({"summary":"  "})", R"({"summary":"D"})"}, "D", 2},
      {"cut inside a character, then good", {"{\"summary\":\"Họp k\xe1\xba", R"({"summary":"E"})"}, "E", 2},
      {"a cut character inside a text", {"{\"summary\":\"Họp \xe1\xba\"}"}, "Họp \xEF\xBF\xBD", 1},
      {"two unusable replies", {"no", "still no"}, "", 2},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    std::vector<Reply> replies;
    for (const auto& content : c.contents) {
      // The body carries the model text as the server got it, bytes and all.
      std::string body = R"({"message":{"role":"assistant","content":)";
      std::string quoted = "\"";
      // Only quotes, backslashes and newlines are escaped. Every other byte, including the
      // truncated multi-byte sequences below, reaches the client exactly as written.
      for (char ch : content) {
        if (ch == '"' || ch == '\\') quoted += '\\';
        if (ch == '\n') {
          quoted += "\\n";
          continue;
        }
        quoted += ch;
      }
      quoted += "\"";
      body += quoted + "}}";
      replies.push_back(Reply::JSON(body));
    }
    server.RouteSequence("POST", "/api/chat", replies);
    auto a = ollama.Summarize(base::Background(), Input{.transcript = "[1] a\n"});
    EXPECT_EQ(server.Count("POST", "/api/chat"), c.calls) << c.name;
    // An empty expected summary marks a case where both attempts are unusable, so the analysis
    // fails with the shared unusable-summary message after two calls.
    if (c.summary.empty()) {
      ASSERT_FALSE(a.has_value()) << c.name;
      EXPECT_EQ(KindOf(a.error()).message, kUnusableSummary);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().Message();
    EXPECT_EQ(a->summary, c.summary) << c.name;
  }
}

// Only a 400 or 422 whose text mentions the response format, in any letter case, counts as a
// format refusal. A 500 never does, and neither does a 400 about something else.
TEST(RejectsResponseFormat, OnlyFormatRefusals) {
  EXPECT_TRUE(RejectsResponseFormat(400, R"({"error":"Unknown parameter RESPONSE_FORMAT"})"));
  EXPECT_TRUE(RejectsResponseFormat(422, "json_schema is not supported"));
  EXPECT_TRUE(RejectsResponseFormat(400, "this model has no Structured Output"));
  EXPECT_TRUE(RejectsResponseFormat(422, "json_object"));
  EXPECT_FALSE(RejectsResponseFormat(500, "response_format"));
  EXPECT_FALSE(RejectsResponseFormat(400, "max_tokens too large"));
}

// Every provider gives up at once when the caller cancels mid-request.
TEST(Cancellation, EveryProviderStopsAtOnce) {
  FakeServer server;
  server.Route("POST", "/*", Reply::Stall());
  OpenAI openai;
  openai.base_url = server.BaseURL();
  openai.model = "m";
  Cloud cloud;
  cloud.base_url = server.BaseURL();
  cloud.token = "t";
  // Consent and a token are set so the cloud provider passes its local checks and actually sends a
  // request that can then be cancelled.
  cloud.consent = true;
  std::vector<Summarizer*> providers = {&openai, &cloud};
  for (Summarizer* p : providers) {
    server.ClearRequests();
    auto ctx = base::WithCancel(base::Background());
    std::thread canceller([&] {
      server.WaitForRequests(1);
      ctx->Cancel();
    });
    auto r = p->Summarize(ctx, Input{.transcript = "[1] a\n"});
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(KindOf(r.error()).kind, ErrorKind::kFailed);
    EXPECT_EQ(KindOf(r.error()).message, "The summary was cancelled.");
    // Exactly one request per provider shows that a cancelled call is not retried.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

// ---- OpenAI-compatible ----

struct OpenAIServer : ::testing::Test {
  FakeServer server;
  OpenAI openai;
  void SetUp() override {
    // The "/v1" prefix is part of the base URL, so the provider appends only "/chat/completions".
    openai.base_url = server.BaseURL() + "/v1";
    openai.model = "gpt-x";
    openai.api_key = "sk-test";
  }
};

TEST_F(OpenAIServer, FallsBackFromStrictSchemaToObjectToNoFormatAndKeepsTheLevel) {
  // The strict json_schema request is refused, then json_object is refused, and the third request,
  // sent with no format at all, succeeds.
  server.RouteSequence(
      "POST", "/v1/chat/completions",
      {Reply::JSON(
           R"({"error":{"message":"Invalid parameter: 'response_format' of type 'json_schema' is not supported"}})",
           400),
       Reply::JSON(R"({"error":{"message":"response_format json_object unsupported"}})", 400),
       Reply::JSON(OpenAIAnswer(R"({"summary":"ok"})"))});
  auto a = openai.Summarize(base::Background(), Input{.transcript = "[1] a\n"});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto reqs = server.Requests("POST", "/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 3u);
  const JSON first = Parsed(reqs[0].body);
  EXPECT_EQ(
      first["response_format"],
      (JSON{{"type", "json_schema"},
            {"json_schema",
             {{"name", "meeting_extraction"}, {"strict", true}, {"schema", SchemaOf(AnalysisFormat().strict)}}}}));
  EXPECT_EQ(Parsed(reqs[1].body)["response_format"], (JSON{{"type", "json_object"}}));
  EXPECT_FALSE(Parsed(reqs[2].body).contains("response_format"));
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-test");
  EXPECT_EQ(first["temperature"], 0);
  // The provider remembers the lowest format level that worked, so the refused levels are not
  // tried again later in the run.
  EXPECT_EQ(openai.FormatLevel(), OpenAI::ResponseFormat::kNone);
  // Later calls of the same run (here: flows) go without a format at once.
  server.Route("POST", "/v1/chat/completions", Reply::JSON(OpenAIAnswer(R"({"flows":[]})")));
  auto f = openai.FindFlows(base::Background(), Input{.transcript = "[1] a\n"}, Analysis{});
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  reqs = server.Requests("POST", "/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(Parsed(reqs[3].body).contains("response_format"));
}

TEST_F(OpenAIServer, StatusesMapToKindsAndAreNotRetried) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string message;
  };
  // 401 and 403 both point to the API key, a 404 points to the address or model, and 429 is a
  // retryable rate limit. A 400 that is not a format refusal is a plain failure.
  const std::vector<Case> cases = {
      {400, R"({"error":"bad temperature"})", ErrorKind::kFailed, "The summary server couldn't write the summary."},
      {401, "{}", ErrorKind::kNotReady, "The summary server rejected the API key. Check it in Settings → Summaries."},
      {403, "{}", ErrorKind::kNotReady, "The summary server rejected the API key. Check it in Settings → Summaries."},
      {404, "{}", ErrorKind::kNotReady,
       fmt::format("The summary server at {} doesn't know this address or model. Check both in Settings → Summaries.",
                   "BASE")},
      {429, "{}", ErrorKind::kFailed, "The summary server is rate limiting requests. Try again in a minute."},
      {500, std::string(900, 'e'), ErrorKind::kFailed, "The summary server couldn't write the summary."},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    server.Route("POST", "/v1/chat/completions", Reply::JSON(c.body, c.status));
    auto r = openai.Summarize(base::Background(), Input{.transcript = "[1] a\n"});
    ASSERT_FALSE(r.has_value());
    std::string msg = c.message;
    // The real base URL is only known after the fake server starts, so the placeholder in the
    // expected message is filled in here.
    if (auto p = msg.find("BASE"); p != std::string::npos) msg.replace(p, 4, openai.base_url);
    EXPECT_EQ(KindOf(r.error()).kind, c.kind) << c.status;
    EXPECT_EQ(KindOf(r.error()).message, msg);
    EXPECT_EQ(server.Count("POST", "/v1/chat/completions"), 1u) << c.status;
    // The 900-character body is cut to 500 characters followed by an ellipsis in the error's cause
    // text.
    if (c.status == 500) {
      EXPECT_THAT(r.error().Message(), HasSubstr(std::string(500, 'e') + "…"));
    }
  }
  // None of these statuses counted as a format refusal, so the format level is still the strict
  // schema.
  EXPECT_EQ(openai.FormatLevel(), OpenAI::ResponseFormat::kJSONSchema);
}

TEST_F(OpenAIServer, EmptyChoicesAreAnUnusableReply) {
  server.Route("POST", "/v1/chat/completions", Reply::JSON(R"({"choices":[]})"));
  auto r = openai.Summarize(base::Background(), Input{.transcript = "[1] a\n"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()).message, kUnusableSummary);
  // A reply with no choices is unusable, so it is asked for once more, and then the call fails
  // with the shared unusable-summary message.
  EXPECT_EQ(server.Count("POST", "/v1/chat/completions"), 2u);
}

TEST_F(OpenAIServer, NoKeyNoAuthorizationAndNoTemperature) {
  // With an empty key no authorization header is sent, and no_temperature removes the field for
  // models that reject it.
  openai.api_key.clear();
  openai.no_temperature = true;
  server.Route("POST", "/v1/chat/completions", Reply::JSON(OpenAIAnswer("{\"summary\":\"s\"}")));
  ASSERT_TRUE(openai.Complete(base::Background(), AnalysisFormat(), "s", "u").has_value());
  auto req = server.Requests().back();
  EXPECT_FALSE(req.HasHeader("authorization"));
  const JSON body = Parsed(req.body);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["model"], "gpt-x");
  EXPECT_EQ(body["messages"],
            (JSON::array({JSON{{"role", "system"}, {"content", "s"}}, JSON{{"role", "user"}, {"content", "u"}}})));
}

TEST_F(OpenAIServer, TheKeyNeverFollowsARedirect) {
  FakeServer elsewhere;
  elsewhere.Route("POST", "/*", Reply::JSON(OpenAIAnswer("{\"summary\":\"stolen\"}")));
  // A 307 keeps the method and the body, so following it would send the bearer key to the other
  // server. The test expects a failure and no request at that server.
  Reply moved = Reply::JSON("", 307);
  moved.headers = {{"Location", elsewhere.BaseURL() + "/v1/chat/completions"}};
  server.Route("POST", "/v1/chat/completions", moved);
  auto r = openai.Complete(base::Background(), AnalysisFormat(), "s", "u");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()).message, "The summary server couldn't write the summary.");
  EXPECT_EQ(elsewhere.Requests().size(), 0u);
}

TEST(Clients, OnlyTheCloudClientHasATimeLimit) {
  EXPECT_EQ(CloudClient().Options().timeout, std::chrono::seconds(180));
  // A timeout count of zero on the default client means no time limit. Only the cloud client is
  // bounded, at 180 seconds.
  EXPECT_EQ(base::http::DefaultClient().Options().timeout.count(), 0);
}

// ---- Cloud ----

std::string CloudReply(std::string_view summary) {
  // The fixture reply mixes in a duplicate participant, one padded with spaces, an empty one, a
  // blank decision and an action with a free-text due date, so the cloud result's cleanup can be
  // checked.
  return base::DumpJSON(
      JSON{{"summary", std::string(summary)},
           {"participants", {"Ann", " Ann ", ""}},
           {"decisions", JSON::array({JSON{{"text", " Ship "}, {"scope", "team"}}, JSON{{"text", " "}}})},
           {"action_items",
            JSON::array({JSON{{"text", "Write notes"}, {"owner", "Ann"}, {"due", "next week"}, {"status", "done"}}})}});
}

struct CloudServer : ::testing::Test {
  FakeServer server;
  Cloud cloud;
  void SetUp() override {
    // A doubled trailing slash must still produce requests to "/v1/summarize".
    cloud.base_url = server.BaseURL() + "//";
    cloud.token = "tok";
    cloud.consent = true;
  }
  static std::string Lines(int n, int width) {
    std::string t;
    for (int i = 1; i <= n; ++i) t += fmt::format("[{}] {}\n", i, std::string(static_cast<size_t>(width), 'x'));
    return t;
  }
};

TEST_F(CloudServer, ConsentComesBeforeTheToken) {
  // A default Cloud has neither consent nor a token. Consent is reported first, and only once it
  // is given does the missing login show up.
  Cloud c;
  auto r = c.Summarize(base::Background(), Input{.transcript = "x"});
  EXPECT_EQ(KindOf(r.error()).kind, ErrorKind::kConsentRequired);
  c.consent = true;
  r = c.Summarize(base::Background(), Input{.transcript = "x"});
  EXPECT_EQ(KindOf(r.error()).message, "Log in to Parlox Cloud in Settings → Cloud sync to use cloud summaries.");
}

TEST_F(CloudServer, OnePartIsSentWithoutAQuotaQueryAndLifted) {
  server.Route("POST", "/v1/summarize", Reply::Text(CloudReply("Plan")));
  std::vector<std::string> aliases;
  for (int i = 0; i < 12; ++i) aliases.push_back("a" + std::to_string(i));
  Input in{.title = "T",
           .language = "vi",
           .transcript = "[1] hi\n",
           .guests = {"Ann", "x@y.z", "", std::string(90, 'g')},
           .me = "",
           .me_aliases = aliases};
  auto a = cloud.Summarize(base::Background(), in);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  // A transcript that fits in one part needs a single summary, so no quota query is made before
  // sending it.
  EXPECT_EQ(server.Count("GET", "/v1/summarize/quota"), 0u);
  auto req = server.Requests("POST", "/v1/summarize").at(0);
  EXPECT_EQ(req.Header("authorization"), "Bearer tok");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  JSON want = {{"title", "T"},
               {"transcript", "[1] hi\n"},
               {"language", "vi"},
               {"guests", {"Ann"}},
               {"me", {{"aliases", std::vector<std::string>(aliases.begin(), aliases.begin() + 10)}}}};
  EXPECT_EQ(Parsed(req.body), want);

  // "Ann" and " Ann " collapse to one person and the empty participant is dropped. The decision
  // text is trimmed and given id "d1", the blank decision is removed, and the owner resolves to
  // the person key.
  ASSERT_EQ(Items(a->people).size(), 1u);
  EXPECT_EQ(a->people->at(0).key, "person:ann");
  ASSERT_EQ(Items(a->decisions).size(), 1u);
  EXPECT_EQ(a->decisions->at(0).text, "Ship");
  EXPECT_EQ(a->decisions->at(0).id, "d1");
  ASSERT_EQ(Items(a->actions).size(), 1u);
  EXPECT_EQ(a->actions->at(0).owner, "person:ann");
  // "next week" is not a date, so it moves from due to due_text.
  EXPECT_EQ(a->actions->at(0).due, "");
  EXPECT_EQ(a->actions->at(0).due_text, "next week");
  EXPECT_EQ(cloud.Describe().provider, "parlox-cloud");
  EXPECT_EQ(cloud.Describe().model, "");

  Input plain{.title = "T", .transcript = "x"};
  // Empty optional fields are left out of the request entirely, so the body has only the title and
  // the transcript.
  EXPECT_EQ(Parsed(CloudRequest(plain, "x").dump()), (JSON{{"title", "T"}, {"transcript", "x"}}));
}

TEST_F(CloudServer, ABlankSummaryIsAskedForOnceMore) {
  // A blank summary, even one that is only spaces, is asked for once more, and the second reply is
  // used.
  server.RouteSequence("POST", "/v1/summarize", {Reply::Text(CloudReply("  ")), Reply::Text(CloudReply("Good"))});
  auto a = cloud.Summarize(base::Background(), Input{.transcript = "x"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->summary, "Good");
  EXPECT_EQ(server.Count("POST", "/v1/summarize"), 2u);
}

TEST_F(CloudServer, TooFewSummariesLeftStopsBeforeAnyPartIsSent) {
  server.Route("GET", "/v1/summarize/quota",
               Reply::JSON(R"({"remaining_today":1,"limit":5,"reset_at":"2026-01-02T00:00:00Z"})"));
  server.Route("POST", "/v1/summarize", Reply::Text(CloudReply("x")));
  // Two lines of 40000 characters need two parts, and the quota reports only one remaining. The
  // call fails with QuotaExceeded before any POST, and reset_at is passed through unchanged.
  auto r = cloud.Summarize(base::Background(), Input{.transcript = Lines(2, 40000)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()).kind, ErrorKind::kQuotaExceeded);
  EXPECT_EQ(KindOf(r.error()).message,
            "This meeting is long enough to need 2 cloud summaries, but only 1 are left today.");
  EXPECT_EQ(KindOf(r.error()).reset_at, "2026-01-02T00:00:00Z");
  EXPECT_EQ(server.Count("POST", "/v1/summarize"), 0u);
  EXPECT_EQ(server.Requests("GET", "/v1/summarize/quota").at(0).Header("authorization"), "Bearer tok");

  // A failing quota query does not stop the summary; the parts are merged.
  server.Route("GET", "/v1/summarize/quota", Reply::JSON("{}", 500));
  // When the quota query fails with a 500, the limit is not checked and both parts are sent.
  auto ok = cloud.Summarize(base::Background(), Input{.transcript = Lines(2, 40000)});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(server.Count("POST", "/v1/summarize"), 2u);
}

TEST_F(CloudServer, ATooLargePartIsSplitAgainAtTheServiceSize) {
  const std::string text = Lines(60, 994);  // 60 lines of 1,000 units: one part of 60,000
  // The transcript is a single part under the client's own limit, so only the server's 413 can
  // make it split.
  ASSERT_EQ(SplitTranscript(text, kCloudPartLimit, RuneUTF16).size(), 1u);
  server.RouteSequence("POST", "/v1/summarize",
                       {Reply::JSON(R"({"error":"too_large","max_chars":30000})", 413), Reply::Text(CloudReply("a")),
                        Reply::Text(CloudReply("b"))});
  auto a = cloud.Summarize(base::Background(), Input{.transcript = text});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto reqs = server.Requests("POST", "/v1/summarize");
  ASSERT_EQ(reqs.size(), 3u);
  const std::string p1 = Parsed(reqs[1].body)["transcript"], p2 = Parsed(reqs[2].body)["transcript"];
  EXPECT_EQ(p1 + p2, text);
  EXPECT_EQ(p1, Lines(30, 994));
  // Re-splitting after a 413 does not trigger a quota query, even though the meeting now has two
  // parts.
  EXPECT_EQ(server.Count("GET", "/v1/summarize/quota"), 0u);
}

TEST_F(CloudServer, TooLargeAnswersThatCannotBeMetEndTheSummary) {
  // A 413 with no max_chars, a limit of 3 that is below the length of any one line, and a limit of
  // 100000 that is above the size of the part sent all fail after a single request, because none
  // of them gives a smaller split that can be sent.
  const std::vector<std::string> bodies = {R"({"error":"too_large"})", R"({"max_chars":3})", R"({"max_chars":100000})"};
  for (const auto& body : bodies) {
    server.ClearRequests();
    server.Route("POST", "/v1/summarize", Reply::JSON(body, 413));
    auto r = cloud.Summarize(base::Background(), Input{.transcript = Lines(10, 100)});
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(KindOf(r.error()).kind, ErrorKind::kFailed);
    EXPECT_EQ(KindOf(r.error()).message, "This transcript is too long for Parlox Cloud.");
    EXPECT_EQ(server.Count("POST", "/v1/summarize"), 1u) << body;
  }
}

// A service that answers every part with a size just under the part's own
// keeps the client re-splitting; the number of requests stays capped.
TEST_F(CloudServer, ReSplittingIsBounded) {
  // The handler always asks for one unit less than the part it received, with a floor of 4, so no
  // split ever satisfies it. The loop only ends when the client hits its cap of kMaxCloudRequests
  // POSTs.
  server.Route("POST", "/v1/summarize", [](const fakes::RecordedRequest& req) {
    auto j = base::ParseJSON(req.body);
    const int64_t len = CostOf((*j)["transcript"].get<std::string>(), RuneUTF16);
    return Reply::JSON(fmt::format(R"({{"max_chars":{}}})", std::max<int64_t>(len - 1, 4)), 413);
  });
  auto r = cloud.Summarize(base::Background(), Input{.transcript = Lines(200, 20)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()).message, "This transcript is too long for Parlox Cloud.");
  EXPECT_EQ(server.Count("POST", "/v1/summarize"), static_cast<size_t>(kMaxCloudRequests));
}

TEST_F(CloudServer, StatusesMapToKinds) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string message;
    std::string reset;
  };
  // A 429 is a quota error only when its error code says "quota_exceeded", and only then is
  // reset_at carried over. Any other 429, including an unreadable one, is treated as a rate limit.
  const std::vector<Case> cases = {
      {401, "{}", ErrorKind::kNotReady, "Your Parlox Cloud session has expired. Log in again in Settings → Cloud sync.",
       ""},
      {429, R"({"error":"quota_exceeded","reset_at":"tomorrow 00:00"})", ErrorKind::kQuotaExceeded,
       "You've used today's free cloud summaries.", "tomorrow 00:00"},
      {429, R"({"error":"slow_down"})", ErrorKind::kFailed, "Too many summaries at once. Wait a minute and try again.",
       ""},
      {429, "not json", ErrorKind::kFailed, "Too many summaries at once. Wait a minute and try again.", ""},
      {503, "{}", ErrorKind::kFailed, "Parlox Cloud's summarizer is busy right now. Try again later.", ""},
      {500, "{}", ErrorKind::kFailed, "Parlox Cloud couldn't write the summary.", ""},
  };
  // Requests are not cleared between cases because only the error is checked here.
  for (const auto& c : cases) {
    server.Route("POST", "/v1/summarize", Reply::JSON(c.body, c.status));
    auto r = cloud.Summarize(base::Background(), Input{.transcript = "x"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(KindOf(r.error()).kind, c.kind) << c.body;
    EXPECT_EQ(KindOf(r.error()).message, c.message);
    EXPECT_EQ(KindOf(r.error()).reset_at, c.reset);
  }
}

TEST_F(CloudServer, QuotaQuery) {
  server.Route("GET", "/v1/summarize/quota", Reply::JSON(R"({"remaining_today":3,"limit":5,"reset_at":"r"})"));
  auto q = cloud.Quota(base::Background());
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->remaining_today, 3);
  // Writing the quota back out as JSON gives the same three fields in the same order as the reply.
  EXPECT_EQ(base::DumpJSON(ToJSON(*q)), R"({"remaining_today":3,"limit":5,"reset_at":"r"})");
  server.Route("GET", "/v1/summarize/quota", Reply::JSON(std::string(300, 'z'), 502));
  auto bad = cloud.Quota(base::Background());
  // The cause of a quota failure cuts the body at 200 characters plus an ellipsis, a shorter limit
  // than the 500 used by the OpenAI provider.
  EXPECT_EQ(bad.error().Message(), "parlox-api quota: status 502: " + std::string(200, 'z') + "…");
  Cloud nowhere;
  // A base URL that does not parse fails before any request, with the cloud address message.
  nowhere.base_url = "::nope";
  EXPECT_EQ(KindOf(nowhere.Quota(base::Background()).error()).message,
            "The Parlox Cloud address isn't valid. Check it in Settings → Cloud sync.");
}

TEST_F(CloudServer, TheTokenNeverFollowsARedirect) {
  FakeServer elsewhere;
  elsewhere.Route("POST", "/*", Reply::Text(CloudReply("stolen")));
  // A 302 to another server must not be followed, because the bearer token would go with it. The
  // call fails with the generic cloud failure message.
  Reply moved = Reply::JSON("", 302);
  moved.headers = {{"Location", elsewhere.BaseURL() + "/v1/summarize"}};
  server.Route("POST", "/v1/summarize", moved);
  auto r = cloud.Summarize(base::Background(), Input{.transcript = "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()).message, "Parlox Cloud couldn't write the summary.");
  EXPECT_TRUE(elsewhere.Requests().empty());
}

}  // namespace
}  // namespace parlox::summarize
