// The application frame: sidebar, update banner, notice line and one view,
// with the router over the URL fragment and the running-meeting tracking.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { type MessageKey } from "@/i18n";
import { Sidebar } from "@/components/Sidebar";
import { UpdateBanner } from "@/components/UpdateBanner";
import { Button } from "@/components/ui/button";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";
import { api } from "@/lib/api";
import { desktop, onShellEvent } from "@/lib/desktop";
import { navigate, parseRoute, routeHash, useHash, viewOf, type Route } from "@/lib/router";
import { useConfigState } from "@/lib/stores";
import type { Meeting, StartedMeeting } from "@/lib/types";
import { LiveView, MeetingListView, MeetingSkeleton, ProjectsView } from "@/views/placeholders";

const MeetingDetail = lazy(() => import("@/views/MeetingDetail").then((m) => ({ default: m.MeetingDetail })));
const ActionItems = lazy(() => import("@/views/ActionItems").then((m) => ({ default: m.ActionItems })));
const Settings = lazy(() => import("@/views/Settings").then((m) => ({ default: m.Settings })));
const Onboarding = lazy(() => import("@/views/Onboarding").then((m) => ({ default: m.Onboarding })));

export const runningPollMs = 3000;

interface Capture {
  error?: string;
  kind?: string;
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

export function App() {
  const { t } = useTranslation();
  const hash = useHash();
  const route = parseRoute(hash);
  const view = viewOf(route);
  const config = useConfigState();
  const [current, setCurrent] = useState<Meeting | null>(null);
  const [running, setRunning] = useState<Meeting | null>(null);
  const [capture, setCapture] = useState<Capture>({});
  const [compact, setCompact] = useState(false);
  const [notice, setNotice] = useState<{ text: MessageKey; fragment: string } | null>(null);
  // The start-meeting popover and the import dialog mount beside the main
  // area; until they do, these flags hold the sidebar's and the shortcut's requests.
  const [startOpen, setStartOpen] = useState(false);
  const [importOpen, setImportOpen] = useState(false);
  void startOpen;
  void importOpen;
  const loadSeq = useRef(0);
  const currentRef = useRef(current);
  currentRef.current = current;

  // Keep the fragment canonical.
  useEffect(() => {
    const canonical = routeHash(route);
    if (window.location.hash !== canonical) navigate(route, true);
  }, [hash]); // eslint-disable-line react-hooks/exhaustive-deps

  // Drop the notice once the page is somewhere else.
  useEffect(() => {
    if (notice && window.location.hash !== notice.fragment) setNotice(null);
  }, [hash, notice]);

  const missingMeeting = useCallback((replace: boolean) => {
    setCurrent(null);
    navigate({ name: "meetings" }, replace);
    setNotice({ text: "app.missingMeeting", fragment: "#/meetings" });
  }, []);

  const openMeeting = useCallback((m: Meeting) => {
    setCurrent(m);
    if (!m.ended_at) setRunning(m);
    navigate(m.ended_at ? { name: "meeting", id: m.id, tab: "overview" } : { name: "live", id: m.id });
  }, []);

  const openMeetingById = useCallback(
    (id: string) => {
      const n = ++loadSeq.current;
      api.meeting(id).then(
        (m) => {
          if (n === loadSeq.current) openMeeting(m);
        },
        () => {
          if (n === loadSeq.current) missingMeeting(false);
        },
      );
    },
    [openMeeting, missingMeeting],
  );

  // Load the meeting that the route names.
  const routeId = route.name === "meeting" || route.name === "live" ? route.id : undefined;
  useEffect(() => {
    if (routeId === undefined || currentRef.current?.id === routeId) return;
    const n = ++loadSeq.current;
    api.meeting(routeId).then(
      (m) => {
        if (n !== loadSeq.current) return;
        setCurrent(m);
        if (!m.ended_at) setRunning(m);
      },
      () => {
        if (n === loadSeq.current) missingMeeting(true);
      },
    );
  }, [routeId, missingMeeting]);

  // Live route of an ended meeting -> detail; detail of a running one -> live.
  useEffect(() => {
    if (!current || current.id !== routeId) return;
    if (route.name === "live" && current.ended_at) navigate({ name: "meeting", id: current.id, tab: "overview" }, true);
    else if (route.name === "meeting" && !current.ended_at) navigate({ name: "live", id: current.id }, true);
  }, [current, routeId, route.name]);

  // The running-meeting poll.
  useEffect(() => {
    let live = true;
    const poll = () =>
      api.meetings().then(
        (list) => {
          if (!live) return;
          setRunning(list.find((m) => !m.ended_at) ?? null);
          const cur = currentRef.current;
          if (cur && !cur.ended_at) {
            const fresh = list.find((m) => m.id === cur.id);
            if (fresh?.ended_at) setCurrent(fresh);
          }
        },
        () => {},
      );
    void poll();
    const timer = setInterval(poll, runningPollMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  // Launch links from the shell.
  useEffect(() => {
    const off = onShellEvent("app:open-meeting", (payload) => {
      if (typeof payload === "string") openMeetingById(payload);
    });
    void desktop.readyForEvents().catch(() => {});
    return off;
  }, [openMeetingById]);

  const openSettings = useCallback((section?: string) => {
    if (section !== undefined) navigate({ name: "settings", section });
    else if (parseRoute(window.location.hash).name !== "settings") navigate({ name: "settings" });
  }, []);

  // Page shortcuts: Ctrl/Cmd+N starts a meeting, Ctrl/Cmd+, opens settings.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      if (e.key === "n" || e.key === "N") {
        e.preventDefault();
        setStartOpen(true);
      } else if (e.key === ",") {
        e.preventDefault();
        openSettings();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [openSettings]);

  // A meeting started in this page: keep what its start answer said about capture.
  const onStarted = useCallback(
    (m: StartedMeeting) => {
      setCapture({ error: m.capture_error, kind: m.capture_error_kind, mic: m.mic_error });
      openMeeting(m);
    },
    [openMeeting],
  );
  void onStarted;

  const onEnded = (m: Meeting) => {
    setRunning(null);
    setCapture({});
    setCompact(false);
    setCurrent(m);
    navigate({ name: "meeting", id: m.id, tab: "overview" }, true);
  };

  const back = (replace: boolean) => {
    setCurrent(null);
    navigate({ name: "meetings" }, replace);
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
        return <MeetingListView key={route.project ?? ""} project={route.project} onOpenMeeting={openMeeting} />;
      case "projects":
        return <ProjectsView />;
      case "live":
      case "meeting": {
        if (!current || current.id !== route.id) return <MeetingSkeleton />;
        if (!current.ended_at) {
          return (
            <LiveView
              key={current.id}
              meeting={current}
              captureError={capture.error}
              captureSection={captureSettingsSection(capture.kind)}
              micError={capture.mic}
              onOpenSettings={openSettings}
              onCompactChange={setCompact}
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
              onBack={() => back(false)}
              onDeleted={() => back(true)}
            />
          </Suspense>
        );
      }
      case "action-items":
        return (
          <Suspense fallback={<ViewSkeleton label={t("viewSkeletons.loadingActionItems")} />}>
            <ActionItems onOpenMeeting={openMeetingById} />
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

  if (compact && view === "live") return <>{main()}</>;

  return (
    <div className="flex min-h-screen">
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
      <Sidebar
        route={route}
        view={view}
        running={running}
        onNavigate={(r: Route) => navigate(r)}
        onLive={() => {
          if (!running) return;
          setCurrent(running);
          navigate({ name: "live", id: running.id });
        }}
        onStart={() => setStartOpen(true)}
        onImport={() => setImportOpen(true)}
        onSettings={() => openSettings()}
      />
      <main
        id="main"
        tabIndex={-1}
        className={view === "live" ? "flex h-screen min-w-0 flex-1 flex-col" : "min-w-0 flex-1 overflow-y-auto"}
      >
        <UpdateBanner />
        {notice && (
          <div className="flex items-center gap-3 border-b px-6 py-2">
            <StatusText tone="error" className="flex-1">
              {t(notice.text)}
            </StatusText>
            <Button variant="ghost" size="sm" onClick={() => setNotice(null)}>
              {t("app.dismiss")}
            </Button>
          </div>
        )}
        {main()}
      </main>
    </div>
  );
}

// The settings section to point a capture error at.
export function captureSettingsSection(kind: string | undefined): "recording" | "transcription" {
  const k = kind || "engine";
  return k === "device_unavailable" || k === "unsupported" ? "recording" : "transcription";
}
