// Speechmatics engines: live over the real-time WebSocket API (speaker
// labels, lines cut at sentence ends, speaker changes and silences), batch as
// a job that is polled, read in the json-v2 format and deleted, and the key
// check.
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

inline constexpr const char* kSpeechmaticsStreamURL = "wss://eu2.rt.speechmatics.com/v2";
inline constexpr const char* kSpeechmaticsBatchURL = "https://eu1.asr.api.speechmatics.com/v2";

struct SpeechmaticsSettings {
  std::string api_key;  // used as typed
  std::string stream_url = kSpeechmaticsStreamURL;
  std::string batch_url = kSpeechmaticsBatchURL;
  ws::DialOptions dial;
  base::http::ClientOptions http;
  Duration poll = std::chrono::seconds(3);
  // How long a batch job is polled.
  JobPollLimits job_limits;
  // A batch request that moves no byte for this long ends.
  Duration stall_limit = kStallLimit;
  Duration delete_limit = std::chrono::seconds(15);
  Duration start_limit = std::chrono::seconds(10);
  // A live line is delivered after this long without new results, tested every tick.
  Duration idle_flush = std::chrono::seconds(2);
  Duration tick = std::chrono::milliseconds(500);
  // How long the service may take to send EndOfTranscript after the end of
  // the audio (its last transcripts trail the audio by up to their delay);
  // then the connection is cut, and what it had not confirmed is named.
  Duration end_wait = std::chrono::seconds(15);
  // The stream's cancel grace and its pauses before dialling again.
  WsStreamTimings stream;
};

class SpeechmaticsEngine final : public StreamEngine, public BatchEngine {
 public:
  explicit SpeechmaticsEngine(SpeechmaticsSettings settings) : settings_(std::move(settings)) {}

  base::Result<StreamQueues> Stream(const base::Ctx& ctx, const Options& opts) override;
  bool SupportsDiarization() const override { return true; }
  bool SupportsTranslation() const override { return false; }
  bool ReportsStatus() const override { return true; }
  EngineStatusInfo EngineStatus() const override { return status_->Get(); }
  std::chrono::nanoseconds FinishLimit() const override { return WsFinishLimit(settings_.end_wait); }

  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx& ctx, const std::string& path,
                                                               const Options& opts) override;
  // None when Speechmatics accepts the key, else HTTPErrorText's line or the transport error.
  base::Status VerifyKey(const base::Ctx& ctx) const;

 private:
  // Opens and starts one connection of a live stream.
  base::Result<WsOpened> Open(const base::Ctx& ctx, const Options& opts) const;
  base::http::Headers AuthHeaders() const { return {{"Authorization", "Bearer " + settings_.api_key}}; }
  base::Result<std::string> CreateJob(const base::Ctx& ctx, const std::string& path, const std::string& config) const;
  // An authorised GET, `what` by name: the answer of status 200 as a JSON object.
  base::Result<base::JSON> GetJSON(const base::Ctx& ctx, const std::string& path, std::string_view what) const;
  // An authorised GET, its answer as it came.
  base::Result<base::http::Response> Get(const base::Ctx& ctx, const std::string& path, std::string_view what) const;
  // Polls the job until it is done, or gives why it was given up.
  base::Status AwaitJob(JobPoll& poll, const std::string& job_path) const;
  // The client options of a batch request.
  base::http::ClientOptions BatchClient() const { return StallGuarded(settings_.http, settings_.stall_limit); }

  const SpeechmaticsSettings settings_;
  std::shared_ptr<StatusCell> status_ = std::make_shared<StatusCell>();
};

std::shared_ptr<SpeechmaticsEngine> NewSpeechmaticsEngine(std::string api_key);

}  // namespace parlox::stt
