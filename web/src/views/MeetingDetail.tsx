// The page of one ended meeting: header with rename, export and delete, the
// summary and its items, and the Overview, Mind map, Flows and Transcript tabs.
import { ArrowLeft, ChevronDown, ChevronUp, Download, Pencil, Sparkles, Trash2, X } from "lucide-react";
import { lazy, Suspense, useEffect, useEffectEvent, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "@/components/ui/badge";
import { Button, buttonClass } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { cn } from "@/components/ui/cn";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { FormDialog } from "@/components/ui/form-dialog";
import { Input } from "@/components/ui/input";
import { plainInputProps } from "@/components/ui/plain-input-props";
import { Skeleton } from "@/components/ui/skeleton";
import { Spinner } from "@/components/ui/spinner";
import { StatusText } from "@/components/ui/status-text";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { GuestsEditor } from "@/components/GuestsEditor";
import { MeetingOrganizeRow } from "@/components/MeetingOrganizeRow";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { SpeakerPopover } from "@/components/SpeakerPopover";
import { SourceLink } from "@/components/SourceLink";
import { CloudConsentDialog } from "@/components/CloudConsentDialog";
import { SummarySetupCard } from "@/components/SummarySetupCard";
import { currentLanguage } from "@/i18n";
import { api, ApiError, asSentence, errorText, exportAddress, RefineError } from "@/lib/api";
import { copyText, desktop, isDesktop } from "@/lib/desktop";
import { formatDateTimeRange, formatDay } from "@/lib/format";
import {
  canJump,
  flowsErrorText,
  itemEvidence,
  offersSummarySettings,
  meetingSeconds,
  refineErrorText,
  skippedReasonText,
  transcriptSourceOf,
} from "@/lib/meetingDetail";
import { engineLabel } from "@/lib/labels";
import { cloudEngineInfo, fileCost, isCloudEngine, preferredKeyedEngine, privacyText } from "@/lib/options";
import { useChangeAnnouncement } from "@/hooks/useChangeAnnouncement";
import { usePolledResource } from "@/hooks/usePolledResource";
import { navigate, type MeetingTab } from "@/lib/router";
import { autoMeKey, groupLines, speakerLabel } from "@/lib/speakers";
import { translate } from "@/i18n";
import { speakerSuggestions } from "@/lib/people";
import type { AnalysisAnswer, Meeting, MeetingPatch, Settings, Utterance } from "@/lib/types";

// The drawings load with their tab, each behind a skeleton.
const MindMapView = lazy(() => import("@/views/MindMapView").then((m) => ({ default: m.MindMapView })));
const FlowsView = lazy(() => import("@/views/FlowsView").then((m) => ({ default: m.FlowsView })));

export const maxTranscriptPages = 500;
const mutedMessageMs = 4000;

type AnalysisState =
  | { state: "loading" }
  | { state: "none" }
  | { state: "loaded"; answer: AnalysisAnswer }
  | { state: "failed"; error: string };
type SourceState = { lines: number[]; index: number; from: MeetingTab | null; first: boolean };
type TranscriptState =
  | { state: "idle" }
  | { state: "loading" }
  | { state: "loaded"; source: string; lines: Utterance[] }
  | { state: "failed"; error: string };

const tabs: readonly MeetingTab[] = ["overview", "mindmap", "flows", "transcript"];
const noEmails: string[] = [];

interface DetailProps {
  id: string;
  tab: MeetingTab;
  onBack: () => void;
  onDeleted: () => void;
}

function BackToMeetings({ onBack }: { onBack: () => void }) {
  const { t } = useTranslation();
  return (
    <Button
      variant="ghost"
      size="sm"
      className="h-auto min-h-7 max-w-full py-1 text-left whitespace-normal"
      onClick={onBack}
    >
      <ArrowLeft />
      {t("meetingDetail.backToMeetings")}
    </Button>
  );
}

// The page of a meeting: the handed-in document at once, or, without one, a
// skeleton until the meeting is read and the back button with the reason when
// it cannot be.
export function MeetingDetail(props: DetailProps & { meeting?: Meeting }) {
  const { t } = useTranslation();
  const [read, setRead] = useState<{ meeting?: Meeting; error?: string }>({});
  const handedIn = props.meeting !== undefined;
  useEffect(() => {
    if (handedIn) return;
    const ctrl = new AbortController();
    api.meeting(props.id, ctrl.signal).then(
      (m) => ctrl.signal.aborted || setRead({ meeting: m }),
      (e: unknown) => ctrl.signal.aborted || setRead({ error: errorText(e) }),
    );
    return () => ctrl.abort();
  }, [handedIn, props.id]);

  const meeting = props.meeting ?? read.meeting;
  if (meeting) return <MeetingPage {...props} meeting={meeting} />;
  if (read.error !== undefined) {
    return (
      <div className="mx-auto max-w-3xl space-y-4 p-6">
        <BackToMeetings onBack={props.onBack} />
        <StatusText tone="error" className="break-words">
          {t("meetingDetail.loadFailedWith", { error: ` (${read.error})` })}
        </StatusText>
      </div>
    );
  }
  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6" data-testid="meeting-detail-skeleton">
      <StatusText>{t("meetingDetail.loadingMeeting")}</StatusText>
      <Skeleton className="h-8 w-2/3" />
      <Skeleton className="h-4 w-1/3" />
      {[0, 1, 2].map((i) => (
        <Skeleton key={i} className="h-24" />
      ))}
    </div>
  );
}

