// Gladia engines: live over a Gladia live session (final transcripts, no
// speaker labels), batch as an uploaded recording and a pre-recorded job with
// speaker labels, and the key check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "stt/job_poll.h"
#include "stt/stt.h"
#include "stt/websocket.h"
#include "stt/ws_engine.h"

namespace parlox::stt {

inline constexpr const char* kGladiaURL = "https://api.gladia.io/v2";

struct GladiaSettings {
  std::string api_key;  // used as typed
  std::string api_url = kGladiaURL;
  ws::DialOptions dial;  // the live session's URL is dialled with no header of ours
  base::http::ClientOptions http;
  Duration poll = std::chrono::seconds(3);
  // How long a batch job is polled.
  JobPollLimits job_limits;
  // A request that moves no byte for this long ends.
  Duration stall_limit = kStallLimit;
  // Limit of the job's deletion, which does not answer to the caller's context.
  Duration delete_limit = std::chrono::seconds(15);
  // How long the live service may take to end the session after
  // stop_recording (it sends its last transcripts first); then the
  // connection is cut, and what it had not confirmed is named.
  Duration end_wait = std::chrono::seconds(15);
  // The stream's cancel grace and its pauses before dialling again.
  WsStreamTimings stream;
};

class GladiaEngine final : public StreamEngine, public BatchEngine {
 public:
  explicit GladiaEngine(GladiaSettings settings) : settings_(std::move(settings)) {}

  base::Result<StreamQueues> Stream(const base::Ctx& ctx, const Options& opts) override;
  bool SupportsDiarization() const override { return false; }
  bool SupportsTranslation() const override { return false; }
  bool ReportsStatus() const override { return true; }
  EngineStatusInfo EngineStatus() const override { return status_->Get(); }
  std::chrono::nanoseconds FinishLimit() const override { return WsFinishLimit(settings_.end_wait); }

  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx& ctx, const std::string& path,
                                                               const Options& opts) override;
  // None when Gladia accepts the key, else HTTPErrorText's line or the transport error.
  base::Status VerifyKey(const base::Ctx& ctx) const;

 private:
  // Opens and starts one connection of a live stream.
  base::Result<WsOpened> Open(const base::Ctx& ctx, const Options& opts) const;
  // One request, `what` by name: "gladia: " and HTTPErrorText's line unless
  // the status is `expected` or 200; the answer decoded as JSON when `decode` is set.
  base::Result<base::JSON> Do(const base::Ctx& ctx, base::http::Request req, int expected, bool decode,
                              std::string_view what) const;
  // One request with the key, its answer as it came.
  base::Result<base::http::Response> Send(const base::Ctx& ctx, base::http::Request req, std::string_view what) const;
  // Polls the job until it is done; its last answer, or why it was given up.
  base::Result<base::JSON> AwaitJob(const base::Ctx& ctx, const std::string& job_path, Duration recording) const;
  base::Result<std::string> Upload(const base::Ctx& ctx, const std::string& path) const;

  const GladiaSettings settings_;
  std::shared_ptr<StatusCell> status_ = std::make_shared<StatusCell>();
};

std::shared_ptr<GladiaEngine> NewGladiaEngine(std::string api_key);

}  // namespace parlox::stt
