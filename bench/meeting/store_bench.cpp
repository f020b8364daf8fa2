// Speed of the meeting store on large libraries and long transcripts.
//   List of 5,000 meetings (warm)             goal <= 10 ms
//   List of 30,000, one damaged (warm)        goal <= 100 ms
//   ReadSince, 20,000 lines, cursor near end  goal <= 5 ms
//   Append at 20,000 lines                    goal <= 200 us
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "meeting/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::meeting {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::WriteFile;

// A document like one the analysis leaves behind.
Meeting Realistic(int i) {
  Meeting m;
  m.schema_version = 1;
  // The id is 16 hex digits, a fixed base plus i × 7919, so every i in these runs gets its own id
  // and directory; for example, i = 1 adds 0x1eef and gives "1000000000001eef".
  m.id = fmt::format("{:016x}", 0x1000000000000000ull + static_cast<uint64_t>(i) * 7919);
  m.title = fmt::format("Weekly planning {} — nhóm sản phẩm", i);
  // Meetings start an hour apart, each at i × 3600 s past the base time. The end time adds 2,700
  // s, so every meeting lasts 45 minutes.
  m.started_at = base::Time::FromUnix(1700000000 + i * 3600, 123456789);
  m.ended_at = m.started_at.Add(base::Nanos(int64_t{2700} * 1'000'000'000));
  m.participants = {"Ann Lee", "Bình Trần", "Carlos Diaz", "Dana Kim"};
  m.engine = "soniox";
  m.audio_source = "both";
  m.lang = "en";
  m.translate_to = "vi";
  m.tags = {"project:Apollo", "weekly", "planning"};
  m.decisions = {{"Ship the beta on Friday", "team"}, {"Move the retro to Monday", ""}};
  m.action_items = {{"Send the release notes", "Ann Lee", "2024-05-03", "done"},
                    {"Book the demo room", "Dana Kim", "2024-05-02", ""},
                    {"Review the onboarding flow", "Bình Trần", "", ""},
                    {"Update the roadmap: Q3 items", "Carlos Diaz", "2024-05-10", ""}};
  m.summary =
      "The team reviewed the beta scope and agreed to ship on Friday.\n"
      "Open questions about onboarding were assigned; the roadmap will be updated with Q3 items.\n"
      "Risks: the demo room is not yet booked and two reviews are pending.";
  m.notes = {"Remember to invite design", "Budget: see the sheet"};
  m.refined = true;
  m.refined_with = "soniox";
  m.speakers = {{"1", "Ann Lee"}, {"2", "Bình Trần"}, {"3", "Carlos Diaz"}};
  m.guests = {{"Ann Lee", "ann@example.com"}, {"Dana Kim", "dana@example.com"}};
  m.me = "1";
  return m;
}

Utterance Line(int64_t i) {
  Utterance u;
  u.at = base::Time::FromUnix(1700000000 + i, 500000000);
  // The speaker cycles through "1" to "4" (i = 5 gives "2"). The source alternates: odd lines come
  // from "mic" and even lines from "system".
  u.speaker = std::to_string(i % 4 + 1);
  u.text = fmt::format("This is transcript line number {} with a realistic amount of spoken text in it.", i);
  u.translated = "Đây là một dòng bản ghi với lượng văn bản nói thực tế.";
  u.lang = "en";
  u.source = i % 2 ? "mic" : "system";
  return u;
}

// A meeting with a live transcript of n lines written directly.
std::string PrepareTranscript(Store& store, const fs::path& root, int n) {
  // Start sets up the meeting in the store. Its lines are then written as one file under root, not
  // through Append, so building 20,000 lines costs no store work per line.
  auto m = store.Start("Long meeting", base::Time::NowUTC(), {});
  std::string data;
  for (int i = 1; i <= n; ++i) {
    Utterance u = Line(i);
    u.seq = i;
    AppendUtterance(data, u);
    data.push_back('\n');
  }
  WriteFile(root / m->id / "utterances.jsonl", data);
  return m->id;
}

void BM_List5000Warm(benchmark::State& state) {
  TempDir tmp("bench");
  for (int i = 0; i < 5000; ++i) {
    Meeting m = Realistic(i);
    // Each meeting is read from root/<id>/meeting.md, so its directory must exist before the
    // document is written.
    fs::create_directories(tmp.Path() / m.id);
    WriteFile(tmp.Path() / m.id / "meeting.md", *EncodeDoc(m));
  }
  auto store = *NewStore(tmp.Path().string());
  // This first listing runs untimed, so the loop measures only warm listings. Any count other than
  // 5,000 marks the run as failed.
  auto first = store->List();
  if (!first || first->size() != 5000) state.SkipWithError("list failed");
  for (auto _ : state) {
    auto l = store->List();
    benchmark::DoNotOptimize(l);
  }
  state.SetLabel("goal <= 10 ms");
}
BENCHMARK(BM_List5000Warm)->Unit(benchmark::kMillisecond);

void BM_ListShared5000Warm(benchmark::State& state) {
  TempDir tmp("bench");
  for (int i = 0; i < 5000; ++i) {
    Meeting m = Realistic(i);
    fs::create_directories(tmp.Path() / m.id);
    WriteFile(tmp.Path() / m.id / "meeting.md", *EncodeDoc(m));
  }
  auto store = *NewStore(tmp.Path().string());
  // ListShared is measured the same way as List: one untimed call, then warm calls only.
  auto first = store->ListShared();
  if (!first || first->size() != 5000) state.SkipWithError("list failed");
  for (auto _ : state) {
    auto l = store->ListShared();
    benchmark::DoNotOptimize(l);
  }
  state.SetLabel("goal <= 10 ms (no copies)");
}
BENCHMARK(BM_ListShared5000Warm)->Unit(benchmark::kMillisecond);

// 30,000 meetings, one of whose documents does not parse: it is left out
// (and named as a leftover), the others list as ever. With the system's
// change reports (as the program runs), and looked at by stat on every
// listing (a library without them), where the damaged document is read again
// each time.
void BM_ListShared30000OneDamaged(benchmark::State& state) {
  // Arg 0 runs the store with Freshness::kWatch, and Arg 1 with Freshness::kStat.
  const auto freshness = state.range(0) ? Freshness::kStat : Freshness::kWatch;
  TempDir tmp("bench");
  constexpr int kMeetings = 30000;
  for (int i = 0; i < kMeetings; ++i) {
    Meeting m = Realistic(i);
    fs::create_directories(tmp.Path() / m.id);
    // Only meeting 15,000 gets front matter with an unclosed quote, so it alone fails to parse.
    // The check after it expects 29,999 listed meetings and exactly one leftover.
    WriteFile(tmp.Path() / m.id / "meeting.md", i == kMeetings / 2 ? "---\ntitle: \"open\n---\n" : *EncodeDoc(m));
  }
  auto store = *NewStore(tmp.Path().string(), freshness);
  auto first = store->ListShared();
  // The counts are checked once before timing. A store that listed the damaged meeting, or lost
  // another one, would make the timings meaningless.
  if (!first || first->size() != kMeetings - 1 || store->Leftovers().size() != 1) {
    state.SkipWithError("expected 29,999 meetings and one leftover");
  }
  for (auto _ : state) {
    auto l = store->ListShared();
    benchmark::DoNotOptimize(l);
  }
  state.SetLabel(state.range(0) ? "by stat, 29,999 listed" : "goal <= 100 ms, 29,999 listed");
}
BENCHMARK(BM_ListShared30000OneDamaged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_List5000Cold(benchmark::State& state) {
  TempDir tmp("bench");
  for (int i = 0; i < 5000; ++i) {
    Meeting m = Realistic(i);
    fs::create_directories(tmp.Path() / m.id);
    WriteFile(tmp.Path() / m.id / "meeting.md", *EncodeDoc(m));
  }
  for (auto _ : state) {
    // A new store is built on each iteration, so each listing parses all 5,000 documents again.
    // This is why the run is limited to three iterations.
    auto store = *NewStore(tmp.Path().string());
    auto l = store->List();
    benchmark::DoNotOptimize(l);
  }
  state.SetLabel("first call of a new store (parses every document)");
}
BENCHMARK(BM_List5000Cold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadSinceNearEnd20000(benchmark::State& state) {
  TempDir tmp("bench");
  auto store = *NewStore(tmp.Path().string());
  std::string id = PrepareTranscript(*store, tmp.Path(), 20000);
  (void)store->ReadSince(id, -1);
  for (auto _ : state) {
    auto p = store->ReadSince(id, 19990);
    if (!p || p->lines.size() != 10) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel("goal <= 5 ms");
}
BENCHMARK(BM_ReadSinceNearEnd20000)->Unit(benchmark::kMicrosecond);

void BM_ReadSinceWhole20000Cold(benchmark::State& state) {
  TempDir tmp("bench");
  std::string id;
  {
    // This store lives only inside the braces. Each timed read then starts from a new store that
    // holds nothing from the preparation.
    auto store = *NewStore(tmp.Path().string());
    id = PrepareTranscript(*store, tmp.Path(), 20000);
  }
  for (auto _ : state) {
    auto store = *NewStore(tmp.Path().string());
    auto p = store->ReadSince(id, -1);
    // Cursor -1 returns every line, so anything but 20,000 lines counts as a failed read.
    if (!p || p->lines.size() != 20000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel("whole transcript, new store");
}
BENCHMARK(BM_ReadSinceWhole20000Cold)->Unit(benchmark::kMillisecond);

void BM_AppendAt20000(benchmark::State& state) {
  TempDir tmp("bench");
  auto store = *NewStore(tmp.Path().string());
  std::string id = PrepareTranscript(*store, tmp.Path(), 20000);
  (void)store->Append(id, Line(0));
  int64_t i = 20001;
  for (auto _ : state) {
    auto u = store->Append(id, Line(i++));
    if (!u) state.SkipWithError("append failed");
    benchmark::DoNotOptimize(u);
  }
  state.SetLabel("goal <= 200 us");
}
BENCHMARK(BM_AppendAt20000)->Unit(benchmark::kMicrosecond);

void BM_GetWarm(benchmark::State& state) {
  TempDir tmp("bench");
  auto store = *NewStore(tmp.Path().string());
  Meeting m = Realistic(1);
  // WriteDoc is called only after the meeting's directory exists, as in the listing benchmarks.
  fs::create_directories(tmp.Path() / m.id);
  (void)store->WriteDoc(m);
  for (auto _ : state) {
    auto d = store->Get(m.id);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_GetWarm)->Unit(benchmark::kMicrosecond);

void BM_ParseDoc(benchmark::State& state) {
  // The document is encoded once, outside the loop, so only parsing is timed.
  std::string text = *EncodeDoc(Realistic(1));
  for (auto _ : state) {
    auto d = ParseDoc(text);
    benchmark::DoNotOptimize(d);
  }
  // Bytes processed are iterations × document size, which makes the report show parse throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDoc)->Unit(benchmark::kMicrosecond);

void BM_UpdateDoc(benchmark::State& state) {
  TempDir tmp("bench");
  auto store = *NewStore(tmp.Path().string());
  Meeting m = Realistic(1);
  fs::create_directories(tmp.Path() / m.id);
  (void)store->WriteDoc(m);
  int i = 0;
  for (auto _ : state) {
    // The status of action item 1 alternates between "done" and "open", so every call changes the
    // stored document and has something to write.
    auto s = store->SetActionItemStatus(m.id, 1, i++ % 2 ? "done" : "open");
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel("includes fsync");
}
BENCHMARK(BM_UpdateDoc)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parlox::meeting

// Google Benchmark's own main runs every benchmark registered in this file.
BENCHMARK_MAIN();
