// Find-or-create picker for a meeting's project: a button that opens a list
// filtered by what is typed, with "no project" and "create" entries.
import { Check, ChevronDown, Folder, Plus } from "lucide-react";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { findProject, normalizeProject, projectKey } from "@/lib/projects";
import type { Project } from "@/lib/types";
import { ProjectDot } from "./ProjectBadge";
import { buttonClass } from "./ui/button";
import { cn } from "./ui/cn";
import { Input } from "./ui/input";
import { plainInputProps } from "./ui/plain-input-props";
import { Popover, PopoverContent, PopoverTrigger } from "./ui/popover";
import { Spinner } from "./ui/spinner";

export type ComboEntry =
  { kind: "none" } | { kind: "project"; name: string } | { kind: "create"; name: string } | { kind: "new" };

// The entries offered for a typed query, in order.
export function comboEntries(query: string, projects: readonly Project[]): ComboEntry[] {
  const q = normalizeProject(query);
  const key = q.toLowerCase();
  const entries: ComboEntry[] = [];
  if (!q) entries.push({ kind: "none" });
  for (const p of projects) if (projectKey(p.name).includes(key)) entries.push({ kind: "project", name: p.name });
  if (q && !findProject(projects, q)) entries.push({ kind: "create", name: q });
  if (!q) entries.push({ kind: "new" });
  return entries;
}

export function ProjectCombobox({
  value,
  projects,
  onChange,
  saving,
  labelledBy,
}: {
  value: string;
  projects: readonly Project[];
  onChange: (name: string) => void;
  saving: boolean;
  labelledBy: string;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [hint, setHint] = useState("");
  const [highlight, setHighlight] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const entries = comboEntries(query, projects);
  const currentKey = value ? projectKey(value) : "";

  const openList = (o: boolean) => {
    if (o && saving) return;
    if (o) {
      setQuery("");
      setHint("");
      const i = value ? projects.findIndex((p) => projectKey(p.name) === currentKey) : -1;
      setHighlight(i >= 0 ? i + 1 : 0);
    }
    setOpen(o);
  };

  const choose = (e: ComboEntry) => {
    if (e.kind === "new") {
      setHint(t("projects.typeNameHint"));
      input.current?.focus();
      return;
    }
    onChange(e.kind === "none" ? "" : e.name);
    setOpen(false);
  };

  const label = (e: ComboEntry) =>
    e.kind === "none"
      ? t("meetingList.noProject")
      : e.kind === "new"
        ? t("projects.newProject")
        : e.kind === "create"
          ? t("projects.createNew", { name: e.name })
          : e.name;
  const checked = (e: ComboEntry) =>
    (e.kind === "none" && !value) || (e.kind === "project" && projectKey(e.name) === currentKey);
  const optionId = (i: number) => `project-combo-option-${i}`;

  return (
    <Popover open={open} onOpenChange={openList}>
      <PopoverTrigger
        className={buttonClass("outline", "sm", "h-auto min-h-7 max-w-full py-1 text-left whitespace-normal")}
        aria-labelledby={labelledBy}
        // Busy, not disabled, while the choice is saved: the list gives the
        // focus back to it as it closes, and it keeps it; it opens again once
        // the save is over.
        aria-busy={saving || undefined}
        aria-disabled={saving || undefined}
      >
        {saving ? <Spinner /> : <Folder />}
        {value ? (
          <>
            <ProjectDot name={value} />
            <span className="truncate">{value}</span>
          </>
        ) : (
          <span className="text-muted-foreground">{t("meetingList.noProject")}</span>
        )}
        <ChevronDown />
      </PopoverTrigger>
      <PopoverContent align="start" collisionPadding={16} className="w-72 p-2">
        <Input
          ref={input}
          compact
          role="combobox"
          aria-expanded
          aria-controls="project-combo-list"
          aria-activedescendant={entries.length ? optionId(Math.min(highlight, entries.length - 1)) : undefined}
          aria-label={t("projects.findOrCreate")}
          placeholder={t("projects.findOrCreatePlaceholder")}
          maxLength={80}
          {...plainInputProps}
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setHighlight(0);
            setHint("");
          }}
          onKeyDown={(e) => {
            const n = entries.length;
            if (!n) return;
            if (e.key === "ArrowDown") setHighlight((h) => (h + 1) % n);
            else if (e.key === "ArrowUp") setHighlight((h) => (h - 1 + n) % n);
            else if (e.key === "Home") setHighlight(0);
            else if (e.key === "End") setHighlight(n - 1);
            else if (e.key === "Enter") choose(entries[Math.min(highlight, n - 1)]);
            else return;
            e.preventDefault();
          }}
        />
        {hint && <p className="mt-1 text-xs text-muted-foreground">{hint}</p>}
        <ul
          id="project-combo-list"
          role="listbox"
          aria-label={t("meetingList.projectsTitle")}
          className="mt-2 max-h-64 overflow-y-auto"
        >
          {entries.map((e, i) => (
            <li
              key={`${e.kind}:${"name" in e ? e.name : ""}`}
              id={optionId(i)}
              role="option"
              aria-selected={i === highlight}
              onMouseEnter={() => setHighlight(i)}
              onMouseDown={(ev) => ev.preventDefault()}
              onClick={() => choose(e)}
              onKeyDown={(ev) => {
                if (ev.key === "Enter" || ev.key === " ") choose(e);
              }}
              tabIndex={-1}
              className={cn(
                "flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm",
                i === highlight && "bg-accent",
              )}
            >
              {e.kind === "project" ? (
                <ProjectDot name={e.name} />
              ) : e.kind === "none" ? null : (
                <Plus className="size-3.5" aria-hidden="true" />
              )}
              <span className="min-w-0 flex-1 break-words">{label(e)}</span>
              {checked(e) && <Check aria-hidden="true" className="size-4" />}
            </li>
          ))}
        </ul>
      </PopoverContent>
    </Popover>
  );
}
