// Summary readiness, the analysis with its mind map, flows and the machine
// check, against loopback fakes of Ollama and the cloud summary service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_server.h"
#include "httpd/listener.h"
#include "server/routes.h"
#include "server/summary.h"
#include "server_fixture.h"
#include "summarize/analysis.h"
#include "summarize/errors.h"
#include "summarize/summarize.h"
#include "summarize/summarizer.h"
#include "sysinfo/sysinfo.h"

namespace parlox::server {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using testing::Answer;
using testing::ClosedURL;
using testing::ServerFixture;

// A summariser that finds one flow and counts its calls.
class FlowSummarizer : public summarize::Summarizer, public summarize::FlowFinder {
 public:
  // Both Summarize and FindFlows raise this count, so FlowsRefusals can check that a refused
  // request never reached the summariser at all.
  int calls = 0;
  base::Result<summarize::Analysis> Summarize(const base::Ctx&, const summarize::Input&) override {
    ++calls;
    return summarize::Analysis{};
  }
  // Always answers with one flow, "flow-1" named Release, with three steps s1 to s3 ordered 1 to
  // 3. Only step 1 reads "Tag the build", the text the Flows test later looks for in the stored
  // analysis.
  base::Result<summarize::List<summarize::Flow>> FindFlows(const base::Ctx&, const summarize::Input&,
                                                           const summarize::Analysis&) override {
    ++calls;
    summarize::Flow f;
    f.id = "flow-1";
    f.name = "Release";
    f.evidence = {1};
    for (int i = 1; i <= 3; ++i) {
      summarize::FlowStep step;
      step.id = "s" + std::to_string(i);
      step.order = i;
      step.text = i == 1 ? "Tag the build" : "Step " + std::to_string(i);
      step.evidence = {1};
      f.steps->push_back(step);
    }
    return summarize::List<summarize::Flow>{{f}};
  }
  // The service reaches FindFlows through this. PlainSummarizer does not override it, and the
  // refusal cases expect such a summariser to count as one without flows.
  summarize::FlowFinder* AsFlowFinder() override { return this; }
};

// A summariser without flows.
class PlainSummarizer : public summarize::Summarizer {
 public:
  // Returns an empty analysis. It has no flow support, so it only serves the case where the
  // provider cannot find flows.
  base::Result<summarize::Analysis> Summarize(const base::Ctx&, const summarize::Input&) override {
    return summarize::Analysis{};
  }
};

// Each test talks to two loopback fakes, one for Ollama and one for the cloud service. The
// service's summariser factory hands out summarizer_, whatever the settings.
class Summary : public ServerFixture {
 protected:
  FakeServer ollama_;
  FakeServer cloud_;
  std::shared_ptr<summarize::Summarizer> summarizer_ = std::make_shared<FlowSummarizer>();

