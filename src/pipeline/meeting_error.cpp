#include "pipeline/meeting_error.h"

#include <mutex>
#include <optional>
#include <string>

#include "capture/capture.h"
#include "levels/levels.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_internal.h"

namespace parlox::pipeline {
namespace {

std::optional<MeetingError> InputError(const std::optional<capture::SourceFault>& fault, CaptureErrorKind lost) {
  if (!fault) return std::nullopt;
  switch (fault->cause) {
    case capture::SourceFault::Cause::kSoundServer:
      return MeetingError{fault->message, CaptureErrorKind::kSoundServerLost};
    case capture::SourceFault::Cause::kUnusable:
      return MeetingError{fault->message, CaptureErrorKind::kDeviceUnavailable};
    case capture::SourceFault::Cause::kDeviceLost: break;
  }
  return MeetingError{fault->message, lost};
}

}  // namespace

std::optional<MeetingError> Pipeline::CurrentError() const {
  const Shared& s = *s_;
  std::optional<std::string> recording_fault, transcript_fault, sync_fault;
  {
    std::lock_guard l(s.fault_mu);
    recording_fault = s.recording_fault;
    transcript_fault = s.transcript_fault;
    sync_fault = s.sync_fault;
  }
  if (s.mixer) {
    const capture::MixerStats st = s.mixer->Stats();
    auto mic = InputError(st.mic.fault, CaptureErrorKind::kMicLost);
    auto sys = InputError(st.system.fault, CaptureErrorKind::kSystemLost);
    // Nothing captures: a sound server that stopped is why, whichever input
    // says so (a microphone waited for from the start says only that it is
    // missing), else both devices are gone, and the error names each.
    if (mic && sys) {
      if (sys->kind == CaptureErrorKind::kSoundServerLost) return sys;
      if (mic->kind == CaptureErrorKind::kSoundServerLost) return mic;
      return MeetingError{mic->message + "; " + sys->message, CaptureErrorKind::kInputsLost};
    }
    // One input of two gone from its device (or never opened) while the
    // other captures into a recording that is being written: the meeting
    // still records that one.
    auto one_lost = [&](MeetingError e, Input other) {
      const bool device_lost = e.kind == CaptureErrorKind::kMicLost || e.kind == CaptureErrorKind::kSystemLost ||
                               e.kind == CaptureErrorKind::kDeviceUnavailable;
      if (device_lost && s.mixer->HasInput(other == Input::kSystem) && !recording_fault) e.still_recording = other;
      return e;
    };
    if (mic) return one_lost(*mic, Input::kSystem);
    if (sys) return one_lost(*sys, Input::kMic);
  } else if (auto e = InputError(s.source->Fault(), CaptureErrorKind::kMicLost)) {
    return e;
  }
  if (recording_fault) return MeetingError{*recording_fault, CaptureErrorKind::kWriteFailed};
  if (transcript_fault) return MeetingError{*transcript_fault, CaptureErrorKind::kWriteFailed};
  if (sync_fault) return MeetingError{*sync_fault, CaptureErrorKind::kWriteFailed};
  if (s.levels) {
    if (auto err = s.levels->WriteError()) {
      return MeetingError{detail::WriteFailure("the audio levels", *err), CaptureErrorKind::kWriteFailed};
    }
  }
  return std::nullopt;
}

}  // namespace parlox::pipeline