function MeetingPage(props: DetailProps & { meeting: Meeting }) {
  const { t } = useTranslation();
  const [meeting, setMeeting] = useState<Meeting>(props.meeting);
  // Meeting updates are numbered; an answer older than one already shown is dropped.
  const updates = useRef({ sent: 0, shown: 0 });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const nextUpdate = () => ++updates.current.sent;
  const show = (n: number, m: Meeting) => {
    if (!mounted.current || n < updates.current.shown) return;
    updates.current.shown = n;
    setMeeting(m);
  };

  const [analysis, setAnalysis] = useState<AnalysisState>({ state: "loading" });
  const [analysisLoads, setAnalysisLoads] = useState(0);
  const [settings, setSettings] = useState<Settings | null>(null);
  const setup = settings?.setup;
  const userName = settings?.profile?.name ?? "";
  const ownEmails = settings?.profile?.emails ?? noEmails;

  const openMeeting = useEffectEvent(() => {
    const n = nextUpdate();
    api.meeting(props.id).then(
      (m) => show(n, m),
      () => {},
    );
    api.settings().then(
      (s) => {
        if (mounted.current) setSettings(s);
      },
      () => {},
    );
  });
  useEffect(() => openMeeting(), [props.id]);

  useEffect(() => {
    let live = true;
    api.analysis(props.id).then(
      (answer) => live && setAnalysis({ state: "loaded", answer }),
      (e: unknown) => {
        if (!live) return;
        if (e instanceof ApiError && e.status === 404) setAnalysis({ state: "none" });
        else setAnalysis({ state: "failed", error: errorText(e) });
      },
    );
    return () => {
      live = false;
    };
  }, [props.id, analysisLoads]);
  const reloadAnalysis = () => {
    setAnalysis({ state: "loading" });
    setAnalysisLoads((n) => n + 1);
  };

  const tab = tabs.includes(props.tab) ? props.tab : "overview";
  const setTab = (next: string) => {
    if (next !== "transcript") setSource(null);
    navigate({ name: "meeting", id: props.id, tab: next as MeetingTab }, true);
  };

  // Following sources: the navigator steps through the lines behind an item.
  const [sourceNav, setSource] = useState<SourceState | null>(null);
  const shownSource = tab === "transcript" ? sourceNav : null;
  const jump = (lines: number[]) => {
    const sorted = [...new Set(lines)].sort((x, y) => x - y);
    if (!sorted.length) return;
    setSource({ lines: sorted, index: 0, from: tab === "transcript" ? null : tab, first: true });
    navigate({ name: "meeting", id: props.id, tab: "transcript" }, true);
  };

  // Transcript: read page by page when its tab first shows, once at a time.
  const [transcript, setTranscript] = useState<TranscriptState>({ state: "idle" });
  const [transcriptLoads, setTranscriptLoads] = useState(0);
  const loadedAnalysis = analysis.state === "loaded" ? analysis.answer.analysis : null;
  const source = transcriptSourceOf(loadedAnalysis);
  const wantTranscript = tab === "transcript" && analysis.state !== "loading";
  // The source of the transcript read or being read; one read at a time.
  const readSource = useRef<string | null>(null);
  useEffect(() => {
    if (!wantTranscript || readSource.current === source) return;
    readSource.current = source;
    const ctrl = new AbortController();
    let finished = false;
    void (async () => {
      setTranscript({ state: "loading" });
      const lines: Utterance[] = [];
      let cursor = -1;
      try {
        for (let page = 0; page < maxTranscriptPages; page++) {
          const a = await api.transcript(props.id, cursor, source, ctrl.signal);
          if (a.utterances.length === 0) break;
          lines.push(...a.utterances);
          cursor = a.cursor;
        }
        if (ctrl.signal.aborted) return;
        finished = true;
        setTranscript({ state: "loaded", source, lines });
      } catch (e) {
        if (ctrl.signal.aborted) return;
        finished = true;
        setTranscript({ state: "failed", error: errorText(e) });
      }
    })();
    return () => {
      ctrl.abort();
      // A read cut short is read again when the tab shows next.
      if (!finished) readSource.current = null;
    };
  }, [wantTranscript, source, props.id, transcriptLoads]);

  // The navigator's current line: focused on the first jump, centred and marked for 2 s.
  const [highlight, setHighlight] = useState<number | null>(null);
  const currentSeq = shownSource ? shownSource.lines[shownSource.index] : null;
  const focusFirst = shownSource?.first ?? false;
  const transcriptShown = transcript.state === "loaded";
  useEffect(() => {
    if (currentSeq === null || !transcriptShown) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      const el = document.getElementById(`utt-${currentSeq}`);
      if (!el) return;
      if (focusFirst) el.focus({ preventScroll: true });
      const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
      el.scrollIntoView?.({ block: "center", behavior: reduced ? "auto" : "smooth" });
      setHighlight(currentSeq);
      timer = setTimeout(() => setHighlight(null), 2000);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      setHighlight(null);
    };
  }, [currentSeq, focusFirst, transcriptShown]);

  // Summary: the status is read while the meeting has ended without one.
  const summaryStatus = usePolledResource(api.summaryStatus, {
    enabled: Boolean(meeting.ended_at) && !meeting.refined,
  });
  const statusRead = summaryStatus.data;
  const readiness = useChangeAnnouncement(
    statusRead ? t(statusRead.ready ? "meetingDetail.summariesReady" : "meetingDetail.summariesNotReady") : "",
  );
  const [summarizing, setSummarizing] = useState(false);
  const summaryRunning = useRef(false);
  const [actionError, setActionError] = useState<{ text: string; settings: boolean } | null>(null);
  // The cloud consent dialog: asked by a summary that needs it, or by the
  // switch to Parlox Cloud from the set-up card.
  const [consentFor, setConsentFor] = useState<"summary" | "switch" | null>(null);
  const consentGiven = useRef(false);
  const askConsent = (why: "summary" | "switch") => {
    consentGiven.current = false;
    setConsentFor(why);
  };
  const summarize = () => {
    if (summaryRunning.current) return;
    summaryRunning.current = true;
    setSummarizing(true);
    setActionError(null);
    const n = nextUpdate();
    api.refine(props.id).then(
      (m) => {
        summaryRunning.current = false;
        if (!mounted.current) return;
        setSummarizing(false);
        show(n, m);
        reloadAnalysis();
      },
      (e: unknown) => {
        summaryRunning.current = false;
        if (!mounted.current) return;
        setSummarizing(false);
        if (e instanceof RefineError && e.kind === "consent_required") {
          askConsent("summary");
          return;
        }
        setActionError({ text: refineErrorText(e, setup), settings: offersSummarySettings(e) });
        if (offersSummarySettings(e)) summaryStatus.refresh();
      },
    );
  };
  // Once Parlox Cloud is chosen: the status is read again, and the summary
  // made unless the account was signed out.
  const afterCloudSwitch = () => {
    const signedOut = statusRead?.cloud.logged_in === false;
    summaryStatus.refresh();
    if (!signedOut) summarize();
  };
  const cloudSwitch = useGuardedAction<"switch">();
  const switching = cloudSwitch.busy !== null;
  const switchToCloud = () => {
    if (!statusRead?.cloud.consent) {
      askConsent("switch");
      return;
    }
    void cloudSwitch.run("switch", async () => {
      setActionError(null);
      try {
        await api.saveSettings({ summary: { provider: "parlox-cloud" } });
      } catch (e) {
        if (mounted.current) {
          setActionError({
            text: t("meetingDetail.cloudSwitchFailed", { reason: asSentence(errorText(e)) }),
            settings: false,
          });
        }
        return;
      }
      if (mounted.current) afterCloudSwitch();
    });
  };
  const consentClosed = () => {
    if (consentFor === "summary" && !consentGiven.current) {
      setActionError({
        text: setup === "cloud" ? t("meetingDetail.consentDeclinedCloud") : t("meetingDetail.consentDeclined"),
        settings: true,
      });
    }
    setConsentFor(null);
  };
  const consentAccepted = (saved: Settings) => {
    consentGiven.current = true;
    setSettings(saved);
    if (consentFor === "summary") summarize();
    else afterCloudSwitch();
  };

  // Improve: the recording transcribed again by a cloud engine with a key.
  const improveEngine = meeting.ended_at ? preferredKeyedEngine(settings) : undefined;
  const [improveOpen, setImproveOpen] = useState(false);
  const improveRun = useGuardedAction<"improve">();
  const [improveError, setImproveError] = useState("");
  // Why the last improve made here left the summary as it was.
  const [skipped, setSkipped] = useState("");
  const improve = () => {
    if (!improveEngine) return;
    void improveRun.run(
      "improve",
      async () => {
        setImproveError("");
        const n = nextUpdate();
        try {
          const answer = await api.refine(props.id, { engine: improveEngine, summarize: "if_ready" });
          if (!mounted.current) return;
          setSkipped(answer.summary_skipped ? skippedReasonText(answer.summary_skipped, setup) : "");
          show(n, answer);
          reloadAnalysis();
          setImproveOpen(false);
        } catch (e) {
          if (mounted.current) setImproveError(refineErrorText(e, setup, improveEngine));
        }
      },
      (e) => setImproveError(errorText(e)),
    );
  };

  // Action items: each tick puts back only its own item when it fails.
  const [itemErrors, setItemErrors] = useState<Record<number, string>>({});
  const ticks = useRef(new Map<number, number>());
  const setItemStatus = (index: number, status: string) =>
    setMeeting((m) => ({
      ...m,
      action_items: (m.action_items ?? []).map((a, i) => (i === index ? { ...a, status } : a)),
    }));
  const tick = (index: number) => {
    const item = meeting.action_items?.[index];
    if (!item) return;
    const previous = item.status ?? "";
    const next = previous === "done" ? "" : "done";
    const n = (ticks.current.get(index) ?? 0) + 1;
    ticks.current.set(index, n);
    setItemErrors((e) => ({ ...e, [index]: "" }));
    setItemStatus(index, next);
    api.setActionItemStatus(props.id, index, next).catch((e: unknown) => {
      if (!mounted.current || ticks.current.get(index) !== n) return;
      setItemStatus(index, previous);
      setItemErrors((errs) => ({
        ...errs,
        [index]: t("meetingDetail.actionUpdateFailed", { item: item.text, reason: asSentence(errorText(e)) }),
      }));
    });
  };

  // Flows.
  const [finding, setFinding] = useState(false);
  const findRunning = useRef(false);
  const [flowsError, setFlowsError] = useState<{ text: string; settings: boolean } | null>(null);
  // The number of flows the last search found, announced once it ends.
  const [flowsFound, setFlowsFound] = useState<number | null>(null);
  const findFlows = () => {
    if (findRunning.current) return;
    findRunning.current = true;
    setFinding(true);
    setFlowsError(null);
    setFlowsFound(null);
    api.findFlows(props.id).then(
      (answer) => {
        findRunning.current = false;
        if (!mounted.current) return;
        setFinding(false);
        setAnalysis({ state: "loaded", answer });
        setFlowsFound(answer.analysis.flows?.length ?? 0);
      },
      (e: unknown) => {
        findRunning.current = false;
        if (!mounted.current) return;
        setFinding(false);
        setFlowsError({ text: flowsErrorText(e), settings: offersSummarySettings(e) });
      },
    );
  };

  // Status message of the header: a muted one clears itself.
  const [message, setMessage] = useState<{ tone: "muted" | "error"; text: string } | null>(null);
  useEffect(() => {
    if (message?.tone !== "muted") return;
    const timer = setTimeout(() => setMessage(null), mutedMessageMs);
    return () => clearTimeout(timer);
  }, [message]);

  const [exporting, setExporting] = useState(false);
  const lang = currentLanguage() === "vi" ? "vi" : "en";
  const copyExport = (format: "txt" | "md") => {
    setMessage(null);
    setExporting(true);
    copyText(api.exportText(props.id, format, lang))
      .then(
        () => mounted.current && setMessage({ tone: "muted", text: t("meetingDetail.exportCopied") }),
        (e: unknown) =>
          mounted.current &&
          setMessage({ tone: "error", text: t("meetingDetail.exportFailed", { error: errorText(e) }) }),
      )
      .finally(() => mounted.current && setExporting(false));
  };
  const download = (format: "txt" | "md" | "docx") => {
    setMessage(null);
    if (!isDesktop()) {
      const a = document.createElement("a");
      a.href = exportAddress(props.id, format, lang);
      a.download = "";
      document.body.append(a);
      a.click();
      a.remove();
      return;
    }
    setExporting(true);
    desktop
      .saveExport(props.id, format, lang)
      .then(
        (path) =>
          mounted.current && path && setMessage({ tone: "muted", text: t("meetingDetail.exportSaved", { path }) }),
        (e: unknown) =>
          mounted.current &&
          setMessage({ tone: "error", text: t("meetingDetail.exportFailed", { error: errorText(e) }) }),
      )
      .finally(() => mounted.current && setExporting(false));
  };

  // Rename.
  const [renameOpen, setRenameOpen] = useState(false);
  const [renameText, setRenameText] = useState("");
  const [renameError, setRenameError] = useState("");
  const renameRun = useGuardedAction<"rename">();
  const renaming = renameRun.busy !== null;
  const renameField = useRef<HTMLInputElement>(null);
  const renameFailed = (e: unknown) =>
    setRenameError(t("meetingDetail.renameFailed", { reason: asSentence(errorText(e)) }));
  const rename = () => {
    if (renaming) return;
    const title = renameText.trim();
    if (!title) {
      setRenameError(t("meetingDetail.titleRequired"));
      renameField.current?.focus();
      return;
    }
    void renameRun.run(
      "rename",
      async () => {
        setRenameError("");
        const n = nextUpdate();
        const m = await api.updateMeeting(props.id, { title });
        if (!mounted.current) return;
        show(n, m);
        setRenameOpen(false);
      },
      renameFailed,
    );
  };

  // Delete.
  const [deleteOpen, setDeleteOpen] = useState(false);
  const deleteRun = useGuardedAction<"delete">();
  const deleting = deleteRun.busy !== null;
  const [deleteError, setDeleteError] = useState("");
  const remove = () => {
    void deleteRun.run(
      "delete",
      async () => {
        setDeleteError("");
        await api.deleteMeeting(props.id);
        if (mounted.current) props.onDeleted();
      },
      (e) => setDeleteError(t("meetingDetail.deleteFailed", { reason: asSentence(errorText(e)) })),
    );
  };

  const savePatch = (patch: MeetingPatch) => {
    const n = nextUpdate();
    return api.updateMeeting(props.id, patch).then((answer) => show(n, answer));
  };
  const saveTags = (tags: string[]) => savePatch({ tags });

  const m = meeting;
  const jumpable = canJump(loadedAnalysis);
  const decisionSources = jumpable ? itemEvidence(m.decisions, loadedAnalysis?.decisions) : [];
  const actionSources = jumpable ? itemEvidence(m.action_items, loadedAnalysis?.actions) : [];
  const sourceLink = (lines: number[] | null | undefined) =>
    lines?.length ? <SourceLink onClick={() => jump(lines)} /> : null;
  const refined = Boolean(m.refined);
  const ended = Boolean(m.ended_at);
  const canImprove = ended && improveEngine !== undefined && !isCloudEngine(m.engine) && !isCloudEngine(m.refined_with);
  const improveLabel = improveEngine ? engineLabel(improveEngine as Parameters<typeof engineLabel>[0]) : "";

  const summaryButton = (
    <Button variant={refined ? "outline" : "default"} disabled={summarizing} onClick={summarize}>
      {summarizing ? <Spinner /> : <Sparkles />}
      {summarizing
        ? t("meetingDetail.creatingSummary")
        : refined
          ? t("meetingDetail.redoSummary")
          : t("meetingDetail.createSummary")}
    </Button>
  );

  const errorLine = (e: { text: string; settings: boolean } | null) =>
    e && (
      <div className="flex flex-wrap items-center gap-3">
        <StatusText tone="error" className="min-w-0 break-words">
          {e.text}
        </StatusText>
        {e.settings && (
          <Button variant="outline" size="sm" onClick={() => navigate({ name: "settings", section: "summaries" })}>
            {t("statusRow.openSettings")}
          </Button>
        )}
      </div>
    );

  const section = (title: string, body: React.ReactNode) => (
    <section className="space-y-2">
      <h2 className="font-semibold">{title}</h2>
      {body}
    </section>
  );
  const emptyItems = (
    found: "meetingDetail.noDecisionsFound" | "meetingDetail.noActionsFound",
    yet: "meetingDetail.noDecisionsYet" | "meetingDetail.noActionsYet",
  ) => (
    <p className="text-sm text-muted-foreground">
      {refined ? t(found) : t(yet) + (ended ? t("meetingDetail.findHintEnded") : t("meetingDetail.findHintLive"))}
    </p>
  );

  const overview = (
    <div className="space-y-6">
      {!refined &&
        ended &&
        (statusRead && !statusRead.ready && !summarizing ? (
          <SummarySetupCard
            status={statusRead}
            setup={setup}
            switching={switching}
            onCreate={summarize}
            onUseCloud={switchToCloud}
            onOpenSettings={(section) => navigate({ name: "settings", section })}
          />
        ) : (
          <div className="space-y-2 rounded-lg border bg-card p-4" data-testid="summary-cta">
            <h2 className="font-semibold">{t("meetingDetail.getCtaTitle")}</h2>
            <p className="text-sm break-words text-muted-foreground">{t("meetingDetail.summaryHelp")}</p>
            {!statusRead && summaryStatus.checking ? <Skeleton className="h-8 w-40" /> : summaryButton}
          </div>
        ))}
      <p role="status" className="sr-only">
        {readiness}
      </p>
      {section(
        t("meetingDetail.sectionDecisions"),
        m.decisions?.length ? (
          <ul className="list-disc space-y-1 pl-5">
            {m.decisions.map((d, i) => (
              <li key={i} className="break-words">
                {d.text}
                {sourceLink(decisionSources[i])}
                {d.scope && <p className="text-sm text-muted-foreground">{d.scope}</p>}
              </li>
            ))}
          </ul>
        ) : (
          emptyItems("meetingDetail.noDecisionsFound", "meetingDetail.noDecisionsYet")
        ),
      )}
      {section(
        t("sidebar.actionItems"),
        m.action_items?.length ? (
          <ul className="space-y-2">
            {m.action_items.map((a, i) => {
              const done = a.status === "done";
              return (
                <li key={i} className="space-y-1" data-testid="detail-action">
                  <div className="flex items-start gap-2">
                    <Checkbox id={`detail-action-${i}`} className="mt-1" checked={done} onChange={() => tick(i)} />
                    <div className="flex min-w-0 flex-1 flex-wrap items-center gap-x-2 gap-y-1">
                      <label
                        htmlFor={`detail-action-${i}`}
                        className={cn("min-w-0 break-words", done && "line-through opacity-70")}
                      >
                        {a.text}
                      </label>
                      {a.owner && <Badge>{a.owner}</Badge>}
                      {a.due && (
                        <span className="text-sm text-muted-foreground">
                          {t("meetingDetail.due", { date: formatDay(a.due) })}
                        </span>
                      )}
                      {sourceLink(actionSources[i])}
                    </div>
                  </div>
                  <StatusText tone="error">{itemErrors[i]}</StatusText>
                </li>
              );
            })}
          </ul>
        ) : (
          emptyItems("meetingDetail.noActionsFound", "meetingDetail.noActionsYet")
        ),
      )}
      {section(
        t("meetingDetail.sectionSummary"),
        m.summary ? (
          <p className="break-words whitespace-pre-wrap">{m.summary}</p>
        ) : (
          <p className="text-sm text-muted-foreground">
            {refined
              ? t("meetingDetail.noSummaryFound")
              : ended
                ? t("meetingDetail.noSummaryCta")
                : t("meetingDetail.noSummaryEnd")}
          </p>
        ),
      )}
      {section(
        t("meetingDetail.sectionParticipants"),
        <p className={m.participants?.length ? "break-words" : "text-sm text-muted-foreground"}>
          {m.participants?.length ? m.participants.join(", ") : t("meetingDetail.noParticipants")}
        </p>,
      )}
      {section(
        t("meetingDetail.sectionGuests"),
        <GuestsEditor guests={m.guests ?? []} ownEmails={ownEmails} save={(guests) => savePatch({ guests })} />,
      )}
      {section(
        t("meetingDetail.sectionNotes"),
        m.notes?.length ? (
          <ul className="space-y-1">
            {m.notes.map((n, i) => (
              <li key={i} className="break-words">
                {n}
              </li>
            ))}
          </ul>
        ) : (
          <p className="text-sm text-muted-foreground">{t("meetingDetail.noNotes")}</p>
        ),
      )}
    </div>
  );

  const drawingSkeleton = (kind: "mindmap" | "flows") => (
    <div className="space-y-2">
      <StatusText>{kind === "mindmap" ? t("insights.loadingMindmap") : t("insights.loadingFlows")}</StatusText>
      <Skeleton className="h-72" />
    </div>
  );

  const insightsFrame = (kind: "mindmap" | "flows") => {
    const what = kind === "mindmap" ? t("insights.whatMindmap") : t("insights.whatFlows");
    if (analysis.state === "failed") {
      return (
        <div className="space-y-2">
          <StatusText tone="error">{t("insights.loadError", { what, error: analysis.error })}</StatusText>
          <Button variant="outline" onClick={reloadAnalysis}>
            {t("common.tryAgain")}
          </Button>
        </div>
      );
    }
    if (analysis.state === "loading") {
      return (
        <div className="space-y-2">
          <StatusText>{kind === "mindmap" ? t("insights.loadingMindmap") : t("insights.loadingFlows")}</StatusText>
          <Skeleton className="h-64" />
        </div>
      );
    }
    if (analysis.state === "none") {
      const text =
        kind === "mindmap"
          ? refined
            ? t("insights.mindmapPredates")
            : ended
              ? t("insights.mindmapNeedsSummary")
              : t("insights.mindmapNeedsEnd")
          : refined
            ? t("insights.flowsPredates")
            : ended
              ? t("insights.flowsNeedsSummary")
              : t("insights.flowsNeedsEnd");
      return (
        <div className="space-y-2 rounded-lg border border-dashed p-6">
          <p className="font-medium">{kind === "mindmap" ? t("insights.noMindmapYet") : t("insights.noFlowsYet")}</p>
          <p className="text-sm text-muted-foreground">{text}</p>
          {ended && summaryButton}
        </div>
      );
    }
    const a = analysis.answer.analysis;
    if (kind === "mindmap") {
      if (!a.topics?.length) {
        return (
          <p className="text-sm text-muted-foreground">
            {t("insights.noMindmapForSummary")}{" "}
            {a.generated?.provider === "parlox-cloud" ? t("insights.cloudNoTopics") : t("insights.noTopicsRedo")}
          </p>
        );
      }
      return (
        <Suspense fallback={drawingSkeleton("mindmap")}>
          <MindMapView analysis={a} mindmap={analysis.answer.mindmap} canJump={canJump(a)} onJump={jump} />
        </Suspense>
      );
    }
    const flows = a.flows ?? [];
    return (
      <div className="space-y-3">
        <p className="text-sm text-muted-foreground">
          {flows.length
            ? canJump(a)
              ? t("insights.flowsFoundHintJump")
              : t("insights.flowsFoundHint")
            : t("insights.flowsHelp")}
        </p>
        <Button variant={flows.length ? "outline" : "default"} disabled={finding} onClick={findFlows}>
          {finding && <Spinner />}
          {finding ? t("insights.finding") : flows.length ? t("insights.findAgain") : t("insights.findFlows")}
        </Button>
        {finding && <StatusText>{t("insights.findingLong")}</StatusText>}
        <p role="status" className="sr-only">
          {flowsFound !== null && t("insights.flowsFound", { count: flowsFound })}
        </p>
        {errorLine(flowsError)}
        {analysis.answer.analysis.flows?.length ? (
          <Suspense fallback={drawingSkeleton("flows")}>
            <FlowsView analysis={a} canJump={canJump(a)} onJump={jump} />
          </Suspense>
        ) : (
          !finding &&
          flowsFound === 0 && <p className="text-sm text-muted-foreground">{t("insights.flowsNoneFound")}</p>
        )}
      </div>
    );
  };

  const tabNames = {
    overview: "meetingDetail.tabOverview",
    mindmap: "meetingDetail.tabMindmap",
    flows: "meetingDetail.tabFlows",
    transcript: "meetingDetail.tabTranscript",
  } as const;
  const navigator = () => {
    if (!shownSource) return null;
    const { lines, index, from } = shownSource;
    const missing = transcript.state === "loaded" && !transcript.lines.some((l) => l.seq === lines[index]);
    const step = (d: number) => setSource({ ...shownSource, index: index + d, first: false });
    return (
      <div
        className="sticky top-0 z-10 space-y-1 rounded-md border bg-background/95 p-2 shadow-sm backdrop-blur"
        data-testid="source-navigator"
      >
        <div className="flex flex-wrap items-center gap-2">
          <span className="text-sm font-medium tabular-nums">
            {lines.length > 1
              ? t("insights.sourceProgress", { index: index + 1, total: lines.length })
              : t("insights.sourceLink")}
          </span>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={t("insights.prevSource")}
            title={t("insights.prevSource")}
            disabled={index === 0}
            onClick={() => step(-1)}
          >
            <ChevronUp />
          </Button>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={t("insights.nextSource")}
            title={t("insights.nextSource")}
            disabled={index >= lines.length - 1}
            onClick={() => step(1)}
          >
            <ChevronDown />
          </Button>
          {from && (
            <Button variant="outline" size="sm" onClick={() => setTab(from)}>
              {t("insights.backToTab", { tab: t(tabNames[from]) })}
            </Button>
          )}
          <Button
            variant="ghost"
            size="icon-sm"
            className="ml-auto"
            aria-label={t("insights.closeSource")}
            title={t("insights.closeSource")}
            onClick={() => setSource(null)}
          >
            <X />
          </Button>
        </div>
        {missing && <StatusText tone="warning">{t("insights.evidenceMissing")}</StatusText>}
      </div>
    );
  };

  const transcriptTab = () => {
    if (transcript.state === "failed") {
      return (
        <div className="space-y-2">
          <StatusText tone="error">{t("meetingDetail.transcriptLoadFailed", { error: transcript.error })}</StatusText>
          <Button
            variant="outline"
            onClick={() => {
              setTranscript({ state: "idle" });
              setTranscriptLoads((n) => n + 1);
            }}
          >
            {t("common.tryAgain")}
          </Button>
        </div>
      );
    }
    if (transcript.state !== "loaded") {
      return (
        <div className="space-y-2">
          <StatusText>{t("meetingDetail.loadingTranscript")}</StatusText>
          <Skeleton className="h-40" />
        </div>
      );
    }
    if (transcript.lines.length === 0)
      return <p className="text-muted-foreground">{t("meetingDetail.noTranscript")}</p>;
    const ctx = {
      names: m.speakers,
      me: m.me,
      autoMe: m.me ? "" : autoMeKey(transcript.lines, m.speakers),
      userName,
    };
    return (
      <ol className="space-y-4" data-testid="transcript">
        {groupLines(transcript.lines).map((g) => (
          <li key={g.lines[0].seq} className="space-y-1 [contain-intrinsic-size:auto_6rem] [content-visibility:auto]">
            {g.key && (
              <SpeakerPopover
                speakerKey={g.key}
                label={speakerLabel(g.key, ctx, translate)}
                name={(m.speakers?.[g.key] ?? "").trim()}
                isMeetingMe={Boolean(m.me) && m.me === g.key}
                isAutoMe={ctx.autoMe !== "" && ctx.autoMe === g.key}
                suggestions={(typed) =>
                  speakerSuggestions(
                    m.guests ?? [],
                    ownEmails,
                    loadedAnalysis?.people ?? [],
                    m.participants ?? [],
                    typed,
                  )
                }
                save={savePatch}
              />
            )}
            {g.lines.map((l) => (
              <div
                key={l.seq}
                id={`utt-${l.seq}`}
                tabIndex={-1}
                className={cn(
                  "rounded-sm break-words transition-colors focus-visible:outline-2 focus-visible:outline-ring",
                  highlight === l.seq && "bg-accent",
                )}
              >
                <p>{l.text}</p>
                {l.translated && <p className="text-muted-foreground">{l.translated}</p>}
              </div>
            ))}
          </li>
        ))}
      </ol>
    );
  };

  const wide = tab === "mindmap" || tab === "flows";
  return (
    <div className={`mx-auto space-y-4 p-6 ${wide ? "max-w-6xl" : "max-w-3xl"}`}>
      <BackToMeetings onBack={props.onBack} />
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0 flex-1 basis-64 space-y-1">
          <div className="flex flex-wrap items-center gap-2">
            <h1 className="min-w-0 text-2xl font-semibold break-words" data-testid="meeting-title">
              {m.title}
            </h1>
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label={t("meetingDetail.renameAria")}
              title={t("meetingDetail.renameAria")}
              onClick={() => {
                setRenameText(m.title);
                setRenameError("");
                setRenameOpen(true);
              }}
            >
              <Pencil />
            </Button>
            {refined && (
              <Badge className="border-primary/40 text-primary">{t("meetingDetail.summaryReadyBadge")}</Badge>
            )}
          </div>
          <p className="text-sm text-muted-foreground">{formatDateTimeRange(m.started_at, m.ended_at)}</p>
          <MeetingOrganizeRow tags={m.tags} save={saveTags} />
        </div>
        <div className="flex flex-wrap gap-2">
          {refined && summaryButton}
          <DropdownMenu>
            <DropdownMenuTrigger className={buttonClass("outline")} disabled={exporting}>
              <Download />
              {t("meetingDetail.export")}
            </DropdownMenuTrigger>
            <DropdownMenuContent align="end">
              {(
                [
                  ["meetingDetail.exportCopyText", () => copyExport("txt")],
                  ["meetingDetail.exportCopyMarkdown", () => copyExport("md")],
                  null,
                  ["meetingDetail.exportTxt", () => download("txt")],
                  ["meetingDetail.exportMd", () => download("md")],
                  ["meetingDetail.exportDocx", () => download("docx")],
                ] as const
              ).map((item, i) =>
                item === null ? (
                  <DropdownMenuSeparator key={i} />
                ) : (
                  <DropdownMenuItem key={item[0]} onSelect={item[1]}>
                    {t(item[0])}
                  </DropdownMenuItem>
                ),
              )}
            </DropdownMenuContent>
          </DropdownMenu>
          <Button
            variant="outline"
            onClick={() => {
              setDeleteError("");
              setDeleteOpen(true);
            }}
          >
            <Trash2 />
            {t("meetingDetail.delete")}
          </Button>
        </div>
      </header>
      {message && <StatusText tone={message.tone}>{message.text}</StatusText>}
      {canImprove && (
        <div className="flex flex-wrap items-center gap-3 rounded-lg border p-3">
          <Button
            variant="outline"
            className="h-auto min-h-7 max-w-full py-1 text-left whitespace-normal"
            onClick={() => {
              setImproveError("");
              setImproveOpen(true);
            }}
          >
            <Sparkles />
            {t("meetingDetail.improveButton", { engine: improveLabel })}
          </Button>
          <p className="min-w-0 flex-1 basis-64 text-sm break-words text-muted-foreground">
            {t("meetingDetail.improveDesc")}
          </p>
        </div>
      )}
      {errorLine(actionError)}
      {summarizing && refined && <StatusText>{t("meetingDetail.creatingNewSummary")}</StatusText>}
      {isCloudEngine(m.refined_with) && (
        <StatusText tone="success">
          {skipped ? t("meetingDetail.improvedSkipped", { reason: skipped }) : t("meetingDetail.improved")}
        </StatusText>
      )}
      <Tabs value={tab} onValueChange={setTab} className="space-y-4">
        <TabsList>
          {(
            [
              ["overview", "meetingDetail.tabOverview"],
              ["mindmap", "meetingDetail.tabMindmap"],
              ["flows", "meetingDetail.tabFlows"],
              ["transcript", "meetingDetail.tabTranscript"],
            ] as const
          ).map(([value, key]) => (
            <TabsTrigger key={value} value={value}>
              {t(key)}
              {value === "transcript" && isCloudEngine(m.refined_with) && (
                <Badge className="ml-2">{engineLabel(m.refined_with)}</Badge>
              )}
            </TabsTrigger>
          ))}
        </TabsList>
        <TabsContent value="overview">{overview}</TabsContent>
        <TabsContent value="mindmap">{insightsFrame("mindmap")}</TabsContent>
        <TabsContent value="flows">{insightsFrame("flows")}</TabsContent>
        <TabsContent value="transcript" className="space-y-3">
          {navigator()}
          {transcriptTab()}
        </TabsContent>
      </Tabs>
      <FormDialog
        open={renameOpen}
        onOpenChange={setRenameOpen}
        title={t("meetingDetail.renameTitle")}
        description={t("meetingDetail.renameDesc")}
        submitLabel={renaming ? t("meetingDetail.renaming") : t("meetingDetail.renameMeeting")}
        pending={renaming}
        error={renameError}
        onSubmit={rename}
      >
        <label htmlFor="rename-meeting" className="text-sm font-medium">
          {t("startMeeting.title")}
        </label>
        <Input
          id="rename-meeting"
          ref={renameField}
          {...plainInputProps}
          spellCheck
          value={renameText}
          disabled={renaming}
          onChange={(e) => setRenameText(e.target.value)}
        />
      </FormDialog>
      {improveEngine && (
        <ConfirmDialog
          open={improveOpen}
          onOpenChange={setImproveOpen}
          title={t("meetingDetail.improveConfirmTitle")}
          description={
            <>
              <span className="block">{t("meetingDetail.improveConfirmBody")}</span>
              <span className="mt-2 block">
                {t("meetingDetail.estimatedCost", {
                  cost: t("meetingDetail.costAbout", {
                    cost: fileCost(improveEngine, meetingSeconds(m.started_at, m.ended_at)),
                  }),
                  rate: isCloudEngine(improveEngine) ? cloudEngineInfo[improveEngine].fileRate.toFixed(2) : "0.00",
                })}{" "}
                {privacyText(improveEngine)}
              </span>
            </>
          }
          confirmLabel={
            improveRun.busy !== null
              ? t("meetingDetail.improving")
              : t("meetingDetail.improveButton", { engine: improveLabel })
          }
          pending={improveRun.busy !== null}
          error={improveError}
          onConfirm={improve}
        />
      )}
      <CloudConsentDialog
        open={consentFor !== null}
        onOpenChange={(o) => {
          if (!o) consentClosed();
        }}
        onAccepted={consentAccepted}
        select={consentFor === "switch"}
      />
      <ConfirmDialog
        open={deleteOpen}
        onOpenChange={setDeleteOpen}
        title={t("meetingDetail.deleteConfirmTitle")}
        description={t("meetingDetail.deleteConfirmBody", { title: m.title })}
        confirmLabel={deleting ? t("meetingDetail.deleting") : t("meetingDetail.deleteMeeting")}
        destructive
        pending={deleting}
        error={deleteError}
        onConfirm={remove}
      />
    </div>
  );
}
