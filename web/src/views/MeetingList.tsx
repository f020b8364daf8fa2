// The meeting list with search, tag and project filters and groups, and the
// projects view.
import { Folder, FolderOpen, Pencil, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { GetStarted } from "@/components/GetStarted";
import { LeftoversNotice } from "@/components/LeftoversNotice";
import { ProjectBadge, ProjectDot } from "@/components/ProjectBadge";
import { RenameProjectDialog } from "@/components/RenameProjectDialog";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { ChoiceGroup } from "@/components/ui/choice-group";
import { FilterChip } from "@/components/ui/filter-chip";
import { plainInputProps } from "@/components/ui/plain-input-props";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";
import logo from "@/assets/logo.svg";
import { api, errorText } from "@/lib/api";
import { formatDateTime, formatDateTimeRange, formatDay } from "@/lib/format";
import {
  groupMeetings,
  keepMeetingListKey,
  matchesListFilters,
  previewLine,
  shownProjectName,
  tagChoices,
  type GroupBy,
  type MeetingGroup,
} from "@/lib/meetingList";
import { projectKey, projectOf, withoutProject } from "@/lib/projects";
import { navigate } from "@/lib/router";
import { readChoice, StorageKeys, writePref } from "@/lib/storage";
import { refreshProjects } from "@/lib/stores";
import { useElementsByKey } from "@/hooks/useElementsByKey";
import { useFocusLanding, viewHeading } from "@/hooks/useFocusLanding";
import { usePoll } from "@/hooks/usePoll";
import { useProjects } from "@/hooks/useProjects";
import { useRecordingMeetings } from "@/hooks/useRecordingMeetings";
import { type RowProps, useWindowedList } from "@/hooks/useWindowedList";
import type { Meeting, Project, RecordingMeeting } from "@/lib/types";
import { Input } from "@/components/ui/input";

export const searchDebounceMs = 150;

function MeetingCard({
  place,
  meeting: m,
  projects,
  recording,
  onOpen,
}: {
  place: { row: RowProps; setSize: number; posInSet: number };
  meeting: Meeting;
  projects: Project[] | undefined;
  // Whether a live pipeline records the meeting; undefined until the service says.
  recording: boolean | undefined;
  onOpen: () => void;
}) {
  const { t } = useTranslation();
  const project = projectOf(m.tags);
  const preview = previewLine(m);
  return (
    <li
      {...place.row}
      aria-setsize={place.setSize}
      aria-posinset={place.posInSet}
      className="space-y-1 rounded-lg border bg-card p-3"
    >
      <div className="flex flex-wrap items-center gap-2">
        <button
          type="button"
          className="min-w-0 text-left font-medium break-words hover:underline focus-visible:outline-2 focus-visible:outline-ring"
          onClick={onOpen}
        >
          {m.title}
        </button>
        {!m.ended_at && recording === true && (
          <Badge tone="bad">
            <span aria-hidden="true" className="size-1.5 rounded-full bg-destructive motion-safe:animate-pulse" />
            {t("meetingList.live")}
          </Badge>
        )}
        {/* Open, and nothing records it: its capture never started, or the program recording it was killed. */}
        {!m.ended_at && recording === false && <Badge>{t("meetingList.notRecording")}</Badge>}
      </div>
      <p className="text-sm text-muted-foreground">
        {m.ended_at
          ? formatDateTimeRange(m.started_at, m.ended_at)
          : t("meetingList.startedAt", { time: formatDateTime(m.started_at) })}
      </p>
      {preview && <p className="truncate text-sm">{preview}</p>}
      <div className="flex flex-wrap items-center gap-2 text-xs text-muted-foreground">
        {m.ended_at && !m.refined ? (
          <span>{t("meetingList.noSummary")}</span>
        ) : (
          <span>
            {t("meetingList.decisionCount", { count: m.decisions?.length ?? 0 })} ·{" "}
            {t("meetingList.actionItemCount", { count: m.action_items?.length ?? 0 })}
          </span>
        )}
        {project && <ProjectBadge name={shownProjectName(project, projects)} />}
        {withoutProject(m.tags).map((tag) => (
          <Badge key={tag}>{tag}</Badge>
        ))}
      </div>
    </li>
  );
}

type ListRow =
  { kind: "group"; group: MeetingGroup; first: boolean } | { kind: "meeting"; meeting: Meeting; at: number };

// The meetings as one list, the group headings among them, drawn as the page
// scrolls to them: a year holds thousands.
function MeetingRows({
  groups,
  projects,
  recording,
  onOpen,
}: {
  groups: MeetingGroup[];
  projects: Project[] | undefined;
  recording: RecordingMeeting[] | undefined;
  onOpen: (m: Meeting) => void;
}) {
  const { t } = useTranslation();
  const { rows, count } = useMemo(() => {
    const rows: ListRow[] = [];
    let at = 0;
    for (const g of groups) {
      rows.push({ kind: "group", group: g, first: rows.length === 0 });
      for (const m of g.meetings) rows.push({ kind: "meeting", meeting: m, at: at++ });
    }
    return { rows, count: at };
  }, [groups]);
  const recordingIds = useMemo(() => (recording ? new Set(recording.map((r) => r.id)) : undefined), [recording]);
  const list = useWindowedList<HTMLUListElement>({
    count: rows.length,
    estimateSize: (i) => (rows[i].kind === "group" ? (rows[i].first ? 28 : 52) : 118),
    getItemKey: (i) => {
      const r = rows[i];
      return r.kind === "group" ? `g:${r.group.key}` : r.meeting.id;
    },
    gap: 8,
  });
  const { attach, style, rowProps, onFocus } = list;
  return (
    <ul ref={attach} style={style} onFocus={onFocus} data-testid="meeting-list">
      {list.rows.map((v) => {
        const row = rows[v.index];
        if (row.kind === "meeting") {
          const m = row.meeting;
          return (
            <MeetingCard
              key={v.key}
              place={{ row: rowProps(v), setSize: count, posInSet: row.at + 1 }}
              meeting={m}
              projects={projects}
              recording={recordingIds && recordingIds.has(m.id)}
              onOpen={() => onOpen(m)}
            />
          );
        }
        const g = row.group;
        return (
          <li key={v.key} {...rowProps(v)} role="presentation" className={row.first ? undefined : "pt-6"}>
            <h2 className="flex flex-wrap items-center gap-1.5 text-sm font-semibold text-muted-foreground">
              {g.project ? (
                <button
                  type="button"
                  title={t("meetingList.showOnly", { project: g.project })}
                  className="inline-flex max-w-full min-w-0 items-center gap-1.5 hover:underline focus-visible:outline-2 focus-visible:outline-ring"
                  onClick={() => navigate({ name: "meetings", project: g.project })}
                >
                  <ProjectDot name={g.project} />
                  <span className="min-w-0 break-words">{g.project}</span>
                </button>
              ) : (
                <span>{g.label}</span>
              )}
              <span aria-hidden="true">· </span>
              <span className="sr-only">, </span>
              <span className="font-normal">{t("common.meetingCount", { count: g.meetings.length })}</span>
            </h2>
          </li>
        );
      })}
    </ul>
  );
}

interface SearchState {
  text: string;
  attempt: number;
  result?: Meeting[];
  error?: string;
}

export function MeetingListView(props: {
  project?: string;
  onOpenMeeting: (m: Meeting) => void;
  onStart: () => void;
  onImport: () => void;
}) {
  const { t } = useTranslation();
  const projects = useProjects();
  const recording = useRecordingMeetings();
  const [meetings, setMeetings] = useState<Meeting[] | null>(null);
  const [loadError, setLoadError] = useState("");
  const [loads, setLoads] = useState(0);
  const [query, setQuery] = useState("");
  const [attempt, setAttempt] = useState(0);
  const [search, setSearch] = useState<SearchState>({ text: "", attempt: 0 });
  const [tag, setTag] = useState<string | null>(null);
  const [groupBy, setGroupBy] = useState<GroupBy>(() =>
    readChoice<GroupBy>(StorageKeys.meetingsGroupBy, ["date", "project"], "date"),
  );
  const [renaming, setRenaming] = useState<string | null>(null);
  const [renamed, setRenamed] = useState("");
  const searchField = useRef<HTMLInputElement>(null);

  usePoll(
    (signal) => api.meetings(undefined, signal),
    {
      onAnswer: (list) => {
        setMeetings(list);
        setLoadError("");
      },
      onError: (e) => setLoadError(errorText(e)),
    },
    null,
    `${loads}`,
  );

  const text = query.trim();
  useEffect(() => {
    if (!text) return;
    const ctrl = new AbortController();
    const timer = setTimeout(() => {
      api.meetings(text, ctrl.signal).then(
        (result) => ctrl.signal.aborted || setSearch({ text, attempt, result }),
        (e: unknown) => ctrl.signal.aborted || setSearch({ text, attempt, error: errorText(e) }),
      );
    }, searchDebounceMs);
    return () => {
      ctrl.abort();
      clearTimeout(timer);
    };
  }, [text, attempt]);

  const current = search.text === text && search.attempt === attempt ? search : undefined;
  const searching = text !== "" && current === undefined;
  const searchError = text !== "" ? current?.error : undefined;
  const base = text ? current?.result : (meetings ?? undefined);
  // Worked out again only when the list, a filter or the grouping changes, not on each key typed.
  const project = props.project;
  const shown = useMemo(() => (base ?? []).filter((m) => matchesListFilters(m, tag, project)), [base, tag, project]);
  const tags = useMemo(() => tagChoices(meetings ?? []), [meetings]);
  const projectName = props.project ? shownProjectName(props.project, projects) : "";
  const effectiveGroup: GroupBy = props.project ? "date" : groupBy;
  const groups = useMemo(
    () => groupMeetings(shown, effectiveGroup, projects, new Date()),
    [shown, effectiveGroup, projects],
  );

  const clearFilters = () => {
    setQuery("");
    setTag(null);
    if (props.project) navigate({ name: "meetings" });
  };

  const error = searchError
    ? t("meetingList.searchFailed", { error: searchError })
    : loadError
      ? t("meetingList.loadFailed", { error: loadError })
      : "";

  const body = () => {
    if (error) {
      return (
        <div className="space-y-2">
          <StatusText tone="error">{error}</StatusText>
          <Button
            variant="outline"
            onClick={() => {
              if (searchError) setAttempt(attempt + 1);
              else {
                setLoadError("");
                setLoads(loads + 1);
              }
            }}
          >
            {t("common.tryAgain")}
          </Button>
        </div>
      );
    }
    if (meetings === null) {
      return (
        <div className="space-y-2">
          <StatusText className="sr-only">{t("meetingList.loading")}</StatusText>
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} className="h-20" />
          ))}
        </div>
      );
    }
    if (searching) return <StatusText>{t("meetingList.searching")}</StatusText>;
    if (meetings.length === 0 && !text && !props.project) {
      return (
        <div className="flex flex-col items-center gap-3 rounded-lg border border-dashed p-8 text-center">
          <img src={logo} alt="" className="size-12" />
          <p className="font-medium">{t("meetingList.emptyTitle")}</p>
          <p className="max-w-md text-sm text-muted-foreground">{t("meetingList.emptyBody")}</p>
          <Button onClick={props.onStart}>{t("sidebar.startMeeting")}</Button>
          <Button variant="link" onClick={props.onImport}>
            {t("meetingList.importRecording")}
          </Button>
        </div>
      );
    }
    if (shown.length === 0) {
      const why = text
        ? t("meetingList.noMatchesSearch")
        : tag !== null
          ? t("meetingList.noMatchesTag")
          : t("meetingList.noMatchesProject");
      return (
        <div className="space-y-2">
          <StatusText>{why}</StatusText>
          <Button variant="outline" onClick={clearFilters}>
            {t("meetingList.clearFilters")}
          </Button>
        </div>
      );
    }
    return <MeetingRows groups={groups} projects={projects} recording={recording} onOpen={props.onOpenMeeting} />;
  };

  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      <h1 ref={viewHeading} tabIndex={-1} className="text-2xl font-semibold break-words outline-none">
        {projectName || t("meetingList.title")}
      </h1>
      <GetStarted onHide={() => searchField.current?.focus()} />
      <LeftoversNotice />
      <Input
        ref={searchField}
        type="search"
        name="q"
        {...plainInputProps}
        placeholder={t("meetingList.searchPlaceholder")}
        aria-label={t("meetingList.searchAria")}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {props.project && (
        <div className="flex flex-wrap items-center gap-2 text-sm">
          <span className="text-muted-foreground">{t("meetingList.projectLabel")}</span>
          <Badge className="gap-1.5 text-sm">
            <Folder aria-hidden="true" className="size-3.5" />
            <ProjectDot name={projectName} />
            <span className="min-w-0 break-words">{projectName}</span>
            <button
              type="button"
              aria-label={t("meetingList.clearFilterAria", { project: projectName })}
              title={t("meetingList.showAll")}
              className="rounded-full p-0.5 hover:bg-accent focus-visible:outline-2 focus-visible:outline-ring"
              onClick={() => navigate({ name: "meetings" })}
            >
              <X aria-hidden="true" className="size-3.5" />
            </button>
          </Badge>
          <Button variant="ghost" size="sm" onClick={() => setRenaming(projectName)}>
            <Pencil />
            {t("meetingList.renameProject")}
          </Button>
        </div>
      )}
      {(tags.length > 0 || (!props.project && meetings !== null && meetings.length > 0)) && (
        <div className="flex flex-wrap items-center justify-between gap-3">
          {tags.length > 0 ? (
            <div role="group" aria-label={t("meetingList.filterByTag")} className="flex flex-wrap gap-2">
              {tags.map((x) => (
                <FilterChip key={x} pressed={tag === x} onChange={(p) => setTag(p ? x : null)}>
                  {x}
                </FilterChip>
              ))}
            </div>
          ) : (
            <span />
          )}
          {!props.project && meetings !== null && meetings.length > 0 && (
            <ChoiceGroup<GroupBy>
              id="meetings-group-by"
              label={t("meetingList.groupByLabel")}
              value={groupBy}
              onChange={(v) => {
                setGroupBy(v);
                writePref(StorageKeys.meetingsGroupBy, v);
              }}
              options={[
                { value: "date", label: t("meetingList.groupByDate") },
                { value: "project", label: t("meetingList.groupByProject") },
              ]}
            />
          )}
        </div>
      )}
      <StatusText tone="success">{renamed}</StatusText>
      {body()}
      <RenameProjectDialog
        project={renaming}
        projects={projects}
        onOpenChange={(o) => {
          if (!o) setRenaming(null);
        }}
        onRenamed={(name, count) => {
          setRenamed(t("meetingList.renamed", { name, count }));
          setLoads((n) => n + 1);
          if (props.project && props.project !== name) {
            keepMeetingListKey(props.project, name);
            navigate({ name: "meetings", project: name }, true);
          }
        }}
      />
    </div>
  );
}

