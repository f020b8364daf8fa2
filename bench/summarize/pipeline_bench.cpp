// Our own work in one analysis of a long meeting against an instant model:
// splitting, prompts, reply repair, renumbering, merging and validation.
// A 3-hour meeting is about 180,000 characters of transcript.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/json.h"
#include "summarize/extract.h"
#include "summarize/prompts.h"
#include "summarize/validate.h"

namespace parlox::summarize {
namespace {

using base::JSON;

// Vietnamese and English lines of about 60 characters each.
std::string Transcript(int chars, LineSet& lines) {
  // The loop compares `chars` with t.size(), which counts bytes, so the Vietnamese lines count
  // their accented letters as several bytes each. Each line's number goes into `lines`, and the
  // text ends with the first line that reaches `chars`.
  std::string t;
  int seq = 0;
  while (static_cast<int>(t.size()) < chars) {
    ++seq;
    lines.insert(seq);
    // The speaker cycles from 1 to 4, and odd numbers get the Vietnamese sentence while even
    // numbers get the English one.
    t += fmt::format("[{}] Speaker {}: {}\n", seq, seq % 4 + 1,
                     seq % 2 ? "Chúng ta cần chốt kế hoạch phát hành tuần này nhé"
                             : "We still need the release notes before Friday");
  }
  return t;
}

// Answers at once: a decision, an action and a person for every 25 lines of
// the part it was given, with the renamed keys and loose values models use.
class Instant : public Completer {
 public:
  // This counts the Complete calls of one run, which the benchmark reports as model_calls.
  int calls = 0;
  base::Result<std::string> Complete(const base::Ctx&, const ReplyFormat&, std::string_view system,
                                     std::string_view user) override {
    ++calls;
    std::vector<int64_t> seqs;
    // This collects the number after each "\n[", which is the line numbers of the part in the
    // prompt. A line at the very start of `user` has no newline before it and is not counted.
    for (size_t p = user.find("\n["); p != std::string_view::npos; p = user.find("\n[", p + 1)) {
      seqs.push_back(std::strtoll(user.data() + p + 2, nullptr, 10));
    }
    JSON reply = JSON::object();
    reply["summary"] = "Họp kế hoạch phát hành";
    JSON themes = JSON::array(), decisions = JSON::array(), tasks = JSON::array(), people = JSON::array();
    themes.push_back({{"id", "T1"}, {"title", "Phát hành"}});
    // For example, 60 numbers give i = 0, 25 and 50, so there are three items in each list, built
    // from seqs[0], seqs[25] and seqs[50].
    for (size_t i = 0; i < seqs.size(); i += 25) {
      const int64_t s = seqs[i];
      decisions.push_back({{"decision", fmt::format("Quyết định {}", s)},
                           {"topic_id", "t1"},
                           {"evidence", fmt::format("{}-{}", s, s + 2)}});
      tasks.push_back({{"task", fmt::format("Việc {}", s)},
                       {"assignee", fmt::format("Người {}", s % 7)},
                       {"deadline", "next Friday"},
                       {"evidence", JSON::array({s, "n/a"})}});
      // The modulus 7 limits the names to seven, so parts repeat the same people. For example, s =
      // 26 gives "Người 5".
      people.push_back({{"display_name", fmt::format("Người {}", s % 7)}});
    }
    reply["themes"] = themes;
    reply["decisions"] = decisions;
    reply["tasks"] = tasks;
    reply["participants"] = people;
    std::string text = base::DumpJSON(reply);
    // Replies to the merge prompt come in a json code fence and all others after a think tag, so
    // every run meets both wrappings.
    if (system == MergePrompt()) return "```json\n" + text + "\n```";
    return "<think>ok</think>" + text;
  }
};

void BM_AnalyseTranscript(benchmark::State& state) {
  LineSet lines;
  Input in{.title = "Release", .language = "vi", .transcript = Transcript(static_cast<int>(state.range(0)), lines)};
  int calls = 0;
  for (auto _ : state) {
    // A new model in each iteration lets `calls` count one run's requests only.
    Instant model;
    auto a = RunLLM(base::Background(), model, in, 12000);
    if (!a) {
      // A failed run ends the benchmark with the error message instead of a time.
      state.SkipWithError(a.error().Message().c_str());
      return;
    }
    Validate(*a, lines);
    benchmark::DoNotOptimize(Items(a->actions).size());
    calls = model.calls;
  }
  state.counters["model_calls"] = calls;
  // For example, 10 iterations over a transcript of 180,000 bytes report 1,800,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.transcript.size()));
}
// One, two and three hours.
BENCHMARK(BM_AnalyseTranscript)->Arg(60000)->Arg(120000)->Arg(180000)->Unit(benchmark::kMillisecond);

void BM_SplitTranscript(benchmark::State& state) {
  LineSet lines;
  const std::string t = Transcript(static_cast<int>(state.range(0)), lines);
  // The same text is split in every iteration. 1,800,000 is ten times the three-hour size.
  for (auto _ : state) benchmark::DoNotOptimize(SplitTokens(t, 10500).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_SplitTranscript)->Arg(180000)->Arg(1800000)->Unit(benchmark::kMicrosecond);

void BM_SplitOneLongLine(benchmark::State& state) {
  std::string line;
  while (line.size() < 180000) line += "phát hành 中文 release ";
  for (auto _ : state) benchmark::DoNotOptimize(SplitLine(line, 42000, QuarterTokens).size());
}
BENCHMARK(BM_SplitOneLongLine)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parlox::summarize
BENCHMARK_MAIN();
