// A stored meeting analysed end to end through a fake Ollama server, and its
// flows found through a fake OpenAI-compatible server.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "fakes/fake_server.h"
#include "meeting/store.h"
#include "summarize/analysis_store.h"
#include "summarize/summarize.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/temp_dir.h"

namespace parlox::summarize {
namespace {

using base::JSON;
using fakes::FakeServer;
using fakes::Reply;
using test::ReadFile;
using ::testing::HasSubstr;

// Wraps content as the message of a minimal Ollama chat response.
std::string OllamaAnswer(std::string_view content) {
  return base::DumpJSON(JSON{{"message", {{"role", "assistant"}, {"content", std::string(content)}}}});
}
// Same content in the OpenAI chat-completions shape, inside the first choice.
std::string OpenAIAnswer(std::string_view content) {
  return base::DumpJSON(
      JSON{{"choices", JSON::array({JSON{{"message", {{"role", "assistant"}, {"content", std::string(content)}}}}})}});
}

// The model's reply: a think block, a fence, renamed keys, evidence ranges,
// an owner by name and a due time that is no date.
constexpr std::string_view kReply = R"(<think>Let me read the transcript.</think>
```json
{
  "summary": "  Nhóm chốt lịch phát hành vào thứ Sáu. ",
  "participants": [{"name": "Lan", "speaker": "Speaker 1"}, {"display_name": "Minh"}],
  "themes": [{"id": "T1", "title": "Phát hành"}],
  "decisions": [{"decision": "Phát hành thứ Sáu", "topic_id": "t1", "evidence": "1-2"}],
  "tasks": [{"task": "Viết ghi chú phát hành", "assignee": "Lan", "deadline": "tuần sau", "evidence": [2, 3, 42]}],
  "entities": [{"name": "Parlox", "kind": "product", "evidence": [1]}]
}
```)";

class MeetingEndToEnd : public ::testing::Test {
 protected:
  // Stores a Vietnamese meeting with three spoken lines and a whitespace-only fourth one, then
  // ends it. It also sets the recorder's name, address and alias, and pins the summarizer clock so
  // the written analysis is reproducible.
  void SetUp() override {
    store_ = *meeting::NewStore((dir_ / "meetings").string());
    meeting::StartOptions opts;
    opts.lang = "vi";
    auto m = store_->Start("Họp phát hành", base::Time::FromUnix(1767225600), opts);
    ASSERT_TRUE(m.has_value());
    id_ = m->id;
    for (auto [speaker, text] :
         std::vector<std::pair<std::string, std::string>>{{"1", "Chúng ta phát hành Parlox vào thứ Sáu."},
                                                          {"2", "Đồng ý, phát hành thứ Sáu."},
                                                          {"1", "Lan sẽ viết ghi chú phát hành tuần sau."},
                                                          {"2", "  "}}) {
      meeting::Utterance u;
      u.speaker = speaker;
      u.text = text;
      ASSERT_TRUE(store_->Append(id_, u).has_value());
    }
    ASSERT_TRUE(store_->End(id_, base::Time::FromUnix(1767229200)).has_value());
    store_->SetSelf([] { return meeting::Self{"Lan", {"lan@example.com"}, {"Lan N."}}; });
    SetClock([] { return base::Time::FromUnix(1767232800); });
  }
  // SetClock is a free function, so the override is cleared after each test so later tests see the
  // normal clock.
  void TearDown() override { SetClock(nullptr); }

