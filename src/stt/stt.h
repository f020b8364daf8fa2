// The engine contract shared by every speech-to-text engine: the audio chunk,
// the options of a transcription, the live result, the live and batch engine
// interfaces and the optional status interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/pcm.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "meeting/meeting.h"

namespace parlox::stt {

using Duration = std::chrono::nanoseconds;

// The engines take the audio chunks of capture as they are.
using audio::PCM;

// What a transcription is asked for.
struct Options {
  std::string lang;          // speech language, or language A of a two-way meeting; empty: detect
  std::string translate_to;  // translation target; empty: none
  std::string language_b;    // language B of a two-way meeting
  bool two_way = false;
  std::string title;                       // given to services that take a topic
  std::vector<std::string> context_terms;  // names and terms that help recognition
};

// Why a stretch of a stream's audio got no live transcription.
enum class GapCause {
  kBehind,   // the engine (or the pipeline before it) could not keep up and let the audio go
  kFailed,   // the service failed on it or gave no answer in time
  kNotSent,  // it never reached the service (a connection that closed or stopped reading)
  kEnded,    // the meeting ended before it was transcribed
};

// The cause's name where the meeting records it ("cause" of a live gap).
constexpr std::string_view WireText(GapCause cause) {
  switch (cause) {
    case GapCause::kBehind: return "behind";
    case GapCause::kFailed: return "failed";
    case GapCause::kNotSent: return "not_sent";
    case GapCause::kEnded: return "ended";
  }
  return "failed";
}

// A stretch without live transcription: why, and the service's own reason
// when there is one (empty otherwise).
struct Gap {
  GapCause cause = GapCause::kFailed;
  std::string error;
  bool operator==(const Gap&) const = default;
};

// One recognised piece of a live stream. Start and End are offsets from the
// first sample sent on the stream.
//
// A result may instead tell that the audio from Start to End got no live
// transcription (`gap`): it carries no text, so a consumer that stores only
// final results with text passes it by.
struct Result {
  std::string text;
  std::string speaker;     // empty when the engine labels no speakers
  std::string translated;  // the engine's own translation, empty when none
  bool final = false;
  Duration start{0};
  Duration end{0};
  std::optional<Gap> gap;

  // Only a timed result is placed on the meeting's clock and attributed.
  bool Timed() const { return end > Duration::zero(); }
};

// The end of a gap that runs to the end of the stream: none of the audio
// handed to the stream from its start on gets live transcription (a service
// that closed the stream while the meeting goes on).
inline constexpr Duration kStreamEnd = Duration::max();

// The result that says the audio from start to end got no live transcription.
inline Result GapResult(Duration start, Duration end, GapCause cause, std::string error = "") {
  Result r;
  r.final = true;
  r.start = start;
  r.end = end;
  r.gap = Gap{cause, std::move(error)};
  return r;
}

// The two queues of a live stream, both unbuffered. The caller sends PCM
// chunks into `audio` and closes it on every way out (also after a
// cancellation); the engine closes `results` exactly once.
struct StreamQueues {
  std::shared_ptr<base::Channel<PCM>> audio;
  std::shared_ptr<base::Channel<Result>> results;
  // The stream's tasks (null for an engine that keeps its own). They belong
  // to the queues, not to the engine, so a stream outlives the engine value;
  // when the last copy of the queues goes, they are stopped and joined.
  std::shared_ptr<base::TaskGroup> tasks;
};

// "streaming", "error", "reconnecting" (the connection was lost and is being
// dialled again; the error text says why it was lost), or empty (no stream
// has connected yet).
using EngineState = std::string;
inline constexpr const char* kStateStreaming = "streaming";
inline constexpr const char* kStateError = "error";
inline constexpr const char* kStateReconnecting = "reconnecting";

// A state and the error text that belong together, and how far the stream
// is behind the audio handed to it.
struct EngineStatusInfo {
  EngineState state;
  std::string err;
  // Audio handed to the stream and not transcribed yet: waiting in the
  // engine, or sent and not answered. Zero for an engine that does not tell.
  Duration behind{0};
  // Audio the service does not take: the engine holds it and cannot write it
  // to the service yet (a connection that stopped reading), told as how long
  // the oldest of it has waited. Zero for an engine that does not tell, and
  // while writes complete.
  Duration unsent{0};
};

// The live engine.
class StreamEngine {
 public:
  virtual ~StreamEngine() = default;
  // Opens a stream. On an error no queue is given and no task runs.
  // Cancelling ctx aborts the stream; the caller must cancel ctx after every
  // stream, also after a normal end.
  virtual base::Result<StreamQueues> Stream(const base::Ctx& ctx, const Options& opts) = 0;
  virtual bool SupportsDiarization() const = 0;
  // Yes when the engine translates by itself and fills Result::Translated.
  virtual bool SupportsTranslation() const = 0;
  // Yes when the engine tells the state of its stream through EngineStatus.
  virtual bool ReportsStatus() const { return false; }
  // The current status pair, or two empty texts while there is none.
  virtual EngineStatusInfo EngineStatus() const { return {}; }
  // How long a stream may take, once its audio has ended, to hand over the
  // last of its results when its service answers within its limits; zero for
  // an engine that finishes within the caller's own drain limit.
  virtual std::chrono::nanoseconds FinishLimit() const { return std::chrono::nanoseconds::zero(); }
};

// A file engine's answer that holds no transcript (no list of lines, or one of
// the wrong type); the engine's own error names what was missing and wraps this.
inline const base::Error kErrNoTranscript = base::Error::Fixed("the answer holds no transcript");
// An error with this text that is recognised as kErrNoTranscript.
inline base::Error NoTranscript(std::string message) {
  return base::Error::WithCause(std::move(message), kErrNoTranscript);
}

// The file engine. Lines are timed from the zero time: At = zero time plus the
// start offset, End (when given) = zero time plus the end offset.
class BatchEngine {
 public:
  virtual ~BatchEngine() = default;
  virtual base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx& ctx, const std::string& path,
                                                                       const Options& opts) = 0;
};

// Seconds (floating point) to a duration, truncated towards zero.
Duration SecondsDuration(double seconds);
// Both durations, or two zero durations unless end > start and end > 0.
std::pair<Duration, Duration> SecondsSpan(double start, double end);

}  // namespace parlox::stt
