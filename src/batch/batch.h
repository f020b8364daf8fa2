// Re-transcription of a recording ("refine"): a batch engine transcribes the
// meeting's audio again; the lines are placed on the meeting's clock,
// attributed from the level file, translated where needed and stored as the
// refined transcript.
#pragma once

#include <chrono>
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

// Longest wait for one line's translation.
inline constexpr auto kTranslateLimit = std::chrono::seconds(20);

// No error when the meeting exists, has ended and has a recording.
base::Status CheckRefinable(meeting::Store& store, std::string_view id);

// Transcribes the meeting's recording with `engine` and stores the refined
// transcript. Without an engine nothing is transcribed or written; once ctx
// is cancelled nothing is written either (the earlier refined transcript stays).
base::Status Refine(const base::Ctx& ctx, meeting::Store& store, std::string_view id, stt::BatchEngine* engine,
                    translate::Translator* translator);

// The options given to the batch engine for a meeting.
stt::Options OptionsFor(const meeting::Meeting& m);
// Participants in order, then guest names not yet present (case-insensitively).
std::vector<std::string> ContextTerms(const meeting::Meeting& m);

}  // namespace parlox::batch