  test::TempDir dir_{"e2e"};
  std::shared_ptr<meeting::Store> store_;
  std::string id_;
};

TEST_F(MeetingEndToEnd, OllamaAnalysisLeavesTheExpectedFiles) {
  FakeServer ollama;
  ollama.Route("POST", "/api/chat", Reply::JSON(OllamaAnswer(kReply)));
  config::Config cfg;
  cfg.translate.host = ollama.BaseURL();
  cfg.summary.ollama_model = "qwen3:8b";
  auto s = New(cfg, {});
  ASSERT_TRUE(s.has_value());
  auto st = SummarizeMeeting(base::Background(), *store_, id_, **s);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  // What the model was asked.
  auto reqs = ollama.Requests("POST", "/api/chat");
  // The whole transcript goes in one request, with no part splitting and no merge call.
  ASSERT_EQ(reqs.size(), 1u);
  const JSON body = *base::ParseJSON(reqs[0].body);
  const std::string user = body["messages"][1]["content"];
  EXPECT_THAT(user, HasSubstr("Meeting title: Họp phát hành\nThe meeting language is \"vi\"."));
  // The recorder's alias from SetSelf appears as "also called"; the address is not used as a name.
  EXPECT_THAT(user, HasSubstr("Recorded by: Lan (also called Lan N.)."));
  EXPECT_THAT(user, HasSubstr("Transcript:\n[1] Speaker 1: Chúng ta phát hành Parlox vào thứ Sáu.\n"
                              "[2] Speaker 2: Đồng ý, phát hành thứ Sáu.\n"
                              "[3] Speaker 1: Lan sẽ viết ghi chú phát hành tuần sau.\n"));
  // The whitespace-only fourth utterance gets no numbered line.
  EXPECT_THAT(user, ::testing::Not(HasSubstr("[4]")));

  // The analysis written to disk after repair and validation of kReply must match the golden copy
  // byte for byte.
  EXPECT_TRUE(test::MatchesGolden(std::filesystem::path(test::build::kSummarizeTestdata) / "e2e" / "analysis.json",
                                  ReadFile(store_->Dir(id_) + "/analysis.json")));

  auto m = store_->Get(id_);
  ASSERT_TRUE(m.has_value());
  // Summarizing also refines the meeting record: the summary is trimmed, a decision keeps only its
  // text, and the deadline that is no date moves into the action text as (due: ...).
  EXPECT_TRUE(m->refined);
  EXPECT_EQ(m->summary, "Nhóm chốt lịch phát hành vào thứ Sáu.");
  EXPECT_EQ(m->participants, (std::vector<std::string>{"Lan", "Minh"}));
  EXPECT_EQ(m->decisions, (std::vector<meeting::Decision>{{"Phát hành thứ Sáu", ""}}));
  EXPECT_EQ(m->action_items,
            (std::vector<meeting::ActionItem>{{"Viết ghi chú phát hành (due: tuần sau)", "Lan", "", ""}}));
  const std::string md = ReadFile(store_->Dir(id_) + "/meeting.md");
  EXPECT_THAT(md, HasSubstr("refined: true\n"));
  EXPECT_THAT(md, HasSubstr("\nNhóm chốt lịch phát hành vào thứ Sáu.\n"));
}

TEST_F(MeetingEndToEnd, FlowsThroughAnOpenAICompatibleServer) {
  Analysis stored;
  stored.version = 1;
  stored.generated.transcript = "live";
  stored.summary = "S";
  // The stored person is linked to Speaker 1 under the name Lan, which lets the flow's actor name
  // resolve to person:lan.
  stored.people = {Person{"person:lan", "Lan", {{}}, "Speaker 1"}};
  ASSERT_TRUE(WriteAnalysis(*store_, id_, stored).has_value());

  FakeServer llm;
  // The first reply holds no JSON and the second is a bare list of flows; both are served in
  // order, and the test expects both to be requested.
  llm.RouteSequence("POST", "/v1/chat/completions",
                    {Reply::JSON(OpenAIAnswer("I found none.")),
                     Reply::JSON(OpenAIAnswer(R"([{"name":"Phát hành","actor":"Lan","steps":[
                        {"text":"Chốt ngày","evidence":[1]},{"text":"Viết ghi chú","evidence":[3]}]}])"))});
  config::Config cfg;
  cfg.summary.provider = "openai";
  cfg.llm.base_url = llm.BaseURL() + "/v1";
  cfg.llm.strong_model = "big";
  cfg.llm.api_key = "sk";
  auto s = New(cfg, {});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto* finder = (*s)->AsFlowFinder();
  ASSERT_NE(finder, nullptr);
  auto a = FindMeetingFlows(base::Background(), *store_, id_, *finder);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(llm.Count("POST", "/v1/chat/completions"), 2u);
  ASSERT_EQ(Items(a->flows).size(), 1u);
  EXPECT_EQ(a->flows->at(0).actor, "person:lan");
  EXPECT_EQ(Items(a->flows->at(0).steps).size(), 2u);
  EXPECT_EQ(a->flows->at(0).evidence, (Seqs{{1, 3}}));
  // The found flows are written back, so loading the stored analysis gives the same value.
  EXPECT_EQ(*LoadAnalysis(*store_, id_), *a);

  // A reply with null flows clears them.
  llm.Route("POST", "/v1/chat/completions", Reply::JSON(OpenAIAnswer(R"({"flows":null})")));
  auto cleared = FindMeetingFlows(base::Background(), *store_, id_, *finder);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(Items(cleared->flows).empty());
}

}  // namespace
}  // namespace parlox::summarize
