// One live meeting in motion: the meeting's audio goes to audio.wav, the
// level file and the live engine, and every final result of the engine
// becomes a line of the live transcript, translated and attributed to the
// microphone or the computer's audio where it can be.
//
// No stage waits for the next. A capture task records every window and
// queues it for the engine in a bounded backlog (about 30 s) that drops new
// windows, and counts them, while the engine does not keep up. A result task
// takes each result as the engine hands it over, and a line task translates
// and stores the lines in order: the translator is asked for one line at a
// time, and a line that would wait longer than Limits::keep_up behind an
// earlier line's translation is stored without one (a refine of the
// recording can translate it later). Stopping is bounded, and stores every
// line the engine handed over.
//
// Audio that gets no live lines (the windows the backlog drops, the
// stretches the engine says it could not transcribe (stt::Result::gap), and
// what a stop cut the engine short on) is named in the meeting's document (live_gaps); the
// recording keeps it for a refine.
//
// The meeting's time is the recording's: lines and stretches are stamped by
// their place in the recording from its start on the wall clock, and a
// meeting ended while it recorded ends where its recording does. A sleep of
// the computer or a step of the wall clock while it records (Clocks) is a
// stretch of no length in live_gaps ("asleep", "clock_moved") whose error is
// how long it slept, or how far the clock was set, as signed seconds such as
// "3600s" or "-600s".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/capture.h"
#include "pipeline/clocks.h"
#include "pipeline/meeting_error.h"
#include "stt/stt.h"

namespace parlox::meeting {
class Store;
struct Utterance;
}  // namespace parlox::meeting
namespace parlox::translate {
class Translator;
}

namespace parlox::pipeline {

inline constexpr auto kDrainLimit = std::chrono::seconds(5);
// The causes of the stretches that name a sleep of the computer and a step
// of the wall clock.
inline constexpr std::string_view kGapAsleep = "asleep";
inline constexpr std::string_view kGapClockMoved = "clock_moved";
// How long a stop still waits for the tasks after it has cancelled the engine.
inline constexpr auto kCancelLimit = std::chrono::seconds(10);
// The longest the translator is given for one line. After a failure or no
// answer, lines are stored untranslated until it answers again
// (Pipeline::TranslatorError).
inline constexpr auto kTranslateLimit = std::chrono::seconds(10);
// Windows queued for the engine: 30 s of 20 ms windows.
inline constexpr size_t kEngineBacklog = 1500;

// The longest a live line waits behind the translation of an earlier line
// before it is stored without a translation of its own: with the limit of
// its own translation, no line waits longer than 20 s to be stored, while a
// translator taking 5 to 9 s a line still translates every line it can.
inline constexpr auto kTranslateKeepUp = std::chrono::seconds(10);

// How often what was recorded (the recording and the stored lines) is
// flushed to the disk while the meeting runs: a power cut, or a disk that
// fails, costs at most about this much of it.
inline constexpr std::chrono::seconds kSyncEvery{2};

// Limits a test may make shorter.
struct Limits {
  std::chrono::nanoseconds translate = kTranslateLimit;
  std::chrono::nanoseconds keep_up = kTranslateKeepUp;
  std::chrono::nanoseconds sync_every = kSyncEvery;
};

// Whether the translator keeps up with the speech.
struct TranslationLag {
  // A line was stored without its translation because the translator was
  // still busy, and no line has been translated in time since.
  bool behind = false;
  // Lines stored without a translation for that reason so far.
  uint64_t untranslated = 0;
  bool operator==(const TranslationLag&) const = default;
};

struct EngineStatus {
  stt::EngineState state;
  std::string err;
  bool reported = false;  // the engine reports its status (stt::StreamEngine::ReportsStatus)
  // Audio recorded and not transcribed yet: what waits in the engine's
  // backlog and what the engine says it is behind (stt::EngineStatusInfo).
  std::chrono::nanoseconds behind{0};
  // Audio the service does not take, as the engine says, told as how long
  // it has waited; while it takes none, the backlog waits for it too.
  std::chrono::nanoseconds unsent{0};
};

class Pipeline {
 public:
  struct Shared;

