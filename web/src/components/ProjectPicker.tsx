// The project select of the start and import forms: no project, an existing
// project, or a new one typed into a field of its own.
import { useTranslation } from "react-i18next";
import { findProject } from "@/lib/projects";
import type { ProjectChoice } from "@/lib/meetingList";
import type { Project } from "@/lib/types";
import { Input } from "./ui/input";
import { NativeSelect } from "./ui/native-select";
import { plainInputProps } from "./ui/plain-input-props";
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
  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-1.5">
      <label htmlFor={id} className="text-sm font-medium">
        {t("meetingOrganize.project")}
      </label>
      <NativeSelect
        id={id}
        value={selected}
        onChange={(e) => {
          const v = e.target.value;
          if (v === fresh) {
            onChange({ name: "", isNew: true });
            setTimeout(() => document.getElementById(nameId)?.focus(), 0);
          } else onChange({ name: v === none ? "" : v, isNew: false });
        }}
      >
        <option value={none}>{t("meetingList.noProject")}</option>
        {projects.length > 0 && <hr />}
        {projects.map((p) => (
          <option key={p.name} value={p.name}>
            {p.name}
          </option>
        ))}
        <hr />
        <option value={fresh}>{t("projects.newProject")}</option>
      </NativeSelect>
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
