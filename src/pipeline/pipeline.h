// One live meeting in motion: the mixed windows of the meeting's audio go to
// audio.wav and the level file, and on to the live engine; every final result
// of the engine becomes a line of the live transcript, translated and
// attributed to the microphone or the computer's audio where it can be.
//
// The recording never waits for the engine: a capture task writes every
// window to the WAV file as it arrives and queues it for the engine in a
// bounded backlog (about 30 s) that drops new windows, and counts them, while
// the engine does not keep up. Stopping is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "capture/capture.h"
#include "pipeline/meeting_error.h"
#include "stt/stt.h"

namespace parlox::meeting {
class Store;
}
namespace parlox::translate {
class Translator;
}

namespace parlox::pipeline {

inline constexpr auto kDrainLimit = std::chrono::seconds(5);
// How long a stop still waits for the tasks after it has cancelled the engine.
inline constexpr auto kCancelLimit = std::chrono::seconds(10);
// The longest one translation of a live line may take.
inline constexpr auto kTranslateLimit = std::chrono::seconds(20);
// Windows queued for the engine: 30 s of 20 ms windows.
inline constexpr size_t kEngineBacklog = 1500;

struct EngineStatus {
  stt::EngineState state;
  std::string err;
  bool reported = false;  // the engine reports its status (stt::StreamEngine::ReportsStatus)
};

class Pipeline {
 public:
  struct Shared;

  // Starts recording to wav_path (and levels.jsonl beside it when the source
  // is a mixer), opens the engine's stream and starts the tasks. When the
  // engine cannot start, nothing keeps running and neither file is left behind.
  static base::Result<std::shared_ptr<Pipeline>> Start(std::shared_ptr<meeting::Store> store, std::string meeting_id,
                                                       std::shared_ptr<capture::Source> source,
                                                       std::shared_ptr<stt::StreamEngine> engine, std::string wav_path,
                                                       stt::Options opts,
                                                       std::shared_ptr<translate::Translator> translator);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Stops with a drain limit of 5 s; gives the source's close error.
  base::Status Stop() { return StopWithin(kDrainLimit); }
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
  // What keeps the meeting from recording as it should right now: a source
  // without its device or sound server (both sources without their devices
  // are one error that names both, kInputsLost), then a failed
  // write of the recording, the transcript or the level file; nullopt while
  // all is well. An input gone from a meeting that records both leaves the
  // other recording, which the error names (MeetingError::still_recording).
  // Lines and windows that could not be written are kept and written once
  // writing works again (the recording's gap as silence).
  std::optional<MeetingError> CurrentError() const;
  // The source when it is a mixer, else null.
  std::shared_ptr<capture::Mixer> Mixer() const;
  // Windows the engine's backlog had to drop (they are in the recording).
  uint64_t EngineDroppedWindows() const;
  // Windows written to the recording so far.
  uint64_t RecordedWindows() const;

  explicit Pipeline(std::shared_ptr<Shared> s);

 private:
  std::shared_ptr<Shared> s_;
};

inline base::Result<std::shared_ptr<Pipeline>> Start(std::shared_ptr<meeting::Store> store, std::string meeting_id,
                                                     std::shared_ptr<capture::Source> source,
                                                     std::shared_ptr<stt::StreamEngine> engine, std::string wav_path,
                                                     stt::Options opts,
                                                     std::shared_ptr<translate::Translator> translator) {
  return Pipeline::Start(std::move(store), std::move(meeting_id), std::move(source), std::move(engine),
                         std::move(wav_path), std::move(opts), std::move(translator));
}

}  // namespace parlox::pipeline
