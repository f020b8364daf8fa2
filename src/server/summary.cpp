// The service's side of meeting analysis and the machine check: whether the
// summary provider can be used now (and why not), the analysis with its mind
// map, finding process flows, and the machine check endpoint.
#include "server/summary.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/unicode.h"
#include "httpd/json_io.h"
#include "meeting/store.h"
#include "server/providers.h"
#include "server/routes.h"
#include "server/server.h"
#include "summarize/analysis_json.h"
#include "summarize/analysis_store.h"
#include "summarize/errors.h"
#include "summarize/providers.h"
#include "summarize/summarize.h"
#include "sysinfo/sysinfo.h"
#include "translate/translate.h"

namespace parlox::server {

namespace {

// Bounds the status endpoint's probes of Ollama and the cloud quota; the request's own context
// still cuts them shorter.
constexpr auto kSummaryStatusLimit = std::chrono::seconds(3);
// Bounds the readiness check that runs before a flow search, but not the search itself.
constexpr auto kReadinessLimit = std::chrono::seconds(2);

// The refusal for a flow search with Parlox Cloud as provider, or with a summariser that offers no
// flow finder; it goes out through SummaryError as a not-ready error, so 503.
constexpr std::string_view kFlowsUnavailable =
    "Finding flows isn't available with Parlox Cloud yet. Use your own AI provider (or Ollama) in Settings → "
    "Summaries.";

}  // namespace

// At most one run per meeting id: a second Begin for the same id while the first is still in
// running_ is refused with 409 "analysis_running", and Release removes the id so that Begin can
// succeed again.
base::Result<AnalysisRuns::Claim> AnalysisRuns::Begin(std::string_view id) {
  std::lock_guard g(mu_);
  if (!running_.emplace(id).second) {
    return base::Fail(
        httpd::Refuse(409, "An analysis of this meeting is already running. Wait for it to finish, then try again.",
                      "analysis_running"));
  }
  return Claim(this, std::string(id));
}

// Erasing an id that is not running does nothing, so a repeated Release has no effect.
void AnalysisRuns::Release(const std::string& id) {
  std::lock_guard g(mu_);
  running_.erase(id);
}

// "reason" appears only while the provider is not ready, and the cloud quota keys appear only when
// the quota probe got an answer.
base::JSON ToJSON(const SummaryStatus& s) {
  base::JSON j = base::JSON::object();
  j["provider"] = std::string(s.provider.Text());
  j["ready"] = s.ready;
  if (!s.reason.empty()) j["reason"] = s.reason;
  j["ollama"] =
      base::JSON{{"reachable", s.ollama.reachable}, {"model", s.ollama.model}, {"installed", s.ollama.installed}};
  base::JSON cloud{{"logged_in", s.cloud.logged_in}, {"consent", s.cloud.consent}};
  if (s.cloud.quota) {
    cloud["remaining_today"] = s.cloud.quota->remaining_today;
    cloud["limit"] = s.cloud.quota->limit;
    cloud["reset_at"] = s.cloud.quota->reset_at;
  }
  j["cloud"] = std::move(cloud);
  j["openai"] = base::JSON{{"configured", s.openai_configured}};
  return j;
}

// A reset time goes into the error only for an exhausted quota whose probe answered; every other
// kind gets an empty one.
base::Error SummaryStatus::Err() const {
  return summarize::MakeError(kind, reason, std::nullopt,
                              kind == summarize::ErrorKind::kQuotaExceeded && cloud.quota ? cloud.quota->reset_at : "");
}

// With all_providers both probes run whatever the provider is (the status page shows every
// provider); otherwise only the configured provider's probe runs. The reason, and so readiness,
// always comes from the configured provider alone.
SummaryStatus SummaryReadiness(const base::Ctx& ctx, const config::Config& cfg, const summarize::CloudAuth& auth,
                               bool all_providers) {
  SummaryStatus s;
  using config::SummaryProvider;
  s.provider = config::SummaryProviderOf(cfg);
  s.ollama.model = cfg.summary.ollama_model;
  s.cloud.logged_in = !auth.token.empty();
  s.cloud.consent = cfg.summary.cloud_consent;

  // The two probes run side by side (the quota on a task of its own); each
  // writes only its own record.
  std::jthread quota_probe;
  if (s.cloud.logged_in && (all_providers || s.provider == SummaryProvider::kParloxCloud)) {
    // The lambda holds s, ctx and auth by reference, which is why it is joined below before any of
    // them can go away; a failed or timed-out Quota leaves s.cloud.quota unset.
    quota_probe = std::jthread([&s, &ctx, &auth] {
      summarize::Cloud cloud;
      cloud.base_url = auth.base_url;
      cloud.token = auth.token;
      if (auto q = cloud.Quota(ctx)) s.cloud.quota = *q;
    });
  }
  std::string ollama_answer;  // what answered at Ollama's address when it was not Ollama
  if (all_providers || s.provider == SummaryProvider::kOllama) {
    // Ollama is reached at the translation host, so summaries and translation share one address.
    if (auto listed = translate::ListModels(ctx, cfg.translate.host)) {
      s.ollama.reachable = true;
      s.ollama.installed = ModelInstalled(*listed, cfg.summary.ollama_model);
    } else if (!base::IsError(listed.error(), translate::kErrOllamaUnreachable)) {
      ollama_answer = listed.error().Message();
    }
  }
  // The join comes before anything reads s.cloud.quota, so the quota check below sees the probe's
  // result.
  if (quota_probe.joinable()) quota_probe.join();
  s.openai_configured = cfg.llm.Ready();

  // Stays kNotReady unless the cloud branch below finds a missing consent or a used-up quota.
  s.kind = summarize::ErrorKind::kNotReady;
  if (s.provider == SummaryProvider::kOllama) {
    if (!s.ollama.reachable && !ollama_answer.empty()) {
      // Something answered at the address, but not as Ollama (a network's sign-in page).
      s.reason = fmt::format(
          "Something other than Ollama answered at {} ({}). Check the address in Settings → "
          "Translation.",
          cfg.translate.host, ollama_answer);
    } else if (!s.ollama.reachable) {
      s.reason = "Ollama isn't running. Install or start Ollama, then check again.";
    } else if (!s.ollama.installed) {
      s.reason = fmt::format("The summary model {} isn't downloaded yet.", s.ollama.model);
    }
  } else if (s.provider == SummaryProvider::kOpenAI) {
    if (!s.openai_configured) s.reason = "Set up your AI provider (API key and model) in Settings → Summaries.";
  } else if (s.provider == SummaryProvider::kParloxCloud) {
    if (!s.cloud.logged_in) {
      s.reason = "Log in to Parlox Cloud in Settings → Cloud sync to use cloud summaries.";
    } else if (!s.cloud.consent) {
      s.reason = "Allow Parlox Cloud to receive your transcripts to use cloud summaries.";
      s.kind = summarize::ErrorKind::kConsentRequired;
    } else if (s.cloud.quota && s.cloud.quota->remaining_today <= 0) {
      s.reason = "You've used today's free cloud summaries.";
      s.kind = summarize::ErrorKind::kQuotaExceeded;
    }
  } else {
    s.reason =
        fmt::format("Unknown summary provider {}. Pick one in Settings → Summaries.", base::Quote(s.provider.Text()));
  }
  // Ready exactly when no branch above set a reason.
  s.ready = s.reason.empty();
  return s;
}

// Maps a summary error's kind to a status: quota 429, consent 409, not ready 503, failed 502.
// Errors that are not summary errors pass through unchanged.
base::Error SummaryError(const base::Error& err) {
  const summarize::Error* e = summarize::AsSummaryError(err);
  if (!e) return err;
  int status = 502;
  switch (e->kind) {
    case summarize::ErrorKind::kQuotaExceeded: status = 429; break;
    case summarize::ErrorKind::kConsentRequired: status = 409; break;
    case summarize::ErrorKind::kNotReady: status = 503; break;
    case summarize::ErrorKind::kFailed: status = 502; break;
  }
  base::JSON extra{{"kind", summarize::WireText(e->kind)}};
  if (e->kind == summarize::ErrorKind::kQuotaExceeded && !e->reset_at.empty()) extra["reset_at"] = e->reset_at;
  return httpd::Refuse(httpd::Refusal{status, e->message, "", std::move(extra)});
}

// The mind map is rebuilt from the title and the analysis on each answer, not read from storage.
httpd::Answer AnalysisAnswer(const summarize::Analysis& a, std::string_view title) {
  return httpd::Answer::JSON(200, base::JSON{{"analysis", summarize::ToJSON(a)},
                                             {"mindmap", summarize::ToJSON(summarize::BuildMindMap(title, a))}});
}

namespace {

// Holds a reference to the server and to its surface, so it must not outlive the server that built
// it.
class SummaryArea : public Area {
 public:
  SummaryArea(Server& srv, std::shared_ptr<AnalysisRuns> runs)
      : srv_(srv), surface_(srv.Surface()), runs_(std::move(runs)) {}

