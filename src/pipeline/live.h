// A live meeting as its owner (the local API service) runs it: the audio
// source a meeting records, the kinds of capture failure it reports, the
// running pipeline behind an interface (so the owner can be tested with a
// fake), and what starting one takes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "capture/capture.h"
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

// The kind of a capture failure reported with a started meeting or a failed switch.
using CaptureErrorKind = std::string;
inline constexpr std::string_view kCaptureMissingAPIKey = "missing_api_key";
inline constexpr std::string_view kCaptureEngine = "engine";
inline constexpr std::string_view kCaptureDeviceUnavailable = "device_unavailable";
inline constexpr std::string_view kCaptureUnsupported = "unsupported";
inline constexpr std::string_view kCaptureInternal = "internal";

// A running live pipeline as its owner uses it.
class LivePipeline {
 public:
  virtual ~LivePipeline() = default;
  // The pipeline's source when it is a mixer, else null.
  virtual std::shared_ptr<capture::Mixer> Mixer() const = 0;
  // The engine's state, its error text, and false when the engine reports none.
  struct EngineState {
    std::string state, error;
    bool reported = false;
  };
  virtual EngineState Engine() const = 0;
  // Closes the source, drains (at most 5 s), cancels the engine, closes the files.
  virtual base::Status Stop() = 0;
};

struct PipelineArgs {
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

}  // namespace parlox::pipeline
