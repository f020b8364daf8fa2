#include "stt/whisper.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "audio/wav.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/url.h"
#include "stt/audio_level.h"
#include "stt/non_speech.h"

namespace parlox::stt {

using namespace detail;

namespace {

base::http::ClientOptions Fresh(base::http::ClientOptions o) {
  o.fresh_connections = true;
  return o;
}

const base::Error kErrNoAnswer = base::Error::Fixed("no answer within the request's limit");

// The server as a page that answers in its place names it.
constexpr std::string_view kService = "the Whisper server";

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

base::Result<Result> WhisperEngine::Transcribe(const base::Ctx& ctx, const PCM& samples,
                                               const std::string& lang) const {
  return Transcribe(ctx, samples, lang, LimitOf(audio::Duration(samples.size())));
}

base::Result<Result> WhisperEngine::Transcribe(const base::Ctx& ctx_in, const PCM& samples, const std::string& lang,
                                               std::chrono::milliseconds limit) const {
  const base::Ctx ctx = ctx_in ? ctx_in : base::Background();
  const std::vector<uint8_t> wav = audio::EncodeWAV(samples);
  base::http::Request req{"POST", base_url_ + "/inference"};
  req.form.push_back(base::http::FormPart::Bytes("file", "chunk.wav", std::string(wav.begin(), wav.end())));
  if (!lang.empty()) req.form.push_back(base::http::FormPart::Field("language", lang));
  const base::Ctx limited = base::WithTimeout(ctx, limit);
  auto answered = client_.Do(limited, req);
  limited->Cancel();
  if (!answered) {
    if (!ctx->Done() && base::IsError(answered.error(), base::kErrDeadlineExceeded)) {
      if (const auto* u = answered.error().As<base::http::Unresolved>())
        return base::Fail(
            base::Error::WithCause(fmt::format("whisper server: lookup {}: no answer from the name server within {}",
                                               u->host, base::SpanText(limit)),
                                   kErrNoAnswer));
      return base::Fail(base::Error::WithCause(
          fmt::format("whisper server: no answer within {}", base::SpanText(limit)), kErrNoAnswer));
    }
    return base::Fail(answered.error());
  }
  const auto& resp = *answered;
  if (resp.status != 200) return base::Fail(base::Errorf("whisper server: status {}", resp.status));
  PARLOX_TRY_WRAP(base::http::NotAPage(resp, kService), "whisper server");
  auto j = base::ParseJSON(resp.body);
  if (!j || !j->is_object()) {
    const std::string why = j ? "not a JSON object" : j.error().Message();
    return base::Fail(base::Errorf("whisper server: decode response: {}", why));
  }
  Result r;
  r.text = StripNonSpeech(base::JSONString(*j, "text"));
  r.final = !base::JSONBool(*j, "partial");
  return r;
}

std::chrono::milliseconds WhisperEngine::LimitOf(Duration audio) const {
  return std::max(request_limit_, std::chrono::ceil<std::chrono::milliseconds>(audio / time_scale_));
}

std::chrono::milliseconds WhisperEngine::PassLimit() const { return LimitOf(audio::Duration(max_pass_bytes_)); }

WhisperEngine::LiveOutcome WhisperEngine::LiveRequest(const base::Ctx& ctx, const PCM& samples, Duration start,
                                                      const std::string& lang, std::chrono::milliseconds limit) const {
  const Duration end = start + audio::Duration(samples.size());
  const auto sent = base::Clock::now();
  auto r = Transcribe(ctx, samples, lang, limit);
  LiveOutcome out;
  if (!r) {
    if (ctx->Done()) {
      // A stream that is cancelled says nothing; a name that never resolved
      // before the end's wait ran out is said.
      if (base::IsError(*ctx->Err(), base::kErrDeadlineExceeded) && r.error().As<base::http::Unresolved>())
        out.result = GapResult(start, end, GapCause::kEnded, r.error().Message());
      return out;
    }
    std::string why = FailureText(r.error());
    status_->Set(kStateError, why);
    out.unanswered = base::IsError(r.error(), kErrNoAnswer);
    out.result = GapResult(start, end, GapCause::kFailed, std::move(why));
    return out;
  }
  status_->Set(kStateStreaming, "");
  out.took = base::Clock::now() - sent;
  r->start = start;
  r->end = end;
  out.result = std::move(*r);
  return out;
}

namespace {

// A piece of live audio and its place on the stream's clock.
struct Piece {
  PCM samples;
  std::vector<float> levels;  // of its whole windows
  Duration start{0};
  bool silent = false;
};

// The answers a stream's requests learn the server's pace from.
constexpr size_t kPaceAnswers = 5;

// What the collector and the requester of one stream share, under `mu`.
struct LiveState {
  std::mutex mu;
  std::condition_variable cv;
  PCM waiting;                // audio not in a request yet
  std::vector<float> levels;  // of waiting's whole windows
  Duration waiting_start{0};  // where waiting starts on the stream's clock
  NoiseFloor floor;           // of every window so far
  Duration in_flight{0};      // audio of requests sent and not answered
  // Windows that waited while the server answered the last request: the
  // next request may carry that many (up to a pass), not only a request's
  // worth.
  size_t waited_windows = 0;
  std::vector<Result> let_go;  // stretches let go while too much waited, not handed over yet
  bool ended = false;          // the audio has ended; the collector makes the last requests
  bool tail_done = false;      // the last requests are answered or given up
  std::vector<Result> tail;    // and these are their results, in order
  // How long the server took to answer the last requests (at most
  // kPaceAnswers of them), whether the last request got no answer in time,
  // and the end of the audio already carried on once from such a request.
  std::deque<Duration> took;
  bool unanswered = false;
  Duration carried_to{0};

