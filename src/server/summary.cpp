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

constexpr auto kSummaryStatusLimit = std::chrono::seconds(3);
constexpr auto kReadinessLimit = std::chrono::seconds(2);

constexpr std::string_view kFlowsUnavailable =
    "Finding flows isn't available with Parlox Cloud yet. Use your own AI provider (or Ollama) in Settings → "
    "Summaries.";

}  // namespace

base::Json ToJson(const SummaryStatus& s) {
  base::Json j = base::Json::object();
  j["provider"] = std::string(s.provider.Text());
  j["ready"] = s.ready;
  if (!s.reason.empty()) j["reason"] = s.reason;
  j["ollama"] =
      base::Json{{"reachable", s.ollama.reachable}, {"model", s.ollama.model}, {"installed", s.ollama.installed}};
  base::Json cloud{{"logged_in", s.cloud.logged_in}, {"consent", s.cloud.consent}};
  if (s.cloud.quota) {
    cloud["remaining_today"] = s.cloud.quota->remaining_today;
    cloud["limit"] = s.cloud.quota->limit;
    cloud["reset_at"] = s.cloud.quota->reset_at;
  }
  j["cloud"] = std::move(cloud);
  j["openai"] = base::Json{{"configured", s.openai_configured}};
  return j;
}

base::Error SummaryStatus::Err() const {
  return summarize::MakeError(kind, reason, std::nullopt,
                              kind == summarize::ErrorKind::kQuotaExceeded && cloud.quota ? cloud.quota->reset_at : "");
}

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
    quota_probe = std::jthread([&s, &ctx, &auth] {
      summarize::Cloud cloud;
      cloud.base_url = auth.base_url;
      cloud.token = auth.token;
      if (auto q = cloud.Quota(ctx)) s.cloud.quota = *q;
    });
  }
  if (all_providers || s.provider == SummaryProvider::kOllama) {
    if (auto listed = translate::ListModels(ctx, cfg.translate.host)) {
      s.ollama.reachable = true;
      s.ollama.installed = ModelInstalled(*listed, cfg.summary.ollama_model);
    }
  }
  if (quota_probe.joinable()) quota_probe.join();
  s.openai_configured = cfg.llm.Ready();

  s.kind = summarize::ErrorKind::kNotReady;
  if (s.provider == SummaryProvider::kOllama) {
    if (!s.ollama.reachable) {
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
  s.ready = s.reason.empty();
  return s;
}

void RespondSummaryErr(httpd::ResponseWriter& w, const base::Error& err) {
  const summarize::Error* e = summarize::AsSummaryError(err);
  if (!e) return RespondErr(w, err);
  int status = 502;
  switch (e->kind) {
    case summarize::ErrorKind::kQuotaExceeded: status = 429; break;
    case summarize::ErrorKind::kConsentRequired: status = 409; break;
    case summarize::ErrorKind::kNotReady: status = 503; break;
    case summarize::ErrorKind::kFailed: status = 502; break;
  }
  base::Json body{{"error", e->message}, {"kind", summarize::WireText(e->kind)}};
  if (e->kind == summarize::ErrorKind::kQuotaExceeded && !e->reset_at.empty()) body["reset_at"] = e->reset_at;
  httpd::WriteJSON(w, status, body);
}

void WriteAnalysis(httpd::ResponseWriter& w, const summarize::Analysis& a, std::string_view title) {
  httpd::WriteJSON(w, 200,
                   base::Json{{"analysis", summarize::ToJson(a)},
                              {"mindmap", summarize::ToJson(summarize::BuildMindMap(title, a))}});
}

void Server::HandleSummaryStatus(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = Config();
  auto ctx = base::WithTimeout(r.Context(), kSummaryStatusLimit);
  SummaryStatus s = SummaryReadiness(ctx, *c, CloudCredentials(), true);
  ctx->Cancel();
  base::Json j = ToJson(s);
  j["system"] = sysinfo::ToJson(sysinfo::Read());
  httpd::WriteJSON(w, 200, j);
}

void Server::HandleMeetingAnalysis(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto m = surface_.Store()->Get(id);
  if (!m) return RespondErr(w, m.error());
  auto raw = surface_.Store()->ReadAnalysis(id);
  if (!raw) {
    if (base::IsError(raw.error(), meeting::kErrNoAnalysis)) {
      return httpd::HTTPErrorCode(w, 404, "This meeting has no analysis yet. Create a summary to make one.",
                                  "summary_required");
    }
    return RespondErr(w, raw.error());
  }
  auto a = summarize::DecodeAnalysis(*raw);
  if (!a) return httpd::HTTPError(w, 500, "The meeting's analysis.json can't be read: " + a.error().Message());
  WriteAnalysis(w, *a, m->title);
}

void Server::HandleFindFlows(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto m = surface_.Store()->Get(id);
  if (!m) return RespondErr(w, m.error());
  auto summary_required = [&w] { httpd::HTTPErrorCode(w, 409, "Create a summary first.", "summary_required"); };
  if (auto raw = surface_.Store()->ReadAnalysis(id); !raw) {
    if (base::IsError(raw.error(), meeting::kErrNoAnalysis)) return summary_required();
    return RespondErr(w, raw.error());
  }
  auto c = Config();
  if (config::SummaryProviderOf(*c) == config::SummaryProvider::kParloxCloud)
    return RespondSummaryErr(w, summarize::NotReady(std::string(kFlowsUnavailable)));
  const summarize::CloudAuth auth = CloudCredentials();
  {
    auto ctx = base::WithTimeout(r.Context(), kReadinessLimit);
    SummaryStatus s = SummaryReadiness(ctx, *c, auth, false);
    ctx->Cancel();
    if (!s.ready) return RespondSummaryErr(w, s.Err());
  }
  auto summarizer = f_.new_summarizer(*c, auth);
  if (!summarizer) return RespondSummaryErr(w, summarizer.error());
  auto* finder = (*summarizer)->AsFlowFinder();
  if (!finder) return RespondSummaryErr(w, summarize::NotReady(std::string(kFlowsUnavailable)));
  auto a = summarize::FindMeetingFlows(r.Context(), *surface_.Store(), id, *finder);
  if (!a) {
    if (base::IsError(a.error(), meeting::kErrNoAnalysis)) return summary_required();
    return RespondSummaryErr(w, a.error());
  }
  WriteAnalysis(w, *a, m->title);
}

}  // namespace parlox::server
