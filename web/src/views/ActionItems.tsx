// Every action item of every meeting, with filters, two orders, overdue marks
// and ticking items done.
import { type ReactNode, useDeferredValue, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ProjectBadge, ProjectDot } from "@/components/ProjectBadge";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { ChoiceGroup } from "@/components/ui/choice-group";
import { Combobox, type ComboboxChoice } from "@/components/ui/combobox";
import { FilterChip } from "@/components/ui/filter-chip";
import { Input } from "@/components/ui/input";
import { plainInputProps } from "@/components/ui/plain-input-props";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";
import {
  anyFilter,
  filterChoices,
  groupByMeeting,
  isDone,
  isOverdue,
  matchesFilters,
  noFilters,
  recentChoices,
  rowId,
  sortByDue,
  type ActionFilters,
} from "@/lib/actionItems";
import { api, errorText } from "@/lib/api";
import { pickChoices, searchKey } from "@/lib/findText";
import { formatDay } from "@/lib/format";
import { findProject } from "@/lib/projects";
import { viewHeading } from "@/hooks/useFocusLanding";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { usePoll } from "@/hooks/usePoll";
import { useProjects } from "@/hooks/useProjects";
import { type RowProps, useWindowedList } from "@/hooks/useWindowedList";
import { translate } from "@/i18n";
import type { ActionItemRef, Meeting, Project } from "@/lib/types";
import { Checkbox } from "@/components/ui/checkbox";

type ViewMode = "grouped" | "by-due";

type ListRow =
  | { kind: "heading"; text: string; key: string; first: boolean }
  | { kind: "note"; key: string }
  | { kind: "item"; item: ActionItemRef; at: number };

// The open items (under their meetings' titles, or by due date), then the
// done ones, as one list.
function listRows(mode: ViewMode, open: ActionItemRef[], done: ActionItemRef[]): ListRow[] {
  const rows: ListRow[] = [];
  let at = 0;
  const item = (r: ActionItemRef) => rows.push({ kind: "item", item: r, at: at++ });
  if (mode === "grouped") {
    for (const g of groupByMeeting(open)) {
      rows.push({ kind: "heading", text: g.title, key: `g:${g.title}`, first: rows.length === 0 });
      g.rows.forEach(item);
    }
  } else sortByDue(open).forEach(item);
  if (done.length > 0 && open.length === 0) rows.push({ kind: "note", key: "caught-up" });
  if (done.length > 0) {
    rows.push({ kind: "heading", text: translate("actionItems.done"), key: "done", first: rows.length === 0 });
    done.forEach(item);
  }
  return rows;
}

interface RowPlace {
  row: RowProps;
  setSize: number;
  posInSet: number;
}

// Drawn as the page scrolls to them: a year holds thousands of items.
function ActionRows({ rows, row }: { rows: ListRow[]; row: (r: ActionItemRef, place: RowPlace) => ReactNode }) {
  const { t } = useTranslation();
  const count = useMemo(() => rows.filter((r) => r.kind === "item").length, [rows]);
  const list = useWindowedList<HTMLUListElement>({
    count: rows.length,
    estimateSize: (i) => (rows[i].kind === "item" ? 86 : rows[i].kind === "heading" && !rows[i].first ? 48 : 28),
    getItemKey: (i) => {
      const r = rows[i];
      return r.kind === "item" ? rowId(r.item) : r.key;
    },
    gap: 8,
  });
  const { attach, style, rowProps, onFocus } = list;
  return (
    <ul ref={attach} style={style} onFocus={onFocus}>
      {list.rows.map((v) => {
        const r = rows[v.index];
        if (r.kind === "item") {
          return row(r.item, {
            row: rowProps(v),
            setSize: count,
            posInSet: r.at + 1,
          });
        }
        return (
          <li
            key={v.key}
            {...rowProps(v)}
            role="presentation"
            className={r.kind === "heading" && !r.first ? "pt-4" : undefined}
          >
            {r.kind === "heading" ? (
              <h2 className="font-semibold break-words">{r.text}</h2>
            ) : (
              <StatusText>{t("actionItems.allCaughtUp")}</StatusText>
            )}
          </li>
        );
      })}
    </ul>
  );
}

// A project's name as the project list spells it, else as the row does.
function shownProjectName(projects: readonly Project[] | undefined, name: string): string {
  return (projects && findProject(projects, name)?.name) || name;
}

type FilterKind = "project" | "owner" | "meeting";

interface Choice {
  value: string;
  text: string;
  dot?: boolean;
}

// Up to this many choices of a kind are chips side by side; more (a year
// gives hundreds of meeting titles) are a field that finds them as one types.
const chipLimit = 6;

