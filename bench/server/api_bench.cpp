// The page's two busiest reads through the in-process call of the service,
// to compare with the store's own figures (bench/meeting):
//   GET /api/meetings over 5,000 meetings, warm and the first one (cold)
//   GET /api/meetings/{id}/transcript at 20,000 lines (whole, and by cursor near the end),
//     of the live transcript and of the refined one (source=v2)
//   the MCP tools list_meetings and search_meetings over 5,000 meetings
//   peak memory after listing 5,000 meetings and reading 20,000 lines
// Each runs five times (the machines are shared: read the median). Beside the
// time, "ms" is the median call of the run and "x_memcpy" how many times a
// plain memcpy of the answer's bytes that call costs.
// Beside them, run once each: the settings answer beside the health check, the
// analysis of a three-hour meeting with its mind map, and a 1 GiB import over
// the loopback listener (throughput and the process's peak resident memory).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/http.h"
#include "config/config.h"
#include "httpd/http.h"
#include "httpd/listener.h"
#include "mcpserver/mcpserver.h"
#include "meeting/store.h"
#include "server/server.h"
#include "summarize/analysis.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace parlox::server {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Median time of a plain memcpy of the bytes into a buffer of their size
// (allocated for each copy, as an answer's is): the least an answer can cost.
double MemcpyMillis(const std::string& bytes) {
  std::vector<double> times;
  for (int i = 0; i < 31; ++i) {
    const auto start = Clock::now();
    std::unique_ptr<char[]> buf(new char[bytes.size() + 1]);
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(buf.get());
    benchmark::ClobberMemory();
    times.push_back(MillisSince(start));
  }
  return Median(std::move(times));
}

// Calls target once to warm the caches, then until the benchmark has its
// figure, and reports the median call and its ratio to a copy of the answer.
void RunCalls(benchmark::State& state, const httpd::Handler& h, const std::string& target) {
  std::vector<double> times;
  std::string body = httpd::Call(h, "GET", target).body;  // warms the caches
  for (auto _ : state) {
    const auto start = Clock::now();
    httpd::Response r = httpd::Call(h, "GET", target);
    times.push_back(MillisSince(start));
    if (r.status != 200) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(r);
  }
  const double median = Median(std::move(times));
  const double copy = MemcpyMillis(body);
  state.counters["ms"] = median;
  state.counters["memcpy_ms"] = copy;
  state.counters["x_memcpy"] = copy > 0 ? median / copy : 0;
  state.counters["KiB"] = static_cast<double>(body.size()) / 1024;
}

