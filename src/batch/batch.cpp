#include "batch/batch.h"

#include <algorithm>
#include <map>
#include <set>

#include "audio/wav.h"
#include "base/fs.h"
#include "base/time.h"
#include "base/unicode.h"
#include "levels/levels.h"
#include "meeting/guests.h"

namespace parlox::batch {

std::vector<std::string> ContextTerms(const meeting::Meeting& m) {
  std::vector<std::string> terms = m.participants;
  std::set<std::string> seen;
  for (const auto& p : terms) seen.insert(base::ToLower(p));
  for (const auto& g : meeting::GuestNames(m.guests)) {
    if (seen.insert(base::ToLower(g)).second) terms.push_back(g);
  }
  return terms;
}

stt::Options OptionsFor(const meeting::Meeting& m) {
  stt::Options o;
  o.lang = m.lang;
  o.translate_to = m.translate_to;
  o.language_b = m.two_way ? m.translate_to : "";
  o.two_way = m.two_way;
  o.title = m.title;
  o.context_terms = ContextTerms(m);
  return o;
}

base::Status CheckRefinable(meeting::Store& store, std::string_view id) {
  auto m = PARLOX_TRY(store.Get(id));
  if (m.Active()) return base::Fail(kErrMeetingActive);
  PARLOX_TRY(store.AudioPath(id));
  return base::Ok();
}

namespace {

size_t TranslatedCount(const std::vector<meeting::Utterance>& lines) {
  return size_t(std::count_if(lines.begin(), lines.end(), [](const auto& u) { return !u.translated.empty(); }));
}

// Translates the lines that have no translation yet, within the limits. A
// line the translator fails on, or that is left when a limit is reached,
// takes the translation `earlier` holds for the same text, if any.
TranslationReport TranslateLines(const base::Ctx& ctx, const meeting::Meeting& m,
                                 std::vector<meeting::Utterance>& lines, translate::Translator* translator,
                                 const TranslateLimits& limits, const std::vector<meeting::Utterance>& earlier) {
  TranslationReport report;
  if (m.translate_to.empty()) return report;
  std::map<std::string, std::string, std::less<>> kept;
  for (const auto& u : earlier) {
    if (!u.translated.empty()) kept.emplace(u.text, u.translated);
  }
  const std::string lang_a = base::ToLower(base::TrimSpace(m.lang));
  auto all = base::WithTimeout(ctx, limits.whole);
  int in_a_row = 0;
  std::string stop;  // why the translator is asked no more
  if (!translator) stop = "no translator is set up";
  for (auto& u : lines) {
    if (!u.translated.empty() || ctx->Done()) continue;
    std::string target = m.translate_to;
    if (m.two_way) {
      // Toward the other of the two languages, as the live transcript does.
      const std::string said = translate::DetectLanguage(u.text, m.lang, m.translate_to);
      target = said == lang_a ? m.translate_to : m.lang;
    }
    if (target.empty()) continue;
    ++report.needed;
    if (stop.empty() && all->Done() && !ctx->Done()) {
      stop = fmt::format("the translation took longer than its limit of {}", base::SpanText(limits.whole));
    }
    std::string why = stop;
    if (why.empty()) {
      auto line_ctx = base::WithTimeout(all, limits.line);
      auto t = translator->Translate(line_ctx, u.text, target);
      const bool line_late = line_ctx->Done() && !all->Done();
      line_ctx->Cancel();
      if (t && !base::TrimSpace(*t).empty()) {
        u.translated = std::move(*t);
        ++report.translated;
        in_a_row = 0;
        continue;
      }
      if (ctx->Done()) continue;
      if (all->Done()) {
        why = stop = fmt::format("the translation took longer than its limit of {}", base::SpanText(limits.whole));
      } else if (line_late) {
        why = fmt::format("the translator did not answer within {}", base::SpanText(limits.line));
      } else {
        why = t ? "the translator answered an empty translation" : t.error().Message();
      }
      if (++in_a_row >= limits.failures_in_a_row && stop.empty()) stop = why;
    }
    if (report.error.empty()) report.error = why;
    if (auto it = kept.find(u.text); it != kept.end()) {
      u.translated = it->second;
      ++report.kept;
    } else {
      ++report.untranslated;
    }
  }
  all->Cancel();
  return report;
}

}  // namespace

base::Result<Transcription> Transcribe(const base::Ctx& ctx, const meeting::Meeting& m, const std::string& audio,
                                       stt::BatchEngine& engine, translate::Translator* translator,
                                       const TranslateLimits& limits, const EarlierTranscript& earlier) {
  // An ended meeting has no writer: a header left short by a recorder that
  // died is brought up to the samples on disk before they are read. An
  // imported recording had no recorder, and is read as it came.
  if (audio.ends_with(".wav") && !m.imported) (void)audio::RepairHeader(audio);

  auto transcribed = engine.TranscribeFile(ctx, audio, OptionsFor(m));
  // A refine its caller ended is no failure of the engine's.
  if (!transcribed && !(ctx && ctx->Done())) {
    const base::Error& err = transcribed.error();
    return base::Fail(base::Error::Typed(TranscriptionFailed{}, err.Message(), err));
  }
  Transcription t;
  t.lines = PARLOX_TRY(std::move(transcribed));
  std::vector<meeting::Utterance>& lines = t.lines;
  // Stored as live lines are, trimmed, whatever the engine: a blank line holds nothing.
  for (auto& u : lines) {
    u.text = std::string(base::TrimSpace(u.text));
    u.translated = std::string(base::TrimSpace(u.translated));
  }
  std::erase_if(lines, [](const meeting::Utterance& u) { return u.text.empty(); });
  // What the new transcript would replace; it is read before anything is
  // decided, so a refine that cannot tell what it replaces replaces nothing.
  const std::vector<meeting::Utterance> before = PARLOX_TRY_WRAP(earlier(), "read the earlier refined transcript");
  if (lines.empty() && !before.empty()) {
    return base::Fail(base::Error::WithCause(
        fmt::format("the transcription holds no speech, so the earlier refined transcript ({} lines) is kept",
                    before.size()),
        kErrNothingHeard));
  }

  // A missing or unreadable level file leaves the lines without a source.
  const std::vector<levels::Row> rows = levels::Read(base::fs::JoinPath(base::fs::DirName(audio), "levels.jsonl")).rows;

  const base::Time zero;
  for (auto& u : lines) {
    const stt::Duration start = u.at.Sub(zero);
    u.at = m.started_at.Add(start);
    if (u.end) {
      const stt::Duration end = u.end->Sub(zero);
      u.source = levels::Attribute(rows, start, end);
      u.end = m.started_at.Add(end);
    }
  }
  t.report.lines = lines.size();
  t.report.translation = TranslateLines(ctx, m, lines, translator, limits, before);
  // A request cancelled on the way keeps the refined transcript it had: lines
  // whose translation was cut short are not worth a good transcript.
  if (auto why = ctx->Err()) return base::Fail(*why);
  const TranslationReport& tr = t.report.translation;
  if (tr.Failed() && TranslatedCount(lines) < TranslatedCount(before)) {
    return base::Fail(base::Error::WithCause(
        fmt::format("translation failed: {}; {} of {} lines could not be translated, so the earlier refined "
                    "transcript and its translations are kept",
                    tr.error, tr.untranslated, tr.needed),
        kErrTranslationLost));
  }
  return t;
}

base::Result<RefineReport> Refine(const base::Ctx& ctx, meeting::Store& store, std::string_view id,
                                  stt::BatchEngine* engine, translate::Translator* translator,
                                  const TranslateLimits& limits, const DocChange& change) {
  auto m = PARLOX_TRY(store.Get(id));
  if (m.Active()) return base::Fail(kErrMeetingActive);
  auto audio = PARLOX_TRY(store.AudioPath(id));
  if (!engine) return RefineReport{};
  const Transcription t =
      PARLOX_TRY(Transcribe(ctx, m, audio, *engine, translator, limits, [&] { return store.ReadBatchTranscript(id); }));
  if (!change) {
    PARLOX_TRY(store.WriteBatchTranscript(id, t.lines));
    return t.report;
  }
  PARLOX_TRY(store.WriteBatchTranscript(id, t.lines, [&](meeting::Meeting& doc) { return change(doc, t.lines); }));
  return t.report;
}

}  // namespace parlox::batch
