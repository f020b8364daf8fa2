// What keeps a meeting from recording: why its capture could not start, or
// what stops a running one now (a source that lost the sound server or its
// device, a file of the meeting that cannot be written). The service keeps
// it with the meeting and shows it in the meeting's answers, so every page
// and the tray see it.
#pragma once

#include <string>
#include <string_view>

namespace parlox::pipeline {

// The kind of a capture failure reported with a started meeting, a failed
// switch or a running meeting's error.
enum class CaptureErrorKind {
  kMissingAPIKey,      // "missing_api_key": the engine has no API key
  kEngine,             // "engine": the engine or the pipeline could not start
  kDeviceUnavailable,  // "device_unavailable": an input could not be opened
  kUnsupported,        // "unsupported": system audio cannot be captured here
  kInternal,           // "internal": anything else
  kSoundServerLost,    // "sound_server_lost": the sound server went away while recording
  kMicLost,            // "mic_lost": the microphone went away while recording
  kSystemLost,         // "system_lost": the computer's audio output went away while recording
  kWriteFailed,        // "write_failed": a file of the meeting cannot be written
};

// The kind's text in the service's answers ("capture_error_kind").
std::string_view WireText(CaptureErrorKind kind);

// A meeting's error: whole words (the tray shows them after "Not recording: ")
// and its kind.
struct MeetingError {
  std::string message;
  CaptureErrorKind kind = CaptureErrorKind::kInternal;
  bool operator==(const MeetingError&) const = default;
};

}  // namespace parlox::pipeline
