// The live view's status row: elapsed time, source and microphone switch,
// level meters, engine state and what to do when something is wrong.
import { AlertTriangle, Minimize2 } from "lucide-react";
import { useEffect, useEffectEvent, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { usePageVisible } from "@/hooks/usePageVisible";
import { useNow } from "@/hooks/useNow";
import { usePoll } from "@/hooks/usePoll";
import { api, asSentence, errorText } from "@/lib/api";
import { captureOfLevels, captureOfLevelsFailure, lostInputs, notRecording, type CaptureState } from "@/lib/capture";
import { isApplePlatform } from "@/lib/desktop";
import { sourceLabel, sourceShortLabel } from "@/lib/labels";
import {
  behindMs,
  clampPeak,
  dropHoldMs,
  lagText,
  newLevelsMemory,
  noSignalMs,
  takeLevels,
  unsentMs,
} from "@/lib/levels";
import { isCloudEngine, providerLabel } from "@/lib/options";
import { formatElapsed } from "@/lib/speakers";
import { defaultDeviceValue } from "@/lib/storage";
import type { CaptureDevice, LevelsAnswer, SourceMode } from "@/lib/types";
import { Badge } from "./ui/badge";
import { Button } from "./ui/button";
import { ChoiceGroup } from "./ui/choice-group";
import { StatusText } from "./ui/status-text";
import { NativeSelect } from "@/components/ui/native-select";

export const levelsPollMs = 200;
export const whisperPollMs = 10000;

const sources: readonly SourceMode[] = ["mic", "system", "both"];

// An input's meter; `lost` when the input's device or the sound server went away.
function Meter({ label, peak, noSignal, lost }: { label: string; peak: number; noSignal: boolean; lost: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-2 text-xs">
      <span className="w-24 shrink-0 truncate text-muted-foreground">{label}</span>
      <span
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={1}
        aria-valuenow={peak}
        className="h-1.5 w-24 overflow-hidden rounded-full bg-muted"
      >
        <span className="block h-full bg-primary transition-[width]" style={{ width: `${Math.round(peak * 100)}%` }} />
      </span>
      <span className={lost ? "w-28 text-warning" : "w-28 text-muted-foreground"}>
        {lost ? t("statusRow.inputLost") : noSignal ? t("statusRow.noSignal") : ""}
      </span>
    </div>
  );
}

export function StatusRow(props: {
  meetingId: string;
  startedAt: string;
  engine: string;
  source: SourceMode;
  mic: string;
  onSourceChange: (source: SourceMode, mic: string) => void;
  onOpenTranscriptionSettings: () => void;
  // What each levels answer tells of the meeting's capture.
  onCapture: (c: CaptureState) => void;
  compactAvailable: boolean;
  onToggleCompact: () => void;
}) {
  const { t } = useTranslation();
  const visible = usePageVisible();
  const now = useNow(1000);
  const started = Date.parse(props.startedAt);
  const elapsed = Number.isNaN(started) ? 0 : (now - started) / 1000;

  const [devices, setDevices] = useState<CaptureDevice[]>([]);
  const [system, setSystem] = useState<{ supported: boolean; reason: string }>({ supported: false, reason: "" });
  usePoll(
    (signal) => api.audioSources(signal),
    {
      onAnswer: (a) => {
        setDevices(a.mic_devices ?? []);
        setSystem({ supported: a.system?.supported === true, reason: a.system?.reason ?? "" });
      },
    },
    null,
    "once",
  );

  // Switching: one at a time; the controls show the requested values meanwhile.
  const switching = useRef(false);
  const [pending, setPending] = useState<{ source: SourceMode; mic: string } | null>(null);
  const [switchError, setSwitchError] = useState("");
  const shownSource = pending?.source ?? props.source;
  const shownMic = pending?.mic ?? props.mic;
  const switchTo = (source: SourceMode, mic: string) => {
    if (switching.current || (source === props.source && mic === props.mic)) return;
    switching.current = true;
    setPending({ source, mic });
    setSwitchError("");
    const device = source === "system" || mic === "" ? undefined : mic;
    api.switchSource(props.meetingId, source, device).then(
      () => {
        switching.current = false;
        setPending(null);
        props.onSourceChange(source, mic);
      },
      (e: unknown) => {
        switching.current = false;
        setPending(null);
        const key = source !== props.source ? "statusRow.switchSourceFailed" : "statusRow.switchMicFailed";
        setSwitchError(t(key, { error: asSentence(errorText(e).trim()) }));
      },
    );
  };

  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
    const s = ({ "1": "mic", "2": "system", "3": "both" } as const)[e.key as "1" | "2" | "3"];
    if (!s) return;
    e.preventDefault();
    if (s !== "mic" && !system.supported) return;
    switchTo(s, shownMic);
  });
  useEffect(() => {
    const l = (e: KeyboardEvent) => onKey(e);
    window.addEventListener("keydown", l);
    return () => window.removeEventListener("keydown", l);
  }, []);

  // Levels, while the page is visible.
  const memory = useRef(newLevelsMemory());
  const [levels, setLevels] = useState<{ a: LevelsAnswer; noMic: boolean; noSystem: boolean } | null>(null);
  const [noPipeline, setNoPipeline] = useState(false);
  const [dropWarning, setDropWarning] = useState(false);
  const dropTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(dropTimer.current), []);
  usePoll(
    (signal) => api.levels(props.meetingId, signal),
    {
      onAnswer: (a) => {
        const at = Date.now();
        if (takeLevels(memory.current, a, at)) {
          setDropWarning(true);
          clearTimeout(dropTimer.current);
          dropTimer.current = setTimeout(() => setDropWarning(false), dropHoldMs);
        }
        const m = memory.current.lastSignal;
        setLevels({ a, noMic: at - m.mic > noSignalMs, noSystem: at - m.system > noSignalMs });
        setNoPipeline(false);
        props.onCapture(captureOfLevels(a));
      },
      onError: (e) => {
        setLevels(null);
        const capture = captureOfLevelsFailure(e);
        if (!capture) return;
        setNoPipeline(capture.noPipeline);
        props.onCapture(capture);
      },
    },
    levelsPollMs,
    props.meetingId,
    visible,
  );

  // The Whisper server's state, for a meeting that uses it.
  const [whisperReason, setWhisperReason] = useState("");
  usePoll(
    (signal) => api.sttStatus(signal),
    {
      onAnswer: (s) => {
        const w = s.whisper;
        setWhisperReason(w && !w.ready ? w.reason || t("statusRow.whisperDownFallback") : "");
      },
    },
    whisperPollMs,
    props.meetingId,
    visible && props.engine === "whisper",
  );

  const engine = levels?.a.engine;
  const engineError = engine?.state === "error";
  // While nothing records the engine hears nothing either: the badge says so, never "Transcribing".
  const recordsNothing = noPipeline || (levels !== null && notRecording(captureOfLevels(levels.a)));
  // Audio not reaching the service (it stopped reading): nothing is transcribed meanwhile.
  const unsent = !recordsNothing && !engineError ? unsentMs(levels?.a) : null;
  const badge = recordsNothing
    ? { text: t("statusRow.notRecording"), tone: "bad" }
    : unsent !== null
      ? { text: t("statusRow.engineNotWorking"), tone: "bad" }
      : engine?.state === "streaming" && !whisperReason
        ? { text: t("statusRow.engineOn"), tone: "on" }
        : engine?.state === "reconnecting"
          ? { text: t("statusRow.engineReconnecting"), tone: "" }
          : engineError || whisperReason
            ? { text: engineError ? t("statusRow.engineError") : t("statusRow.engineNotWorking"), tone: "bad" }
            : { text: t("statusRow.engineChecking"), tone: "" };

  const hint = isCloudEngine(props.engine)
    ? t("statusRow.hintCloud", { provider: providerLabel(props.engine) })
    : props.engine === "whisper"
      ? t("statusRow.hintWhisper")
      : t("statusRow.hintGeneric");
  const errorLine = engineError
    ? t("statusRow.errorStopped", { error: asSentence(engine?.error ?? ""), hint })
    : whisperReason
      ? t("statusRow.whisperNotWorking", { reason: asSentence(whisperReason) })
      : "";

  const lost = levels ? lostInputs(captureOfLevels(levels.a)) : [];
  // Transcription far behind the recording (a slow Whisper server, say).
  const behind = !recordsNothing && !engineError && unsent === null ? behindMs(levels?.a) : null;

  const apple = isApplePlatform();
  const reason = system.reason || t("statusRow.systemUnavailableFallback");
  const micKnown = devices.some((d) => d.ID === shownMic);

  return (
    <div className="space-y-2 border-b pb-3">
      <div className="flex flex-wrap items-center gap-3">
        <span role="timer" className="w-20 font-mono text-sm tabular-nums">
          <span className="sr-only">{t("statusRow.elapsedSr")} </span>
          {formatElapsed(elapsed)}
        </span>
        <ChoiceGroup<SourceMode>
          id="live-source"
          label={t("statusRow.audioSource")}
          title={t("statusRow.sourceShortcuts", {
            mod: apple ? "⌘" : "Ctrl+",
            mic: sourceLabel("mic"),
            system: sourceLabel("system"),
            both: sourceLabel("both"),
          })}
          value={shownSource}
          onChange={(s) => switchTo(s, shownMic)}
          options={sources.map((s) => ({
            value: s,
            label: sourceLabel(s),
            disabled: s !== "mic" && !system.supported,
            reason: s !== "mic" && !system.supported ? reason : undefined,
          }))}
        />
        {shownSource !== "system" && devices.length > 0 && (
          <label className="flex items-center gap-2 text-sm">
            <span className="text-muted-foreground">{t("statusRow.microphone")}</span>
            <NativeSelect
              compact
              className="max-w-56"
              value={micKnown ? shownMic : defaultDeviceValue}
              onChange={(e) => switchTo(shownSource, e.target.value === defaultDeviceValue ? "" : e.target.value)}
            >
              <option value={defaultDeviceValue}>{t("statusRow.defaultMic")}</option>
              {devices.map((d) => (
                <option key={d.ID} value={d.ID}>
                  {d.Name}
                  {d.IsDefault ? t("statusRow.defaultSuffix") : ""}
                </option>
              ))}
            </NativeSelect>
          </label>
        )}
        <Badge
          role="status"
          tone={badge.tone === "on" ? "ok" : badge.tone === "bad" ? "bad" : undefined}
          className="w-36 justify-center"
        >
          {badge.text}
        </Badge>
        {props.compactAvailable && (
          <Button
            variant="outline"
            size="sm"
            title={t("statusRow.compactTitle", { keys: apple ? "⌘⇧L" : "Ctrl+Shift+L" })}
            aria-keyshortcuts={apple ? "Meta+Shift+L" : "Control+Shift+L"}
            onClick={props.onToggleCompact}
          >
            <Minimize2 />
            {t("statusRow.miniWindow")}
          </Button>
        )}
      </div>
      <div className="flex flex-wrap gap-x-6 gap-y-1">
        {shownSource !== "system" && (
          <Meter
            label={sourceShortLabel("mic")}
            peak={clampPeak(levels?.a.mic?.peak)}
            noSignal={levels?.noMic ?? true}
            lost={lost.includes("mic")}
          />
        )}
        {shownSource !== "mic" && (
          <Meter
            label={sourceShortLabel("system")}
            peak={clampPeak(levels?.a.system?.peak)}
            noSignal={levels?.noSystem ?? true}
            lost={lost.includes("system")}
          />
        )}
      </div>
      {pending && <StatusText>{t("statusRow.switching")}</StatusText>}
      <StatusText tone="error">{switchError}</StatusText>
      {shownSource !== "mic" && levels?.a.system?.no_signal === true && (
        <p className="text-sm text-muted-foreground">{t("statusRow.systemAudioPermissionHint")}</p>
      )}
      {dropWarning && (
        <p className="flex items-start gap-2 text-sm text-warning">
          <AlertTriangle aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
          {t("statusRow.dropsWarning")}
        </p>
      )}
      {unsent !== null && (
        <p className="flex items-start gap-2 text-sm text-warning">
          <AlertTriangle aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
          {t("statusRow.notReaching", { lag: lagText(unsent) })}
        </p>
      )}
      {behind !== null && (
        <p className="flex items-start gap-2 text-sm text-warning">
          <AlertTriangle aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
          {t("statusRow.behind", { lag: lagText(behind) })}
        </p>
      )}
      {levels?.a.translator?.error ? (
        <p className="flex items-start gap-2 text-sm text-warning">
          <AlertTriangle aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
          {t("statusRow.translationPaused", { reason: asSentence(levels.a.translator.error) })}
        </p>
      ) : (
        levels?.a.translator?.behind && (
          <p className="flex items-start gap-2 text-sm text-warning">
            <AlertTriangle aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
            {t("statusRow.translationBehind", { count: levels.a.translator.untranslated ?? 0 })}
          </p>
        )
      )}
      {errorLine && (
        <div role="alert" className="flex flex-wrap items-center gap-3 text-sm text-destructive">
          <span className="min-w-0 break-words">{errorLine}</span>
          <Button variant="outline" size="sm" onClick={props.onOpenTranscriptionSettings}>
            {t("statusRow.openSettings")}
          </Button>
        </div>
      )}
    </div>
  );
}
