// A live meeting as its owner (the local API service) runs it: the audio
// source a meeting records, the kinds of capture failure it reports, the
// running pipeline behind an interface (so the owner can be tested with a
// fake), and what starting one takes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "capture/capture.h"
#include "meeting/meeting.h"
#include "pipeline/meeting_error.h"
#include "pipeline/pipeline.h"
#include "stt/stt.h"

namespace parlox::meeting {
class Store;
}
namespace parlox::translate {
class Translator;
}

namespace parlox::pipeline {

// The audio source of a meeting: "mic", "system" or "both" (empty means "mic").
using SourceMode = std::string;
inline constexpr std::string_view kSourceMic = "mic";
inline constexpr std::string_view kSourceSystem = "system";
inline constexpr std::string_view kSourceBoth = "both";

// A running live pipeline as its owner uses it.
class LivePipeline {
 public:
  virtual ~LivePipeline() = default;
  // The pipeline's source when it is a mixer, else null.
  virtual std::shared_ptr<capture::Mixer> Mixer() const = 0;
  // The engine's state, its error text, and false when the engine reports
  // none; how far transcription is behind the recording, and how much audio
  // the service does not take (Pipeline::EngineState).
  struct EngineState {
    std::string state, error;
    bool reported = false;
    std::chrono::nanoseconds behind{0}, unsent{0};
  };
  virtual EngineState Engine() const = 0;
  // Why lines are stored untranslated right now (the translator failed or
  // gave no answer in time, and has answered none since), or nullopt.
  virtual std::optional<std::string> TranslatorError() const { return std::nullopt; }
  // Whether translation keeps up with the lines (Pipeline::TranslationBehind).
  virtual TranslationLag TranslationBehind() const { return {}; }
  // Calls `read` and gives the lines handed over and not stored by then, in
  // order (Pipeline::WaitingLines).
  virtual std::vector<meeting::Utterance> WaitingLines(const std::function<void()>& read) const {
    read();
    return {};
  }
  // What keeps the meeting from recording right now (and what it still
  // records, if anything), or nullopt while it records as it should.
  virtual std::optional<MeetingError> CurrentError() const = 0;
  // An end of the meeting is about to be recorded: the lines finished from
  // now on are kept even once it is (Pipeline::EndComing). An end that could
  // not be recorded takes that back with EndNotRecorded; one recorded is
  // followed by Stop.
  virtual void EndComing() = 0;
  virtual void EndNotRecorded() = 0;
  // Closes the source, drains (Pipeline::Stop's limit), cancels the engine, closes the files.
  virtual base::Status Stop() = 0;
};

struct PipelineArgs {
  // Cuts the opening of the engine's stream short (null: never): the start's context.
  base::Ctx ctx;
  std::shared_ptr<meeting::Store> store;
  std::string meeting_id;
  std::shared_ptr<capture::Mixer> mixer;
  std::shared_ptr<stt::StreamEngine> engine;
  std::string wav_path;
  stt::Options options;
  std::shared_ptr<translate::Translator> translator;  // may be null
};

// Starts a Pipeline over the arguments.
base::Result<std::shared_ptr<LivePipeline>> StartPipeline(PipelineArgs args);

// How a live meeting opens its audio inputs. Each asks the sound server,
// which may take seconds to answer, or never: once `stop` is done each
// returns at once (capture's own do).
struct Inputs {
  // Opens a microphone: a device id, or "" for the default (capture::NewMicSource).
  std::function<base::Result<std::shared_ptr<capture::Source>>(const base::Ctx& stop, const std::string& device)>
      new_mic;
  // Whether system audio can be captured, and when not, why (capture::SystemAudioSupported).
  std::function<std::pair<bool, std::string>(const base::Ctx& stop)> system_supported;
  // Opens the capture of what the computer plays (capture::NewSystemSource).
  std::function<base::Result<std::shared_ptr<capture::Source>>(const base::Ctx& stop)> new_system;
};

// What StartLive builds a live meeting from.
struct LiveArgs {
  // Cuts the start short: the opens of the inputs and the opening of the
  // engine's stream wait on it (null: never done).
  base::Ctx ctx;
  std::shared_ptr<meeting::Store> store;
  std::string meeting_id;
  std::string wav_path;
  stt::Options options;
  std::shared_ptr<stt::StreamEngine> engine;
  SourceMode source;   // kSourceMic, kSourceSystem or kSourceBoth
  std::string device;  // the microphone's device id, "" for the default
  Inputs inputs;
  // The translator of a translated meeting (two-way or with a target
  // language), asked for only then; null when there is none.
  std::function<std::shared_ptr<translate::Translator>()> new_translator;
  // Starts the pipeline over what was built (StartPipeline, or a fake in tests).
  std::function<base::Result<std::shared_ptr<LivePipeline>>(PipelineArgs)> start;
};

// A started live meeting.
struct Live {
  std::shared_ptr<LivePipeline> pipeline;
  // Why the microphone of a "both" meeting could not be opened ("Couldn't
  // open microphone: ..."; for one that is not there, the words its
  // meeting's error says it with); the meeting then records the system
  // audio alone until the microphone can be opened.
  std::string mic_error;
};

// The payload of StartLive's errors: what kind of capture failure it was.
struct CaptureFailure {
  CaptureErrorKind kind;
};
// A capture failure of the given kind whose text is message.
base::Error CaptureError(CaptureErrorKind kind, std::string message);
// The kind of a capture failure (CaptureErrorKind::kInternal for any other error).
CaptureErrorKind CaptureFailureKind(const base::Error& err);

// Starts a live meeting: the inputs the source mode asks for, the mixer over
// them, the translator when the options translate, then the pipeline. On a
// failure everything opened so far is closed again, and the error's kind
// (CaptureFailureKind) says what failed: kDeviceUnavailable an input,
// kUnsupported system audio here, kInternal the mixer, kWriteFailed the
// recording, kEngine the rest of the pipeline. A start whose context is done
// before its inputs are open fails with the context's error
// (base::kErrCanceled), waiting for no open once cut; one cut while the
// engine's stream opens ends that opening at once (kEngine).
//
// A "both" meeting whose microphone cannot be opened records the system
// audio alone when it can (Live::mic_error tells why). Its microphone, the
// chosen one or else the default, is waited for (capture::AwaitSource), and
// the meeting's error says it is missing (kMicLost) until it is there; a
// device that can never be a microphone (capture::NeverAMicrophone) is not
// waited for, and the error keeps the start's reason (kDeviceUnavailable).
base::Result<Live> StartLive(LiveArgs args);

}  // namespace parlox::pipeline
