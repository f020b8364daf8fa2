// What keeps a meeting from recording: why its capture could not start, or
// what stops a running one now (a source that lost the sound server or its
// device, a file of the meeting that cannot be written). The service keeps
// it with the meeting and shows it in the meeting's answers, so every page
// and the tray see it.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace parlox::pipeline {

// The kind of a capture failure reported with a started meeting, a failed
// switch or a running meeting's error. Each kind has its row, and so its name
// on the wire, in kCaptureErrorKinds.
enum class CaptureErrorKind {
  kMissingAPIKey,
  kEngine,
  kDeviceUnavailable,
  kUnsupported,
  kInternal,
  kSoundServerLost,
  kMicLost,
  kSystemLost,
  kInputsLost,
  kWriteFailed,
  kNotCapturing,
};

struct CaptureErrorKindName {
  CaptureErrorKind kind;
  std::string_view name;  // "capture_error_kind" in the service's answers
};

// Every kind with its name, in the enum's order.
inline constexpr CaptureErrorKindName kCaptureErrorKinds[] = {
    // the engine has no API key
    {CaptureErrorKind::kMissingAPIKey, "missing_api_key"},
    // the engine or the pipeline could not start
    {CaptureErrorKind::kEngine, "engine"},
    // an input could not be opened
    {CaptureErrorKind::kDeviceUnavailable, "device_unavailable"},
    // system audio cannot be captured here
    {CaptureErrorKind::kUnsupported, "unsupported"},
    // anything else
    {CaptureErrorKind::kInternal, "internal"},
    // the sound server went away while recording
    {CaptureErrorKind::kSoundServerLost, "sound_server_lost"},
    // the microphone went away while recording
    {CaptureErrorKind::kMicLost, "mic_lost"},
    // the computer's audio output went away while recording
    {CaptureErrorKind::kSystemLost, "system_lost"},
    // both inputs of a meeting of both went away from their devices
    {CaptureErrorKind::kInputsLost, "inputs_lost"},
    // a file of the meeting cannot be written
    {CaptureErrorKind::kWriteFailed, "write_failed"},
    // no capture runs for the meeting, nor is one starting: it was made
    // without an engine, or left open by a program that quit
    {CaptureErrorKind::kNotCapturing, "not_capturing"},
};

// Row i names the kind whose value is i, so a kind finds its row at once.
constexpr bool CaptureErrorKindsInOrder() {
  for (size_t i = 0; i < std::size(kCaptureErrorKinds); ++i) {
    if (static_cast<size_t>(kCaptureErrorKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(CaptureErrorKindsInOrder(), "kCaptureErrorKinds lists the kinds in the enum's order");

// The kind's name in the service's answers ("capture_error_kind").
constexpr std::string_view WireText(CaptureErrorKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < std::size(kCaptureErrorKinds) ? kCaptureErrorKinds[i].name : "internal";
}

// An input a meeting records: the microphone or the computer's own audio.
enum class Input { kMic, kSystem };

// The input's name in the service's answers ("mic" or "system", as in a
// source mode).
constexpr std::string_view WireText(Input input) { return input == Input::kMic ? "mic" : "system"; }

// A meeting's error: whole words (the tray shows them after "Not recording: ")
// and its kind.
struct MeetingError {
  std::string message;
  CaptureErrorKind kind = CaptureErrorKind::kInternal;
  // The input a meeting that records both still records while the error has
  // taken the other one; nullopt when the error leaves nothing recording.
  std::optional<Input> still_recording;
  bool operator==(const MeetingError&) const = default;
};

}  // namespace parlox::pipeline
