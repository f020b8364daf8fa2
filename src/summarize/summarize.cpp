/*
 * Connects providers to stored meetings. New builds the configured Summarizer. LoadSourceFrom
 * turns a stored transcript into the model input and the set of line numbers that carry text.
 * SummarizeMeeting, SettleAnalysis and FindMeetingFlows write analyses through
 * store.ReplaceAnalysis, each giving the encoded analysis and, when a DocChangeOf change is
 * attached, the copy of summary, participants, decisions and action items into the meeting
 * document with refined set. A new analysis inherits the earlier flows, and a flow search writes
 * into whatever analysis is stored at write time.
 */
#include "summarize/summarize.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/unicode.h"
#include "config/config.h"
#include "meeting/guests.h"
#include "meeting/store.h"
#include "summarize/analysis_store.h"
#include "summarize/flows.h"
#include "summarize/keys.h"
#include "summarize/validate.h"

namespace parlox::summarize {

namespace {

// clock_mu guards the clock function so that SetClock can swap it while Now runs on another
// thread.
std::mutex clock_mu;
std::function<base::Time()>& ClockFn() {
  static std::function<base::Time()> fn = [] { return base::Time::NowUTC(); };
  return fn;
}

base::Time Now() {
  std::lock_guard l(clock_mu);
  return ClockFn()();
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// An empty function restores the system UTC clock.
void SetClock(std::function<base::Time()> clock) {
  std::lock_guard l(clock_mu);
  ClockFn() = clock ? std::move(clock) : [] { return base::Time::NowUTC(); };
}

// Picks the Summarizer from the config. OpenAI needs a base URL, a strong model and a key; the
// cloud needs consent and a session token. A provider matching none of the three gives a NotReady
// error quoting its name.
base::Result<std::unique_ptr<Summarizer>> New(const config::Config& cfg, const CloudAuth& auth) {
  using config::SummaryProvider;
  const auto provider = config::SummaryProviderOf(cfg);
  if (provider == SummaryProvider::kOllama) {
    auto o = std::make_unique<Ollama>();
    o->host = cfg.translate.host;
    o->model = cfg.summary.ollama_model;
    return std::unique_ptr<Summarizer>(std::move(o));
  }
  if (provider == SummaryProvider::kOpenAI) {
    const auto r = cfg.llm.Resolved();
    if (r.base_url.empty() || r.strong_model.empty() || cfg.llm.api_key.empty()) {
      return base::Fail(NotReady("Set up your AI provider (API key and model) in Settings → Summaries."));
    }
    auto o = std::make_unique<OpenAI>();
    o->base_url = r.base_url;
    o->model = r.strong_model;
    o->api_key = cfg.llm.api_key;
    // The Anthropic preset is sent without a temperature.
    o->no_temperature = cfg.llm.preset == config::LLMPreset::kAnthropic;
    return std::unique_ptr<Summarizer>(std::move(o));
  }
  if (provider == SummaryProvider::kParloxCloud) {
    if (!cfg.summary.cloud_consent) return base::Fail(ConsentRequired());
    if (auth.token.empty()) {
      return base::Fail(NotReady("Log in to Parlox Cloud in Settings → Cloud sync to use cloud summaries."));
    }
    auto c = std::make_unique<Cloud>();
    c->base_url = auth.base_url;
    c->token = auth.token;
    c->consent = true;
    return std::unique_ptr<Summarizer>(std::move(c));
  }
  return base::Fail(NotReady(fmt::format("Unknown summary provider {}. Pick one in Settings → Summaries.",
                                         base::Quote(cfg.summary.provider.Text()))));
}

// Writes one line per non-blank utterance as "[seq] Speaker: text", with the label left out when
// the namer gives none. Blank utterances are skipped but their seq numbers are not reused: with
// seqs 3, 4 and 5 where 4 is blank, the lines are [3] and [5].
std::string FormatNamed(const std::vector<meeting::Utterance>& lines, const meeting::SpeakerNamer& namer) {
  std::string out;
  for (const auto& u : lines) {
    const std::string_view text = base::TrimSpace(u.text);
    if (text.empty()) continue;
    out += fmt::format("[{}] ", u.seq);
    if (auto label = namer.Name(u); !label.empty()) {
      out += label;
      out += ": ";
    }
    out += text;
    out += '\n';
  }
  return out;
}

// Any preference other than "live" tries the batch transcript first and falls back to the live one
// when it is empty; kind records which one was used. The language is doc.lang, or the first of
// doc.langs when that is empty.
base::Result<Source> LoadSourceFrom(meeting::Store& store, std::string_view id, std::string_view preference) {
  auto doc = PARLOX_TRY(store.Get(id));
  const meeting::Self self = store.Self();
  Source src;
  std::vector<meeting::Utterance> lines;
  if (preference != "live") {
    auto v2 = PARLOX_TRY(store.ReadBatchTranscript(id));
    if (!v2.empty()) {
      lines = std::move(v2);
      src.kind = "v2";
    }
  }
  if (src.kind.empty()) {
    auto live = PARLOX_TRY(store.ReadSince(id, -1));
    lines = std::move(live.lines);
    src.kind = "live";
  }
  std::string lang = doc.lang;
  if (lang.empty() && !doc.langs.empty()) lang = doc.langs.front();
  for (const auto& u : lines) {
    // These are the seq numbers FormatNamed writes, which Validate and ValidateFlows check cited
    // lines against.
    if (!Blank(u.text)) src.lines.insert(u.seq);
  }
  const meeting::SpeakerNamer namer = store.Namer(doc).WithTranscript(lines);
  src.input.title = doc.title;
  src.input.language = std::move(lang);
  src.input.transcript = FormatNamed(lines, namer);
  src.input.guests = meeting::GuestNames(doc.guests);
  src.input.me = self.name;
  src.input.me_aliases = self.aliases;
  return src;
}

// Maps action owner keys to people's names (on a duplicate key the first person wins; an unknown
// owner is kept as given) and skips unnamed people. Without a due date the due text is appended:
// "Send deck" with due_text "Friday" becomes "Send deck (due: Friday)".
Extraction ExtractionOf(const Analysis& a) {
  Extraction e;
  e.summary = a.summary;
  std::unordered_map<std::string, std::string> names;
  for (const auto& p : Items(a.people)) {
    if (p.name.empty()) continue;
    e.participants.push_back(p.name);
    names.try_emplace(p.key, p.name);
  }
  for (const auto& d : Items(a.decisions)) e.decisions.push_back(meeting::Decision{d.text, d.scope});
  for (const auto& x : Items(a.actions)) {
    meeting::ActionItem item;
    auto it = names.find(x.owner);
    item.owner = it != names.end() ? it->second : x.owner;
    item.due = x.due;
    item.text = (x.due.empty() && !x.due_text.empty()) ? fmt::format("{} (due: {})", x.text, x.due_text) : x.text;
    e.action_items.push_back(std::move(item));
  }
  return e;
}

// Only non-empty parts replace the document's, so an empty extraction changes nothing. A new
// action item without a status inherits the status of an old item with the same DedupeKey; for
// each key, the first old status wins.
void ApplyExtraction(meeting::Meeting& m, const Extraction& e) {
  if (!e.summary.empty()) m.summary = e.summary;
  if (!e.participants.empty()) m.participants = e.participants;
  if (!e.decisions.empty()) m.decisions = e.decisions;
  if (!e.action_items.empty()) {
    std::unordered_map<std::string, std::string> statuses;
    for (const auto& item : m.action_items) {
      if (!item.status.empty()) statuses.try_emplace(DedupeKey(item.text), item.status);
    }
    std::vector<meeting::ActionItem> items = e.action_items;
    for (auto& item : items) {
      if (!item.status.empty()) continue;
      if (auto it = statuses.find(DedupeKey(item.text)); it != statuses.end()) item.status = it->second;
    }
    m.action_items = std::move(items);
  }
}

namespace {

// The document change that copies an analysis into meeting.md.
std::function<base::Status(meeting::Meeting&)> DocChangeOf(const Analysis& a) {
  // The extraction is captured by value, so the change can run later, under the store's lock,
  // without the Analysis it came from.
  return [e = ExtractionOf(a)](meeting::Meeting& m) -> base::Status {
    ApplyExtraction(m, e);
    m.refined = true;
    return base::Ok();
  };
}

base::Result<Analysis> DecodeStored(const std::string& bytes) {
  return PARLOX_TRY_WRAP(DecodeAnalysis(bytes), fmt::format("read {}", meeting::kAnalysisFile));
}

}  // namespace

// A blank transcript makes no model call: the empty extraction changes nothing and only refined is
// set. Otherwise the model runs before the store lock is taken.
base::Status SummarizeMeeting(const base::Ctx& ctx, meeting::Store& store, std::string_view id, Summarizer& s) {
  auto src = PARLOX_TRY(LoadSource(store, id));
  if (Blank(src.input.transcript)) {
    return store.UpdateDoc(id, [](meeting::Meeting& m) -> base::Status {
      ApplyExtraction(m, Extraction{});
      m.refined = true;
      return base::Ok();
    });
  }
  Analysis made = PARLOX_TRY(s.Summarize(ctx, src.input));
  auto desc = s.Describe();
  // The earlier flows are read, and both files written, under one hold of
  // the meeting's lock: another analysis or a search for flows of the same
  // meeting comes before or after this one, never between its writes.
  return store.ReplaceAnalysis(
      id, [&](const meeting::StoredAnalysis& stored) -> base::Result<std::optional<meeting::AnalysisUpdate>> {
        Analysis a = made;
        // The reply's own flows are discarded. The earlier flows are kept only when the stored
        // analysis decodes; otherwise the new analysis has no flows.
        a.flows = std::nullopt;
        if (stored.bytes) {
          if (auto earlier = DecodeAnalysis(*stored.bytes)) a.flows = std::move(earlier->flows);
        }
        // Validated before the version and generated info are stamped; generated is rebuilt from
        // scratch, and an empty language is recorded as "auto".
        Validate(a, src.lines);
        a.version = 1;
        a.generated = GeneratedInfo{};
        a.generated.at = Now().UTC().FormatRFC3339();
        a.generated.transcript = src.kind;
        a.generated.analysis_lang = src.input.language.empty() ? "auto" : src.input.language;
        a.generated.provider = desc.provider;
        a.generated.model = desc.model;
        return meeting::AnalysisUpdate{EncodeAnalysis(a), DocChangeOf(a)};
      });
}

// Reapplies the document copy of a stored analysis still marked pending, writing back its same
// bytes. The pending state is checked again inside ReplaceAnalysis because another writer may have
// settled it between the two checks.
base::Status SettleAnalysis(meeting::Store& store, std::string_view id) {
  if (!store.AnalysisPending(id)) return base::Ok();
  return store.ReplaceAnalysis(
      id, [](const meeting::StoredAnalysis& stored) -> base::Result<std::optional<meeting::AnalysisUpdate>> {
        if (!stored.pending || !stored.bytes) return std::nullopt;  // settled meanwhile
        const Analysis a = PARLOX_TRY(DecodeStored(*stored.bytes));
        return meeting::AnalysisUpdate{*stored.bytes, DocChangeOf(a)};
      });
}

// Reads the transcript of the kind the stored analysis was made from; a blank one gives an empty
// flow list without calling the finder. The finder runs outside the lock, and its flows are
// checked against the people of the analysis stored at write time.
base::Result<Analysis> FindMeetingFlows(const base::Ctx& ctx, meeting::Store& store, std::string_view id,
                                        FlowFinder& finder) {
  auto stored = PARLOX_TRY(LoadAnalysis(store, id));
  auto src = PARLOX_TRY(LoadSourceFrom(store, id, stored.generated.transcript));
  // Present but empty, so a blank transcript clears stored flows instead of leaving the list
  // absent.
  List<Flow> found{std::in_place};
  if (!Blank(src.input.transcript)) {
    found = PARLOX_TRY(finder.FindFlows(ctx, src.input, stored));
  }
  // The flows go into the analysis as it stands when they are written (an
  // analysis made meanwhile keeps its own summary and items).
  Analysis fresh;
  PARLOX_TRY(store.ReplaceAnalysis(
      id, [&](const meeting::StoredAnalysis& now) -> base::Result<std::optional<meeting::AnalysisUpdate>> {
        // An analysis removed while the finder ran makes the whole call fail with kErrNoAnalysis.
        if (!now.bytes) return base::Fail(meeting::kErrNoAnalysis);
        fresh = PARLOX_TRY(DecodeStored(*now.bytes));
        auto checked = ValidateFlows(found, fresh.people, src.lines);
        fresh.flows = std::move(checked.flows);
        // Earlier flow issues are replaced by this search's notes; other issues stay.
        List<std::string> issues = WithoutFlowIssues(fresh.issues);
        for (auto& n : checked.notes) Present(issues).push_back(std::move(n));
        fresh.issues = std::move(issues);
        meeting::AnalysisUpdate update{EncodeAnalysis(fresh), {}};
        // An analysis whose copy into the document was never written gets it now.
        if (now.pending) update.change = DocChangeOf(fresh);
        return update;
      }));
  // The analysis as written, with the new flows and issues.
  return fresh;
}

}  // namespace parlox::summarize
