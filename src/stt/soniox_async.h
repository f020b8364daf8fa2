// Soniox asynchronous engine: upload, transcription job, polling, tokens
// grouped into lines, and deletion of what was created; plus the clean-up of
// the program's stale uploads and jobs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/time.h"
#include "meeting/meeting.h"
#include "stt/job_poll.h"
#include "stt/soniox.h"
#include "stt/stt.h"

namespace parlox::stt {

inline const base::Error kErrSonioxKeyRejected =
    base::Error::Fixed("Soniox rejected the API key. Check it in Settings \u2192 Transcription.");

inline constexpr const char* kSonioxAsyncDefaultBase = "https://api.soniox.com";

// Waits for d unless ctx ends first: no error after d, else the context's error.
base::Status SleepContext(const base::Ctx& ctx, Duration d);

// Groups asynchronous tokens into transcript lines timed from the zero time.
std::vector<meeting::Utterance> GroupTokens(const std::vector<SonioxToken>& tokens);

class SonioxAsyncEngine final : public BatchEngine {
 public:
  std::string base_url;
  std::string api_key;
  base::http::ClientOptions client;  // options of the HTTP client of every request
  Duration poll_start = std::chrono::seconds(1);
  Duration poll_max = std::chrono::seconds(5);
  JobPollLimits job_limits;            // how long a job is polled
  Duration stall_limit = kStallLimit;  // a request that moves no byte for this long ends
  std::function<base::Time()> now = [] { return base::Time::NowUTC(); };
  std::function<base::Status(const base::Ctx&, Duration)> sleep_with_context = SleepContext;

  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx& ctx, const std::string& path,
                                                               const Options& opts) override;
  // Deletes the program's jobs and uploads older than one hour.
  base::Status CleanupStale(const base::Ctx& ctx);

  // The steps, for tests. `what` names a request in the failure of a stalled one.
  base::Result<base::JSON> Do(const base::Ctx& ctx, const std::string& method, const std::string& path,
                              const std::string& content_type, const std::string& body, bool decode,
                              std::string_view what) const;
  base::Result<std::string> UploadFile(const base::Ctx& ctx, const std::string& path, const std::string& ref) const;
  base::Result<std::string> CreateTranscription(const base::Ctx& ctx, const std::string& file_id,
                                                const std::string& ref, const Options& opts) const;
  // Sends one request; its answer as it came, or the failed exchange.
  base::Result<base::http::Response> Exchange(const base::Ctx& ctx, base::http::Request req,
                                              std::string_view what) const;
  // Polls the job until it has completed.
  base::Status PollTranscription(JobPoll& poll, const std::string& id) const;
  // Fetches the completed job's tokens within the job's limit.
  base::Result<std::vector<SonioxToken>> FetchTranscript(JobPoll& poll, const std::string& id) const;
  void Cleanup(const std::string& transcription_id, const std::string& file_id) const;
};

using SonioxAsyncOption = std::function<void(SonioxAsyncEngine&)>;

std::shared_ptr<SonioxAsyncEngine> NewSonioxAsyncEngine(std::string api_key, std::string base_url,
                                                        std::vector<SonioxAsyncOption> adjust = {});

}  // namespace parlox::stt
