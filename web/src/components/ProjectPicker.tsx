// The project select of the start and import forms: no project, an existing
// project, or a new one typed into a field of its own.
import { Plus } from "lucide-react";
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import { findProject } from "@/lib/projects";
import type { ProjectChoice } from "@/lib/meetingList";
import type { Project } from "@/lib/types";
import { ProjectDot } from "./ProjectBadge";
import { Input } from "./ui/input";
import { plainInputProps } from "./ui/plain-input-props";
import { Select, SelectContent, SelectItem, SelectSeparator, SelectTrigger, SelectValue } from "./ui/select";
import { StatusText } from "./ui/status-text";

const none = "__none__";
const fresh = "__new__";

export function ProjectPicker({
  id,
  value,
  onChange,
  projects,
  error,
}: {
  id: string;
  value: ProjectChoice;
  onChange: (c: ProjectChoice) => void;
  projects: readonly Project[];
  error?: string;
}) {
  const { t } = useTranslation();
  const selected = value.isNew ? fresh : (findProject(projects, value.name)?.name ?? none);
  const nameId = `${id}-name`;
  // Set when "New project" was chosen: the closing select then hands the
  // focus to the name field instead of taking it back.
  const toName = useRef(false);
  const focusName = () => {
    const field = document.getElementById(nameId);
    if (field) field.focus();
    else setTimeout(() => document.getElementById(nameId)?.focus(), 0);
  };
  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-1.5">
      <label htmlFor={id} className="text-sm font-medium">
        {t("meetingOrganize.project")}
      </label>
      <Select
        value={selected}
        onValueChange={(v) => {
          if (v === fresh) {
            toName.current = true;
            onChange({ name: "", isNew: true });
          } else onChange({ name: v === none ? "" : v, isNew: false });
        }}
      >
        {/* The shown value may shrink, so a long name ends in an ellipsis. */}
        <SelectTrigger id={id} className="[&>span>span]:flex [&>span>span]:min-w-0">
          <SelectValue />
        </SelectTrigger>
        <SelectContent
          onCloseAutoFocus={(e) => {
            if (!toName.current) return;
            toName.current = false;
            e.preventDefault();
            focusName();
          }}
        >
          <SelectItem value={none}>{t("meetingList.noProject")}</SelectItem>
          {projects.length > 0 && <SelectSeparator />}
          {projects.map((p) => (
            <SelectItem key={p.name} value={p.name}>
              <ProjectDot name={p.name} />
              {/* Wraps in the list; cut short with an ellipsis in the closed select. */}
              <span className="min-w-0 break-words in-[button]:truncate">{p.name}</span>
            </SelectItem>
          ))}
          <SelectSeparator />
          <SelectItem value={fresh}>
            <Plus aria-hidden="true" className="size-4" />
            {t("projects.newProject")}
          </SelectItem>
        </SelectContent>
      </Select>
      {value.isNew && (
        <>
          <label htmlFor={nameId} className="sr-only">
            {t("projects.newProjectName")}
          </label>
          <Input
            id={nameId}
            name="project"
            {...plainInputProps}
            maxLength={80}
            placeholder={t("projects.newProjectPlaceholder")}
            value={value.name}
            onChange={(e) => onChange({ name: e.target.value, isNew: true })}
          />
        </>
      )}
      <p className="text-xs text-muted-foreground">{t("projects.selectHint")}</p>
      <StatusText tone="error">{error}</StatusText>
    </div>
  );
}
