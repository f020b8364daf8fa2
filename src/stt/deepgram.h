// Deepgram engines: live over Deepgram's streaming WebSocket API (speaker
// labels, keep-alives while no audio flows), batch over its pre-recorded HTTP
// API, and the key check.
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

inline constexpr const char* kDeepgramStreamURL = "wss://api.deepgram.com/v1/listen";
inline constexpr const char* kDeepgramRestURL = "https://api.deepgram.com/v1";

struct DeepgramSettings {
  std::string api_key;  // used as typed
  std::string stream_url = kDeepgramStreamURL;
  std::string rest_url = kDeepgramRestURL;
  ws::DialOptions dial;
  base::http::ClientOptions http;
  // A recording's transcription: a request that moves no byte for this long
  // ends, and the service's work on the whole recording may take as long as
  // a job of it may.
  Duration stall_limit = kStallLimit;
  JobPollLimits job_limits;
  // A keep-alive goes out on every tick once this long has passed without audio.
  Duration keep_alive = std::chrono::seconds(5);
  // How long the service may take to close the stream after CloseStream
  // (it sends its last results first); then the connection is cut, the
  // words still held are handed on while the caller is still reading, and
  // what it had not confirmed is named.
  Duration end_wait = std::chrono::seconds(10);
  // The stream's cancel grace and its pauses before dialling again.
  WsStreamTimings stream;
};

class DeepgramEngine final : public StreamEngine, public BatchEngine {
 public:
  explicit DeepgramEngine(DeepgramSettings settings) : settings_(std::move(settings)) {}

  base::Result<StreamQueues> Stream(const base::Ctx& ctx, const Options& opts) override;
  bool SupportsDiarization() const override { return true; }
  bool SupportsTranslation() const override { return false; }
  bool ReportsStatus() const override { return true; }
  EngineStatusInfo EngineStatus() const override { return status_->Get(); }
  std::chrono::nanoseconds FinishLimit() const override { return WsFinishLimit(settings_.end_wait); }

  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx& ctx, const std::string& path,
                                                               const Options& opts) override;
  // None when Deepgram accepts the key, else HTTPErrorText's line or the transport error.
  base::Status VerifyKey(const base::Ctx& ctx) const;

 private:
  // Opens and starts one connection of a live stream.
  base::Result<WsOpened> Open(const base::Ctx& ctx, const Options& opts) const;
  base::http::Headers AuthHeaders() const { return {{"Authorization", "Token " + settings_.api_key}}; }

  const DeepgramSettings settings_;
  std::shared_ptr<StatusCell> status_ = std::make_shared<StatusCell>();
};

std::shared_ptr<DeepgramEngine> NewDeepgramEngine(std::string api_key);

}  // namespace parlox::stt
