// What the live view knows of a running meeting's capture: why it records
// nothing now, or only one of its two inputs (the service keeps that error
// with the meeting and repeats it in the meeting's answer and in every levels
// answer, with the input still recorded), and whether the service runs a live
// pipeline for it at all (a meeting whose capture never started, or one left
// open by a program that quit, has none).
import { translate } from "@/i18n";
import { ApiError } from "./api";
import { captureErrorKinds, type CaptureErrorKind, type CaptureInput, type LevelsAnswer } from "./types";

export interface CaptureState {
  error?: string;
  kind?: CaptureErrorKind;
  // The input a meeting of both still records while its error took the other.
  stillRecording?: CaptureInput;
  // The service runs no live pipeline for the meeting: nothing is recorded.
  noPipeline: boolean;
}

function kindOf(v: unknown): CaptureErrorKind | undefined {
  return captureErrorKinds.find((k) => k === v);
}

export function inputOf(v: unknown): CaptureInput | undefined {
  return v === "mic" || v === "system" ? v : undefined;
}

// What a levels answer, or the meeting's own answer, tells.
export function captureOfLevels(
  a: Pick<LevelsAnswer, "capture_error" | "capture_error_kind" | "still_recording">,
): CaptureState {
  const error = a.capture_error || undefined;
  return {
    error,
    kind: kindOf(a.capture_error_kind),
    stillRecording: error ? inputOf(a.still_recording) : undefined,
    noPipeline: false,
  };
}

// What a failed levels request tells: the service's "no_live_pipeline" says
// that the meeting records nothing (and why, when the service knows); any
// other failure tells nothing.
export function captureOfLevelsFailure(e: unknown): CaptureState | undefined {
  if (!(e instanceof ApiError) || e.code !== "no_live_pipeline") return undefined;
  const error = e.body?.capture_error;
  return {
    error: typeof error === "string" && error !== "" ? error : undefined,
    kind: kindOf(e.body?.capture_error_kind),
    noPipeline: true,
  };
}

export function sameCapture(a: CaptureState, b: CaptureState): boolean {
  return (
    a.error === b.error && a.kind === b.kind && a.stillRecording === b.stillRecording && a.noPipeline === b.noPipeline
  );
}

// Whether the meeting records nothing right now.
export function notRecording(c: CaptureState): boolean {
  return c.noPipeline || (Boolean(c.error) && !c.stillRecording);
}

// The one input of two that the meeting still records after losing the
// other, when that is so.
export function recordingOnly(c: CaptureState): CaptureInput | undefined {
  return notRecording(c) ? undefined : c.stillRecording;
}

// The inputs the meeting's error took away.
export function lostInputs(c: CaptureState): CaptureInput[] {
  switch (c.kind) {
    case "mic_lost":
      return ["mic"];
    case "system_lost":
      return ["system"];
    case "sound_server_lost":
    case "inputs_lost":
      return ["mic", "system"];
    default:
      return [];
  }
}

// The words for why the meeting records nothing, or lost an input: the
// catalogue's for what the page knows by its kind, else the service's own.
export function captureErrorText(c: CaptureState): string {
  switch (c.kind) {
    case "sound_server_lost":
      return translate("liveMeeting.captureLost.soundServer");
    case "mic_lost":
      return translate("liveMeeting.captureLost.mic");
    case "system_lost":
      return translate("liveMeeting.captureLost.system");
    case "inputs_lost":
      return translate("liveMeeting.captureLost.both");
    case "write_failed":
      // A capture that never started waits for nothing: the meeting has to start again.
      return c.noPipeline
        ? translate("liveMeeting.captureLost.writeFailedAtStart", { error: c.error ?? "" })
        : translate("liveMeeting.captureLost.writeFailed", { error: c.error ?? "" });
    case "not_capturing":
      return translate("liveMeeting.noPipeline");
    default:
      return c.error ?? translate("liveMeeting.noPipeline");
  }
}

// The settings section that can help with a capture error, if any.
export function captureSettingsSection(kind: string | undefined): "recording" | "transcription" | undefined {
  switch (kind) {
    case "device_unavailable":
    case "unsupported":
    case "mic_lost":
    case "system_lost":
    case "inputs_lost":
      return "recording";
    case "sound_server_lost":
    case "write_failed":
    case "not_capturing":
      return undefined;
    default:
      return "transcription";
  }
}
