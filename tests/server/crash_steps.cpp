// A refine and an import killed before each rename they make, as a crash or
// a power cut stops them, and the program started again over the same
// meetings: whatever step the kill came at, the library holds something
// true. The meeting lists whole or not at all, the transcript it serves is
// the one its document names, nothing it had is lost, and what the kill
// left is swept or named. The operation runs in a child process of this
// test program (support/kill_at_rename.h), with loopback stand-ins for the
// Whisper server and Ollama.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/fake_server.h"
#include "server_fixture.h"
#include "summarize/summarizer.h"
#include "support/files.h"
#include "support/kill_at_rename.h"
#include "support/temp_dir.h"

namespace parlox::server {
namespace {

namespace fs = std::filesystem;

using fakes::FakeServer;
using fakes::Reply;
using testing::Answer;

constexpr std::string_view kWhisperSays = R"({"segments":[{"start":0.0,"end":1.5,"text":"Hello whisper."}]})";
constexpr std::string_view kLiveLine = "Hello live.";
constexpr std::string_view kRefinedLine = "Hello whisper.";
constexpr std::string_view kSummary = "They said hello.";

class FixedSummarizer : public summarize::Summarizer {
 public:
  base::Result<summarize::Analysis> Summarize(const base::Ctx&, const summarize::Input&) override {
    summarize::Analysis a;
    a.summary = std::string(kSummary);
    return a;
  }
};

// The program over the meetings of `home`, as it starts: its store and
// service, with stand-ins for the Whisper server and Ollama.
class Program {
 public:
  explicit Program(const fs::path& home) {
    whisper_.Route("POST", "/inference", Reply::JSON(std::string(kWhisperSays)));
    ollama_.Route("GET", "/api/tags", Reply::JSON(R"({"models":[{"name":"qwen3.5:9b"}]})"));
    config::Config cfg = config::Defaults();
    cfg.whisper_url = whisper_.BaseURL();
    cfg.translate.host = ollama_.BaseURL();
    Server::Options opts;
    opts.factories.new_summarizer =
        [](const config::Config&, const summarize::CloudAuth&) -> base::Result<std::shared_ptr<summarize::Summarizer>> {
      return std::make_shared<FixedSummarizer>();
    };
    svc_ = testing::NewService(home, cfg, std::move(opts));
  }
  ~Program() {
    if (svc_.srv) svc_.srv->Shutdown();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Ok() const { return svc_.srv != nullptr; }
  meeting::Store& Store() { return *svc_.store; }
  Server& Service() { return *svc_.srv; }
  Answer Do(std::string method, std::string target, std::string body = "") {
    return testing::Call(*svc_.srv, std::move(method), std::move(target), std::move(body));
  }
  int Refine(const std::string& id) {
    return Do("POST", "/api/meetings/" + id + "/refine", R"({"engine":"whisper"})").status;
  }
  int Import() {
    return testing::ImportInProcess(*svc_.srv, "call.wav", testing::SilentWAV(), {{"engine", "whisper"}}).status;
  }

 private:
  FakeServer whisper_;
  FakeServer ollama_;
  testing::Service svc_;
};

// The child: the operation the parent asked for, killed where it asked.
TEST(CrashChild, RunsTheOperation) {
  const char* home = std::getenv("PARLOX_CRASH_HOME");
  if (home == nullptr) GTEST_SKIP() << "run by the crash tests as a child process";
  Program p(home);
  ASSERT_TRUE(p.Ok());
  const std::string op = std::getenv("PARLOX_CRASH_OP");
  ASSERT_TRUE(test::ArmFromEnvironment());
  const int status = op == "import" ? p.Import() : p.Refine(std::getenv("PARLOX_CRASH_ID"));
  test::StopKillingAtRename();
  EXPECT_EQ(status, 200);
}

// An ended meeting with one live line and its recording, as the live
// pipeline leaves one; gives its id.
std::string Recorded(const fs::path& home) {
  auto store = meeting::NewStore((home / "meetings").string());
  if (!store) return "";
  auto m = (*store)->Start("Call", base::Time::NowUTC(), {});
  if (!m) return "";
  meeting::Utterance u;
  u.text = std::string(kLiveLine);
  if (!(*store)->Append(m->id, u) || !(*store)->End(m->id, base::Time::NowUTC())) return "";
  test::WriteFile(fs::path((*store)->Dir(m->id)) / "audio.wav", testing::SilentWAV());
  return m->id;
}

// The step a rename is: its target named from the meetings root, with the
// meeting's id as <id> and a temporary file by the file it is for.
std::string StepName(std::string target, const fs::path& root) {
  if (target.starts_with("!")) target.erase(0, 1);
  std::string rel = fs::path(target).lexically_relative(root).generic_string();
  rel = std::regex_replace(rel, std::regex("[0-9a-f]{16}"), "<id>");
  return std::regex_replace(rel, std::regex(R"(\.[0-9]+\.[0-9]+\.[0-9a-f]{8}\.tmp$)"), " (its temporary file)");
}

// Everything below dir that is not a plain meeting file: temporary files,
// pending marks, staged imports. Named from dir.
std::vector<std::string> Litter(const fs::path& dir) {
  static const std::set<std::string> kMeetingFiles = {"meeting.md",    "utterances.jsonl", "utterances.v2.jsonl",
                                                      "analysis.json", "audio.wav",        "levels.jsonl"};
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() ? it.depth() > 0 || name == ".import-tmp" : !kMeetingFiles.contains(name)) {
      if (!it->is_directory() || it.depth() > 0) out.push_back(it->path().lexically_relative(dir).generic_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Texts(const base::JSON& answer) {
  std::vector<std::string> out;
  if (const auto* lines = base::JSONMember(answer, "utterances"); lines && lines->is_array()) {
    for (const auto& u : *lines) out.push_back(base::JSONString(u, "text"));
  }
  return out;
}

// Runs the operation in a child killed before its nth rename (0: never).
test::KilledRun RunChild(const fs::path& home, const std::string& op, const std::string& id, int nth) {
  return test::RunKilledAtRename(
      "CrashChild.RunsTheOperation", nth,
      {{"PARLOX_CRASH_HOME", home.string()}, {"PARLOX_CRASH_OP", op}, {"PARLOX_CRASH_ID", id}},
      (home / "renames.log").string());
}

// The renames a whole operation makes, named from the meetings root.
std::vector<std::string> StepsOf(const std::string& op) {
  test::TempDir home("crash-steps");
  const std::string id = op == "refine" ? Recorded(home.Path()) : "";
  const test::KilledRun run = RunChild(home.Path(), op, id, 0);
  EXPECT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(run.exit_code, 0) << op << " did not succeed in the child";
  std::vector<std::string> steps;
  for (const auto& r : run.renames) steps.push_back(StepName(r, home.Path() / "meetings"));
  return steps;
}

TEST(CrashSteps, ARefineKilledBeforeEachRename) {
  const std::vector<std::string> steps = StepsOf("refine");
  ASSERT_GE(steps.size(), 2u);
  for (size_t n = 1; n <= steps.size(); ++n) {
    const std::string step = fmt::format("refine killed before rename {} of {} ({})", n, steps.size(), steps[n - 1]);
    SCOPED_TRACE(step);
    test::TempDir home("crash-refine");
    const std::string id = Recorded(home.Path());
    ASSERT_FALSE(id.empty());
    const fs::path dir = home.Path() / "meetings" / id;
    const std::string recording = test::ReadFile(dir / "audio.wav");
    const test::KilledRun run = RunChild(home.Path(), "refine", id, static_cast<int>(n));
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_TRUE(run.killed) << "the child ended on its own with " << run.exit_code;

    // The next start, over the same meetings.
    Program next(home.Path());
    ASSERT_TRUE(next.Ok());
    const Answer list = next.Do("GET", "/api/meetings");
    const Answer doc = next.Do("GET", "/api/meetings/" + id);
    const Answer best = next.Do("GET", "/api/meetings/" + id + "/transcript?source=best");
    const Answer live = next.Do("GET", "/api/meetings/" + id + "/transcript?source=live");
    const std::string refined_with = base::JSONString(doc.json, "refined_with");
    const std::string served = base::JSONString(best.json, "source");
    const std::vector<std::string> left = Litter(dir);
    const auto leftovers = next.Store().Leftovers();
    std::cout << fmt::format("{}: refined_with={:?} best={} {} left=[{}] leftovers={}\n", step, refined_with, served,
                             fmt::join(Texts(best.json), "|"), fmt::join(left, " "), leftovers.size());

    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.json.size(), 1u) << list.body;
    EXPECT_EQ(base::JSONString(list.json[0], "id"), id);
    // The transcript served is the one the document names.
    EXPECT_EQ(served == "v2", refined_with == "whisper") << "refined_with " << refined_with << ", served " << served;
    EXPECT_EQ(Texts(best.json), std::vector<std::string>{std::string(served == "v2" ? kRefinedLine : kLiveLine)});
    // Nothing the meeting had is lost.
    EXPECT_EQ(Texts(live.json), std::vector<std::string>{std::string(kLiveLine)});
    EXPECT_EQ(test::ReadFile(dir / "audio.wav"), recording);
    // A summary made by the refine is the meeting's once its analysis is read.
    const Answer analysis = next.Do("GET", "/api/meetings/" + id + "/analysis");
    if (analysis.status == 200) {
      const auto* a = base::JSONMember(analysis.json, "analysis");
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(base::JSONString(*a, "summary"), next.Store().Get(id)->summary);
    }
    // What the kill left of the refined transcript and its mark is swept.
    for (const auto& name : Litter(dir)) {
      EXPECT_FALSE(name.starts_with("utterances.v2.jsonl") || name.ends_with(".pending"))
          << name << " is left in the meeting's folder";
    }
    EXPECT_TRUE(next.Store().Leftovers().empty());

    // Refined again, the meeting ends with the new transcript, named.
    ASSERT_EQ(next.Refine(id), 200);
    EXPECT_EQ(next.Store().Get(id)->refined_with, "whisper");
    EXPECT_EQ(Texts(next.Do("GET", "/api/meetings/" + id + "/transcript?source=best").json),
              std::vector<std::string>{std::string(kRefinedLine)});
  }
}

TEST(CrashSteps, AnImportKilledBeforeEachRename) {
  const std::vector<std::string> steps = StepsOf("import");
  ASSERT_GE(steps.size(), 1u);
  for (size_t n = 1; n <= steps.size(); ++n) {
    const std::string step = fmt::format("import killed before rename {} of {} ({})", n, steps.size(), steps[n - 1]);
    SCOPED_TRACE(step);
    test::TempDir home("crash-import");
    const fs::path root = home.Path() / "meetings";
    const test::KilledRun run = RunChild(home.Path(), "import", "", static_cast<int>(n));
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_TRUE(run.killed) << "the child ended on its own with " << run.exit_code;

    Program next(home.Path());
    ASSERT_TRUE(next.Ok());
    const Answer list = next.Do("GET", "/api/meetings");
    ASSERT_EQ(list.status, 200);
    std::vector<std::string> shown;
    for (const auto& m : list.json) {
      const std::string id = base::JSONString(m, "id");
      const fs::path dir = root / id;
      const Answer best = next.Do("GET", "/api/meetings/" + id + "/transcript?source=best");
      shown.push_back(fmt::format("{}(imported={} ended={} refined_with={:?} audio={} best={} {})", id.substr(0, 4),
                                  m.value("imported", false), m.contains("ended_at"),
                                  base::JSONString(m, "refined_with"), fs::exists(dir / "audio.wav"),
                                  base::JSONString(best.json, "source"), fmt::join(Texts(best.json), "|")));
      // A listed meeting is whole: ended, imported, its recording and the
      // transcript its document names.
      SCOPED_TRACE(shown.back());
      EXPECT_TRUE(m.value("imported", false));
      EXPECT_TRUE(m.contains("ended_at"));
      EXPECT_EQ(test::ReadFile(dir / "audio.wav"), testing::SilentWAV());
      EXPECT_EQ(base::JSONString(m, "refined_with"), "whisper");
      EXPECT_EQ(Texts(best.json), std::vector<std::string>{std::string(kRefinedLine)});
    }
    const std::vector<std::string> left = Litter(root);
    const auto leftovers = next.Store().Leftovers();
    std::cout << fmt::format("{}: listed=[{}] left=[{}] leftovers={}\n", step, fmt::join(shown, " "),
                             fmt::join(left, " "), leftovers.size());
    // What the kill left is swept at the start, or named.
    EXPECT_TRUE(left.empty() || !leftovers.empty()) << fmt::format("{}", fmt::join(left, " "));
    EXPECT_TRUE(leftovers.empty());

    // Imported again, the recording is one meeting, whole.
    const size_t before = list.json.size();
    ASSERT_EQ(next.Import(), 200);
    auto after = next.Store().List();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), before + 1);
    EXPECT_EQ(before, 0u) << "a meeting of the killed import is listed";
  }
}

}  // namespace
}  // namespace parlox::server
