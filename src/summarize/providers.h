// The analysis providers: a local Ollama server, an OpenAI-compatible
// chat-completions server and the Parlox Cloud summary service.
//
// Ollama and OpenAI are model clients (Completer): they send one system and
// one user prompt and give the reply text; chunking, retries and merging are
// RunLLM's (extract.h). The cloud provider sends the transcript itself and
// reads the service's meeting-document projection. Every failure is an
// analysis error (errors.h). Requests go through the shared HTTP client, which
// never follows a redirect, so keys and tokens never reach another address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "summarize/analysis.h"
#include "summarize/extract.h"
#include "summarize/extraction.h"
#include "summarize/summarizer.h"

namespace parlox::summarize {

// Token budgets of one model call.
inline constexpr int64_t kOllamaBudget = 12000;
inline constexpr int64_t kOpenAIBudget = 24000;
// Largest model answer read (bytes).
inline constexpr size_t kMaxModelAnswer = 32u << 20;

class Ollama final : public Summarizer, public FlowFinder, public Completer {
 public:
  std::string host;
  std::string model;
  // nullptr: the shared default client (no overall time limit).
  const base::http::Client* http = nullptr;

  base::Result<Analysis> Summarize(const base::Ctx& ctx, const Input& in) override;
  base::Result<List<Flow>> FindFlows(const base::Ctx& ctx, const Input& in, const Analysis& stored) override;
  Description Describe() const override { return {"ollama", model}; }
  FlowFinder* AsFlowFinder() override { return this; }
  base::Result<std::string> Complete(const base::Ctx& ctx, const ReplyFormat& format, std::string_view system,
                                     std::string_view user) override;
};

// num_ctx for a system and a user prompt: max(8192, t + 6144 rounded up to 1024).
int64_t OllamaNumCtx(std::string_view system, std::string_view user);

class OpenAI final : public Summarizer, public FlowFinder, public Completer {
 public:
  std::string base_url;  // without /chat/completions
  std::string model;
  std::string api_key;  // empty: no Authorization header
  bool no_temperature = false;
  const base::http::Client* http = nullptr;

  base::Result<Analysis> Summarize(const base::Ctx& ctx, const Input& in) override;
  base::Result<List<Flow>> FindFlows(const base::Ctx& ctx, const Input& in, const Analysis& stored) override;
  Description Describe() const override { return {"openai", model}; }
  FlowFinder* AsFlowFinder() override { return this; }
  // Falls back from a strict schema to a JSON object to no response format
  // when the server refuses the format; the level reached is kept.
  base::Result<std::string> Complete(const base::Ctx& ctx, const ReplyFormat& format, std::string_view system,
                                     std::string_view user) override;

  // The response_format sent: a strict json_schema, then json_object, then
  // none at all.
  enum class ResponseFormat { kJSONSchema, kJSONObject, kNone };
  ResponseFormat FormatLevel() const { return format_; }

 private:
  ResponseFormat format_ = ResponseFormat::kJSONSchema;
};

// True for a 400 or 422 whose body names the response format.
bool RejectsResponseFormat(int status, std::string_view body);

// The allowance of cloud summaries.
struct Quota {
  int64_t remaining_today = 0;  // remaining_today
  int64_t limit = 0;            // limit
  std::string reset_at;         // reset_at, as the service gave it
};
base::JSON ToJSON(const Quota& q);

// The base URL and session token of the signed-in cloud account.
struct CloudAuth {
  std::string base_url;
  std::string token;
};

// Parts per cloud summary (UTF-16 units) and the most summary requests one
// summary may send (re-splits on "too large" answers included).
inline constexpr int64_t kCloudPartLimit = 60000;
inline constexpr int kMaxCloudRequests = 64;

class Cloud final : public Summarizer {
 public:
  std::string base_url;
  std::string token;
  bool consent = false;
  // nullptr: the cloud client (180 s per request).
  const base::http::Client* http = nullptr;

  base::Result<Analysis> Summarize(const base::Ctx& ctx, const Input& in) override;
  Description Describe() const override { return {"parlox-cloud", ""}; }
  base::Result<summarize::Quota> Quota(const base::Ctx& ctx) const;

  // "quota_exceeded" when fewer than n summaries are left today; a failed
  // quota query is no error.
  base::Status CheckQuotaFor(const base::Ctx& ctx, int64_t n) const;
  // POST /v1/summarize; the reply text or an analysis error.
  base::Result<std::string> Post(const base::Ctx& ctx, const base::JSON& request) const;

  struct Answer {
    int status = 0;
    std::string body;
    std::string content_type;
  };
  base::Result<Answer> Do(const base::Ctx& ctx, std::string_view method, std::string_view path,
                          const std::string* body) const;
};

// The client of the cloud summary requests: 180 s per request.
const base::http::Client& CloudClient();

// Payload of the error of a part the service refused as too large; the
// analysis error it carries is its cause.
struct TooLarge {
  int64_t max_chars = 0;
};

// The names sent to the cloud: non-empty, no "@", at most 80 UTF-16 units, at
// most 200.
std::vector<std::string> CloudGuests(const std::vector<std::string>& names);
// {"name", "aliases"} or null when both are empty.
base::JSON CloudMeOf(const Input& in);
base::JSON CloudRequest(const Input& in, std::string_view part);

base::Result<Extraction> ParseExtraction(std::string_view reply);
Extraction Normalize(Extraction e);
Analysis LiftExtraction(const Extraction& e);
base::Result<Analysis> ParseCloudReply(std::string_view reply);

}  // namespace parlox::summarize
