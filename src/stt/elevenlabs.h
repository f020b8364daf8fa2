// ElevenLabs engines: live over the realtime speech-to-text WebSocket API
// (commits by voice activity, speaker labels from the diarised version of
// each commit), batch as one upload whose words are grouped into lines, and
// the key check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "stt/job_poll.h"
#include "stt/stt.h"
#include "stt/websocket.h"
#include "stt/ws_engine.h"

namespace parlox::stt {

inline constexpr const char* kElevenLabsStreamURL = "wss://api.elevenlabs.io/v1/speech-to-text/realtime";
inline constexpr const char* kElevenLabsRestURL = "https://api.elevenlabs.io/v1";

struct ElevenLabsSettings {
  std::string api_key;  // used as typed
  std::string stream_url = kElevenLabsStreamURL;
  std::string rest_url = kElevenLabsRestURL;
  ws::DialOptions dial;
  base::http::ClientOptions http;
  // A recording's transcription: a request that moves no byte for this long
  // ends, and the service's work on the whole recording may take as long as
  // a job of it may.
  Duration stall_limit = kStallLimit;
  JobPollLimits job_limits;
  Duration start_limit = std::chrono::seconds(10);
  // A commit waits this long for its diarised version, tested every tick.
  Duration hold = std::chrono::seconds(2);
  Duration tick = std::chrono::milliseconds(500);
  // After the final commit: the wait for its transcript (the service has
  // finished once a transcript came and `end_settle` passed without
  // another), then the close frame, then the wait before the connection is
  // cut.
  Duration final_wait = std::chrono::seconds(10);
  Duration end_settle = std::chrono::seconds(1);
  Duration forced_close = std::chrono::seconds(1);
  // The stream's cancel grace and its pauses before dialling again.
  WsStreamTimings stream;
};

// ISO 639-1 to the ISO 639-3 code ElevenLabs expects (a code outside the table passes unchanged), and back.
std::string ElevenLabsLanguage(const std::string& code);
std::string ISO6391(const std::string& code);

class ElevenLabsEngine final : public StreamEngine, public BatchEngine {
 public:
  explicit ElevenLabsEngine(ElevenLabsSettings settings) : settings_(std::move(settings)) {}

  base::Result<StreamQueues> Stream(const base::Ctx& ctx, const Options& opts) override;
  bool SupportsDiarization() const override { return true; }
  bool SupportsTranslation() const override { return false; }
  bool ReportsStatus() const override { return true; }
  EngineStatusInfo EngineStatus() const override { return status_->Get(); }
  std::chrono::nanoseconds FinishLimit() const override {
    return WsFinishLimit(settings_.final_wait + settings_.forced_close);
  }

  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx& ctx, const std::string& path,
                                                               const Options& opts) override;
  // None when ElevenLabs accepts the key, else HTTPErrorText's line or the transport error.
  base::Status VerifyKey(const base::Ctx& ctx) const;

 private:
  // Opens and starts one connection of a live stream.
  base::Result<WsOpened> Open(const base::Ctx& ctx, const Options& opts) const;
  base::http::Headers KeyHeaders() const { return {{"xi-api-key", settings_.api_key}}; }

  const ElevenLabsSettings settings_;
  std::shared_ptr<StatusCell> status_ = std::make_shared<StatusCell>();
};

std::shared_ptr<ElevenLabsEngine> NewElevenLabsEngine(std::string api_key);

}  // namespace parlox::stt
