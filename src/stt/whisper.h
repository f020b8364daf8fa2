// Whisper HTTP server engine: live (audio gathered into requests of a few
// seconds, cut where the speaker pauses) and whole recordings, over /inference.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "meeting/meeting.h"
#include "stt/stt.h"

namespace parlox::stt {

class WhisperEngine final : public StreamEngine, public BatchEngine {
 public:
  // Live audio is sent in requests of 2 to 4 s (4 s at 16 kHz mono 16-bit),
  // each cut where the speaker pauses.
  static constexpr size_t kMaxRequestBytes = 128000;
  // Above this much waiting audio the caller's hand-off waits for the server.
  static constexpr size_t kMaxPendingBytes = 960000;

  explicit WhisperEngine(std::string base_url, base::http::ClientOptions client_opts = {});

  base::Result<StreamQueues> Stream(const base::Ctx& ctx, const Options& opts) override;
  bool SupportsDiarization() const override { return false; }
  bool SupportsTranslation() const override { return false; }
  bool ReportsStatus() const override { return true; }
  EngineStatusInfo EngineStatus() const override { return {kStateStreaming, ""}; }
  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx& ctx, const std::string& path,
                                                               const Options& opts) override;

  // One live request: the samples as a WAV file named chunk.wav.
  base::Result<Result> Transcribe(const base::Ctx& ctx, const PCM& samples, const std::string& lang) const;

  // The longest live request (tests make it smaller); a pause is looked for
  // from half of it on.
  void SetMaxRequestBytes(size_t n) { max_request_bytes_ = n; }

 private:
  std::string base_url_;
  base::http::Client client_;
  size_t max_request_bytes_ = kMaxRequestBytes;
};

std::shared_ptr<WhisperEngine> NewWhisperEngine(std::string base_url);

// No error when any HTTP answer comes back, whatever its status.
base::Status WhisperReachable(const base::Ctx& ctx, const std::string& url,
                              const base::http::ClientOptions& client_opts = {});

}  // namespace parlox::stt