  // Table tests call this again for each case to reset cfg_ to defaults. The first status case
  // expects ready with the defaults, so the model list must keep the default summary model. It
  // also holds "llama3:latest" so that an untagged "llama3" setting can be found. The cloud base
  // URL gets a trailing slash on purpose.
  void SetUp() override {
    ollama_.Route("GET", "/api/tags", Reply::JSON(R"({"models":[{"name":"qwen3.5:9b"},{"name":"llama3:latest"}]})"));
    cloud_.Route("GET", "/v1/summarize/quota",
                 Reply::JSON(R"({"remaining_today":3,"limit":5,"reset_at":"2026-01-02T00:00:00Z"})"));
    cfg_ = config::Defaults();
    cfg_.translate.host = ollama_.BaseURL();
    cfg_.cloud.api_base_url = cloud_.BaseURL() + "/";
  }
  // Build copies cfg_ at this moment, so set cfg_ and summarizer_ before calling. Later changes to
  // cfg_ do not reach the running service.
  void Serve() {
    Server::Options opts;
    opts.factories.new_summarizer = [this](const config::Config&, const summarize::CloudAuth&)
        -> base::Result<std::shared_ptr<summarize::Summarizer>> { return summarizer_; };
    Build(std::move(opts));
  }
  // An ended meeting with one line and a stored analysis.
  std::string AnalysedMeeting() {
    // Ends the meeting through the API, then writes the analysis straight into the store. That way
    // no summariser is asked for it and FlowSummarizer::calls stays at zero.
    std::string id = NewMeeting("Release review");
    AppendLine(id, "We tag the build on Friday.");
    EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
    summarize::Analysis a;
    a.version = 1;
    a.summary = "Tag on Friday.";
    // The decision names topic t1, which is what puts it under the topic in the derived mind map.
    a.topics = {summarize::Topic{"t1", "Release", "release", {{1}}}};
    a.decisions = {summarize::AnalysisDecision{"d1", "Tag on Friday", "t1", "", {{1}}}};
    EXPECT_TRUE(store_->WriteAnalysis(id, summarize::EncodeAnalysis(a)).has_value());
    return id;
  }
};

TEST_F(Summary, StatusByProvider) {
  // Nothing listens at this address, which stands for an Ollama that is not running.
  const std::string closed = ClosedURL();
  // A network's sign-in page answers at Ollama's address.
  fakes::FakeServer portal;
  // A 302 redirect to a sign-in page. The expected reason quotes both the status and the Location
  // value.
  fakes::Reply to_login = fakes::Reply::Text("<html>Sign in</html>", 302);
  to_login.headers.emplace_back("Location", "http://portal.hotel.test/login");
  portal.Route("GET", "/api/tags", to_login);
  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    std::string token;
    bool ready;
    std::string reason;
  } cases[] = {
      {"ollama with its model", [](config::Config&) {}, "", true, ""},
      {"a model pulled without a tag", [](config::Config& c) { c.summary.ollama_model = "llama3"; }, "", true, ""},
      {"model missing", [](config::Config& c) { c.summary.ollama_model = "gemma3:4b"; }, "", false,
       "The summary model gemma3:4b isn't downloaded yet."},
      {"ollama stopped", [&closed](config::Config& c) { c.translate.host = closed; }, "", false,
       "Ollama isn't running. Install or start Ollama, then check again."},
      {"a sign-in page at ollama's address", [&portal](config::Config& c) { c.translate.host = portal.BaseURL(); }, "",
       false,
       "Something other than Ollama answered at " + portal.BaseURL() +
           R"( (ollama: status 302: sending to "http://portal.hotel.test/login"). Check the address in Settings → )"
           "Translation."},
      {"openai not set up", [](config::Config& c) { c.summary.provider = "openai"; }, "", false,
       "Set up your AI provider (API key and model) in Settings → Summaries."},
      {"cloud signed out", [](config::Config& c) { c.summary.provider = "parlox-cloud"; }, "", false,
       "Log in to Parlox Cloud in Settings → Cloud sync to use cloud summaries."},
      {"cloud without consent", [](config::Config& c) { c.summary.provider = "parlox-cloud"; }, "tok", false,
       "Allow Parlox Cloud to receive your transcripts to use cloud summaries."},
      {"cloud ready",
       [](config::Config& c) {
         c.summary.provider = "parlox-cloud";
         c.summary.cloud_consent = true;
       },
       "tok", true, ""},
      {"unknown provider", [](config::Config& c) { c.summary.provider = "claude"; }, "", false,
       R"(Unknown summary provider "claude". Pick one in Settings → Summaries.)"},
  };
  // Each case rebuilds the service from fresh defaults, applies its own change, and then sets the
  // cloud session. An empty token means signed out.
  for (const auto& c : cases) {
    SetUp();
    c.set(cfg_);
    Serve();
    srv_->SetCloudSessionToken(c.token);
    auto a = Do("GET", "/api/summary/status");
    ASSERT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.json["ready"], c.ready) << c.name;
    EXPECT_EQ(a.json.value("reason", ""), c.reason) << c.name;
    // For the unknown case the answer echoes the stored text "claude". Every other case expects
    // whatever SummaryProviderOf makes of the settings.
    EXPECT_EQ(a.json["provider"],
              c.name == "unknown provider" ? "claude" : std::string(config::SummaryProviderOf(cfg_).Text()))
        << c.name;
    EXPECT_TRUE(a.json["system"].is_object()) << c.name;
    EXPECT_EQ(a.json["cloud"]["logged_in"], !c.token.empty()) << c.name;
    // Both probes run for the status: the allowance shows whenever signed in.
    EXPECT_EQ(a.json["cloud"].contains("remaining_today"), !c.token.empty()) << c.name;
  }
  // This collects quota requests from every case. The last one comes from the last signed-in case,
  // so it must carry that case's token, "tok".
  auto quota = cloud_.Requests("GET", "/v1/summarize/quota");
  ASSERT_FALSE(quota.empty());
  EXPECT_EQ(quota.back().Header("authorization"), "Bearer tok");
}