  // Takes the first `windows` whole windows of what waits (all of it when
  // more), as a piece.
  Piece Take(size_t windows) {
    Piece p;
    const size_t bytes = windows > waiting.size() / kWindowBytes ? waiting.size() : windows * kWindowBytes;
    const size_t whole = std::min(windows, levels.size());
    p.start = waiting_start;
    p.samples.assign(waiting.begin(), waiting.begin() + std::ptrdiff_t(bytes));
    p.levels.assign(levels.begin(), levels.begin() + std::ptrdiff_t(whole));
    p.silent = Silent(p.levels, floor.Level());
    waiting.erase(waiting.begin(), waiting.begin() + std::ptrdiff_t(bytes));
    levels.erase(levels.begin(), levels.begin() + std::ptrdiff_t(whole));
    waiting_start += audio::Duration(bytes);
    return p;
  }

  // Puts a piece of whole windows taken last back before what waits, when
  // nothing was let go after it meanwhile; false when it cannot go back.
  bool PutBack(Piece& p) {
    const Duration end = p.start + audio::Duration(p.samples.size());
    if (end != waiting_start || p.samples.size() != p.levels.size() * kWindowBytes) return false;
    waiting.insert(waiting.begin(), p.samples.begin(), p.samples.end());
    levels.insert(levels.begin(), p.levels.begin(), p.levels.end());
    waiting_start = p.start;
    return true;
  }

  // The next piece of at most max_windows windows, cut where the speaker
  // pauses unless it is the rest of the audio. A piece that would be silent
  // but for sound in its last windows (the start of a word) leaves that
  // sound to the next piece.
  Piece Next(size_t max_windows) {
    const size_t n = std::min(levels.size(), max_windows);
    if (n < max_windows && ended) return Take(std::numeric_limits<size_t>::max());
    size_t cut = CutAt(levels, n);
    const auto piece = std::span(levels).first(cut);
    if (Silent(piece, floor.Level())) {
      const float above = SoundLevel(floor.Level());
      size_t first_sound = cut;
      while (first_sound > 0 && cut - first_sound < kMinSoundWindows && piece[first_sound - 1] > above) --first_sound;
      const bool sound_before =
          std::any_of(piece.begin(), piece.begin() + std::ptrdiff_t(first_sound), [&](float l) { return l > above; });
      if (first_sound > 0 && first_sound < cut && !sound_before) cut = first_sound;
    }
    return Take(cut);
  }

