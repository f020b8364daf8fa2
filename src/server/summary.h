// Whether the configured summary provider can be used now, and the answers of
// the analysis endpoints; shared by the summary status, flows and refine.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "httpd/answer.h"
#include "summarize/analysis.h"
#include "summarize/errors.h"
#include "summarize/providers.h"

namespace parlox::server {

struct SummaryStatus {
  config::Choice<config::SummaryProvider> provider;  // Ollama when none is set
  bool ready = false;
  std::string reason;                                           // a whole sentence; empty when ready
  summarize::ErrorKind kind = summarize::ErrorKind::kNotReady;  // the kind of a refusal (not sent)
  struct {
    bool reachable = false;
    std::string model;
    bool installed = false;
  } ollama;
  struct {
    bool logged_in = false;
    bool consent = false;
    std::optional<summarize::Quota> quota;  // only when it was fetched
  } cloud;
  bool openai_configured = false;

  // The refusal as an analysis error (kind, reason, and the quota's reset time
  // when the allowance is used up).
  base::Error Err() const;
};

// {"provider", "ready", "reason"?, "ollama", "cloud", "openai"}
base::JSON ToJSON(const SummaryStatus& s);

// Probes the Ollama model list and the cloud allowance side by side under ctx:
// both with all_providers (the status endpoint), else only the configured
// provider's.
SummaryStatus SummaryReadiness(const base::Ctx& ctx, const config::Config& cfg, const summarize::CloudAuth& auth,
                               bool all_providers);

// An analysis error as the refusal {error, kind} (and reset_at for a used-up
// allowance): 429 quota_exceeded, 409 consent_required, 503
// summary_not_ready, else 502. Any other error as it is.
base::Error SummaryError(const base::Error& err);

// The meetings whose analysis is being made in this service (a refine, which
// re-transcribes and then analyses, or a search for flows). Analyses of one
// meeting run one after another: while one runs, another is refused at once
// rather than asking the model a second time.
class AnalysisRuns {
 public:
  // Held while a meeting's analysis runs; the meeting is free again when it goes.
  class Claim {
   public:
    Claim(AnalysisRuns* runs, std::string id) : runs_(runs), id_(std::move(id)) {}
    Claim(Claim&& o) noexcept : runs_(std::exchange(o.runs_, nullptr)), id_(std::move(o.id_)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (runs_) runs_->Release(id_);
    }

   private:
    AnalysisRuns* runs_;
    std::string id_;
  };
  // The meeting's claim, or 409 "analysis_running" while another holds it.
  base::Result<Claim> Begin(std::string_view id);

 private:
  void Release(const std::string& id);
  std::mutex mu_;
  std::set<std::string, std::less<>> running_;
};

// 200 {"analysis", "mindmap"}: the mind map is derived from the analysis each time.
httpd::Answer AnalysisAnswer(const summarize::Analysis& a, std::string_view title);

}  // namespace parlox::server
