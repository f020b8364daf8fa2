// The application frame: sidebar, update banner, notice line and one view,
// with the router over the URL fragment and the running-meeting tracking.
import { lazy, Suspense, useCallback, useEffect, useEffectEvent, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Sidebar } from "@/components/Sidebar";
import { UpdateBanner } from "@/components/UpdateBanner";
import { Button } from "@/components/ui/button";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";
import { useCurrentMeeting } from "@/hooks/useCurrentMeeting";
import { useViewLanding } from "@/hooks/useFocusLanding";
import { useListOrigin } from "@/hooks/useListOrigin";
import { useNotice } from "@/hooks/useNotice";
import { usePageShortcuts } from "@/hooks/usePageShortcuts";
import { useRoute } from "@/hooks/useRoute";
import { useShellEvents } from "@/hooks/useShellEvents";
import { api } from "@/lib/api";
import { onShellEvent } from "@/lib/desktop";
import { meetingListKey } from "@/lib/meetingList";
import { refreshLive } from "@/lib/stores";
import { navigate, parseRoute, type Route } from "@/lib/router";
import { useConfigState } from "@/hooks/useConfigState";
import type { CaptureErrorKind, Meeting, StartedMeeting } from "@/lib/types";
import { LiveMeeting } from "@/views/LiveMeeting";
import { MeetingListView, ProjectsView } from "@/views/MeetingList";
import { MeetingSkeleton } from "@/components/MeetingSkeleton";
import { StartMeetingPopover } from "@/components/StartMeetingPopover";
import { ImportRecording } from "@/components/ImportRecording";

const MeetingDetail = lazy(() => import("@/views/MeetingDetail").then((m) => ({ default: m.MeetingDetail })));
const ActionItems = lazy(() => import("@/views/ActionItems").then((m) => ({ default: m.ActionItems })));
const Settings = lazy(() => import("@/views/Settings").then((m) => ({ default: m.Settings })));
const Onboarding = lazy(() => import("@/views/Onboarding").then((m) => ({ default: m.Onboarding })));

// What the start answer of a meeting begun in this page said about its capture.
interface Capture {
  error?: string;
  kind?: CaptureErrorKind;
  mic?: string;
}

function ViewSkeleton({ label }: { label: string }) {
  return (
    <div className="mx-auto max-w-3xl space-y-3 p-6">
      <StatusText>{label}</StatusText>
      <Skeleton className="h-8 w-1/3" />
      <Skeleton className="h-32" />
    </div>
  );
}

function openSettings(section?: string) {
  if (section !== undefined) navigate({ name: "settings", section });
  else if (parseRoute(window.location.hash).name !== "settings") navigate({ name: "settings" });
}

