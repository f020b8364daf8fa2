import {
  CalendarCheck2,
  FolderClosed,
  ListChecks,
  Mic,
  PanelLeftClose,
  PanelLeftOpen,
  Radio,
  Settings as SettingsIcon,
  Upload,
  type LucideIcon,
} from "lucide-react";
import { useState, type Ref } from "react";
import { useTranslation } from "react-i18next";
import logo from "@/assets/logo.svg";
import { shortcutHint } from "@/lib/desktop";
import { projectKey } from "@/lib/projects";
import { readPref, writePref, StorageKeys } from "@/lib/storage";
import { useNarrowWindow } from "@/hooks/useNarrowWindow";
import { useProjects } from "@/hooks/useProjects";
import type { Route, ViewName } from "@/lib/router";
import type { RecordingMeeting } from "@/lib/types";
import { Button } from "./ui/button";
import { cn } from "./ui/cn";
import { ProjectDot } from "./ProjectBadge";

function Item(props: {
  icon: LucideIcon;
  label: string;
  collapsed: boolean;
  current?: boolean;
  disabled?: boolean;
  title?: string;
  onClick: () => void;
  extra?: React.ReactNode;
  dot?: React.ReactNode;
}) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      onClick={props.onClick}
      disabled={props.disabled}
      aria-current={props.current ? "page" : undefined}
      title={props.collapsed ? props.label : props.title}
      className={cn(
        "flex h-9 w-full items-center gap-2 rounded-md px-2.5 text-left text-sm transition-colors",
        "hover:bg-accent disabled:pointer-events-none disabled:opacity-50",
        props.current && "bg-secondary font-medium",
        props.collapsed && "justify-center px-0",
      )}
    >
      {props.dot ?? <Icon aria-hidden="true" className="size-4 shrink-0" />}
      <span className={cn("min-w-0 flex-1 truncate", props.collapsed && "sr-only")}>{props.label}</span>
      {props.extra}
    </button>
  );
}

export function Sidebar({
  startRef,
  ...props
}: {
  route: Route;
  view: ViewName;
  // The meeting being recorded (the live state's first), if any.
  running: RecordingMeeting | null;
  onNavigate: (r: Route) => void;
  onLive: () => void;
  onStart: () => void;
  onImport: () => void;
  onSettings: () => void;
  startRef?: Ref<HTMLButtonElement>;
}) {
  const { t } = useTranslation();
  const [stored, setStored] = useState(() => readPref(StorageKeys.sidebarCollapsed) === "1");
  // A window narrower than 640 px starts with the sidebar collapsed, whatever
  // is stored, until the user expands it there; each time the window becomes
  // narrow it collapses again.
  const narrow = useNarrowWindow();
  const [openedNarrow, setOpenedNarrow] = useState(false);
  const [wasNarrow, setWasNarrow] = useState(narrow);
  if (narrow !== wasNarrow) {
    setWasNarrow(narrow);
    setOpenedNarrow(false);
  }
  const collapsed = narrow ? !openedNarrow : stored;
  const projects = useProjects();
  const toggle = () => {
    const next = !collapsed;
    setStored(next);
    if (narrow) setOpenedNarrow(!next);
    writePref(StorageKeys.sidebarCollapsed, next ? "1" : "0");
  };
  const filter = props.route.name === "meetings" ? props.route.project : undefined;
  const meetingsCurrent = (props.view === "list" && !filter) || props.view === "detail";
  const projectsCurrent = props.view === "projects" || (collapsed && !!filter);

  return (
    <aside
      className={cn(
        "app-sidebar sticky top-0 flex h-screen shrink-0 flex-col border-r bg-card motion-safe:transition-[width]",
        collapsed ? "w-16" : "w-56",
      )}
    >
      <div className={cn("flex items-center gap-1 p-3", collapsed && "flex-col")}>
        <button
          type="button"
          onClick={() => props.onNavigate({ name: "meetings" })}
          aria-label={t("sidebar.goHome")}
          title={collapsed ? "Parlox" : undefined}
          className="flex min-w-0 flex-1 items-center gap-2 rounded-md p-1 hover:bg-accent"
        >
          <img src={logo} alt="" className="size-7" />
          {!collapsed && (
            <span translate="no" className="text-lg font-semibold">
              Parlox
            </span>
          )}
        </button>
        <Button
          variant="ghost"
          size="icon-sm"
          onClick={toggle}
          aria-expanded={!collapsed}
          aria-label={collapsed ? t("sidebar.expand") : t("sidebar.collapse")}
          title={collapsed ? t("sidebar.expand") : t("sidebar.collapse")}
        >
          {collapsed ? <PanelLeftOpen /> : <PanelLeftClose />}
        </Button>
      </div>

      <nav aria-label={t("sidebar.mainNav")} className="flex min-h-0 flex-1 flex-col gap-1 overflow-y-auto px-3">
        <Item
          icon={CalendarCheck2}
          label={t("sidebar.meetings")}
          collapsed={collapsed}
          current={meetingsCurrent}
          onClick={() => props.onNavigate({ name: "meetings" })}
        />
        <Item
          icon={Radio}
          label={props.running?.title || t("sidebar.live")}
          collapsed={collapsed}
          current={props.view === "live"}
          disabled={!props.running}
          onClick={props.onLive}
          extra={
            props.running ? (
              <>
                <span aria-hidden="true" className="size-2 animate-pulse rounded-full bg-destructive" />
                <span className="sr-only">{t("sidebar.recordingSr")}</span>
              </>
            ) : null
          }
        />
        <Item
          icon={ListChecks}
          label={t("sidebar.actionItems")}
          collapsed={collapsed}
          current={props.view === "action-items"}
          onClick={() => props.onNavigate({ name: "action-items" })}
        />
        {collapsed ? (
          <Item
            icon={FolderClosed}
            label={t("sidebar.projects")}
            collapsed
            current={projectsCurrent}
            onClick={() => props.onNavigate({ name: "projects" })}
          />
        ) : (
          <div role="group" aria-label={t("sidebar.projects")} className="flex flex-col gap-1">
            <Item
              icon={FolderClosed}
              label={t("sidebar.projects")}
              collapsed={false}
              current={props.view === "projects"}
              onClick={() => props.onNavigate({ name: "projects" })}
            />
            {(projects ?? []).slice(0, 6).map((p) => (
              <Item
                key={p.name}
                icon={FolderClosed}
                dot={<ProjectDot name={p.name} className="mx-1" />}
                label={p.name}
                title={p.name}
                collapsed={false}
                current={props.view === "list" && !!filter && projectKey(filter) === projectKey(p.name)}
                onClick={() => props.onNavigate({ name: "meetings", project: p.name })}
              />
            ))}
          </div>
        )}
      </nav>

      <div className="flex flex-col gap-2 border-t p-3">
        <Button ref={startRef} size="lg" onClick={props.onStart} title={t("sidebar.startMeeting") + shortcutHint("N")}>
          <Mic />
          <span className={cn(collapsed && "sr-only")}>{t("sidebar.startMeeting")}</span>
        </Button>
        <Button variant="outline" onClick={props.onImport} title={collapsed ? t("sidebar.importRecording") : undefined}>
          <Upload />
          <span className={cn(collapsed && "sr-only")}>{t("sidebar.importRecording")}</span>
        </Button>
        <Item
          icon={SettingsIcon}
          label={t("sidebar.settings")}
          collapsed={collapsed}
          current={props.view === "settings"}
          title={t("sidebar.settings") + shortcutHint(",")}
          onClick={props.onSettings}
        />
      </div>
    </aside>
  );
}
