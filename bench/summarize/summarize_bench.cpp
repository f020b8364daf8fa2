// Repair, validation and merge of model replies of growing size, including
// replies that are large on purpose (many items without ids, many duplicates).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "summarize/analysis_json.h"
#include "summarize/keys.h"
#include "summarize/merge.h"
#include "summarize/sanitize.h"
#include "summarize/validate.h"

namespace parlox::summarize {
namespace {

using base::JSON;

// Each of the four lists gets n items. Topics repeat by i % (n/2+1): n = 100 gives 51 names, and
// 49 of them appear twice.
std::string Reply(int n) {
  JSON o = JSON::object();
  o["summary"] = "Họp kế hoạch";
  JSON topics = JSON::array(), decisions = JSON::array(), tasks = JSON::array(), people = JSON::array();
  for (int i = 0; i < n; ++i) {
    topics.push_back(
        {{"name", fmt::format("Chủ đề {}", i % (n / 2 + 1))}, {"evidence", fmt::format("{}-{}", i, i + 2)}});
    decisions.push_back({{"decision", fmt::format("Quyết định {}", i)}, {"topic_id", fmt::format("T{}", i % 7)}});
    tasks.push_back({{"task", fmt::format("Việc {}", i)},
                     {"assignee", fmt::format("Người {}", i % 50)},
                     {"deadline", "next Friday"},
                     {"evidence", JSON::array({i, i + 1.5, "n/a"})}});
    // Only 50 names are used, so for n = 2000 each person appears 40 times.
    people.push_back({{"display_name", fmt::format("Người {}", i % 50)}, {"alias", "x"}});
  }
  o["themes"] = topics;
  o["decisions"] = decisions;
  o["tasks"] = tasks;
  o["participants"] = people;
  return base::DumpJSON(o);
}

void BM_RepairAndValidate(benchmark::State& state) {
  const std::string text = Reply(static_cast<int>(state.range(0)));
  LineSet lines;
  // Only even numbers are lines. For n = 100 that is 0, 2, …, 98, so odd numbers cited by the
  // reply are not among them.
  for (int64_t i = 0; i < state.range(0); i += 2) lines.insert(i);
  for (auto _ : state) {
    // Each iteration parses the text anew, so repair always starts from the unrepaired reply.
    auto j = base::ParseJSON(text);
    JSON r = std::move(*j);
    auto notes = SanitizeReply(r);
    auto a = AnalysisFromJSON(r);
    auto more = Validate(*a, lines);
    benchmark::DoNotOptimize(more.size() + notes.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RepairAndValidate)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_MergeParts(benchmark::State& state) {
  std::vector<Analysis> parts;
  // The eight parts come from the same reply, so every item reaches the merge eight times.
  // Building them happens before the timed loop.
  for (int p = 0; p < 8; ++p) {
    JSON r = *base::ParseJSON(Reply(static_cast<int>(state.range(0))));
    SanitizeReply(r);
    parts.push_back(*AnalysisFromJSON(r));
  }
  for (auto _ : state) benchmark::DoNotOptimize(MergeAnalyses(parts).topics->size());
}
BENCHMARK(BM_MergeParts)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_Slug(benchmark::State& state) {
  // This input mixes accents, punctuation runs, a slash and an ampersand.
  const std::string s = "Người: Kế hoạch -- Quý 3!! Công ty ABC / R&D";
  for (auto _ : state) benchmark::DoNotOptimize(Slug(s));
}
BENCHMARK(BM_Slug);

}  // namespace
}  // namespace parlox::summarize

namespace parlox::summarize {
// One stage at a time (0 repair, 1 typed decoding, 2 validation) for replies
// of 2,000 and 20,000 items per list.
void BM_Stage(benchmark::State& state) {
  // range(0) picks the stage to time and range(1) is the item count.
  const std::string text = Reply(static_cast<int>(state.range(1)));
  LineSet lines;
  for (int64_t i = 0; i < state.range(1); i += 2) lines.insert(i);
  for (auto _ : state) {
    // Parsing is never timed. Each stage resumes timing just before its own call.
    state.PauseTiming();
    auto j = base::ParseJSON(text);
    JSON r = std::move(*j);
    if (state.range(0) == 0) state.ResumeTiming();
    auto notes = SanitizeReply(r);
    if (state.range(0) == 0) state.PauseTiming();
    if (state.range(0) == 1) state.ResumeTiming();
    auto a = AnalysisFromJSON(r);
    if (state.range(0) == 1) state.PauseTiming();
    if (state.range(0) == 2) state.ResumeTiming();
    auto more = Validate(*a, lines);
    // Timing must be running when an iteration ends. Stages 0 and 1 resume it here, and stage 2 is
    // still running from before Validate.
    if (state.range(0) != 2) state.ResumeTiming();
  }
}
// The product gives six runs, one for each of the three stages at each of the two sizes.
BENCHMARK(BM_Stage)->ArgsProduct({{0, 1, 2}, {2000, 20000}})->Unit(benchmark::kMillisecond);
}  // namespace parlox::summarize
BENCHMARK_MAIN();