export function ProjectsView() {
  const { t } = useTranslation();
  const projects = useProjects();
  // Each visit reads the list afresh: meetings started from the tray or
  // changed elsewhere may have brought projects since it was last read.
  useEffect(() => refreshProjects(), []);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [renamed, setRenamed] = useState("");
  // The Rename button of the project last renamed takes the focus that the
  // old row's button held: as the dialog closes when the list already shows
  // the new name, else once the list has read it.
  const renamedTo = useRef<string | null>(null);
  const renameButtons = useElementsByKey<HTMLButtonElement>();
  const renamedButton = () =>
    renamedTo.current === null ? undefined : renameButtons.get(projectKey(renamedTo.current));
  useFocusLanding(projects, renamedButton);
  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      <h1 ref={viewHeading} tabIndex={-1} className="text-2xl font-semibold outline-none">
        {t("meetingList.projectsTitle")}
      </h1>
      <p className="text-sm text-muted-foreground">{t("meetingList.projectsIntro")}</p>
      <StatusText tone="success">{renamed}</StatusText>
      {projects === undefined ? (
        <div className="space-y-2">
          <StatusText className="sr-only">{t("meetingList.loadingProjects")}</StatusText>
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} className="h-14" />
          ))}
        </div>
      ) : projects.length === 0 ? (
        <div>
          <p className="font-medium">{t("meetingList.noProjectsTitle")}</p>
          <p className="text-sm text-muted-foreground">{t("meetingList.noProjectsBody")}</p>
        </div>
      ) : (
        <ul className="space-y-2" data-testid="project-list">
          {projects.map((p) => (
            <li key={p.name} className="flex flex-wrap items-center gap-3 rounded-lg border bg-card p-3">
              <FolderOpen aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
              <ProjectDot name={p.name} />
              <div className="min-w-0 flex-1">
                <button
                  type="button"
                  className="max-w-full text-left font-medium break-words hover:underline focus-visible:outline-2 focus-visible:outline-ring"
                  onClick={() => navigate({ name: "meetings", project: p.name })}
                >
                  {p.name}
                </button>
                <p className="text-sm text-muted-foreground">
                  {t("meetingList.projectMeta", { count: p.meetings, date: formatDay(p.last_meeting_at) })}
                </p>
              </div>
              <Button
                ref={renameButtons.ref(projectKey(p.name))}
                variant="outline"
                size="sm"
                aria-label={t("meetingList.renameAria", { name: p.name })}
                onClick={() => setRenaming(p.name)}
              >
                {t("meetingList.rename")}
              </Button>
            </li>
          ))}
        </ul>
      )}
      <RenameProjectDialog
        project={renaming}
        projects={projects}
        onOpenChange={(o) => {
          if (!o) setRenaming(null);
        }}
        onRenamed={(name, count) => {
          renamedTo.current = name;
          setRenamed(t("meetingList.renamed", { name, count }));
        }}
        landing={renamedButton}
      />
    </div>
  );
}