meeting::Meeting Realistic(int i) {
  meeting::Meeting m;
  m.schema_version = 1;
  m.id = fmt::format("{:016x}", 0x1000000000000000ull + static_cast<uint64_t>(i) * 7919);
  m.title = fmt::format("Weekly planning {} — nhóm sản phẩm", i);
  m.started_at = base::Time::FromUnix(1700000000 + i * 3600, 123456789);
  m.ended_at = m.started_at.Add(base::Nanos(int64_t{2700} * 1'000'000'000));
  m.participants = {"Ann Lee", "Bình Trần", "Carlos Diaz", "Dana Kim"};
  m.engine = "soniox";
  m.audio_source = "both";
  m.tags = {"project:Apollo", "weekly"};
  m.decisions = {{"Ship the beta on Friday", "team"}};
  m.action_items = {{"Send the release notes", "Ann Lee", "2024-05-03", "done"},
                    {"Book the demo room", "Dana Kim", "2024-05-02", ""}};
  m.summary = "The team reviewed the beta scope and agreed to ship on Friday.";
  m.notes = {"Remember to invite design"};
  m.refined = true;
  m.speakers = {{"1", "Ann Lee"}, {"2", "Bình Trần"}};
  return m;
}

// 5,000 meetings in root; gives the bytes of their documents.
int64_t WriteLibrary(const fs::path& root) {
  int64_t bytes = 0;
  for (int i = 0; i < 5000; ++i) {
    meeting::Meeting m = Realistic(i);
    fs::create_directories(root / m.id);
    const std::string text = *meeting::EncodeDoc(m);
    std::ofstream(root / m.id / "meeting.md") << text;
    bytes += static_cast<int64_t>(text.size());
  }
  return bytes;
}

std::shared_ptr<Server> NewService(const fs::path& root) {
  auto store = *meeting::NewStore(root.string());
  ServerOptions opts;
  opts.apply_mcp = false;
  opts.factories.soniox_cleanup = [](const base::Ctx&) {};
  return Server::New(tools::New(store), config::Config{}, "bench", std::move(opts));
}

void BM_ListMeetings5000(benchmark::State& state) {
  TempDir tmp("bench");
  WriteLibrary(tmp.Path());
  auto srv = NewService(tmp.Path());
  RunCalls(state, srv->AsHandler(), "/api/meetings");
  state.SetLabel("warm; goal <= 10 ms and <= 3x memcpy");
}
BENCHMARK(BM_ListMeetings5000)->Unit(benchmark::kMillisecond)->Repetitions(kRuns)->DisplayAggregatesOnly(true);

// The first listing of a new service (every document read and parsed), on
// all of the machine's cores or on one (Arg: 1).
void BM_ListMeetings5000Cold(benchmark::State& state) {
  TempDir tmp("bench");
  WriteLibrary(tmp.Path());
  cpu_set_t all;
  ::sched_getaffinity(0, sizeof all, &all);
  if (state.range(0) == 1) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  std::vector<double> times;
  size_t bytes = 0;
  for (auto _ : state) {
    auto srv = NewService(tmp.Path());
    const auto start = Clock::now();
    httpd::Response r = httpd::Call(srv->AsHandler(), "GET", "/api/meetings");
    times.push_back(MillisSince(start));
    if (r.status != 200) state.SkipWithError("call failed");
    bytes = r.body.size();
  }
  ::sched_setaffinity(0, sizeof all, &all);
  state.counters["ms"] = Median(std::move(times));
  state.counters["KiB"] = static_cast<double>(bytes) / 1024;
  state.SetLabel(state.range(0) == 1 ? "cold, one core; goal: no slower than a listing on one thread"
                                     : "cold, every core; goal <= 80 ms");
}
BENCHMARK(BM_ListMeetings5000Cold)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(kRuns)
    ->DisplayAggregatesOnly(true);

// A live transcript of n lines.
std::string TranscriptLines(int n) {
  std::string data;
  for (int i = 1; i <= n; ++i) {
    meeting::Utterance u;
    u.seq = i;
    u.at = base::Time::FromUnix(1700000000 + i, 500000000);
    u.speaker = std::to_string(i % 4 + 1);
    u.text = fmt::format("This is transcript line number {} with a realistic amount of spoken text in it.", i);
    u.translated = "Đây là một dòng bản ghi với lượng văn bản nói thực tế.";
    u.source = i % 2 ? "mic" : "system";
    meeting::AppendUtterance(data, u);
    data.push_back('\n');
  }
  return data;
}

// A meeting whose transcript (the live one, or the refined one) has n lines.
std::string PrepareTranscript(Server& srv, const fs::path& root, int n, std::string_view file) {
  auto m = srv.Surface().StartMeetingWithOptions("Long meeting", {});
  std::ofstream(root / m->id / std::string(file), std::ios::binary) << TranscriptLines(n);
  return m->id;
}

// Arguments: the cursor, then the source: 0 the live transcript, 1 the
// refined one (source=v2) just written, 2 the refined one once it settled
// (its last change over 2 s old: the store then trusts the file's key
// instead of comparing its bytes on each read).
void BM_Transcript20000(benchmark::State& state) {
  TempDir tmp("bench");
  auto srv = NewService(tmp.Path());
  const bool refined = state.range(1) != 0;
  std::string id = PrepareTranscript(*srv, tmp.Path(), 20000,
                                     refined ? meeting::kBatchTranscriptFile : meeting::kLiveTranscriptFile);
  if (state.range(1) == 2) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string target =
      "/api/meetings/" + id + "/transcript?cursor=" + std::to_string(state.range(0)) + (refined ? "&source=v2" : "");
  RunCalls(state, srv->AsHandler(), target);
  state.SetLabel(
      fmt::format("{}, {}", refined ? (state.range(1) == 2 ? "v2 settled" : "v2 just written") : "live",
                  state.range(0) < 0 ? "whole transcript; goal <= 10 ms" : "cursor near the end (10 lines); ~20 us"));
}
BENCHMARK(BM_Transcript20000)
    ->Args({-1, 0})
    ->Args({19990, 0})
    ->Args({-1, 1})
    ->Args({19990, 1})
    ->Args({-1, 2})
    ->Args({19990, 2})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRuns)
    ->DisplayAggregatesOnly(true);

// The settings answer beside the cheapest route, both in process.
void BM_Healthz(benchmark::State& state) {
  TempDir tmp("bench");
  auto srv = NewService(tmp.Path());
  auto h = srv->AsHandler();
  for (auto _ : state) benchmark::DoNotOptimize(httpd::Call(h, "GET", "/healthz"));
}
BENCHMARK(BM_Healthz)->Unit(benchmark::kMicrosecond);

void BM_GetConfig(benchmark::State& state) {
  TempDir tmp("bench");
  auto srv = NewService(tmp.Path());
  auto h = srv->AsHandler();
  for (auto _ : state) {
    httpd::Response r = httpd::Call(h, "GET", "/api/config");
    if (r.status != 200) state.SkipWithError("config failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetConfig)->Unit(benchmark::kMicrosecond);

// The analysis of a three-hour meeting (about 2,700 lines): its mind map is
// derived on every request.
void BM_Analysis3h(benchmark::State& state) {
  TempDir tmp("bench");
  auto srv = NewService(tmp.Path());
  auto m = srv->Surface().StartMeetingWithOptions("Quarterly planning, three hours", {});
  summarize::Analysis a;
  a.version = 1;
  a.summary = "The team planned the quarter: scope, staffing, risks and the release calendar.";
  for (int t = 1; t <= 40; ++t) {
    a.topics->push_back({fmt::format("t{}", t),
                         fmt::format("Topic {} of the quarter's plan", t),
                         fmt::format("topic {}", t),
                         {{t * 60, t * 60 + 5, t * 60 + 9}}});
    for (int d = 1; d <= 3; ++d) {
      a.decisions->push_back({fmt::format("d{}-{}", t, d),
                              fmt::format("Decision {} on topic {}", d, t),
                              fmt::format("t{}", t),
                              "team",
                              {{t * 60 + d}}});
    }
    for (int k = 1; k <= 4; ++k) {
      a.actions->push_back({fmt::format("a{}-{}", t, k),
                            fmt::format("Follow up item {} of topic {}", k, t),
                            fmt::format("t{}", t),
                            "person:ann-lee",
                            "2026-03-01",
                            "",
                            {{t * 60 + 10 + k}}});
    }
  }
  for (int p = 0; p < 12; ++p) a.people->push_back({fmt::format("person:p{}", p), fmt::format("Person {}", p), {}, ""});
  (void)srv->Surface().Store()->WriteAnalysis(m->id, summarize::EncodeAnalysis(a));
  auto h = srv->AsHandler();
  const std::string target = "/api/meetings/" + m->id + "/analysis";
  size_t bytes = 0;
  for (auto _ : state) {
    httpd::Response r = httpd::Call(h, "GET", target);
    if (r.status != 200) state.SkipWithError("analysis failed");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(fmt::format("{} KiB answer", bytes / 1024));
}
BENCHMARK(BM_Analysis3h)->Unit(benchmark::kMicrosecond);

long PeakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A 1 GiB WAV imported over the loopback listener (engine "none": the upload,
// staging and rename alone). The recording is a sparse file, so the client
// reads zeros without touching the disk; the service streams it to staging.
void BM_Import1GiB(benchmark::State& state) {
  TempDir tmp("bench");
  auto srv = NewService(tmp.Path() / "meetings");
  auto listener = httpd::Listener::Start(srv->AsHandler());
  if (!listener) {
    state.SkipWithError("listen failed");
    return;
  }
  const fs::path wav = tmp.Path() / "big.wav";
  const uint64_t size = (uint64_t{1} << 30) - (64 << 10);  // room for the multipart framing
  {
    std::ofstream(wav.string(), std::ios::binary) << "";
    fs::resize_file(wav, size);
  }
  const long rss_before = PeakRSSKiB();
  for (auto _ : state) {
    base::http::Request req;
    req.method = "POST";
    req.url = (*listener)->URL() + "/api/meetings/import";
    req.form = {base::http::FormPart::Field("engine", "none"),
                base::http::FormPart::File("file", "big.wav", wav.string(), "audio/wav")};
    auto r = base::http::DefaultClient().Do(base::Background(), req);
    if (!r || r->status != 200) {
      state.SkipWithError("import failed");
      break;
    }
    state.PauseTiming();
    auto id = base::ParseJSON(r->body)->value("id", "");
    (void)srv->Surface().DeleteMeeting(id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_MiB_before"] = static_cast<double>(rss_before) / 1024;
  state.counters["peak_rss_MiB_after"] = static_cast<double>(PeakRSSKiB()) / 1024;
  (*listener)->Shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_Import1GiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

// The MCP tools list_meetings (a project's meetings) and search_meetings
// (a word found in the summary of every meeting) over the same library,
// through the protocol's handling of a tools/call request.
void BM_MCPTools5000(benchmark::State& state) {
  TempDir tmp("bench");
  WriteLibrary(tmp.Path());
  auto store = *meeting::NewStore(tmp.Path().string());
  auto protocol = mcpserver::New(tools::New(store), false, "bench");
  const bool search = state.range(0) == 1;
  base::JSON args = search ? base::JSON{{"query", "FRIDAY"}, {"limit", 50}} : base::JSON{{"project", "apollo"}};
  const base::JSON request{{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "tools/call"},
                           {"params", {{"name", search ? "search_meetings" : "list_meetings"}, {"arguments", args}}}};
  auto call = [&] {
    auto reply = protocol->Handle(base::Background(), request);
    if (!reply || !(*reply)["result"].contains("structuredContent")) state.SkipWithError("call failed");
    return reply;
  };
  call();  // warms the caches
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = call();
    times.push_back(MillisSince(start));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["ms"] = Median(std::move(times));
  state.SetLabel(search ? "search_meetings; goal <= 15 ms" : "list_meetings; goal <= 15 ms");
}
BENCHMARK(BM_MCPTools5000)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRuns)
    ->DisplayAggregatesOnly(true);

// The meeting whose 20,000-line transcript the memory figure reads.
constexpr const char* kLongMeeting = "f000000000000001";

// The high-water mark of this process's resident memory (KiB), from
// /proc/self/status (VmHWM): a started program's own, not its parent's.
int64_t OwnPeakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// Takes an answer as a client reading it from a socket does: the bytes go
// by, and only the status stays. The answers are the client's memory, not
// the service's (httpd::Call would collect a copy of each in this process).
class PassingWriter : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    benchmark::DoNotOptimize(data.data());
    return true;
  }
  bool Flush() override { return true; }
  int Status() const { return status_; }

 private:
  httpd::Headers headers_;
  int status_ = 0;
};

int Get(const httpd::Handler& h, std::string target) {
  httpd::Request req;
  req.method = "GET";
  req.target = std::move(target);
  PassingWriter w;
  h(w, req);
  return w.Status();
}

// What the child process started by BM_PeakMemory does: a service over root
// lists every meeting and reads the long transcript whole (nothing with an
// empty root, for the figure of the program itself); its peak memory (KiB)
// goes to out.
int PeakChild(const std::string& root, const std::string& out) {
  if (!root.empty()) {
    auto srv = NewService(root);
    const int list = Get(srv->AsHandler(), "/api/meetings");
    const int lines = Get(srv->AsHandler(), fmt::format("/api/meetings/{}/transcript", kLongMeeting));
    srv->Shutdown();
    if (list != 200 || lines != 200) return 1;
  }
  std::ofstream(out) << OwnPeakKiB();
  return 0;
}

// Peak resident memory (KiB) of this program started again as a child with
// --peak-child root out.
int64_t ChildPeakKiB(const fs::path& dir, const std::string& root) {
  std::string self = "/proc/self/exe", flag = "--peak-child", arg = root, out = (dir / "peak").string();
  char* argv[] = {self.data(), flag.data(), arg.data(), out.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  int64_t kib = -1;
  std::ifstream(out) >> kib;
  return kib;
}

// Peak memory of a service that has listed 5,000 meetings and read a
// 20,000-line transcript, in a process of its own, beside the size of the
// documents it holds (every meeting.md and the transcript); "MiB" leaves out
// what the program takes before it reads anything. Arg 0 reads a transcript
// last changed a while ago (a past meeting); Arg 1 one written just before
// (a meeting going on), whose bytes the store keeps to compare on the next
// read, since a change within the file system's clock tick may leave its
// times as they were.
void BM_PeakMemory(benchmark::State& state) {
  const bool just_written = state.range(0) == 1;
  TempDir tmp("bench");
  int64_t doc_bytes = WriteLibrary(tmp.Path());
  meeting::Meeting long_one = Realistic(5000);
  long_one.id = kLongMeeting;
  fs::create_directories(tmp.Path() / long_one.id);
  std::ofstream(tmp.Path() / long_one.id / "meeting.md") << *meeting::EncodeDoc(long_one);
  const std::string lines = TranscriptLines(20000);
  const fs::path transcript = tmp.Path() / long_one.id / "utterances.jsonl";
  std::ofstream(transcript, std::ios::binary) << lines;
  doc_bytes += static_cast<int64_t>(lines.size());
  if (!just_written) std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the clock tick margin

  TempDir scratch("bench-peak");
  std::vector<double> peaks, bases;
  for (auto _ : state) {
    if (just_written) std::ofstream(transcript, std::ios::binary) << lines;
    const int64_t peak = ChildPeakKiB(scratch.Path(), tmp.Path().string()), base = ChildPeakKiB(scratch.Path(), "");
    if (peak < 0 || base < 0) state.SkipWithError("child failed");
    peaks.push_back(static_cast<double>(peak) / 1024);
    bases.push_back(static_cast<double>(base) / 1024);
  }
  const double peak = Median(std::move(peaks)), base = Median(std::move(bases));
  const double docs = static_cast<double>(doc_bytes) / (1024 * 1024);
  state.counters["peak_MiB"] = peak;
  state.counters["MiB"] = peak - base;
  state.counters["docs_MiB"] = docs;
  state.counters["x_docs"] = docs > 0 ? (peak - base) / docs : 0;
  state.SetLabel(just_written ? "transcript just written; goal: MiB <= 2x docs_MiB"
                              : "transcript settled; goal: MiB <= 2x docs_MiB");
}
BENCHMARK(BM_PeakMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// An import body of `fields` text parts under made-up names, 4,096 bytes each,
// then a small WAV; generated while it is read.
class FieldFlood : public httpd::BodyReader {
 public:
  static constexpr std::string_view kBoundary = "fl00dboundary";
  explicit FieldFlood(int fields) : fields_(fields) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t out = 0;
    while (out < n) {
      if (pos_ == chunk_.size()) {
        if (next_ > fields_) break;
        chunk_ = next_ < fields_ ? Field(next_) : Tail();
        pos_ = 0;
        ++next_;
      }
      const size_t take = std::min(n - out, chunk_.size() - pos_);
      std::memcpy(buf + out, chunk_.data() + pos_, take);
      out += take;
      pos_ += take;
    }
    return out;
  }

 private:
  static std::string Field(int i) {
    return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"made-up-{}\"\r\n\r\n{}\r\n", kBoundary, i,
                       std::string(4096, 'v'));
  }
  static std::string Tail() {
    return fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"engine\"\r\n\r\nnone\r\n"
        "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nRIFF....WAVE\r\n--{0}--\r\n",
        kBoundary);
  }
  int fields_;
  int next_ = 0;
  std::string chunk_;
  size_t pos_ = 0;
};

// An import whose 50,000 text parts carry names the import does not read
// (about 200 MiB of values): the service keeps none of them, so its memory
// stays near that of a plain import.
void BM_ImportFieldFlood(benchmark::State& state) {
  TempDir tmp("bench");
  auto srv = NewService(tmp.Path() / "meetings");
  std::vector<double> grown;
  for (auto _ : state) {
    // Writing 5 to clear_refs resets the high-water mark to the present size.
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = OwnPeakKiB();
    httpd::Request req;
    req.method = "POST";
    req.target = "/api/meetings/import";
    req.headers.Set("Content-Type", "multipart/form-data; boundary=" + std::string(FieldFlood::kBoundary));
    req.body = std::make_shared<FieldFlood>(50000);
    httpd::Response r = httpd::Call(srv->AsHandler(), std::move(req));
    if (r.status != 200) {
      state.SkipWithError("import failed");
      break;
    }
    grown.push_back(static_cast<double>(OwnPeakKiB() - before) / 1024);
    state.PauseTiming();
    (void)srv->Surface().DeleteMeeting(base::ParseJSON(r.body)->value("id", ""));
    state.ResumeTiming();
  }
  state.counters["peak_growth_MiB"] = Median(std::move(grown));
  state.SetLabel("goal: peak_growth_MiB well under the 200 MiB sent");
}
BENCHMARK(BM_ImportFieldFlood)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlox::server

// With --peak-child ROOT OUT the program is BM_PeakMemory's child.
int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--peak-child") return parlox::server::PeakChild(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