export function App() {
  const { t } = useTranslation();
  const { hash, route, view } = useRoute();
  // A focus lost as the page goes to another view (another meeting, another
  // project's list) lands on that view's heading.
  useViewLanding(
    route.name === "meeting" || route.name === "live"
      ? `${view}:${route.id}`
      : route.name === "meetings"
        ? `${view}:${route.project ?? ""}`
        : view,
  );
  const { notice, showNotice, dismissNotice } = useNotice(hash);
  const { current, setCurrent, running, openMeeting, openMeetingById } = useCurrentMeeting(route, showNotice);
  useShellEvents(openMeetingById);
  const config = useConfigState();
  const [capture, setCapture] = useState<Capture>({});
  const [compact, setCompact] = useState(false);
  // The live view takes the compact view's shortcut and tray item itself
  // while it shows the meeting being recorded, or is compact.
  const liveTakesCompact =
    view === "live" && current !== null && (compact || (running !== null && running.id === current.id));
  // Elsewhere (another page, or the live view of a meeting that nothing
  // records): open the meeting being recorded in compact mode, or say that
  // none is. Being recorded is asked of the service at the press.
  const [compactOnOpen, setCompactOnOpen] = useState<string | null>(null);
  const compactElsewhere = useEffectEvent(() => {
    if (liveTakesCompact) return;
    const from = hash;
    api.recording().then(
      (list) => {
        const recording = list.at(0);
        if (!recording) {
          showNotice({ text: "app.noMeetingForCompact", fragment: from });
          return;
        }
        setCompactOnOpen(recording.id);
        openMeetingById(recording.id);
      },
      () => showNotice({ text: "app.noMeetingForCompact", fragment: from }),
    );
  });
  useEffect(() => onShellEvent("tray:toggle-compact", () => compactElsewhere()), []);
  const [startOpen, setStartOpen] = useState(false);
  const startButton = useRef<HTMLButtonElement>(null);
  const [importOpen, setImportOpen] = useState(false);
  // While compact only the overlay shows; the live view keeps its place in the
  // tree, so it stays mounted through the change.
  const frame = !(compact && view === "live");
  usePageShortcuts({
    startMeeting: () => {
      if (frame) setStartOpen(true);
    },
    openSettings: () => openSettings(),
  });
  // The start form reads the choices of first-run set-up when it mounts, so it
  // starts afresh once set-up is done.
  const startKey = config.config?.setup === "" ? "first-run" : "set-up";
  const compactChanged = useCallback((on: boolean) => {
    setCompact(on);
    if (on) {
      setCompactOnOpen(null);
      setStartOpen(false);
      setImportOpen(false);
    }
  }, []);

  // A meeting started in this page: keep what its start answer said about
  // capture, and learn at once whether it records.
  const onStarted = useCallback(
    (m: StartedMeeting) => {
      setCapture({ error: m.capture_error, kind: m.capture_error_kind, mic: m.mic_error });
      openMeeting(m);
      refreshLive();
    },
    [openMeeting],
  );

  const onEnded = (m: Meeting) => {
    refreshLive();
    setCapture({});
    setCompact(false);
    setCurrent(m);
    navigate({ name: "meeting", id: m.id, tab: "overview" }, true);
  };

  const listOrigin = useListOrigin(route);
  const back = () => {
    setCurrent(null);
    navigate({ name: "meetings" });
  };
  // A deleted meeting goes back to the list it was opened from.
  const deleted = () => {
    setCurrent(null);
    navigate(listOrigin(), true);
  };

  const main = () => {
    const gated = view !== "live" && view !== "settings";
    if (gated && !config.loaded) return null;
    if (gated && config.config && config.config.setup === "") {
      return (
        <Suspense fallback={null}>
          <Onboarding settings={config.config} onDone={() => navigate({ name: "meetings" })} />
        </Suspense>
      );
    }
    switch (route.name) {
      case "meetings":
        return (
          <MeetingListView
            key={meetingListKey(route.project)}
            project={route.project}
            onOpenMeeting={openMeeting}
            onStart={() => setStartOpen(true)}
            onImport={() => setImportOpen(true)}
          />
        );
      case "projects":
        return <ProjectsView />;
      case "live":
      case "meeting": {
        if (!current || current.id !== route.id) return <MeetingSkeleton />;
        if (!current.ended_at) {
          return (
            <LiveMeeting
              key={current.id}
              meeting={current}
              captureError={capture.error}
              captureKind={capture.kind}
              micError={capture.mic}
              onOpenSettings={openSettings}
              onCompactChange={compactChanged}
              openCompact={compactOnOpen === current.id}
              takesCompactShortcut={liveTakesCompact}
              onEnded={onEnded}
            />
          );
        }
        return (
          <Suspense fallback={<MeetingSkeleton />}>
            <MeetingDetail
              key={current.id}
              id={current.id}
              meeting={current}
              tab={route.name === "meeting" ? route.tab : "overview"}
              onBack={back}
              onDeleted={deleted}
            />
          </Suspense>
        );
      }
      case "action-items":
        return (
          <Suspense fallback={<ViewSkeleton label={t("viewSkeletons.loadingActionItems")} />}>
            <ActionItems onOpenMeeting={openMeeting} />
          </Suspense>
        );
      case "settings":
        return (
          <Suspense fallback={<ViewSkeleton label={t("viewSkeletons.loadingSettings")} />}>
            <Settings section={route.section} />
          </Suspense>
        );
    }
  };

  return (
    <div className="flex min-h-screen">
      {frame && (
        <a
          href="#main"
          className="sr-only focus:not-sr-only focus:fixed focus:top-2 focus:left-2 focus:z-50 focus:rounded-md focus:bg-background focus:px-3 focus:py-2"
          onClick={(e) => {
            e.preventDefault();
            const el = document.getElementById("main");
            el?.focus();
            el?.scrollIntoView();
          }}
        >
          {t("app.skipToContent")}
        </a>
      )}
      {frame && (
        <Sidebar
          startRef={startButton}
          route={route}
          view={view}
          running={running}
          onNavigate={(r: Route) => navigate(r)}
          onLive={() => {
            if (running) navigate({ name: "live", id: running.id });
          }}
          onStart={() => setStartOpen(true)}
          onImport={() => setImportOpen(true)}
          onSettings={() => openSettings()}
        />
      )}
      <main
        id="main"
        tabIndex={-1}
        className={view === "live" ? "flex h-screen min-w-0 flex-1 flex-col" : "min-w-0 flex-1 overflow-y-auto"}
      >
        {frame && <UpdateBanner />}
        {frame && notice && (
          <div className="flex items-center gap-3 border-b px-6 py-2">
            <StatusText tone="error" className="flex-1">
              {t(notice.text)}
            </StatusText>
            <Button variant="ghost" size="sm" onClick={dismissNotice}>
              {t("app.dismiss")}
            </Button>
          </div>
        )}
        {main()}
      </main>
      {frame && (
        <>
          <StartMeetingPopover
            key={startKey}
            open={startOpen}
            onOpenChange={setStartOpen}
            onStarted={onStarted}
            anchor={startButton}
            onOpenSettings={openSettings}
          />
          <ImportRecording
            open={importOpen}
            onOpenChange={setImportOpen}
            onImported={openMeeting}
            onOpenMeeting={openMeetingById}
            onOpenSettings={openSettings}
          />
        </>
      )}
    </div>
  );
}