  Duration Behind() const { return audio::Duration(waiting.size()) + in_flight; }

  void Answered(Duration d) {
    took.push_back(d);
    if (took.size() > kPaceAnswers) took.pop_front();
    unanswered = false;
  }

  // The limit of a request of `audio`: the engine's own (WhisperEngine::
  // LimitOf), at least twice the slowest of the last answers, so that a
  // server slower than the engine's limit is waited for at its own pace (but
  // no more than twice a pass's limit); and once a request got no answer in
  // time, at least a pass's limit until one is answered: a server that
  // answers a pass within its length keeps up.
  std::chrono::milliseconds LimitFor(const WhisperEngine& engine, Duration audio) const {
    auto limit = engine.LimitOf(audio);
    const auto pass = engine.PassLimit();
    if (!took.empty()) {
      const auto slowest = std::chrono::ceil<std::chrono::milliseconds>(*std::max_element(took.begin(), took.end()));
      limit = std::max(limit, std::min(2 * slowest, 2 * pass));
    }
    if (unanswered) limit = std::max(limit, pass);
    return limit;
  }
};

}  // namespace

std::chrono::nanoseconds WhisperEngine::FinishLimit() const {
  return 2 * std::max(request_limit_, PassLimit()) + std::chrono::seconds(1);
}

base::Result<StreamQueues> WhisperEngine::Stream(const base::Ctx& ctx_in, const Options& opts) {
  const base::Ctx ctx = ctx_in ? ctx_in : base::Background();
  auto audio_q = std::make_shared<base::Channel<PCM>>(0);
  auto results = std::make_shared<base::Channel<Result>>(0);
  auto live = std::make_shared<LiveState>();
  const size_t request_windows = std::max<size_t>(max_request_bytes_ / kWindowBytes, 1);
  const size_t pass_windows = std::max<size_t>(max_pass_bytes_ / kWindowBytes, request_windows);
  const std::string lang = opts.lang;
  status_->SetBehind(Duration{0});

  auto tasks = std::make_shared<base::TaskGroup>();
  // Collector: never waits for the server, so the caller is never held up.
  // Once the audio ends it makes the last requests itself, all at once beside
  // the one in flight, each under its own limit, so that a request the server
  // never answers costs only its own lines. It keeps its own copy of the
  // settings: it may outlive this value.
  tasks->Spawn(ctx, [self = *this, audio_q, live, pass_windows, lang](const base::Ctx& task_ctx) {
    const size_t max_waiting = std::max(self.max_waiting_bytes_, self.max_pass_bytes_);
    for (;;) {
      auto chunk = audio_q->Recv(task_ctx);
      if (!chunk) break;
      std::lock_guard l(live->mu);
      PCM& w = live->waiting;
      w.insert(w.end(), chunk->begin(), chunk->end());
      while ((live->levels.size() + 1) * kWindowBytes <= w.size()) {
        live->levels.push_back(WindowLevel(w.data() + live->levels.size() * kWindowBytes));
        live->floor.Add(live->levels.back());
      }
      if (w.size() > max_waiting) {
        const size_t windows = (w.size() - max_waiting + kWindowBytes - 1) / kWindowBytes;
        const Piece gone = live->Take(windows);
        const Duration end = gone.start + audio::Duration(gone.samples.size());
        if (!live->let_go.empty() && live->let_go.back().end == gone.start) {
          live->let_go.back().end = end;
        } else {
          live->let_go.push_back(GapResult(gone.start, end, GapCause::kBehind));
        }
      }
      self.status_->SetBehind(live->Behind());
      live->cv.notify_all();
    }
    if (task_ctx->Done()) {
      self.status_->SetBehind(Duration{0});
      return;
    }
    std::vector<Piece> last;
    std::vector<std::chrono::milliseconds> limits;
    {
      std::lock_guard l(live->mu);
      live->ended = true;
      while (!live->waiting.empty()) {
        Piece p = live->Next(pass_windows);
        if (p.silent) continue;
        live->in_flight += audio::Duration(p.samples.size());
        limits.push_back(live->LimitFor(self, audio::Duration(p.samples.size())));
        last.push_back(std::move(p));
      }
      self.status_->SetBehind(live->Behind());
      live->cv.notify_all();
    }
    std::vector<std::optional<Result>> got(last.size());
    {
      std::vector<std::jthread> requests;
      for (size_t i = 0; i < last.size(); ++i) {
        requests.emplace_back(
            [&, i] { got[i] = self.LiveRequest(task_ctx, last[i].samples, last[i].start, lang, limits[i]).result; });
      }
    }
    std::lock_guard l(live->mu);
    for (size_t i = 0; i < last.size(); ++i) {
      live->in_flight -= audio::Duration(last[i].samples.size());
      if (got[i]) live->tail.push_back(std::move(*got[i]));
    }
    live->tail_done = true;
    self.status_->SetBehind(live->Behind());
    live->cv.notify_all();
  });

  // Requester: one request at a time, then the results of the collector's
  // last requests. The audio of a request that got no answer in time goes
  // back before what waited meanwhile, once: the server may only be slower
  // than the limit.
  tasks->Spawn(ctx, [self = *this, results, live, request_windows, pass_windows, lang](const base::Ctx& task_ctx) {
    const base::Registration wake = task_ctx->OnDone([live] {
      std::lock_guard l(live->mu);
      live->cv.notify_all();
    });
    auto hand = [&](Result r) { return results->Send(task_ctx, std::move(r)); };
    bool handing = true;
    while (handing) {
      std::vector<Result> let_go;
      std::optional<Piece> piece;
      std::chrono::milliseconds limit{0};
      bool ended = false;
      {
        std::unique_lock l(live->mu);
        live->cv.wait(l, [&] {
          return task_ctx->Done() || live->ended || !live->let_go.empty() || live->levels.size() >= request_windows;
        });
        if (task_ctx->Done()) break;
        let_go.swap(live->let_go);
        ended = live->ended;
        if (!ended && live->levels.size() >= request_windows) {
          piece = live->Next(std::clamp(live->waited_windows, request_windows, pass_windows));
          const size_t taken = piece->samples.size() / kWindowBytes;
          live->waited_windows = live->waited_windows > taken ? live->waited_windows - taken : 0;
          if (piece->silent) {
            piece.reset();
          } else {
            live->in_flight += audio::Duration(piece->samples.size());
            limit = live->LimitFor(self, audio::Duration(piece->samples.size()));
          }
          self.status_->SetBehind(live->Behind());
        }
      }
      for (auto& g : let_go) handing = handing && hand(std::move(g));
      if (!piece) {
        if (ended || !handing) break;
        continue;
      }
      auto out = self.LiveRequest(task_ctx, piece->samples, piece->start, lang, limit);
      bool carried = false;
      {
        std::lock_guard l(live->mu);
        live->in_flight -= audio::Duration(piece->samples.size());
        if (out.unanswered) {
          carried = !live->ended && piece->start >= live->carried_to && live->PutBack(*piece);
          if (carried) live->carried_to = piece->start + audio::Duration(piece->samples.size());
          live->unanswered = true;
        } else if (out.result && !out.result->gap) {
          live->Answered(out.took);
        }
        live->waited_windows = live->levels.size();
        self.status_->SetBehind(live->Behind());
      }
      live->cv.notify_all();
      if (task_ctx->Done()) break;
      if (out.result && !carried) handing = handing && hand(std::move(*out.result));
    }
    if (handing && !task_ctx->Done()) {
      std::vector<Result> tail;
      {
        std::unique_lock l(live->mu);
        live->cv.wait(l, [&] { return live->tail_done || task_ctx->Done(); });
        tail.swap(live->let_go);
        for (auto& r : live->tail) tail.push_back(std::move(r));
        live->tail.clear();
      }
      for (auto& r : tail) {
        if (!hand(std::move(r))) break;
      }
    }
    if (task_ctx->Done()) self.status_->SetBehind(Duration{0});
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
  const auto client = StallGuardedWork(client_.Options(), stall_limit_, JobLimit(job_limits_, RecordingLength(path)));
  auto sent = base::http::Client(client).Do(ctx, req, 256u << 20);
  if (!sent &&
      (base::IsError(sent.error(), base::http::kErrStalled) || base::IsError(sent.error(), base::http::kErrNoAnswer)))
    return base::Fail(RequestFailure(sent.error(), "whisper server", "transcription request", client));
  const auto resp = PARLOX_TRY(std::move(sent));
  if (resp.status != 200) return base::Fail(base::Errorf("whisper server: status {}", resp.status));
  PARLOX_TRY_WRAP(base::http::NotAPage(resp, kService), "whisper server");
  auto j = base::ParseJSON(resp.body);
  if (!j || !j->is_object()) {
    const std::string why = j ? "not a JSON object" : j.error().Message();
    return base::Fail(base::Errorf("whisper server: decode response: {}", why));
  }
  // The lines are the timed segments: an answer without them is no
  // transcript, even when it has a text (silence is an empty list).
  const base::JSON* segs = base::JSONMember(*j, "segments");
  if (!segs || !segs->is_array()) return base::Fail(NoTranscript("whisper server: the answer has no segments"));
  if (segs->empty() && !base::TrimSpace(StripNonSpeech(base::JSONString(*j, "text"))).empty())
    return base::Fail(NoTranscript("whisper server: the answer has a text but no segments"));
  // A segment that is blank, or only the server's marker of no speech
  // ("[BLANK_AUDIO]"), is no line: a recording of nothing but such segments
  // holds no speech.
  std::vector<meeting::Utterance> lines;
  for (const auto& s : *segs) {
    meeting::Utterance u;
    u.text = StripNonSpeech(base::JSONString(s, "text"));
    if (base::TrimSpace(u.text).empty()) continue;
    u.seq = int64_t(lines.size()) + 1;
    u.at = base::Time().Add(SecondsDuration(base::JSONNumber(s, "start")));
    u.end = base::Time().Add(SecondsDuration(base::JSONNumber(s, "end")));
    lines.push_back(std::move(u));
  }
  return lines;
}

base::Status WhisperAnswered(const std::string& url, const base::http::Response& resp) {
  const int status = resp.status;
  if (status == 407) return base::Fail(base::Error::New("whisper server: the proxy asks for credentials (status 407)"));
  if (status >= 500) return base::Fail(base::Errorf("whisper server: status {}", status));
  if (status >= 300 && status < 400) {
    // The server's own redirect stays on its address; a network's sign-in
    // page sends elsewhere.
    const std::string location = resp.Header("Location");
    const auto to = base::ParseURL(location);
    const auto from = base::ParseURL(url);
    const bool same_place = to && from &&
                            (to->scheme.empty() || (to->scheme == from->scheme &&
                                                    base::ASCIILower(to->host) == base::ASCIILower(from->host) &&
                                                    to->PortOrDefault() == from->PortOrDefault()));
    if (!same_place)
      return base::Fail(base::Errorf("whisper server: {} answered status {} sending to {}: not the Whisper server", url,
                                     status, base::Quote(location)));
  }
  return base::Ok();
}

base::Status WhisperReachable(const base::Ctx& ctx, const std::string& url,
                              const base::http::ClientOptions& client_opts) {
  base::http::Client client(Fresh(client_opts));
  const auto resp = PARLOX_TRY(client.Do(ctx, base::http::Request{"GET", url}, 64 * 1024));
  return WhisperAnswered(url, resp);
}

}  // namespace parlox::stt
