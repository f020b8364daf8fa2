#include "stt/whisper.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "audio/wav.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/unicode.h"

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

std::optional<Result> WhisperEngine::LiveRequest(const base::Ctx& ctx, const PCM& samples, Duration start,
                                                 const std::string& lang) const {
  auto r = Transcribe(ctx, samples, lang);
  if (!r) {
    // A stream that is cancelled says nothing of the server.
    if (!ctx->Done() || base::IsError(*ctx->Err(), base::kErrDeadlineExceeded))
      status_->Set(kStateError, FailureText(r.error()));
    return std::nullopt;
  }
  status_->Set(kStateStreaming, "");
  r->start = start;
  r->end = start + audio::Duration(samples.size());
  return std::move(*r);
}

namespace {

// What the collector and the requester share once the audio has ended.
struct Ending {
  std::mutex mu;
  std::condition_variable cv;
  // When the requests left give up, once the audio has ended.
  std::optional<base::Clock::time_point> deadline;
  base::Ctx in_flight;       // the requester's request while it runs
  bool tail_done = false;    // the collector has made the last requests
  std::vector<Result> tail;  // and these are their results, in order
};

}  // namespace

base::Result<StreamQueues> WhisperEngine::Stream(const base::Ctx& ctx_in, const Options& opts) {
  const base::Ctx ctx = ctx_in ? ctx_in : base::Background();
  auto audio_q = std::make_shared<base::Channel<PCM>>(0);
  auto results = std::make_shared<base::Channel<Result>>(0);
  // Cut requests wait here while the one request in flight runs.
  auto batches = std::make_shared<base::Channel<Batch>>(1);
  auto ending = std::make_shared<Ending>();
  const size_t max_windows = std::max<size_t>(max_request_bytes_ / kWindowBytes, 1);
  const std::string lang = opts.lang;

  auto tasks = std::make_shared<base::TaskGroup>();
  // Collector: takes the caller's chunks without waiting for the server and
  // cuts them into requests. Once the audio ends, it makes the last requests
  // itself (see kEndWait) and cuts off the requester's request still in
  // flight at the end wait. The task keeps its own copy of the settings: it
  // may outlive this value.
  tasks->Spawn(ctx, [self = *this, audio_q, batches, ending, max_windows, lang](const base::Ctx& task_ctx) {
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
    std::vector<Result> tail;
    if (!task_ctx->Done()) {
      if (!cur.empty()) take(cur.size());
      // The requests left, in order: the one waiting for the requester unless
      // it has taken it already, then those not handed over.
      std::deque<Batch> left;
      if (auto waiting = batches->TryRecv()) left.push_back(std::move(*waiting));
      while (!ready.empty()) left.push_back(next());
      batches->Close();
      // The callback may still run once this task has gone: it holds its own reference.
      const base::Registration wake = task_ctx->OnDone([ending] {
        std::lock_guard l(ending->mu);
        ending->cv.notify_all();
      });
      const auto ended = base::Clock::now();
      const auto deadline = ended + kEndWait;
      std::unique_lock l(ending->mu);
      ending->deadline = deadline;
      ending->cv.wait_until(l, ended + kEndWait / 2, [&] { return !ending->in_flight || task_ctx->Done(); });
      l.unlock();
      for (const auto& b : left) {
        const base::Ctx limited = base::WithDeadline(task_ctx, deadline);
        auto r = self.LiveRequest(limited, b.samples, b.start, lang);
        limited->Cancel();
        if (task_ctx->Done()) break;
        if (r) tail.push_back(std::move(*r));
      }
      l.lock();
      ending->cv.wait_until(l, deadline, [&] { return !ending->in_flight || task_ctx->Done(); });
      if (ending->in_flight) ending->in_flight->CancelWith(base::kErrDeadlineExceeded);
    }
    batches->Close();
    {
      std::lock_guard l(ending->mu);
      ending->tail = std::move(tail);
      ending->tail_done = true;
    }
    ending->cv.notify_all();
  });

  // Requester: one request at a time, each result timed by its batch's
  // offsets, then the results of the collector's last requests. A failed
  // request (no answer in time among them) costs its batch's result and sets
  // the status to "error" with the reason; the next answered one sets
  // "streaming" again.
  tasks->Spawn(ctx, [self = *this, batches, results, ending, lang](const base::Ctx& task_ctx) {
    auto request = [&](const Batch& b) {
      base::Ctx limited;
      {
        std::lock_guard l(ending->mu);
        limited = ending->deadline ? base::WithDeadline(task_ctx, *ending->deadline) : base::WithCancel(task_ctx);
        ending->in_flight = limited;
      }
      auto r = self.LiveRequest(limited, b.samples, b.start, lang);
      {
        std::lock_guard l(ending->mu);
        ending->in_flight = nullptr;
      }
      ending->cv.notify_all();
      limited->Cancel();
      return r;
    };
    bool handing = true;
    while (auto b = batches->Recv(task_ctx)) {
      auto r = request(*b);
      if (task_ctx->Done() || (r && !results->Send(task_ctx, std::move(*r)))) {
        handing = false;
        break;
      }
    }
    if (handing && !task_ctx->Done()) {
      std::vector<Result> tail;
      {
        std::unique_lock l(ending->mu);
        ending->cv.wait(l, [&] { return ending->tail_done; });
        tail = std::move(ending->tail);
      }
      for (auto& r : tail) {
        if (!results->Send(task_ctx, std::move(r))) break;
      }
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
  // The lines are the timed segments: an answer without them is no
  // transcript, even when it has a text (silence is an empty list).
  const base::JSON* segs = base::JSONMember(*j, "segments");
  if (!segs || !segs->is_array()) return base::Fail(NoTranscript("whisper server: the answer has no segments"));
  if (segs->empty() && !base::TrimSpace(base::JSONString(*j, "text")).empty())
    return base::Fail(NoTranscript("whisper server: the answer has a text but no segments"));
  std::vector<meeting::Utterance> lines;
  for (const auto& s : *segs) {
    meeting::Utterance u;
    u.seq = int64_t(lines.size()) + 1;
    u.at = base::Time().Add(SecondsDuration(base::JSONNumber(s, "start")));
    u.end = base::Time().Add(SecondsDuration(base::JSONNumber(s, "end")));
    u.text = base::JSONString(s, "text");
    lines.push_back(std::move(u));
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