// A server that never answers is reported as stopped once the 3 s limit passes.
TEST_F(Summary, StalledOllamaIsReportedWithinTheLimit) {
  // Stall holds the request without answering, so only the status route's own time limit can end
  // the probe.
  FakeServer stalled;
  stalled.Route("GET", "/api/tags", Reply::Stall());
  cfg_.translate.host = stalled.BaseURL();
  Serve();
  auto a = Do("GET", "/api/summary/status");
  EXPECT_EQ(a.json["ready"], false);
  EXPECT_EQ(a.json["ollama"]["reachable"], false);
  EXPECT_EQ(a.json["reason"], "Ollama isn't running. Install or start Ollama, then check again.");
  // Stops the stalled fake before it leaves scope.
  stalled.Stop();
}

// Maps summary errors to HTTP status and JSON body without a running service. Summary errors carry
// "kind" and meeting errors carry "code", and an error of no known sort becomes a bare 500.
TEST(SummaryErrors, StatusByKind) {
  struct Case {
    base::Error err;
    int status;
    base::JSON body;
  } cases[] = {
      {summarize::MakeError(summarize::ErrorKind::kQuotaExceeded, "used up", std::nullopt, "2026-01-02T00:00:00Z"),
       429,
       {{"error", "used up"}, {"kind", "quota_exceeded"}, {"reset_at", "2026-01-02T00:00:00Z"}}},
      {summarize::MakeError(summarize::ErrorKind::kQuotaExceeded, "used up"),
       429,
       {{"error", "used up"}, {"kind", "quota_exceeded"}}},
      {summarize::ConsentRequired(),
       409,
       {{"error", summarize::kConsentRequiredMessage}, {"kind", "consent_required"}}},
      {summarize::NotReady("not yet"), 503, {{"error", "not yet"}, {"kind", "summary_not_ready"}}},
      {base::Wrap(summarize::Failed("model said no", base::Error::New("cause")), "wrapped"),
       502,
       {{"error", "model said no"}, {"kind", "summary_failed"}}},
      {meeting::kErrNotFound, 404, {{"error", "meeting not found"}, {"code", "meeting_not_found"}}},
      {base::Error::New("disk"), 500, {{"error", "disk"}}},
  };
  for (const auto& c : cases) {
    httpd::Recorder rec;
    // SummaryError classifies the error, ErrorAnswer turns it into a response, and the Recorder
    // captures what would have been written.
    ErrorAnswer(SummaryError(c.err)).WriteTo(rec);
    httpd::Response r = rec.Take();
    EXPECT_EQ(r.status, c.status) << c.err.Message();
    EXPECT_EQ(*base::ParseJSON(r.body), c.body) << c.err.Message();
  }
}

// The mind map is built from the stored analysis. Its label is the meeting title, then topic t1,
// then decision d1 under that topic.
TEST_F(Summary, AnalysisCarriesItsMindMap) {
  Serve();
  std::string id = AnalysedMeeting();
  auto a = Do("GET", "/api/meetings/" + id + "/analysis");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["analysis"]["summary"], "Tag on Friday.");
  EXPECT_EQ(a.json["mindmap"]["label"], "Release review");
  EXPECT_EQ(a.json["mindmap"]["children"][0]["ref"], "topic:t1");
  EXPECT_EQ(a.json["mindmap"]["children"][0]["children"][0]["ref"], "decision:d1");
  // Derived each time, never stored.
  EXPECT_EQ(store_->ReadAnalysis(id)->find("mindmap"), std::string::npos);

  std::string fresh = NewMeeting();
  auto none = Do("GET", "/api/meetings/" + fresh + "/analysis");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json, (base::JSON{{"error", "This meeting has no analysis yet. Create a summary to make one."},
                                   {"code", "summary_required"}}));
  // Valid JSON with a number where topics belong. This counts as an unreadable analysis and gives
  // 500, not the 404 for a meeting with no analysis.
  ASSERT_TRUE(store_->WriteAnalysis(fresh, "{\"topics\": 5}").has_value());
  auto broken = Do("GET", "/api/meetings/" + fresh + "/analysis");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.json.value("error", "").starts_with("The meeting's analysis.json can't be read: "));
  // An id with the right form but no meeting behind it.
  EXPECT_EQ(Do("GET", "/api/meetings/0123456789abcdef/analysis").json["code"], "meeting_not_found");
}

