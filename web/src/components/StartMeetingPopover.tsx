// The start-meeting form, opened from the sidebar's start button.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { useMeetingForm } from "@/hooks/useMeetingForm";
import { useReturnFocus } from "@/hooks/useReturnFocus";
import { api, errorText } from "@/lib/api";
import { formatLocalDate, formatLocalTime } from "@/lib/format";
import { engineLabel, engineHint, sourceHint, sourceLabel } from "@/lib/labels";
import {
  defaultEngineOf,
  engineIdsFor,
  engineUsable,
  languageName,
  providerLabel,
  selfTranslatorsList,
  translatesItself,
  translationNotReadyReason,
} from "@/lib/options";
import {
  defaultDeviceValue,
  readJsonObject,
  readRecordingDevice,
  readRecordingSource,
  StorageKeys,
  writeJson,
  writePref,
  writeStartedDevice,
} from "@/lib/storage";
import { refreshProjects } from "@/lib/stores";
import type { CaptureDevice, SourceMode, StartedMeeting, SttStatus, TranslationStatus } from "@/lib/types";
import { Button } from "./ui/button";
import { ChoiceGroup } from "./ui/choice-group";
import { cn } from "./ui/cn";
import { Disclosure } from "./ui/disclosure";
import { NativeSelect } from "./ui/native-select";
import { Popover, PopoverAnchor, PopoverContent } from "./ui/popover";
import { Spinner } from "./ui/spinner";
import { StatusText } from "./ui/status-text";
import { ProjectPicker } from "./ProjectPicker";
import { EngineSelect, TitleField, TranslationFields } from "./MeetingFormFields";

type EngineId = Parameters<typeof engineLabel>[0];

interface StartFlow {
  lang: string;
  translateTo: string;
  twoWay: boolean;
  engine: string;
}

function readStartFlow(): StartFlow {
  const o = readJsonObject(StorageKeys.startFlow) ?? {};
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    lang: text(o.lang),
    translateTo: text(o.translateTo),
    twoWay: o.twoWay === true,
    engine: text(o.engine) || "whisper",
  };
}

// The form opens beside the sidebar, level with the start button, and keeps
// to the main area: `gap` from the sidebar, the popover's collision margin
// from the window's edge, as wide as it can be up to 24rem. Where the main
// area leaves less than `narrowest` for it, it opens above the button instead.
const gap = 8;
const margin = 16;
const narrowest = 288;

// The right edge of the sidebar that holds the start button.
function sidebarEdge(button: HTMLElement | null): number {
  return (button?.closest("aside") ?? button)?.getBoundingClientRect().right ?? 0;
}

function subscribeResize(onChange: () => void): () => void {
  window.addEventListener("resize", onChange);
  return () => window.removeEventListener("resize", onChange);
}

function useFitsBesideSidebar(button: RefObject<HTMLElement | null>): boolean {
  return useSyncExternalStore(
    subscribeResize,
    () => window.innerWidth - sidebarEdge(button.current) - gap - margin >= narrowest,
    () => true,
  );
}

