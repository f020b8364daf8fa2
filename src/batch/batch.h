// Re-transcription of a recording ("refine"): a batch engine transcribes the
// meeting's audio again; the lines are placed on the meeting's clock,
// attributed from the level file, translated where needed and stored as the
// refined transcript.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "meeting/meeting.h"
#include "meeting/store.h"
#include "stt/stt.h"
#include "translate/translate.h"

namespace parlox::batch {

inline const base::Error kErrMeetingActive = base::Error::Fixed("meeting is still active");
// The store's own error value, so that a caller can compare with either.
inline const base::Error& kErrNoAudio = meeting::kErrNoAudio;

// A refine whose lines come out empty while the refined transcript it would
// replace holds lines; that transcript is kept.
inline const base::Error kErrNothingHeard = base::Error::Fixed("the transcription holds no speech");
// A refine whose translator failed would leave fewer lines translated than
// the refined transcript it would replace; that transcript is kept.
inline const base::Error kErrTranslationLost = base::Error::Fixed("translation failed");

// The batch engine failed: its service, or the way to it (a refused
// request, an answer without a transcript, a stalled transfer, a job that
// took too long). The engine's error, its text and identity kept, carries
// this; a refine whose caller ended it does not.
struct TranscriptionFailed {};

// Longest wait for one line's translation.
inline constexpr auto kTranslateLimit = std::chrono::seconds(20);
// Longest time the translation of a whole transcript may take.
inline constexpr auto kTranslateAllLimit = std::chrono::minutes(10);
// Failed lines in a row after which the translator is not asked again.
inline constexpr int kTranslateFailuresInARow = 3;

// The bounds of a refine's translation; the lines left when one is reached
// stay untranslated.
struct TranslateLimits {
  std::chrono::nanoseconds line = kTranslateLimit;
  std::chrono::nanoseconds whole = kTranslateAllLimit;
  int failures_in_a_row = kTranslateFailuresInARow;
};

// What happened to the translations of a refine's lines.
struct TranslationReport {
  int needed = 0;        // lines without a translation of the engine's own
  int translated = 0;    // translated now
  int kept = 0;          // given the translation the earlier refined transcript had for the same text
  int untranslated = 0;  // left without a translation
  std::string error;     // why the translator failed (its first reason); empty when it never did

  bool Failed() const { return !error.empty(); }
};

// What a refine stored.
struct RefineReport {
  size_t lines = 0;
  TranslationReport translation;
};

// A recording transcribed: its lines placed on the meeting's clock,
// attributed and translated, ready to be stored as the refined transcript,
// and what became of their translations.
struct Transcription {
  std::vector<meeting::Utterance> lines;
  RefineReport report;
};

// The refined transcript that a transcription would replace (none for a
// meeting that has none), read once the engine has answered.
using EarlierTranscript = std::function<base::Result<std::vector<meeting::Utterance>>()>;

// A change of the meeting's document that goes with a refined transcript,
// given the transcript's lines as they are stored.
using DocChange = std::function<base::Status(meeting::Meeting& doc, const std::vector<meeting::Utterance>& lines)>;

// No error when the meeting exists, has ended and has a recording.
base::Status CheckRefinable(meeting::Store& store, std::string_view id);

// Transcribes the meeting's recording with `engine` and stores the refined
// transcript. Without an engine nothing is transcribed or written; once ctx
// is cancelled nothing is written either (the earlier refined transcript stays).
//
// The earlier refined transcript also stays, and the refine fails, when the
// new one would take from it: no lines where it had some (kErrNothingHeard),
// or fewer translated lines because the translator failed
// (kErrTranslationLost). A line the translator fails on takes the translation
// the earlier transcript had for the same text. The translator gets
// `limits.line` a line, `limits.whole` for all of them, and is asked no more
// after `limits.failures_in_a_row` failures in a row.
//
// `change`, when given, changes the document together with the refined
// transcript: both are written, or neither.
base::Result<RefineReport> Refine(const base::Ctx& ctx, meeting::Store& store, std::string_view id,
                                  stt::BatchEngine* engine, translate::Translator* translator,
                                  const TranslateLimits& limits = {}, const DocChange& change = {});

// Transcribes the recording at `audio` of the meeting `m` with `engine` and
// makes its lines as Refine stores them, storing nothing: Refine's steps
// between the engine and the store, for a meeting not in the library yet
// (an import). `earlier` gives what the lines would replace; Refine's
// refusals to take from it apply.
base::Result<Transcription> Transcribe(const base::Ctx& ctx, const meeting::Meeting& m, const std::string& audio,
                                       stt::BatchEngine& engine, translate::Translator* translator,
                                       const TranslateLimits& limits, const EarlierTranscript& earlier);

// The options given to the batch engine for a meeting.
stt::Options OptionsFor(const meeting::Meeting& m);
// Participants in order, then guest names not yet present (case-insensitively).
std::vector<std::string> ContextTerms(const meeting::Meeting& m);

}  // namespace parlox::batch
