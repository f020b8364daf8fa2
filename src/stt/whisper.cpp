#include "stt/whisper.h"

#include <cmath>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "audio/wav.h"
#include "base/fs.h"
#include "base/json.h"

namespace parlox::stt {
namespace {

base::http::ClientOptions Fresh(base::http::ClientOptions o) {
  o.fresh_connections = true;
  return o;
}

// A piece of live audio and its place on the stream's clock.
struct Batch {
  PCM samples;
  Duration start{0};
};

// Live requests end where the speaker pauses, so that no word is split
// between two of them: in 20 ms windows measured by their level (root mean
// square of sample/32768, as the mixer measures its windows), the cut falls in
// the middle of the quietest stretch of 100 to 200 ms from half the longest
// request on. Without a stretch clearly quieter than the request as a whole
// (a quarter of its mean level), the request is cut at its longest.
constexpr size_t kWindowBytes = 640;
constexpr size_t kPauseMinWindows = 5;
constexpr size_t kPauseMaxWindows = 10;
constexpr double kQuietShare = 0.25;

float WindowLevel(const uint8_t* p) {
  double sum = 0;
  for (size_t i = 0; i + 1 < kWindowBytes; i += 2) {
    const double x = double(int16_t(uint16_t(p[i]) | uint16_t(p[i + 1]) << 8)) / 32768.0;
    sum += x * x;
  }
  return float(std::sqrt(sum / double(kWindowBytes / 2)));
}

double MeanOf(const std::vector<float>& levels, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += levels[i];
  return to > from ? sum / double(to - from) : 0;
}

// The window at which a request of max_windows windows (the first of
// `levels`) ends. Equally quiet stretches: the longest, then the latest.
size_t CutAt(const std::vector<float>& levels, size_t max_windows) {
  const size_t from = max_windows / 2;
  double best = std::numeric_limits<double>::infinity();
  size_t cut = max_windows;
  for (size_t k = kPauseMinWindows; k <= kPauseMaxWindows; ++k) {
    for (size_t s = from; s + k <= max_windows; ++s) {
      if (const double level = MeanOf(levels, s, s + k); level <= best) {
        best = level;
        cut = s + k / 2;
      }
    }
  }
  return best <= kQuietShare * MeanOf(levels, 0, max_windows) ? cut : max_windows;
}

// "10 s", or "300 ms" for a limit of no whole seconds.
std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// The status text of a failed live request.
std::string FailureText(const base::Error& err) {
  const std::string text = err.Message();
  return text.starts_with("whisper server: ") ? text : "whisper server: " + text;
}

}  // namespace

WhisperEngine::WhisperEngine(std::string base_url, base::http::ClientOptions client_opts)
    : base_url_(std::move(base_url)), client_(Fresh(std::move(client_opts))) {}

std::shared_ptr<WhisperEngine> NewWhisperEngine(std::string base_url) {
  return std::make_shared<WhisperEngine>(std::move(base_url));
}

base::Result<Result> WhisperEngine::Transcribe(const base::Ctx& ctx_in, const PCM& samples,
                                               const std::string& lang) const {
  const base::Ctx ctx = ctx_in ? ctx_in : base::Background();
  const std::vector<uint8_t> wav = audio::EncodeWAV(samples);
  base::http::Request req{"POST", base_url_ + "/inference"};
  req.form.push_back(base::http::FormPart::Bytes("file", "chunk.wav", std::string(wav.begin(), wav.end())));
  if (!lang.empty()) req.form.push_back(base::http::FormPart::Field("language", lang));
  const base::Ctx limited = base::WithTimeout(ctx, request_limit_);
  auto answered = client_.Do(limited, req);
  limited->Cancel();
  if (!answered) {
    if (!ctx->Done() && base::IsError(answered.error(), base::kErrDeadlineExceeded)) {
      return base::Fail(base::Errorf("whisper server: no answer within {}", LimitText(request_limit_)));
    }
    return base::Fail(answered.error());
  }
  const auto& resp = *answered;
  if (resp.status != 200) return base::Fail(base::Errorf("whisper server: status {}", resp.status));
  auto j = base::ParseJSON(resp.body);
  if (!j || !j->is_object()) {
    const std::string why = j ? "not a JSON object" : j.error().Message();
    return base::Fail(base::Errorf("whisper server: decode response: {}", why));
  }
  Result r;
  r.text = base::JSONString(*j, "text");
  r.final = !base::JSONBool(*j, "partial");
  return r;
}

base::Result<StreamQueues> WhisperEngine::Stream(const base::Ctx& ctx_in, const Options& opts) {
  const base::Ctx ctx = ctx_in ? ctx_in : base::Background();
  auto audio_q = std::make_shared<base::Channel<PCM>>(0);
  auto results = std::make_shared<base::Channel<Result>>(0);
  // Cut requests wait here while the one request in flight runs.
  auto batches = std::make_shared<base::Channel<Batch>>(1);
  const size_t max_windows = std::max<size_t>(max_request_bytes_ / kWindowBytes, 1);
  const std::string lang = opts.lang;

  auto tasks = std::make_shared<base::TaskGroup>();
  // Collector: takes the caller's chunks without waiting for the server and
  // cuts them into requests.
  tasks->Spawn(ctx, [audio_q, batches, max_windows](const base::Ctx& task_ctx) {
    PCM cur;                    // audio not yet in a request
    std::vector<float> levels;  // of cur's whole windows
    Duration offset{0};         // where cur starts on the stream's clock
    std::deque<Batch> ready;    // cut, not yet handed to the requester
    size_t ready_bytes = 0;
    auto take = [&](size_t bytes) {
      Batch b;
      b.start = offset;
      b.samples.assign(cur.begin(), cur.begin() + std::ptrdiff_t(bytes));
      cur.erase(cur.begin(), cur.begin() + std::ptrdiff_t(bytes));
      offset += audio::Duration(bytes);
      ready_bytes += bytes;
      ready.push_back(std::move(b));
    };
    auto next = [&] {
      Batch b = std::move(ready.front());
      ready.pop_front();
      ready_bytes -= b.samples.size();
      return b;
    };
    for (;;) {
      auto chunk = audio_q->Recv(task_ctx);
      if (!chunk) break;
      cur.insert(cur.end(), chunk->begin(), chunk->end());
      while ((levels.size() + 1) * kWindowBytes <= cur.size()) {
        levels.push_back(WindowLevel(cur.data() + levels.size() * kWindowBytes));
      }
      while (levels.size() >= max_windows) {
        const size_t windows = CutAt(levels, max_windows);
        take(windows * kWindowBytes);
        levels.erase(levels.begin(), levels.begin() + std::ptrdiff_t(windows));
      }
      if (!ready.empty() && ready_bytes + cur.size() >= kMaxPendingBytes) {
        // The server is far behind: wait for it rather than hold more audio.
        if (!batches->Send(task_ctx, next())) break;
      }
      // Only this task sends, so room seen now is still there for TrySend.
      if (!ready.empty() && batches->Size() == 0) batches->TrySend(next());
    }
    if (!task_ctx->Done()) {
      if (!cur.empty()) take(cur.size());
      while (!ready.empty() && batches->Send(task_ctx, next())) {
      }
    }
    batches->Close();
  });

  // Requester: one request at a time, each result timed by its batch's offsets.
  // The task keeps its own copy of the settings: it may outlive this value.
  // A failed request (no answer in time among them) costs its batch's result
  // and sets the status to "error" with the reason; the next answered one
  // sets "streaming" again.
  tasks->Spawn(ctx, [self = *this, batches, results, lang](const base::Ctx& task_ctx) {
    while (auto b = batches->Recv(task_ctx)) {
      const Duration end = b->start + audio::Duration(b->samples.size());
      auto r = self.Transcribe(task_ctx, b->samples, lang);
      if (task_ctx->Done()) break;
      if (!r) {
        self.status_->Set(kStateError, FailureText(r.error()));
        continue;  // this batch's result is lost; the stream goes on
      }
      self.status_->Set(kStateStreaming, "");
      r->start = b->start;
      r->end = end;
      if (!results->Send(task_ctx, std::move(*r))) break;
    }
    results->Close();
  });

  return StreamQueues{audio_q, results, std::move(tasks)};
}

base::Result<std::vector<meeting::Utterance>> WhisperEngine::TranscribeFile(const base::Ctx& ctx,
                                                                            const std::string& path,
                                                                            const Options& opts) {
  if (!base::fs::IsRegularFile(path)) {
    return base::Fail(base::Errorf("open {}: no such file", path));
  }
  base::http::Request req{"POST", base_url_ + "/inference"};
  req.form.push_back(base::http::FormPart::File("file", base::fs::BaseName(path), path, "audio/wav"));
  if (!opts.lang.empty()) req.form.push_back(base::http::FormPart::Field("language", opts.lang));
  req.form.push_back(base::http::FormPart::Field("response_format", "verbose_json"));
  auto resp = PARLOX_TRY(client_.Do(ctx, req, 256u << 20));
  if (resp.status != 200) return base::Fail(base::Errorf("whisper server: status {}", resp.status));
  auto j = base::ParseJSON(resp.body);
  if (!j || !j->is_object()) {
    const std::string why = j ? "not a JSON object" : j.error().Message();
    return base::Fail(base::Errorf("whisper server: decode response: {}", why));
  }
  std::vector<meeting::Utterance> lines;
  if (const base::JSON* segs = base::JSONMember(*j, "segments"); segs && segs->is_array()) {
    for (const auto& s : *segs) {
      meeting::Utterance u;
      u.seq = int64_t(lines.size()) + 1;
      u.at = base::Time().Add(SecondsDuration(base::JSONNumber(s, "start")));
      u.end = base::Time().Add(SecondsDuration(base::JSONNumber(s, "end")));
      u.text = base::JSONString(s, "text");
      lines.push_back(std::move(u));
    }
  }
  return lines;
}

base::Status WhisperReachable(const base::Ctx& ctx, const std::string& url,
                              const base::http::ClientOptions& client_opts) {
  base::http::Client client(Fresh(client_opts));
  PARLOX_TRY(client.Do(ctx, base::http::Request{"GET", url}, 64 * 1024));
  return base::Ok();
}

}  // namespace parlox::stt
