/*
 * Tests the meeting-level summary steps against a real meeting store in a temporary directory.
 * SummarizeMeeting reads a transcript, asks a summariser, and writes analysis.json and the meeting
 * document. FindMeetingFlows reruns only flow finding over the stored analysis, and SettleAnalysis
 * finishes an analysis left pending between those two files. New picks a provider from settings,
 * and ExtractionOf projects an analysis onto document fields. The Fixed fake returns set replies
 * and records every Input, and the fixture pins the clock so the stored timestamps are exact.
 */
#include "summarize/summarize.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "config/config.h"
#include "meeting/store.h"
#include "summarize/analysis_json.h"
#include "summarize/analysis_store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::summarize {
namespace {

using ::testing::HasSubstr;

// A summariser that gives a fixed analysis and records what it was given.
class Fixed : public Summarizer, public FlowFinder {
 public:
  // Summarize returns reply and FindFlows returns flows. Both push their Input onto inputs, in
  // call order.
  Analysis reply;
  List<Flow> flows{std::in_place};
  std::vector<Input> inputs;
  int flow_calls = 0;
  // When set, Summarize still records the input, then returns this error instead of reply.
  std::optional<base::Error> fail;
  base::Result<Analysis> Summarize(const base::Ctx&, const Input& in) override {
    inputs.push_back(in);
    if (fail) return base::Fail(*fail);
    return reply;
  }
  base::Result<List<Flow>> FindFlows(const base::Ctx&, const Input& in, const Analysis&) override {
    ++flow_calls;
    inputs.push_back(in);
    return flows;
  }
  Description Describe() const override { return {"ollama", "qwen"}; }
  // Returning itself lets callers use this fake for flow finding as well.
  FlowFinder* AsFlowFinder() override { return this; }
};

class Orchestration : public ::testing::Test {
 protected:
  // Each test gets a fresh meeting titled "Weekly sync" and a clock pinned with a seven-hour
  // offset. TearDown clears the clock so the real one comes back.
  void SetUp() override {
    store_ = *meeting::NewStore((dir_ / "meetings").string());
    auto m = store_->Start("Weekly sync", base::Time::NowUTC(), {});
    ASSERT_TRUE(m.has_value());
    id_ = m->id;
    SetClock([] { return base::Time::FromUnix(1767225600, 123456789, 7 * 3600); });
  }
  void TearDown() override { SetClock(nullptr); }
  // Appends one utterance to the live transcript; blank ones still take a line number.
  void Say(std::string speaker, std::string text) {
    meeting::Utterance u;
    u.speaker = std::move(speaker);
    u.text = std::move(text);
    ASSERT_TRUE(store_->Append(id_, u).has_value());
  }
  // Reads a meeting file byte for byte. A missing file gives an empty string, since the stream has
  // nothing to copy.
  std::string File(std::string_view name) const {
    std::ifstream f(store_->Dir(id_) + "/" + std::string(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  meeting::Meeting Doc() { return *store_->Get(id_); }

  test::TempDir dir_{"orch"};
  std::shared_ptr<meeting::Store> store_;
  std::string id_;
};

// The nameless second person must be left out of participants. The second action has only a due
// text, which ends up in the item text. The model's flow must be dropped by summarising.
Analysis Sample() {
  Analysis a;
  a.summary = "We agreed to ship.";
  a.people = {Person{"person:ann", "Ann", {{}}, ""}, Person{"person:x", "", {{}}, ""}};
  a.decisions = {AnalysisDecision{"d1", "Ship Friday", "", "release", {{1}}}};
  a.actions = {AnalysisAction{.id = "a1", .text = "Write notes", .owner = "person:ann", .evidence = {{1, 2}}},
               AnalysisAction{.id = "a2", .text = "Book room", .due_text = "next week", .evidence = {{3}}}};
  a.flows = {Flow{.id = "f1", .name = "From the model"}};
  return a;
}

TEST_F(Orchestration, AnalysesTheLiveTranscriptAndFillsTheDocument) {
  Say("1", "  we ship on Friday ");
  Say("", "   ");
  Say("2", "Ann writes the notes");
  Fixed s;
  s.reply = Sample();
  // Removing the nameless person leaves only Ann.
  s.reply.people->pop_back();
  ASSERT_TRUE(SummarizeMeeting(base::Background(), *store_, id_, s).has_value());
  ASSERT_EQ(s.inputs.size(), 1u);
  EXPECT_EQ(s.inputs[0].title, "Weekly sync");
  EXPECT_EQ(s.inputs[0].transcript, "[1] Speaker 1: we ship on Friday\n[3] Speaker 2: Ann writes the notes\n");

  auto a = LoadAnalysis(*store_, id_);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->version, 1);
  // The stored time is in UTC despite the clock's offset, followed by the fake's Description and
  // "live" as the transcript used.
  EXPECT_EQ(a->generated, (GeneratedInfo{"2026-01-01T00:00:00Z", "ollama", "qwen", "live", "auto"}));
  EXPECT_TRUE(Items(a->flows).empty());  // the summariser's flows are dropped
  ASSERT_EQ(Items(a->actions).size(), 2u);
  EXPECT_EQ(a->actions->at(0).evidence, (Seqs{{1}}));  // line 2 is blank: not citable
  EXPECT_THAT(File("analysis.json"), HasSubstr("\"flows\": []"));

  auto m = Doc();
  EXPECT_TRUE(m.refined);
  EXPECT_EQ(m.summary, "We agreed to ship.");
  EXPECT_EQ(m.participants, std::vector<std::string>{"Ann"});
  EXPECT_EQ(m.decisions, (std::vector<meeting::Decision>{{"Ship Friday", "release"}}));
  ASSERT_EQ(m.action_items.size(), 2u);
  // The owner key person:ann shows as the person's name.
  EXPECT_EQ(m.action_items[0], (meeting::ActionItem{"Write notes", "Ann", "", ""}));
  EXPECT_EQ(m.action_items[1].text, "Book room (due: next week)");
}

// An empty refined transcript doesn't count, so the live one is used and recorded as "live". Once
// the refined transcript holds an utterance, it is used and recorded as "v2".
TEST_F(Orchestration, RefinedTranscriptFirstUnlessItIsEmpty) {
  Say("", "live one");
  Say("", "live two");
  ASSERT_TRUE(store_->WriteBatchTranscript(id_, {}).has_value());
  Fixed s;
  s.reply = Sample();
  ASSERT_TRUE(SummarizeMeeting(base::Background(), *store_, id_, s).has_value());
  EXPECT_EQ(LoadAnalysis(*store_, id_)->generated.transcript, "live");
  meeting::Utterance v2;
  v2.text = "refined";
  ASSERT_TRUE(store_->WriteBatchTranscript(id_, {v2}).has_value());
  ASSERT_TRUE(SummarizeMeeting(base::Background(), *store_, id_, s).has_value());
  EXPECT_EQ(s.inputs.back().transcript, "[1] refined\n");
  EXPECT_EQ(LoadAnalysis(*store_, id_)->generated.transcript, "v2");
}

// A transcript of blank lines calls no summariser and leaves analysis.json and the summary
// untouched, but still marks the document refined.
TEST_F(Orchestration, ABlankTranscriptOnlySetsRefined) {
  Say("", "  ");
  ASSERT_TRUE(store_->WriteAnalysis(id_, "{\"version\":1,\"summary\":\"old\"}\n").has_value());
  ASSERT_TRUE(store_
                  ->UpdateDoc(id_,
                              [](meeting::Meeting& m) -> base::Status {
                                m.summary = "kept";
                                return base::Ok();
                              })
                  .has_value());
  Fixed s;
  ASSERT_TRUE(SummarizeMeeting(base::Background(), *store_, id_, s).has_value());
  EXPECT_TRUE(s.inputs.empty());
  EXPECT_EQ(File("analysis.json"), "{\"version\":1,\"summary\":\"old\"}\n");
  EXPECT_TRUE(Doc().refined);
  EXPECT_EQ(Doc().summary, "kept");
}

// The summariser's error comes back as the summary Error, no analysis is written and refined stays
// false.
TEST_F(Orchestration, AFailedSummaryWritesNothing) {
  Say("", "text");
  Fixed s;
  s.fail = Failed("Ollama couldn't write the summary.");
  auto st = SummarizeMeeting(base::Background(), *store_, id_, s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(AsSummaryError(st.error())->message, "Ollama couldn't write the summary.");
  EXPECT_TRUE(base::IsError(store_->ReadAnalysis(id_).error(), meeting::kErrNoAnalysis));
  EXPECT_FALSE(Doc().refined);
}

// Reanalysis keeps the stored flow rather than the summariser's, and keeps the document's
// decisions when the reply has none. Action statuses carry over by key: both "write  NOTES." and
// "Write notes" match the new "Write notes", and the first one's "done" wins. "Book room" matches
// nothing and gets an empty status.
TEST_F(Orchestration, ReanalysisKeepsFlowsStatusesAndEarlierParts) {
  Say("", "one");
  Say("", "two");
  Analysis first = Sample();
  ASSERT_TRUE(
      WriteAnalysis(
          *store_, id_,
          Analysis{.version = 1,
                   .summary = "x",
                   .flows = {{Flow{.id = "f1",
                                   .name = "Deploy",
                                   .evidence = {{1}},
                                   .steps = {{FlowStep{.id = "s1", .order = 1, .text = "a", .evidence = {{1}}},
                                              FlowStep{.id = "s2", .order = 2, .text = "b", .evidence = {{2}}}}}}}}})
          .has_value());
  ASSERT_TRUE(store_
                  ->UpdateDoc(id_,
                              [](meeting::Meeting& m) -> base::Status {
                                m.decisions = {{"Old decision", ""}};
                                m.action_items = {{"write  NOTES.", "", "", "done"}, {"Write notes", "", "", "open"}};
                                return base::Ok();
                              })
                  .has_value());
  Fixed s;
  s.reply = Sample();
  s.reply.decisions->clear();
  s.reply.summary = "Second";
  ASSERT_TRUE(SummarizeMeeting(base::Background(), *store_, id_, s).has_value());
  auto a = LoadAnalysis(*store_, id_);
  ASSERT_EQ(Items(a->flows).size(), 1u);
  EXPECT_EQ(a->flows->at(0).name, "Deploy");
  auto m = Doc();
  EXPECT_EQ(m.decisions, (std::vector<meeting::Decision>{{"Old decision", ""}}));
  EXPECT_EQ(m.action_items[0].status, "done");  // first status under the key
  EXPECT_EQ(m.action_items[1].status, "");
}

// Model text lands in meeting.md only through the document's YAML writer:
// nothing it says can add or change a front-matter key.
TEST_F(Orchestration, ModelTextCannotForgeFrontMatter) {
  // The values mix YAML markers, newlines, document separators and a comment line, and each must
  // come back verbatim, the summary only trimmed.
  Say("", "text");
  Fixed s;
  s.reply.summary =
      "Fine.\n---\nid: evil\nrefined: false\n---\n<!-- parlox meeting document; frontmatter is the query surface -->\ntitle: Hacked";
  s.reply.people = {Person{"person:a", "Ann\ntitle: Hacked\nimported: true", {{}}, ""},
                    Person{"person:b", "- [x]: {y: z}", {{}}, ""}};
  s.reply.decisions = {AnalysisDecision{"d1", "yes: no\n  tags: [evil]", "", "#comment", {{}}}};
  s.reply.actions = {
      AnalysisAction{.id = "a1", .text = "'quoted' \"and\" `ticks` & <tags>", .owner = "null", .due = "2026-01-02"}};
  ASSERT_TRUE(SummarizeMeeting(base::Background(), *store_, id_, s).has_value());
  auto m = Doc();
  // id, title, imported and tags keep their own values, so none of the model text became a key.
  EXPECT_EQ(m.id, id_);
  EXPECT_EQ(m.title, "Weekly sync");
  EXPECT_FALSE(m.imported);
  EXPECT_TRUE(m.tags.empty());
  EXPECT_TRUE(m.refined);
  EXPECT_EQ(m.summary, std::string(base::TrimSpace(s.reply.summary)));
  EXPECT_EQ(m.participants, (std::vector<std::string>{"Ann\ntitle: Hacked\nimported: true", "- [x]: {y: z}"}));
  ASSERT_EQ(m.decisions.size(), 1u);
  EXPECT_EQ(m.decisions[0].text, "yes: no\n  tags: [evil]");
  EXPECT_EQ(m.decisions[0].scope, "#comment");
  ASSERT_EQ(m.action_items.size(), 1u);
  EXPECT_EQ(m.action_items[0].owner, "null");
  EXPECT_EQ(m.action_items[0].text, "'quoted' \"and\" `ticks` & <tags>");
  // The stored bytes read back the same through a fresh parse.
  auto again = meeting::ParseDoc(File("meeting.md"));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, m);
}

TEST_F(Orchestration, FlowsAreFoundInTheRecordedTranscriptAndReplaceOnlyFlows) {
  Say("", "live one");
  Say("", "live two");
  Say("", "live three");
  Fixed s;
  // Without a stored analysis it fails with kErrNoAnalysis before any flow call.
  EXPECT_TRUE(base::IsError(FindMeetingFlows(base::Background(), *store_, id_, s).error(), meeting::kErrNoAnalysis));
  EXPECT_EQ(s.flow_calls, 0);

  Analysis stored{.version = 1, .generated = {.transcript = "live"}, .summary = "S"};
  stored.people = {Person{"person:vera", "Vera", {{}}, ""}};
  stored.issues = {"dropped: flows[0]: empty name", "auto-corrected: topics[0]: kept"};
  ASSERT_TRUE(WriteAnalysis(*store_, id_, stored).has_value());
  meeting::Utterance v2;
  v2.seq = 1;
  v2.text = "refined";
  ASSERT_TRUE(store_->WriteBatchTranscript(id_, {v2}).has_value());

  // Evidence 99 points at no transcript line, and the actor is given by name.
  s.flows = {Flow{.id = "f7",
                  .name = "Refund",
                  .actor = "Vera",
                  .steps = {{FlowStep{.id = "s1", .order = 1, .text = "Check", .evidence = {{1}}},
                             FlowStep{.id = "s2", .order = 2, .text = "Pay", .evidence = {{3, 99}}}}}}};
  auto a = FindMeetingFlows(base::Background(), *store_, id_, s);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  // The transcript the stored analysis came from, "live", is used even though a refined one now
  // exists.
  EXPECT_EQ(s.inputs.back().transcript, "[1] live one\n[2] live two\n[3] live three\n");
  ASSERT_EQ(Items(a->flows).size(), 1u);
  // The actor name is mapped to the matching person key.
  EXPECT_EQ(a->flows->at(0).actor, "person:vera");
  EXPECT_EQ(a->summary, "S");
  EXPECT_EQ(a->issues->at(0), "auto-corrected: topics[0]: kept");
  // The non-flow issue stays first, and any notes after it must be flow notes.
  for (size_t i = 1; i < Items(a->issues).size(); ++i) EXPECT_THAT(a->issues->at(i), HasSubstr("flows["));
  EXPECT_EQ(*LoadAnalysis(*store_, id_), *a);
}

// With no utterances no flow call is made. Old flows and flow notes are cleared, and the empty
// list is written out.
TEST_F(Orchestration, FlowsOfABlankTranscriptAreNone) {
  Analysis stored{.version = 1, .summary = "S"};
  stored.flows = {Flow{.id = "f1", .name = "Old"}};
  stored.issues = {"dropped: flows[1]: x"};
  ASSERT_TRUE(WriteAnalysis(*store_, id_, stored).has_value());
  Fixed s;
  auto a = FindMeetingFlows(base::Background(), *store_, id_, s);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(s.flow_calls, 0);
  EXPECT_TRUE(Items(a->flows).empty());
  EXPECT_TRUE(Items(a->issues).empty());
  EXPECT_THAT(File("analysis.json"), HasSubstr("\"flows\": []"));
}

// The program stopping between analysis.json and meeting.md (a hook fails
// right there, as a crash would; or only the kept analysis was written)
// leaves the analysis marked pending, and the next reader or writer of the
// analysis brings meeting.md in line with it.
TEST_F(Orchestration, AnalysisCutBetweenItsFilesIsFinishedLater) {
  const base::Error kCut = base::Error::Fixed("stopped between the files");
  struct Case {
    std::string name;
    bool before_analysis;  // only the kept analysis was written: analysis.json is the old one
    std::string want;      // the summary both files hold afterwards
    std::function<base::Status()> finish;
  } cases[] = {
      {"settled", false, "New summary.", [this] { return SettleAnalysis(*store_, id_); }},
      {"settled, cut before analysis.json", true, "New summary.", [this] { return SettleAnalysis(*store_, id_); }},
      {"flows found", false, "New summary.",
       [this]() -> base::Status {
         Fixed f;
         auto a = FindMeetingFlows(base::Background(), *store_, id_, f);
         if (!a) return base::Fail(a.error());
         return base::Ok();
       }},
      {"analysed again", true, "Third summary.",
       [this] {
         Fixed f;
         f.reply = Sample();
         f.reply.summary = "Third summary.";
         return SummarizeMeeting(base::Background(), *store_, id_, f);
       }},
  };
  // Each case uses a new meeting summarised first as "Old summary.". The cut then leaves
  // analysis.json.pending behind in one of two ways. Either it is written by hand while
  // analysis.json stays old, or a failing hook stops the run after analysis.json holds the new
  // summary. Either way the document still shows the old summary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = store_->Start("Cut " + c.name, base::Time::NowUTC(), {});
    ASSERT_TRUE(m.has_value());
    id_ = m->id;
    Say("1", "we ship on Friday");
    Fixed s;
    s.reply = Sample();
    s.reply.summary = "Old summary.";
    ASSERT_TRUE(SummarizeMeeting(base::Background(), *store_, id_, s).has_value());
    EXPECT_FALSE(store_->AnalysisPending(id_));

    s.reply.summary = "New summary.";
    if (c.before_analysis) {
      Analysis kept = *LoadAnalysis(*store_, id_);
      kept.summary = "New summary.";
      test::WriteFile(std::filesystem::path(store_->Dir(id_)) / "analysis.json.pending", EncodeAnalysis(kept));
      // LoadAnalysis reads analysis.json, not the pending file, and the analysis stays pending.
      EXPECT_EQ(LoadAnalysis(*store_, id_)->summary, "Old summary.");
    } else {
      // The hook runs after analysis.json is written. Failing there stops the run before the
      // document is updated, and clearing it afterwards lets later calls write normally.
      store_->OnAnalysisWritten([&](std::string_view) -> base::Status { return base::Fail(kCut); });
      auto cut = SummarizeMeeting(base::Background(), *store_, id_, s);
      store_->OnAnalysisWritten(nullptr);
      ASSERT_FALSE(cut.has_value());
      EXPECT_TRUE(base::IsError(cut.error(), kCut));
      EXPECT_EQ(LoadAnalysis(*store_, id_)->summary, "New summary.");
    }
    EXPECT_EQ(Doc().summary, "Old summary.");
    EXPECT_TRUE(store_->AnalysisPending(id_));

    // Settling, finding flows or summarising again each finish the pending work. A fresh summary
    // replaces the pending one, so that case wants "Third summary.".
    auto st = c.finish();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_FALSE(store_->AnalysisPending(id_));
    EXPECT_EQ(LoadAnalysis(*store_, id_)->summary, c.want);
    EXPECT_EQ(Doc().summary, c.want);
    // A settle with nothing pending changes nothing.
    const std::string analysis_before = File("analysis.json"), doc_before = File("meeting.md");
    ASSERT_TRUE(SettleAnalysis(*store_, id_).has_value());
    EXPECT_EQ(File("analysis.json"), analysis_before);
    EXPECT_EQ(File("meeting.md"), doc_before);
  }
}

// Default settings build the first provider class, copying the translate host and summary model,
// and that provider can find flows.
TEST(New, ChoosesTheProviderFromTheSettings) {
  config::Config cfg;
  cfg.translate.host = "http://127.0.0.1:11434";
  cfg.summary.ollama_model = "qwen";
  auto o = New(cfg, {});
  ASSERT_TRUE(o.has_value());
  auto* ollama = dynamic_cast<Ollama*>(o->get());
  ASSERT_NE(ollama, nullptr);
  EXPECT_EQ(ollama->host, "http://127.0.0.1:11434");
  EXPECT_EQ(ollama->model, "qwen");
  EXPECT_NE((*o)->AsFlowFinder(), nullptr);

  // The second provider needs an API key, and the error carries no underlying cause. With a key,
  // the preset sets the base URL and turns temperature off.
  cfg.summary.provider = "openai";
  cfg.llm.preset = "anthropic";
  auto none = New(cfg, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(AsSummaryError(none.error())->message,
            "Set up your AI provider (API key and model) in Settings → Summaries.");
  EXPECT_EQ(none.error().Cause(), nullptr);
  cfg.llm.api_key = "k";
  auto oa = New(cfg, {});
  ASSERT_TRUE(oa.has_value());
  auto* openai = dynamic_cast<OpenAI*>(oa->get());
  ASSERT_NE(openai, nullptr);
  EXPECT_TRUE(openai->no_temperature);
  EXPECT_EQ(openai->base_url, "https://api.anthropic.com/v1");

  // The cloud provider checks consent first, then login. With credentials it builds a summariser
  // that can't find flows.
  cfg.summary.provider = "parlox-cloud";
  auto consent = New(cfg, {});
  EXPECT_EQ(AsSummaryError(consent.error())->kind, ErrorKind::kConsentRequired);
  cfg.summary.cloud_consent = true;
  auto login = New(cfg, {});
  EXPECT_EQ(AsSummaryError(login.error())->kind, ErrorKind::kNotReady);
  EXPECT_EQ(AsSummaryError(login.error())->message,
            "Log in to Parlox Cloud in Settings → Cloud sync to use cloud summaries.");
  auto cloud = New(cfg, CloudAuth{"https://cloud.example", "tok"});
  ASSERT_TRUE(cloud.has_value());
  EXPECT_EQ((*cloud)->AsFlowFinder(), nullptr);

  // An unknown provider name is an error that quotes the name.
  cfg.summary.provider = "gemini";
  auto unknown = New(cfg, {});
  EXPECT_EQ(AsSummaryError(unknown.error())->message,
            "Unknown summary provider \"gemini\". Pick one in Settings → Summaries.");
}

// Owner keys become names and the nameless person is skipped. A due text is folded into the item
// text, and due stays empty.
TEST(Extraction, ProjectsOwnersDueTextsAndSkipsNamelessPeople) {
  auto e = ExtractionOf(Sample());
  EXPECT_EQ(e.participants, std::vector<std::string>{"Ann"});
  EXPECT_EQ(e.action_items[0].owner, "Ann");
  EXPECT_EQ(e.action_items[1].text, "Book room (due: next week)");
  EXPECT_EQ(e.action_items[1].due, "");
}

}  // namespace
}  // namespace parlox::summarize