// One filter kind's choices: chips in their sorted order, or a field that
// offers the most recent few (`recent` comes newest first) and finds the others.
function FilterRow({
  kind,
  label,
  sorted,
  recent,
  chosen,
  onChange,
}: {
  kind: FilterKind;
  label: string;
  sorted: Choice[];
  recent: Choice[];
  chosen: string | null;
  onChange: (value: string | null) => void;
}) {
  const { t } = useTranslation();
  const keys = useMemo(() => new Map(recent.map((c) => [c.value, searchKey(c.text)])), [recent]);
  if (sorted.length === 0) return null;
  const mark = (c: Choice) => c.dot && <ProjectDot name={c.text} />;
  if (sorted.length <= chipLimit) {
    return (
      <div role="group" aria-label={label} className="flex flex-wrap items-center gap-2">
        <span className="text-sm text-muted-foreground">{label}</span>
        {sorted.map((c) => (
          <FilterChip key={c.value} pressed={chosen === c.value} onChange={(p) => onChange(p ? c.value : null)}>
            {mark(c)}
            {c.text}
          </FilterChip>
        ))}
      </div>
    );
  }
  const asChoice = (c: Choice): ComboboxChoice => ({ value: c.value, text: c.text, mark: mark(c) });
  const current = chosen === null ? undefined : recent.find((c) => c.value === chosen);
  const id = `action-filter-${kind}`;
  const any = {
    project: "actionItems.anyProject",
    owner: "actionItems.anyOwner",
    meeting: "actionItems.anyMeeting",
  } as const;
  return (
    <div className="flex flex-wrap items-center gap-2">
      <label htmlFor={id} className="text-sm text-muted-foreground">
        {label}
      </label>
      <Combobox
        id={id}
        className="w-80 max-w-full"
        chosen={current ? asChoice(current) : null}
        choicesFor={(typed) => {
          const p = pickChoices(recent, (c) => keys.get(c.value) ?? "", typed);
          return { shown: p.shown.map(asChoice), more: p.more };
        }}
        onChoose={onChange}
        placeholder={t(any[kind])}
        listLabel={label}
        clearLabel={t("actionItems.clearChoice", { choice: current?.text ?? "" })}
        noneText={t("actionItems.noChoiceMatches")}
        moreText={(more) => t("actionItems.moreChoices", { count: more })}
      />
    </div>
  );
}

