// Whisper HTTP server engine: live (audio gathered into requests cut where
// the speaker pauses) and whole recordings, over /inference.
//
// A Whisper server pays about the same for a request of a few seconds as for
// one of thirty (it works through the audio in passes of 30 s), so a live
// request carries the audio that waited while the last one was answered, up
// to a pass: a server that takes seconds per request still keeps up with
// speech. Audio that is silent against the meeting's own noise floor is not
// sent, and the server's non-speech markers never become lines. A request's
// limit fits the server's own pace, learned from its answers; the audio of a
// request that got no answer in time goes out again in the next one. A
// request that fails (or gets no answer twice) costs only its audio's lines;
// the engine's status says why, and the stream says which stretch went
// without lines (stt::Result::gap), as it does for audio let go when far too
// much waits. At the end, the last requests go out at once, each with its own
// limit, and the stream ends once they are answered or given up.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "meeting/meeting.h"
#include "stt/job_poll.h"
#include "stt/status_cell.h"
#include "stt/stt.h"

namespace parlox::stt {

class WhisperEngine final : public StreamEngine, public BatchEngine {
 public:
  // While the server keeps up, live audio is sent in requests of 2 to 4 s (4 s
  // at 16 kHz mono 16-bit), each cut where the speaker pauses.
  static constexpr size_t kMaxRequestBytes = 128000;
  // Audio that waited while a request was answered goes out in one request,
  // up to one pass of the server's model (30 s), still cut at a pause.
  static constexpr size_t kMaxPassBytes = 960000;
  // The most audio that may wait for a request (60 s): past it the oldest is
  // let go, and the stream says so, rather than hold ever more.
  static constexpr size_t kMaxWaitingBytes = 1920000;
  // The longest a live request may take, connecting included, unless it
  // carries more audio than that, or the server has shown itself slower: a
  // server that has dropped off the network must not hold the stream.
  static constexpr std::chrono::milliseconds kRequestLimit{10000};

  explicit WhisperEngine(std::string base_url, base::http::ClientOptions client_opts = {});

  base::Result<StreamQueues> Stream(const base::Ctx& ctx, const Options& opts) override;
  bool SupportsDiarization() const override { return false; }
  bool SupportsTranslation() const override { return false; }
  bool ReportsStatus() const override { return true; }
  // The last requests, made once the audio has ended, each have a request's
  // limit, which is at most twice a pass's.
  std::chrono::nanoseconds FinishLimit() const override;
  // "streaming" until a live request fails, then "error" with the reason
  // until the next one is answered; behind by the audio waiting for a
  // request and the audio of the requests not answered yet.
  EngineStatusInfo EngineStatus() const override { return status_->Get(); }
  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx& ctx, const std::string& path,
                                                               const Options& opts) override;

  // One live request: the samples as a WAV file named chunk.wav. It gives up
  // once `limit` (by default LimitOf the samples) has passed without an
  // answer. The answer's non-speech markers are left out of its text
  // (StripNonSpeech).
  base::Result<Result> Transcribe(const base::Ctx& ctx, const PCM& samples, const std::string& lang) const;
  base::Result<Result> Transcribe(const base::Ctx& ctx, const PCM& samples, const std::string& lang,
                                  std::chrono::milliseconds limit) const;

  // The engine's own limit of a request of `audio`: the request limit, or
  // the audio's length when longer (a server may take as long as the audio
  // lasts). A live stream waits longer for a server it has found slower.
  std::chrono::milliseconds LimitOf(Duration audio) const;
  // LimitOf a request of a whole pass.
  std::chrono::milliseconds PassLimit() const;

  // The longest live request while the server keeps up (tests make it
  // smaller); a pause is looked for from half of it on.
  void SetMaxRequestBytes(size_t n) { max_request_bytes_ = n; }
  // The longest live request of audio that waited (tests make it smaller).
  void SetMaxPassBytes(size_t n) { max_pass_bytes_ = n; }
  // The most audio that may wait (tests make it smaller).
  void SetMaxWaitingBytes(size_t n) { max_waiting_bytes_ = n; }
  // The limit of one live request (tests make it smaller).
  void SetRequestLimit(std::chrono::milliseconds limit) { request_limit_ = limit; }
  // Time running `scale` times faster than the clock (tests and
  // benchmarks): the limits drawn from the audio's length are as much
  // shorter.
  void SetTimeScale(int64_t scale) { time_scale_ = std::max<int64_t>(scale, 1); }
  // A recording's request that moves no byte for this long, while it is sent
  // or while its answer comes, ends (tests make it smaller).
  void SetStallLimit(Duration limit) { stall_limit_ = limit; }
  // The server's work on a recording, between the upload and the answer, may
  // take as long as a cloud engine's job (JobLimit: a base plus the
  // recording's length); tests make it smaller.
  void SetJobLimits(const JobPollLimits& limits) { job_limits_ = limits; }

 private:
  // What a live request came to: its line timed by the piece, or the piece
  // as a stretch without lines, and why (the status says why too; an answer
  // sets "streaming"); no result when the stream was cancelled. Whether it
  // got no answer within its limit, and how long an answer took.
  struct LiveOutcome {
    std::optional<Result> result;
    bool unanswered = false;
    Duration took{0};
  };
  // One live request for a piece of audio that starts at `start` on the
  // stream's clock.
  LiveOutcome LiveRequest(const base::Ctx& ctx, const PCM& samples, Duration start, const std::string& lang,
                          std::chrono::milliseconds limit) const;

  std::string base_url_;
  base::http::Client client_;
  size_t max_request_bytes_ = kMaxRequestBytes;
  size_t max_pass_bytes_ = kMaxPassBytes;
  size_t max_waiting_bytes_ = kMaxWaitingBytes;
  std::chrono::milliseconds request_limit_ = kRequestLimit;
  int64_t time_scale_ = 1;
  Duration stall_limit_ = kStallLimit;
  JobPollLimits job_limits_;
  // Shared with the streams' tasks, which may outlive this value.
  std::shared_ptr<StatusCell> status_ = [] {
    auto cell = std::make_shared<StatusCell>();
    cell->Set(kStateStreaming, "");
    return cell;
  }();
};

std::shared_ptr<WhisperEngine> NewWhisperEngine(std::string base_url);

// No error when the answer is the Whisper server's own: a success, a
// refusal of the request (404 for an address it does not serve), or a
// redirect to its own address. A gateway's or a proxy's error (5xx, 407) and
// a redirect elsewhere (a network's sign-in page) say what answered.
base::Status WhisperAnswered(const std::string& url, const base::http::Response& resp);
base::Status WhisperReachable(const base::Ctx& ctx, const std::string& url,
                              const base::http::ClientOptions& client_opts = {});

}  // namespace parlox::stt