  void Register(Routes& routes) override {
    routes.Add("GET /api/summary/status", this, &SummaryArea::ProviderStatus);
    // Reads the machine's details on each call and touches no service state.
    routes.Add("GET /api/system", [](httpd::Request&) -> base::Result<httpd::Answer> {
      return httpd::Answer::JSON(200, sysinfo::ToJSON(sysinfo::ReadMachine()));
    });
    routes.Add("GET /api/meetings/{id}/analysis", this, &SummaryArea::MeetingAnalysis);
    routes.Add("POST /api/meetings/{id}/flows", this, &SummaryArea::FindFlows);
  }

 private:
  base::Result<httpd::Answer> ProviderStatus(httpd::Request& r);
  base::Result<httpd::Answer> MeetingAnalysis(httpd::Request& r);
  base::Result<httpd::Answer> FindFlows(httpd::Request& r);

  Server& srv_;
  const tools::Surface& surface_;
  // Shared with whoever built the area, so every holder of the same AnalysisRuns sees one set of
  // running meetings.
  std::shared_ptr<AnalysisRuns> runs_;
};

}  // namespace

std::unique_ptr<Area> NewSummaryArea(Server& srv, std::shared_ptr<AnalysisRuns> runs) {
  return std::make_unique<SummaryArea>(srv, std::move(runs));
}

// Cancel releases the timeout as soon as the probes return instead of leaving it until the
// deadline.
base::Result<httpd::Answer> SummaryArea::ProviderStatus(httpd::Request& r) {
  auto c = srv_.Config();
  auto ctx = base::WithTimeout(r.Context(), kSummaryStatusLimit);
  SummaryStatus s = SummaryReadiness(ctx, *c, srv_.CloudCredentials(), true);
  ctx->Cancel();
  base::JSON j = ToJSON(s);
  j["system"] = sysinfo::ToJSON(sysinfo::Read());
  return httpd::Answer::JSON(200, j);
}

// Get runs first, so an unknown id fails before any settling or reading.
base::Result<httpd::Answer> SummaryArea::MeetingAnalysis(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  const meeting::Meeting m = PARLOX_TRY(surface_.Store()->Get(id));
  // An analysis whose copy into the meeting document was cut short is
  // finished first, so the answer and meeting.md agree. One that cannot be
  // finished now (a full disk) is finished later: meanwhile the analysis
  // that stands is served.
  if (auto settled = summarize::SettleAnalysis(*surface_.Store(), id);
      !settled && base::IsError(settled.error(), meeting::kErrNotFound)) {
    return base::Fail(settled.error());
  }
  auto raw = PARLOX_TRY(httpd::MapError(surface_.Store()->ReadAnalysis(id), [](const base::Error& err) {
    if (base::IsError(err, meeting::kErrNoAnalysis)) {
      return httpd::Refuse(404, "This meeting has no analysis yet. Create a summary to make one.", "summary_required");
    }
    return err;
  }));
  auto a = PARLOX_TRY(httpd::MapError(summarize::DecodeAnalysis(raw), [](const base::Error& err) {
    return httpd::Refuse(500, "The meeting's analysis.json can't be read: " + err.Message());
  }));
  return AnalysisAnswer(a, m.title);
}

// The order is: meeting, then existing analysis (409 otherwise), then the per-meeting claim, then
// the provider checks. The claim lives in this scope, so it is held through the whole search.
base::Result<httpd::Answer> SummaryArea::FindFlows(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  const meeting::Meeting m = PARLOX_TRY(surface_.Store()->Get(id));
  auto summary_required = [](const base::Error& err) {
    if (base::IsError(err, meeting::kErrNoAnalysis)) {
      return httpd::Refuse(409, "Create a summary first.", "summary_required");
    }
    return err;
  };
  // The analysis is read only to check that one exists; its contents are discarded.
  PARLOX_TRY(httpd::MapError(surface_.Store()->ReadAnalysis(id), summary_required));
  const AnalysisRuns::Claim claim = PARLOX_TRY(runs_->Begin(id));
  auto c = srv_.Config();
  // Parlox Cloud is refused before any probe, so no network call is made for it.
  if (config::SummaryProviderOf(*c) == config::SummaryProvider::kParloxCloud) {
    return base::Fail(SummaryError(summarize::NotReady(std::string(kFlowsUnavailable))));
  }
  const summarize::CloudAuth auth = srv_.CloudCredentials();
  {
    auto ctx = base::WithTimeout(r.Context(), kReadinessLimit);
    SummaryStatus s = SummaryReadiness(ctx, *c, auth, false);
    ctx->Cancel();
    if (!s.ready) return base::Fail(SummaryError(s.Err()));
  }
  auto summarizer = PARLOX_TRY(httpd::MapError(srv_.Collaborators().new_summarizer(*c, auth), SummaryError));
  // A summariser that gets past readiness but cannot find flows is refused with the same message
  // as Parlox Cloud.
  auto* finder = summarizer->AsFlowFinder();
  if (!finder) return base::Fail(SummaryError(summarize::NotReady(std::string(kFlowsUnavailable))));
  // The search runs under the request's context alone. An analysis that goes missing during the
  // search becomes 409 summary_required, and summary errors are mapped to their statuses.
  auto a = PARLOX_TRY(httpd::MapError(summarize::FindMeetingFlows(r.Context(), *surface_.Store(), id, *finder),
                                      [&](const base::Error& err) { return SummaryError(summary_required(err)); }));
  return AnalysisAnswer(a, m.title);
}

}  // namespace parlox::server