export function ActionItems({ onOpenMeeting }: { onOpenMeeting: (m: Meeting) => void }) {
  const { t } = useTranslation();
  const projects = useProjects();
  const [rows, setRows] = useState<ActionItemRef[] | null>(null);
  const [loadError, setLoadError] = useState("");
  const [attempt, setAttempt] = useState(0);
  const [filters, setFilters] = useState<ActionFilters>(noFilters);
  const [mode, setMode] = useState<ViewMode>("grouped");
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [pageError, setPageError] = useState("");
  // The latest toggle of each row: an older toggle's failure must not undo a newer one.
  const toggles = useRef(new Map<string, number>());
  // A meeting opened from a row is dropped once the view has closed.
  const opens = useLatestRequest();

  usePoll(
    (signal) => api.actionItems(signal),
    { onAnswer: setRows, onError: (e) => setLoadError(errorText(e)) },
    null,
    `${attempt}`,
  );

  const shownProject = (name: string) => shownProjectName(projects, name);
  // Each filter kind's choices, sorted and newest first, made again only when the rows or the projects change.
  const choices = useMemo(() => {
    const sorted = filterChoices(rows ?? []);
    const recent = recentChoices(rows ?? []);
    const project = (p: { key: string; name: string }): Choice => ({
      value: p.key,
      text: shownProjectName(projects, p.name),
      dot: true,
    });
    const plain = (v: string): Choice => ({ value: v, text: v });
    return {
      project: { sorted: sorted.projects.map(project), recent: recent.projects.map(project) },
      owner: { sorted: sorted.owners.map(plain), recent: recent.owners.map(plain) },
      meeting: { sorted: sorted.meetings.map(plain), recent: recent.meetings.map(plain) },
    };
  }, [rows, projects]);
  // The list follows the search when the page has time; the field echoes at once.
  const sought = useDeferredValue(filters.text);

  const setStatus = (id: string, status: string) =>
    setRows((list) => list && list.map((r) => (rowId(r) === id ? { ...r, status } : r)));

  const toggle = (r: ActionItemRef) => {
    const id = rowId(r);
    const previous = r.status ?? "";
    const marking = !isDone(r.status);
    const next = marking ? "done" : "";
    const n = (toggles.current.get(id) ?? 0) + 1;
    toggles.current.set(id, n);
    setRowErrors((e) => ({ ...e, [id]: "" }));
    setStatus(id, next);
    api.setActionItemStatus(r.meeting_id, r.index, next).catch((e: unknown) => {
      if (toggles.current.get(id) !== n) return;
      setStatus(id, previous);
      const key = marking ? "actionItems.toggleDoneError" : "actionItems.toggleReopenError";
      setRowErrors((errs) => ({ ...errs, [id]: t(key, { error: errorText(e) }) }));
    });
  };

  const open = (r: ActionItemRef) => {
    setPageError("");
    const signal = opens.next();
    api.meeting(r.meeting_id, signal).then(
      (m) => signal.aborted || onOpenMeeting(m),
      (e: unknown) =>
        signal.aborted || setPageError(t("actionItems.openError", { title: r.meeting_title, error: errorText(e) })),
    );
  };

  const heading = (
    <h1 ref={viewHeading} tabIndex={-1} className="text-2xl font-semibold outline-none">
      {t("sidebar.actionItems")}
    </h1>
  );

  if (rows === null) {
    return (
      <div className="mx-auto max-w-3xl space-y-4 p-6">
        {heading}
        {loadError ? (
          <div className="space-y-2">
            <StatusText tone="error">{t("actionItems.loadError", { error: loadError })}</StatusText>
            <Button
              variant="outline"
              onClick={() => {
                setLoadError("");
                setAttempt(attempt + 1);
              }}
            >
              {t("common.tryAgain")}
            </Button>
          </div>
        ) : (
          <>
            <StatusText className="sr-only">{t("viewSkeletons.loadingActionItems")}</StatusText>
            {[0, 1, 2].map((i) => (
              <Skeleton key={i} className="h-16" />
            ))}
          </>
        )}
      </div>
    );
  }

  if (rows.length === 0) {
    return (
      <div className="mx-auto max-w-3xl space-y-4 p-6">
        {heading}
        <div>
          <p className="font-medium">{t("meetingDetail.noActionsYet")}</p>
          <p className="text-sm text-muted-foreground">{t("actionItems.emptyBody")}</p>
        </div>
      </div>
    );
  }

  const now = new Date();
  const applied = { ...filters, text: sought };
  const shown = rows.filter((r) => matchesFilters(r, applied));
  const openRows = shown.filter((r) => !isDone(r.status));
  const doneRows = shown.filter((r) => isDone(r.status));
  const setFilter = (kind: FilterKind, value: string | null) => setFilters((f) => ({ ...f, [kind]: value }));

  const row = (r: ActionItemRef, place: RowPlace) => {
    const id = rowId(r);
    const done = isDone(r.status);
    const overdue = isOverdue(r, now);
    const boxId = `action-${id}`;
    return (
      <li
        key={id}
        {...place.row}
        aria-setsize={place.setSize}
        aria-posinset={place.posInSet}
        className="rounded-lg border bg-card p-3"
        data-testid="action-row"
      >
        <div className="flex items-start gap-3">
          <Checkbox id={boxId} className="mt-1" checked={done} onChange={() => toggle(r)} />
          <div className="min-w-0 flex-1 space-y-1">
            <label htmlFor={boxId} className={done ? "break-words line-through opacity-70" : "break-words"}>
              {r.text}
            </label>
            <div className="flex flex-wrap items-center gap-2 text-sm">
              <button
                type="button"
                className="max-w-full text-left break-words text-primary underline-offset-4 hover:underline focus-visible:outline-2 focus-visible:outline-ring"
                onClick={() => open(r)}
              >
                {r.meeting_title}
              </button>
              {r.meeting_project && <ProjectBadge name={shownProject(r.meeting_project)} />}
              {r.owner && <Badge>{r.owner}</Badge>}
              {r.due && (
                <span className={overdue ? "text-destructive" : "text-muted-foreground"}>
                  {t("meetingDetail.due", { date: formatDay(r.due) })}
                </span>
              )}
              {overdue && <Badge className="border-destructive text-destructive">{t("actionItems.overdue")}</Badge>}
            </div>
            <StatusText tone="error">{rowErrors[id]}</StatusText>
          </div>
        </div>
      </li>
    );
  };

  const filterRow = (kind: FilterKind, label: string) => (
    <FilterRow
      kind={kind}
      label={label}
      sorted={choices[kind].sorted}
      recent={choices[kind].recent}
      chosen={filters[kind]}
      onChange={(v) => setFilter(kind, v)}
    />
  );

  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      {heading}
      <StatusText tone="error">{pageError}</StatusText>
      <div className="space-y-3">
        <div className="flex flex-wrap items-center gap-3">
          <ChoiceGroup<ViewMode>
            id="action-grouping"
            label={t("actionItems.grouping")}
            value={mode}
            onChange={setMode}
            options={[
              { value: "grouped", label: t("actionItems.byMeeting") },
              { value: "by-due", label: t("actionItems.byDueDate") },
            ]}
          />
          {anyFilter(filters) && (
            <Button variant="ghost" size="sm" onClick={() => setFilters(noFilters)}>
              {t("meetingList.clearFilters")}
            </Button>
          )}
        </div>
        <Input
          type="search"
          compact
          {...plainInputProps}
          className="max-w-md"
          aria-label={t("actionItems.searchAria")}
          placeholder={t("actionItems.searchPlaceholder")}
          value={filters.text}
          onChange={(e) => setFilters((f) => ({ ...f, text: e.target.value }))}
        />
        {filterRow("project", t("meetingList.projectLabel"))}
        {filterRow("owner", t("actionItems.owner"))}
        {filterRow("meeting", t("actionItems.meeting"))}
      </div>
      {shown.length === 0 ? (
        <div className="space-y-2">
          <StatusText>{t("actionItems.noMatches")}</StatusText>
          <Button variant="outline" onClick={() => setFilters(noFilters)}>
            {t("meetingList.clearFilters")}
          </Button>
        </div>
      ) : (
        <ActionRows rows={listRows(mode, openRows, doneRows)} row={row} />
      )}
    </div>
  );
}