  // Starts recording to wav_path (and levels.jsonl beside it when the source
  // is a mixer), opens the engine's stream and starts the tasks. When the
  // engine cannot start, nothing keeps running and neither file is left behind.
  // Once `opening` is done (null: never), the opening of the engine's stream
  // ends at once (its first connection may wait on a name server that never
  // answers) and the start fails with that context's error.
  static base::Result<std::shared_ptr<Pipeline>> Start(std::shared_ptr<meeting::Store> store, std::string meeting_id,
                                                       std::shared_ptr<capture::Source> source,
                                                       std::shared_ptr<stt::StreamEngine> engine, std::string wav_path,
                                                       stt::Options opts,
                                                       std::shared_ptr<translate::Translator> translator,
                                                       Limits limits = {}, std::shared_ptr<Clocks> clocks = nullptr,
                                                       base::Ctx opening = nullptr);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // StopWithin kDrainLimit, or the engine's FinishLimit when longer; gives
  // the source's close error.
  base::Status Stop();
  // Closes the source, lets the engine drain for at most `drain`, then
  // cancels it, and finishes the level file and the WAV header. Only the
  // first call acts.
  base::Status StopWithin(std::chrono::nanoseconds drain);

  // An end of the meeting is about to be recorded: from now until the stop
  // that follows it, the lines the engine finishes are stored even once the
  // end is on record, so every line said before the recording stops is kept.
  // An end that could not be recorded takes that back with EndNotRecorded,
  // one call for each EndComing.
  void EndComing();
  void EndNotRecorded();

  EngineStatus EngineState() const;
  // Why lines are stored untranslated right now: the last translation failed
  // or got no answer in time, and none has been answered since. nullopt
  // while the translator answers (or there is none).
  std::optional<std::string> TranslatorError() const;
  // Whether translation keeps up with the lines.
  TranslationLag TranslationBehind() const;
  // Calls `read` (a read of the stored live transcript) and gives the lines
  // handed over and not stored by the time it read, in order: those waiting
  // for their translation, behind another's, or for the store to take them.
  // No line is stored meanwhile, so every line is in what `read` saw or
  // among those given, never in both.
  std::vector<meeting::Utterance> WaitingLines(const std::function<void()>& read) const;
  // What keeps the meeting from recording as it should right now, or
  // nullopt: a source without its device or sound server (both inputs gone
  // are one error, kInputsLost), then a failed write of the recording, the
  // transcript or the level file. An input gone from a meeting of both names
  // the one still recording (MeetingError::still_recording). What could not
  // be written is kept and written once writing works again.
  std::optional<MeetingError> CurrentError() const;
  // The source when it is a mixer, else null.
  std::shared_ptr<capture::Mixer> Mixer() const;
  // Windows the engine's backlog had to drop (they are in the recording).
  uint64_t EngineDroppedWindows() const;
  // Windows written to the recording so far.
  uint64_t RecordedWindows() const;
  // Lines the line task has finished with so far: stored, kept for the
  // store's next try, or refused as coming after the meeting's end.
  uint64_t HandledLines() const;

  explicit Pipeline(std::shared_ptr<Shared> s);

 private:
  std::shared_ptr<Shared> s_;
};

inline base::Result<std::shared_ptr<Pipeline>> Start(std::shared_ptr<meeting::Store> store, std::string meeting_id,
                                                     std::shared_ptr<capture::Source> source,
                                                     std::shared_ptr<stt::StreamEngine> engine, std::string wav_path,
                                                     stt::Options opts,
                                                     std::shared_ptr<translate::Translator> translator,
                                                     Limits limits = {}, std::shared_ptr<Clocks> clocks = nullptr,
                                                     base::Ctx opening = nullptr) {
  return Pipeline::Start(std::move(store), std::move(meeting_id), std::move(source), std::move(engine),
                         std::move(wav_path), std::move(opts), std::move(translator), limits, std::move(clocks),
                         std::move(opening));
}

}  // namespace parlox::pipeline