TEST_F(Summary, Flows) {
  Serve();
  std::string id = AnalysedMeeting();
  // Runs FindFlows against the stored analysis and saves the result: the step text "Tag the build"
  // then shows up in the stored file.
  auto found = Do("POST", "/api/meetings/" + id + "/flows");
  ASSERT_EQ(found.status, 200) << found.body;
  ASSERT_EQ(found.json["analysis"]["flows"].size(), 1u);
  EXPECT_EQ(found.json["analysis"]["flows"][0]["name"], "Release");
  EXPECT_EQ(found.json["mindmap"]["label"], "Release review");
  EXPECT_NE(store_->ReadAnalysis(id)->find("Tag the build"), std::string::npos);

  std::string fresh = NewMeeting();
  // Without an analysis, finding flows is refused with 409, while reading the analysis gives 404.
  auto none = Do("POST", "/api/meetings/" + fresh + "/flows");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.json, (base::JSON{{"error", "Create a summary first."}, {"code", "summary_required"}}));
}

// Every case must be refused with 503 summary_not_ready before any summariser call. That holds
// even when the cloud provider is given a summariser that could find flows.
TEST_F(Summary, FlowsRefusals) {
  const std::string unavailable =
      "Finding flows isn't available with Parlox Cloud yet. Use your own AI provider (or Ollama) in Settings → "
      "Summaries.";
  const std::string closed = ClosedURL();
  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    std::shared_ptr<summarize::Summarizer> summarizer;
    std::string error;
  } cases[] = {
      {"cloud provider",
       [](config::Config& c) {
         c.summary.provider = "parlox-cloud";
         c.summary.cloud_consent = true;
       },
       std::make_shared<FlowSummarizer>(), unavailable},
      {"provider without flows", [](config::Config&) {}, std::make_shared<PlainSummarizer>(), unavailable},
      {"ollama stopped", [&closed](config::Config& c) { c.translate.host = closed; },
       std::make_shared<FlowSummarizer>(), "Ollama isn't running. Install or start Ollama, then check again."},
  };
  for (const auto& c : cases) {
    SetUp();
    c.set(cfg_);
    summarizer_ = c.summarizer;
    Serve();
    // Signing in with consent set means the cloud case is refused for lacking flows, not for being
    // signed out.
    srv_->SetCloudSessionToken("tok");
    std::string id = AnalysedMeeting();
    auto a = Do("POST", "/api/meetings/" + id + "/flows");
    EXPECT_EQ(a.status, 503) << c.name;
    EXPECT_EQ(a.json, (base::JSON{{"error", c.error}, {"kind", "summary_not_ready"}})) << c.name;
    // Only FlowSummarizer counts calls, so the PlainSummarizer case skips the check.
    if (auto* f = dynamic_cast<FlowSummarizer*>(c.summarizer.get())) {
      EXPECT_EQ(f->calls, 0) << c.name;
    }
  }
}

TEST_F(Summary, MachineCheck) {
  Serve();
  auto a = Do("GET", "/api/system");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["cpu_cores"], sysinfo::CPUCores());
  // These two expectations assume the tests run on Linux.
  EXPECT_EQ(a.json["os"], "linux");
  EXPECT_EQ(a.json["apple_silicon"], false);
  // Only the type is checked, because the reasons depend on the machine.
  EXPECT_TRUE(a.json["selfhost_reasons"].is_array());
}

}  // namespace
}  // namespace parlox::server
