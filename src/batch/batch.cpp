#include "batch/batch.h"

#include <filesystem>
#include <set>

#include "base/unicode.h"
#include "levels/levels.h"
#include "meeting/guests.h"

namespace parlox::batch {

std::vector<std::string> ContextTerms(const meeting::Meeting& m) {
  std::vector<std::string> terms = m.Participants;
  std::set<std::string> seen;
  for (const auto& p : terms) seen.insert(base::ToLower(p));
  for (const auto& g : meeting::GuestNames(m.Guests)) {
    if (seen.insert(base::ToLower(g)).second) terms.push_back(g);
  }
  return terms;
}

stt::Options OptionsFor(const meeting::Meeting& m) {
  stt::Options o;
  o.Lang = m.Lang;
  o.TranslateTo = m.TranslateTo;
  o.LanguageB = m.TwoWay ? m.TranslateTo : "";
  o.TwoWay = m.TwoWay;
  o.Title = m.Title;
  o.ContextTerms = ContextTerms(m);
  return o;
}

base::Status CheckRefinable(meeting::Store& store, std::string_view id) {
  auto m = store.Get(id);
  if (!m) return base::Fail(m.error());
  if (m->Active()) return base::Fail(ErrMeetingActive);
  auto audio = store.AudioPath(id);
  if (!audio) return base::Fail(audio.error());
  return base::Ok();
}

base::Status Refine(const base::Ctx& ctx, meeting::Store& store, std::string_view id, stt::BatchEngine* engine,
                    translate::Translator* translator) {
  auto m = store.Get(id);
  if (!m) return base::Fail(m.error());
  if (m->Active()) return base::Fail(ErrMeetingActive);
  auto audio = store.AudioPath(id);
  if (!audio) return base::Fail(audio.error());
  if (!engine) return base::Ok();

  auto lines = engine->TranscribeFile(ctx, *audio, OptionsFor(*m));
  if (!lines) return base::Fail(lines.error());

  // A missing or unreadable level file leaves the lines without a source.
  const auto levels_path = std::filesystem::path(*audio).parent_path() / "levels.jsonl";
  const std::vector<levels::Row> rows = levels::Read(levels_path.string()).rows;

  const base::Time zero;
  const std::string lang_a = base::ToLower(base::TrimSpace(m->Lang));
  for (auto& u : *lines) {
    const stt::Duration start = u.At.Sub(zero);
    u.At = m->StartedAt.Add(start);
    if (u.End) {
      const stt::Duration end = u.End->Sub(zero);
      u.Source = levels::Attribute(rows, start, end);
      u.End = m->StartedAt.Add(end);
    }
    if (translator && !m->TranslateTo.empty() && u.Translated.empty()) {
      std::string target = m->TranslateTo;
      if (m->TwoWay) {
        // Toward the other of the two languages, as the live transcript does.
        const std::string said = translate::DetectLanguage(u.Text, m->Lang, m->TranslateTo);
        target = said == lang_a ? m->TranslateTo : m->Lang;
      }
      if (!target.empty()) {
        auto tctx = base::WithTimeout(ctx, kTranslateLimit);
        auto t = translator->Translate(tctx, u.Text, target);
        tctx->Cancel();
        if (t) u.Translated = std::move(*t);
      }
    }
  }
  return store.WriteBatchTranscript(id, *lines);
}

}  // namespace parlox::batch
