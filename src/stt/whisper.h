// Whisper HTTP server engine: live (audio gathered into requests cut where
// the speaker pauses) and whole recordings, over /inference.
//
// A Whisper server pays about the same for a request of a few seconds as for
// one of thirty (it works through the audio in passes of 30 s), so a live
// request carries the audio that waited while the last one was answered, up
// to a pass: a server that takes seconds per request still keeps up with
// speech. Audio that is silent against the meeting's own noise floor is not
// sent, and the server's non-speech markers never become lines. A request
// that fails or gets no answer in time costs only its audio's lines; the
// engine's status says why, and the stream says which stretch went without
// lines (stt::Result::gap), as it does for audio let go when far too much
// waits and for the last requests a meeting's end leaves no time for.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "meeting/meeting.h"
#include "stt/job_poll.h"
#include "stt/stt.h"
#include "stt/ws_engine.h"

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
  // carries more audio than that: a server that has dropped off the network
  // must not hold the stream.
  static constexpr std::chrono::milliseconds kRequestLimit{10000};
  // Once the audio has ended, the requests left go out at once, each beside
  // the others and beside the one in flight, and are answered within this
  // long or given up (well within the live pipeline's drain limit, so that
  // their lines are still taken): a request the server never answers does
  // not cost the ones after it.
  static constexpr std::chrono::milliseconds kEndWait{4000};

  explicit WhisperEngine(std::string base_url, base::http::ClientOptions client_opts = {});

  base::Result<StreamQueues> Stream(const base::Ctx& ctx, const Options& opts) override;
  bool SupportsDiarization() const override { return false; }
  bool SupportsTranslation() const override { return false; }
  bool ReportsStatus() const override { return true; }
  // "streaming" until a live request fails, then "error" with the reason
  // until the next one is answered; behind by the audio waiting for a
  // request and the audio of the requests not answered yet.
  EngineStatusInfo EngineStatus() const override { return status_->Get(); }
  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx& ctx, const std::string& path,
                                                               const Options& opts) override;

  // One live request: the samples as a WAV file named chunk.wav. It gives up
  // once the request limit (or the samples' length, when longer) has passed
  // without an answer. The answer's non-speech markers are left out of its
  // text (StripNonSpeech).
  base::Result<Result> Transcribe(const base::Ctx& ctx, const PCM& samples, const std::string& lang) const;

  // The longest live request while the server keeps up (tests make it
  // smaller); a pause is looked for from half of it on.
  void SetMaxRequestBytes(size_t n) { max_request_bytes_ = n; }
  // The longest live request of audio that waited (tests make it smaller).
  void SetMaxPassBytes(size_t n) { max_pass_bytes_ = n; }
  // The most audio that may wait (tests make it smaller).
  void SetMaxWaitingBytes(size_t n) { max_waiting_bytes_ = n; }
  // The limit of one live request (tests make it smaller).
  void SetRequestLimit(std::chrono::milliseconds limit) { request_limit_ = limit; }
  // How long the last requests may take once the audio has ended.
  void SetEndWait(std::chrono::milliseconds wait) { end_wait_ = wait; }
  // A recording's request that moves no byte for this long, while it is sent
  // or while its answer comes, ends (tests make it smaller). The server's
  // work on the recording in between has no limit but the caller's.
  void SetStallLimit(Duration limit) { stall_limit_ = limit; }

 private:
  // One live request for a piece of audio that starts at `start` on the
  // stream's clock: its line timed by the piece, or the piece as a stretch
  // without lines, and why (the status says why too; an answer sets
  // "streaming"). A request cut short by the end's wait is ended before it
  // was transcribed; nullopt when the stream was cancelled.
  std::optional<Result> LiveRequest(const base::Ctx& ctx, const PCM& samples, Duration start,
                                    const std::string& lang) const;

  std::string base_url_;
  base::http::Client client_;
  size_t max_request_bytes_ = kMaxRequestBytes;
  size_t max_pass_bytes_ = kMaxPassBytes;
  size_t max_waiting_bytes_ = kMaxWaitingBytes;
  std::chrono::milliseconds request_limit_ = kRequestLimit;
  std::chrono::milliseconds end_wait_ = kEndWait;
  Duration stall_limit_ = kStallLimit;
  // Shared with the streams' tasks, which may outlive this value.
  std::shared_ptr<StatusCell> status_ = [] {
    auto cell = std::make_shared<StatusCell>();
    cell->Set(kStateStreaming, "");
    return cell;
  }();
};

std::shared_ptr<WhisperEngine> NewWhisperEngine(std::string base_url);

// A transcription without the non-speech markers Whisper servers write where
// they hear no words ("[BLANK_AUDIO]", "[ Silence ]", "[MUSIC]", "(music)",
// "*silence*", "♪"): a text made only of such tags becomes empty, and tags
// at its start or end, or on lines of their own, are left out. Brackets
// between words are kept: they belong to what was said. A text without
// markers is given unchanged.
std::string StripNonSpeech(std::string_view text);

// No error when the answer is the Whisper server's own: a success, a
// refusal of the request (404 for an address it does not serve), or a
// redirect to its own address. A gateway's or a proxy's error (5xx, 407) and
// a redirect elsewhere (a network's sign-in page) say what answered.
base::Status WhisperAnswered(const std::string& url, const base::http::Response& resp);
base::Status WhisperReachable(const base::Ctx& ctx, const std::string& url,
                              const base::http::ClientOptions& client_opts = {});

}  // namespace parlox::stt
