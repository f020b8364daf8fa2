// Whisper HTTP server engine: live (audio gathered into requests of a few
// seconds, cut where the speaker pauses) and whole recordings, over /inference.
// A live request that gets no answer in time gives up and costs only its
// audio's lines; the engine's status says why while requests fail.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "meeting/meeting.h"
#include "stt/stt.h"
#include "stt/ws_engine.h"

namespace parlox::stt {

class WhisperEngine final : public StreamEngine, public BatchEngine {
 public:
  // Live audio is sent in requests of 2 to 4 s (4 s at 16 kHz mono 16-bit),
  // each cut where the speaker pauses.
  static constexpr size_t kMaxRequestBytes = 128000;
  // Above this much waiting audio the caller's hand-off waits for the server.
  static constexpr size_t kMaxPendingBytes = 960000;
  // The longest a live request may take, connecting included: a server that
  // has dropped off the network must not hold the stream.
  static constexpr std::chrono::milliseconds kRequestLimit{10000};
  // Once the audio has ended, the requests left are answered within this
  // long or given up (well within the live pipeline's drain limit, so that
  // their lines are still taken). The last requests go out once the one in
  // flight is answered, or after half this wait beside it: a request the
  // server never answers does not cost the ones after it.
  static constexpr std::chrono::milliseconds kEndWait{4000};

  explicit WhisperEngine(std::string base_url, base::http::ClientOptions client_opts = {});

  base::Result<StreamQueues> Stream(const base::Ctx& ctx, const Options& opts) override;
  bool SupportsDiarization() const override { return false; }
  bool SupportsTranslation() const override { return false; }
  bool ReportsStatus() const override { return true; }
  // "streaming" until a live request fails, then "error" with the reason
  // until the next one is answered.
  EngineStatusInfo EngineStatus() const override { return status_->Get(); }
  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx& ctx, const std::string& path,
                                                               const Options& opts) override;

  // One live request: the samples as a WAV file named chunk.wav. It gives up
  // once the request limit has passed without an answer.
  base::Result<Result> Transcribe(const base::Ctx& ctx, const PCM& samples, const std::string& lang) const;

  // The longest live request (tests make it smaller); a pause is looked for
  // from half of it on.
  void SetMaxRequestBytes(size_t n) { max_request_bytes_ = n; }
  // The limit of one live request (tests make it smaller).
  void SetRequestLimit(std::chrono::milliseconds limit) { request_limit_ = limit; }

 private:
  // One live request for a piece of audio that starts at `start` on the
  // stream's clock: its result timed by the piece, or nullopt when the
  // request failed (the status then says why; an answer sets "streaming").
  std::optional<Result> LiveRequest(const base::Ctx& ctx, const PCM& samples, Duration start,
                                    const std::string& lang) const;

  std::string base_url_;
  base::http::Client client_;
  size_t max_request_bytes_ = kMaxRequestBytes;
  std::chrono::milliseconds request_limit_ = kRequestLimit;
  // Shared with the streams' tasks, which may outlive this value.
  std::shared_ptr<StatusCell> status_ = [] {
    auto cell = std::make_shared<StatusCell>();
    cell->Set(kStateStreaming, "");
    return cell;
  }();
};

std::shared_ptr<WhisperEngine> NewWhisperEngine(std::string base_url);

// No error when any HTTP answer comes back, whatever its status.
base::Status WhisperReachable(const base::Ctx& ctx, const std::string& url,
                              const base::http::ClientOptions& client_opts = {});

}  // namespace parlox::stt
