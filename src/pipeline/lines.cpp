/*
 * Carries finished lines from the pending queue to the store on the lines thread, translating
 * first those that want it. Each RunLines pass asks for at most one translation, stores lines from
 * the front, then writes gaps. shown_mu is held across each append and its pop, and by
 * WaitingLines across its read and copy, so neither sees a line half moved.
 */
#include "pipeline/pipeline_internal.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "meeting/meeting.h"
#include "meeting/store.h"
#include "pipeline/pipeline.h"
#include "translate/translate.h"

namespace parlox::pipeline {
namespace {

// How often lines the store could not take are offered to it again.
constexpr auto kRetryUnsaved = std::chrono::seconds(1);

}  // namespace

// Storable when no translation is wanted, or when one was asked for but the meeting's context is
// done, so the line is stored without the answer.
bool Pipeline::Shared::Storable(const Pending& p) const {
  return p.ask == Pending::Ask::kNo || (p.ask == Pending::Ask::kAsked && ctx->Done());
}

// Stores strictly from the front, so one line still waiting for its translation holds back every
// line after it. The line is copied under lmu but appended without it, so a translation can land
// meanwhile.
void Pipeline::Shared::SaveLines() {
  const std::function<bool()> ending = [this] { return draining.load() || ends_coming.load() > 0; };
  for (;;) {
    std::lock_guard shown(shown_mu);
    meeting::Utterance u;
    {
      std::lock_guard l(lmu);
      if (pending.empty() || !Storable(pending.front())) break;
      u = pending.front().line;
    }
    auto saved = store->Append(id, u, ending);
    std::lock_guard l(lmu);
    Pending& p = pending.front();
    // tried makes each line count once in handled, however often its append is retried.
    if (!p.tried) handled.fetch_add(1);
    // kErrNotActive drops the line as a success does; any other failure leaves it at the front for
    // the next pass, at most kRetryUnsaved later.
    if (!saved && !base::IsError(saved.error(), meeting::kErrNotActive)) {
      p.tried = true;
      SetFault(&Shared::transcript_fault, detail::WriteFailure("the transcript", saved.error()));
      return;
    }
    pending.pop_front();
  }
  SetFault(&Shared::transcript_fault, std::nullopt);
}

// Runs under lmu, one translation at a time. While the translator is down or the meeting stops,
// every wanting line goes untranslated, and a down translator gets one probe with the newest such
// line.
void Pipeline::Shared::AskTranslator() {
  if (translating) return;
  auto wanted = [](const Pending& p) { return p.ask == Pending::Ask::kWanted; };
  auto first = std::find_if(pending.begin(), pending.end(), wanted);
  if (first == pending.end()) return;
  if (translator_down || ctx->Done()) {
    if (translator_down && !probing && !ctx->Done()) {
      const Pending& last = *std::find_if(pending.rbegin(), pending.rend(), wanted);
      probing = true;
      asides.Spawn(ctx, [this, text = last.line.text, target = last.target](const base::Ctx& probe_ctx) {
        Probe(probe_ctx, text, target);
      });
    }
    for (auto& p : pending)
      if (wanted(p)) p.ask = Pending::Ask::kNo;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  for (auto it = first; it != pending.end(); ++it) {
    if (!wanted(*it)) continue;
    // A line that waited over keep_up behind another is given up and counted, so translation moves
    // on toward the newest lines.
    if (it->behind_another && now - it->came > limits.keep_up) {
      it->ask = Pending::Ask::kNo;
      ++left_untranslated;
      behind_now = true;
      continue;
    }
    it->ask = Pending::Ask::kAsked;
    translating = true;
    const bool started =
        asides.Spawn(ctx, [this, text = it->line.text, target = it->target](const base::Ctx& translate_ctx) {
          Translate(translate_ctx, text, target);
        });
    if (!started) {
      it->ask = Pending::Ask::kNo;
      translating = false;
    }
    return;
  }
}

std::string Pipeline::Shared::TranslateFailure(const base::Error& err) const {
  if (base::IsError(err, base::kErrDeadlineExceeded)) return "no answer within " + base::SpanText(limits.translate);
  return err.Message();
}

// The first kAsked line gets the answer; with one translation at a time it is the one asked for.
// changed wakes RunLines to store it.
void Pipeline::Shared::Translate(const base::Ctx& translate_ctx, const std::string& text, const std::string& target) {
  const base::Ctx limited = base::WithTimeout(translate_ctx, limits.translate);
  auto t = translator->Translate(limited, text, target);
  limited->Cancel();
  std::lock_guard l(lmu);
  translating = false;
  changed = true;
  lcv.notify_all();
  auto it =
      std::find_if(pending.begin(), pending.end(), [](const Pending& p) { return p.ask == Pending::Ask::kAsked; });
  if (it != pending.end()) {
    it->ask = Pending::Ask::kNo;
    if (t) {
      it->line.translated = std::move(*t);
      if (!it->behind_another) behind_now = false;
    }
  }
  if (!t && !ctx->Done()) translator_down = TranslateFailure(t.error());  // not when the stop cut it short
}

// The answer is dropped: a success only clears translator_down, so the next pass translates again.
void Pipeline::Shared::Probe(const base::Ctx& probe_ctx, const std::string& text, const std::string& target) {
  const base::Ctx limited = base::WithTimeout(probe_ctx, limits.translate);
  auto t = translator->Translate(limited, text, target);
  limited->Cancel();
  std::lock_guard l(lmu);
  probing = false;
  if (t) {
    translator_down.reset();
  } else if (!probe_ctx->Done()) {
    translator_down = TranslateFailure(t.error());
  }
}

// Wakes on a change, on the context ending, or every kRetryUnsaved; the pass that finds results
// ended and every pending line storable is the last.
void Pipeline::Shared::RunLines() {
  auto reg = ctx->OnDone([this] {
    std::lock_guard l(lmu);
    changed = true;
    lcv.notify_all();
  });
  for (;;) {
    bool last;
    {
      std::unique_lock l(lmu);
      lcv.wait_for(l, kRetryUnsaved, [&] { return changed; });
      changed = false;
      AskTranslator();
      last = results_ended &&
             std::all_of(pending.begin(), pending.end(), [this](const Pending& p) { return Storable(p); });
    }
    SaveLines();
    WriteGaps(last);
    if (last) break;
  }
  MarkDone(&Shared::results_done);
}

std::optional<std::string> Pipeline::TranslatorError() const {
  std::lock_guard l(s_->lmu);
  return s_->translator_down;
}

TranslationLag Pipeline::TranslationBehind() const {
  std::lock_guard l(s_->lmu);
  return TranslationLag{s_->behind_now, s_->left_untranslated};
}

// Takes shown_mu before lmu, in the same order SaveLines does.
std::vector<meeting::Utterance> Pipeline::WaitingLines(const std::function<void()>& read) const {
  std::lock_guard shown(s_->shown_mu);
  read();
  std::lock_guard l(s_->lmu);
  std::vector<meeting::Utterance> lines;
  lines.reserve(s_->pending.size());
  for (const auto& p : s_->pending) lines.push_back(p.line);
  return lines;
}

uint64_t Pipeline::HandledLines() const { return s_->handled.load(); }

}  // namespace parlox::pipeline
