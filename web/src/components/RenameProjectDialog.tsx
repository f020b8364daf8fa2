// Renames a project (every meeting tagged with it), merging into an existing
// project when the new name has that project's key.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { api, tryAgainText } from "@/lib/api";
import { findProject, normalizeProject, projectKey } from "@/lib/projects";
import { refreshProjects } from "@/lib/stores";
import type { Project } from "@/lib/types";
import { FormDialog } from "./ui/form-dialog";
import { plainInputProps } from "./ui/plain-input-props";
import { Input } from "@/components/ui/input";

export function RenameProjectDialog({
  project,
  projects,
  onOpenChange,
  onRenamed,
  landing,
}: {
  project: string | null;
  projects: readonly Project[] | undefined;
  onOpenChange: (open: boolean) => void;
  onRenamed: (name: string, count: number) => void;
  // Where the focus goes on closing when the button that opened the dialog
  // went with the old name.
  landing?: () => HTMLElement | null | undefined;
}) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const renameRun = useGuardedAction<"rename">();
  const busy = renameRun.busy !== null;
  const [openedFor, setOpenedFor] = useState<string | null>(null);
  if (project !== openedFor) {
    setOpenedFor(project);
    if (project !== null) {
      setText(project);
      setError("");
    }
  }
  if (project === null) return null;

  const list = projects ?? [];
  const count = findProject(list, project)?.meetings ?? 0;
  const typed = normalizeProject(text);
  const other = typed ? findProject(list, typed) : undefined;
  const merging = other !== undefined && projectKey(other.name) !== projectKey(project);

  const submit = () => {
    if (busy) return;
    if (!typed) {
      setError(t("projects.typeNameError"));
      return;
    }
    if (typed === project) {
      onOpenChange(false);
      return;
    }
    const to = merging && other ? other.name : typed;
    void renameRun.run(
      "rename",
      async () => {
        setError("");
        const a = await api.renameProject(project, to);
        refreshProjects();
        if (!renameRun.alive.current) return;
        onRenamed(to, a.renamed);
        onOpenChange(false);
      },
      (e) => {
        // A rename that stopped part way moved some meetings already.
        refreshProjects();
        setError(tryAgainText(e, "projects.renameError"));
      },
    );
  };

  return (
    <FormDialog
      open
      onOpenChange={onOpenChange}
      title={t("meetingList.renameProject")}
      description={count > 0 ? t("projects.renameDescCount", { count, name: project }) : t("projects.renameDescEvery")}
      submitLabel={merging ? t("projects.mergeProjects") : t("meetingList.rename")}
      pending={busy}
      error={error}
      onSubmit={submit}
      landing={landing}
    >
      <label htmlFor="rename-project" className="text-sm font-medium">
        {t("projects.newName")}
      </label>
      <Input
        id="rename-project"
        {...plainInputProps}
        maxLength={80}
        value={text}
        readOnly={busy}
        onChange={(e) => setText(e.target.value)}
      />
      {merging && other && (
        <p className="text-sm break-words text-warning">{t("projects.mergeNote", { name: other.name })}</p>
      )}
    </FormDialog>
  );
}
