// Exporting a three-hour meeting (about 3,000 transcript lines, a third with
// translations) to each format. Goal: DOCX in at most 50 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "export/build.h"
#include "export/document.h"

namespace parlox::exporter {
namespace {

// One shared meeting: its document, 3,000 utterances and an empty people list, fed to Build by
// every benchmark.
struct Fixture {
  meeting::Meeting m;
  std::vector<meeting::Utterance> lines;
  std::vector<summarize::Person> people;

  Fixture() {
    m.id = "0123456789abcdef";
    m.title = "Họp tổng kết quý — Đà Nẵng";
    m.started_at = base::Time::FromCivil(2026, 3, 5, 9, 0, 0, 0, 0);
    m.ended_at = m.started_at.Add(std::chrono::hours(3));
    m.tags = {"project:Sao Mai", "quý 3"};
    m.summary = "Nhóm rà soát kết quả quý và thống nhất kế hoạch.\nCần thêm kiểm thử trước khi phát hành.";
    for (int i = 0; i < 12; ++i) {
      // Decision texts include & and <, characters that XML-based formats such as DOCX must
      // escape. Odd decisions carry an owner, even ones an empty one.
      m.decisions.push_back({fmt::format("Quyết định số {} về phát hành & <ngân sách>", i), i % 2 ? "nhóm" : ""});
      m.action_items.push_back(
          {fmt::format("Việc {}: cập nhật tài liệu", i), "Nguyễn Văn An", "2026-04-01", i % 3 ? "open" : "done"});
      m.notes.push_back(fmt::format("Ghi chú {} — nhớ kiểm tra lại", i));
    }
    m.speakers = {{"1", "Nguyễn Văn An"}, {"2", "Trần Thị Bình"}};
    people = {};
    for (int i = 0; i < 3000; ++i) {
      meeting::Utterance u;
      u.seq = i + 1;
      u.at = m.started_at.Add(std::chrono::milliseconds(int64_t{3600} * i));
      // The speaker key changes every four lines and cycles "1" to "4": i = 0–3 gives "1", 4–7
      // gives "2", and 16 is back to "1".
      u.speaker = fmt::format("{}", 1 + (i / 4) % 4);
      u.text = fmt::format(
          "Câu nói số {} trong cuộc họp, chúng ta cần thống nhất lịch trình và ngân sách cho dự án \"Sao Mai\".", i);
      // Every third line (i % 3 == 0) gets a translation: 1,000 of 3,000.
      if (i % 3 == 0) u.translated = fmt::format("Sentence {} of the meeting, we need to agree on the schedule.", i);
      lines.push_back(std::move(u));
    }
  }
};

const Fixture& F() {
  // A function-local static is built once, on the first call, and reused, so no benchmark times
  // fixture construction.
  static const Fixture kFixture;
  return kFixture;
}

void BM_Build(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    Document d = Build(f.m, f.people, f.lines, "vi", f.m.Namer(""));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_Text(benchmark::State& state) {
  // Built once, outside the loop, so only rendering to text is timed.
  const Document d = Build(F().m, F().people, F().lines, "vi", F().m.Namer(""));
  for (auto _ : state) benchmark::DoNotOptimize(d.Text());
}
BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond);

void BM_Markdown(benchmark::State& state) {
  const Document d = Build(F().m, F().people, F().lines, "vi", F().m.Namer(""));
  for (auto _ : state) benchmark::DoNotOptimize(d.Markdown());
}
BENCHMARK(BM_Markdown)->Unit(benchmark::kMillisecond);

void BM_Docx(benchmark::State& state) {
  const Document d = Build(F().m, F().people, F().lines, "vi", F().m.Namer(""));
  size_t size = 0;
  for (auto _ : state) {
    auto z = d.Docx();
    // Keeps the last package's size, or 0 if packaging failed.
    size = z ? z->size() : 0;
    benchmark::DoNotOptimize(z);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Docx)->Unit(benchmark::kMillisecond);

// The whole DOCX export from records: build, render, package.
void BM_BuildAndDocx(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    // Times Build and Docx together, matching a full export from records.
    auto z = Build(f.m, f.people, f.lines, "vi", f.m.Namer("")).Docx();
    benchmark::DoNotOptimize(z);
  }
}
BENCHMARK(BM_BuildAndDocx)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlox::exporter

BENCHMARK_MAIN();
