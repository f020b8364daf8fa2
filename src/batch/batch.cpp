#include "batch/batch.h"

#include <set>

#include "audio/wav.h"
#include "base/fs.h"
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

base::Status Refine(const base::Ctx& ctx, meeting::Store& store, std::string_view id, stt::BatchEngine* engine,
                    translate::Translator* translator) {
  auto m = PARLOX_TRY(store.Get(id));
  if (m.Active()) return base::Fail(kErrMeetingActive);
  auto audio = PARLOX_TRY(store.AudioPath(id));
  if (!engine) return base::Ok();
  // An ended meeting has no writer: a header left short by a recorder that
  // died is brought up to the samples on disk before they are read.
  if (audio.ends_with(".wav")) (void)audio::RepairHeader(audio);

  auto lines = PARLOX_TRY(engine->TranscribeFile(ctx, audio, OptionsFor(m)));

  // A missing or unreadable level file leaves the lines without a source.
  const std::vector<levels::Row> rows = levels::Read(base::fs::JoinPath(base::fs::DirName(audio), "levels.jsonl")).rows;

  const base::Time zero;
  const std::string lang_a = base::ToLower(base::TrimSpace(m.lang));
  for (auto& u : lines) {
    const stt::Duration start = u.at.Sub(zero);
    u.at = m.started_at.Add(start);
    if (u.end) {
      const stt::Duration end = u.end->Sub(zero);
      u.source = levels::Attribute(rows, start, end);
      u.end = m.started_at.Add(end);
    }
    if (translator && !m.translate_to.empty() && u.translated.empty() && !ctx->Done()) {
      std::string target = m.translate_to;
      if (m.two_way) {
        // Toward the other of the two languages, as the live transcript does.
        const std::string said = translate::DetectLanguage(u.text, m.lang, m.translate_to);
        target = said == lang_a ? m.translate_to : m.lang;
      }
      if (!target.empty()) {
        auto tctx = base::WithTimeout(ctx, kTranslateLimit);
        auto t = translator->Translate(tctx, u.text, target);
        tctx->Cancel();
        if (t) u.translated = std::move(*t);
      }
    }
  }
  // A request cancelled on the way keeps the refined transcript it had: lines
  // whose translation was cut short are not worth a good transcript.
  if (auto why = ctx->Err()) return base::Fail(*why);
  return store.WriteBatchTranscript(id, lines);
}

}  // namespace parlox::batch