export function StartMeetingPopover({
  open,
  onOpenChange,
  onStarted,
  anchor,
  onOpenSettings,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onStarted: (m: StartedMeeting) => void;
  anchor: RefObject<HTMLButtonElement | null>;
  onOpenSettings: (section: string) => void;
}) {
  const { t } = useTranslation();
  const [initial] = useState(readStartFlow);
  const titleField = useRef<HTMLInputElement>(null);
  const [now, setNow] = useState(() => new Date());
  const [devices, setDevices] = useState<CaptureDevice[]>([]);
  // Computer audio: whether it can be recorded, and the service's reason when
  // not (empty: no reason given; null: a service too old to say).
  const [system, setSystem] = useState<{ supported: boolean; reason: string | null }>({
    supported: false,
    reason: "",
  });
  const [source, setSource] = useState<SourceMode>("mic");
  const [mic, setMic] = useState(defaultDeviceValue);
  const [chosenEngine, setChosenEngine] = useState(initial.engine);
  const [stt, setStt] = useState<SttStatus | null>(null);
  // Closed by Escape or from the form, the focus goes back to where it was;
  // closed by a press elsewhere, it stays where that press put it.
  const returnFocus = useReturnFocus(open);
  const pressedOutside = useRef(false);
  const beside = useFitsBesideSidebar(anchor);
  // The start button's height at the sidebar's edge.
  const sidebarAnchor = useMemo(
    () => ({
      current: {
        getBoundingClientRect: () => {
          const b = anchor.current?.getBoundingClientRect() ?? new DOMRect();
          return new DOMRect(sidebarEdge(anchor.current), b.top, 0, b.height);
        },
      },
    }),
    [anchor],
  );
  // Each opening reads what the form offers afresh.
  const form = useMeetingForm({
    open,
    firstField: titleField,
    languages: () => ({ lang: initial.lang, target: initial.translateTo, twoWay: initial.twoWay }),
    onOpen: (signal) => {
      pressedOutside.current = false;
      setNow(new Date());
      setStt(null);
      api.audioSources(signal).then(
        (a) => {
          if (signal.aborted) return;
          const list = a.mic_devices ?? [];
          const supported = a.system?.supported === true;
          setDevices(list);
          setSystem({ supported, reason: a.system?.reason ?? "" });
          setSource(readRecordingSource(supported));
          setMic(readRecordingDevice(list));
        },
        () =>
          !signal.aborted &&
          api.devices(signal).then(
            (list) => {
              if (signal.aborted) return;
              setDevices(list);
              setSystem({ supported: false, reason: null });
              setSource("mic");
              setMic(readRecordingDevice(list));
            },
            () => !signal.aborted && setSource(readRecordingSource(true)),
          ),
      );
      api.sttStatus(signal).then(
        (s) => !signal.aborted && setStt(s),
        () => {},
      );
    },
  });
  const { projects, title, setTitle, project, settings } = form;
  const systemReason =
    system.reason === null
      ? t("startMeeting.oldBackendReason")
      : system.reason || t("startMeeting.systemUnavailableFallback");
  const { lang, target, twoWay } = form.languages;
  const [pairError, setPairError] = useState("");
  const [optionsOpen, setOptionsOpen] = useState(false);
  const [startError, setStartError] = useState("");
  const startRun = useGuardedAction<"start">();
  const starting = startRun.busy !== null;
  const firstLang = useRef<HTMLSelectElement>(null);

  const configured = defaultEngineOf(settings?.engine);
  const offered = engineIdsFor(settings?.setup).filter((e) => e === configured || engineUsable(settings, e));
  const engine = offered.length > 1 && offered.includes(chosenEngine) ? chosenEngine : configured;
  const engineStatus = stt ? (stt as unknown as Record<string, { ready: boolean; reason?: string } | undefined>) : null;
  const notReady = engineStatus?.[engine]?.ready === false;
  const readyOther = offered.find((e) => e !== engine && engineStatus?.[e]?.ready === true);
  const provider = settings?.translate?.provider ?? "ollama";
  const wantsTranslation = twoWay || target !== "";
  const needsProvider = wantsTranslation && !translatesItself(engine) && provider === "none";
  const checkTranslation = open && wantsTranslation && !translatesItself(engine) && provider !== "none";

  const [translation, setTranslation] = useState<TranslationStatus | null>(null);
  const translationRead = useLatestRequest();
  useEffect(() => {
    if (!checkTranslation) return;
    const signal = translationRead.next();
    api.translationStatus(signal).then(
      (s) => !signal.aborted && setTranslation(s),
      () => {},
    );
    return () => translationRead.drop();
  }, [checkTranslation, translationRead]);
  const translationNotReady =
    checkTranslation && translation !== null && translation.provider === provider && !translation.ready
      ? translation
      : null;

  const summary = [
    target
      ? `${lang ? languageName(lang) : t("startMeeting.autoDetect")} ${twoWay ? "↔" : "→"} ${languageName(target)}`
      : lang
        ? languageName(lang)
        : "",
    twoWay ? t("startMeeting.twoWayShort") : "",
    engineLabel(engine as EngineId),
  ].filter(Boolean);

  const start = (anyway: boolean) => {
    if (starting) return;
    if (notReady && !anyway) return;
    const projectName = form.projectToSend("start-project-name", t("startMeeting.projectError"));
    if (projectName === null) return;
    if (twoWay && (!lang || !target)) {
      setPairError(t("startMeeting.pairError"));
      setOptionsOpen(true);
      setTimeout(() => firstLang.current?.focus(), 0);
      return;
    }
    const device = source === "system" || mic === defaultDeviceValue ? undefined : mic;
    const at = new Date();
    const shownTitle =
      title.trim() || t("startMeeting.defaultTitle", { date: formatLocalDate(at), time: formatLocalTime(at) });
    void startRun.run(
      "start",
      async () => {
        setStartError("");
        const m = await api.startMeeting({
          title: shownTitle,
          source,
          device,
          engine,
          lang: lang || undefined,
          translate_to: target || undefined,
          two_way: twoWay || undefined,
          project: projectName || undefined,
        });
        writePref(StorageKeys.projectLast, projectName);
        form.setProjectChoice({ name: projectName, isNew: false });
        refreshProjects();
        writeJson(StorageKeys.startFlow, { lang: lang.trim(), translateTo: target.trim(), twoWay, engine });
        writeStartedDevice(m.id, device ?? "");
        onStarted(m);
        onOpenChange(false);
        setTitle("");
      },
      (e) => setStartError(t("startMeeting.startFailed", { reason: errorText(e) })),
    );
  };

  const settingsButton = (label: string, section: string) => (
    <Button
      variant="outline"
      size="sm"
      onClick={() => {
        onOpenChange(false);
        onOpenSettings(section);
      }}
    >
      {label}
    </Button>
  );

  return (
    <Popover
      open={open}
      onOpenChange={(o) => {
        if (!starting) onOpenChange(o);
      }}
    >
      <PopoverAnchor virtualRef={beside ? sidebarAnchor : anchor} />
      <PopoverContent
        side={beside ? "right" : "top"}
        align={beside ? "end" : "start"}
        sideOffset={gap}
        collisionPadding={margin}
        onOpenAutoFocus={(e) => e.preventDefault()}
        onInteractOutside={() => {
          pressedOutside.current = true;
        }}
        onCloseAutoFocus={(e) => {
          if (pressedOutside.current) e.preventDefault();
          else returnFocus(e);
          pressedOutside.current = false;
        }}
        className={cn(
          "overflow-y-auto rounded-lg p-4 shadow-lg",
          beside
            ? "max-h-[calc(100vh-2rem)] w-[min(24rem,var(--radix-popover-content-available-width))]"
            : "max-h-[var(--radix-popover-content-available-height)] w-[min(24rem,calc(100vw-2rem))]",
        )}
        aria-label={t("sidebar.startMeeting")}
      >
        <form
          className="grid grid-cols-[minmax(0,1fr)] gap-4"
          onSubmit={(e) => {
            e.preventDefault();
            start(false);
          }}
        >
          <TitleField
            id="start-title"
            ref={titleField}
            value={title}
            onChange={setTitle}
            placeholder={t("startMeeting.defaultTitle", { date: formatLocalDate(now), time: formatLocalTime(now) })}
            hint={t("startMeeting.titleHint")}
          />
          <ProjectPicker
            id="start-project"
            value={project}
            onChange={form.setProject}
            projects={projects}
            error={form.projectError}
          />
          <div className="grid gap-1.5">
            <span className="text-sm font-medium">{t("startMeeting.audioSource")}</span>
            <ChoiceGroup<SourceMode>
              id="start-source"
              label={t("startMeeting.audioSource")}
              value={source}
              onChange={setSource}
              options={(["mic", "system", "both"] as const).map((s) => ({
                value: s,
                label: sourceLabel(s),
                disabled: s !== "mic" && !system.supported,
                reason: s !== "mic" && !system.supported ? systemReason : undefined,
              }))}
            />
            <p className="text-xs text-muted-foreground">{sourceHint()}</p>
          </div>
          {source !== "system" && (
            <div className="grid gap-1.5">
              <label htmlFor="start-mic" className="text-sm font-medium">
                {t("startMeeting.microphone")}
              </label>
              <NativeSelect id="start-mic" value={mic} onChange={(e) => setMic(e.target.value)}>
                <option value={defaultDeviceValue}>{t("startMeeting.defaultMic")}</option>
                {devices.map((d) => (
                  <option key={d.ID} value={d.ID}>
                    {d.Name}
                    {d.IsDefault ? t("startMeeting.defaultSuffix") : ""}
                  </option>
                ))}
              </NativeSelect>
            </div>
          )}
          <Disclosure
            open={optionsOpen}
            onOpenChange={setOptionsOpen}
            label={
              <span className="min-w-0 truncate">
                {t("startMeeting.options")}
                <span className="font-normal text-muted-foreground">
                  {" · "}
                  {summary.length ? summary.join(" · ") : t("startMeeting.defaults")}
                </span>
              </span>
            }
          >
            <TranslationFields
              idPrefix="start"
              value={form.languages}
              onChange={(next) => {
                form.setLanguages(next);
                setPairError("");
              }}
              pairError={pairError}
              firstLangRef={firstLang}
            />
            {offered.length > 1 && (
              <div className="grid gap-1.5 pt-2">
                <EngineSelect id="start-engine" offered={offered} value={engine} onChange={setChosenEngine} />
                <p className="text-xs text-muted-foreground">{engineHint(engine as EngineId)}</p>
              </div>
            )}
          </Disclosure>
          {needsProvider && (
            <div className="grid gap-2 text-sm text-warning">
              <p>
                {t("startMeeting.translateNeedsProvider", {
                  engine: providerLabel(engine),
                  translators: selfTranslatorsList(),
                })}
              </p>
              <div>{settingsButton(t("startMeeting.openSetup"), "setup")}</div>
            </div>
          )}
          {translationNotReady && (
            <div className="grid gap-2 text-sm text-warning">
              <p>
                {translationNotReady.provider === "ollama"
                  ? t("startMeeting.translateNotReady")
                  : t("startMeeting.translateNotReadyCloud", {
                      reason: translationNotReadyReason(translationNotReady),
                    })}
              </p>
              <div>{settingsButton(t("startMeeting.openTranslationSettings"), "translation")}</div>
            </div>
          )}
          {notReady && (
            <div role="alert" className="grid gap-2 text-sm text-warning">
              <p>
                {t("startMeeting.sttNotReady", {
                  reason: engineStatus?.[engine]?.reason || t("startMeeting.sttNotReadyFallback"),
                })}
              </p>
              <div className="flex flex-wrap gap-2">
                {readyOther && (
                  <Button variant="outline" size="sm" onClick={() => setChosenEngine(readyOther)}>
                    {t("startMeeting.useInstead", { engine: engineLabel(readyOther as EngineId) })}
                  </Button>
                )}
                {settingsButton(t("startMeeting.openSettings"), "transcription")}
                <Button variant="outline" size="sm" busy={starting} onClick={() => start(true)}>
                  {t("startMeeting.startAnyway")}
                </Button>
              </div>
            </div>
          )}
          <StatusText tone="error">{startError}</StatusText>
          <Button type="submit" size="lg" busy={starting} disabled={notReady && !starting}>
            {starting && <Spinner />}
            {starting ? t("startMeeting.starting") : t("sidebar.startMeeting")}
          </Button>
        </form>
      </PopoverContent>
    </Popover>
  );
}
