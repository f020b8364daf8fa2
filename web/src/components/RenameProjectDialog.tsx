// Renames a project (every meeting tagged with it), merging into an existing
// project when the new name has that project's key.
import { Dialog } from "radix-ui";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, asSentence, errorText } from "@/lib/api";
import { findProject, normalizeProject, projectKey } from "@/lib/projects";
import { refreshProjects } from "@/lib/stores";
import type { Project } from "@/lib/types";
import { Button } from "./ui/button";
import { plainInputProps } from "./ui/plain-input-props";
import { Spinner } from "./ui/spinner";
import { StatusText } from "./ui/status-text";

export function RenameProjectDialog({
  project,
  projects,
  onOpenChange,
  onRenamed,
}: {
  project: string | null;
  projects: readonly Project[] | undefined;
  onOpenChange: (open: boolean) => void;
  onRenamed: (name: string, count: number) => void;
}) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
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
    if (running.current) return;
    if (!typed) {
      setError(t("projects.typeNameError"));
      return;
    }
    if (typed === project) {
      onOpenChange(false);
      return;
    }
    const to = merging && other ? other.name : typed;
    running.current = true;
    setBusy(true);
    setError("");
    api.renameProject(project, to).then(
      (a) => {
        running.current = false;
        setBusy(false);
        refreshProjects();
        onRenamed(to, a.renamed);
        onOpenChange(false);
      },
      (e: unknown) => {
        running.current = false;
        setBusy(false);
        setError(t("projects.renameError", { error: asSentence(errorText(e)) }));
      },
    );
  };

  return (
    <Dialog.Root
      open
      onOpenChange={(o) => {
        if (!busy) onOpenChange(o);
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content className="fixed top-1/2 left-1/2 z-50 grid w-[min(28rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 gap-3 rounded-lg border bg-popover p-5 text-popover-foreground shadow-lg">
          <Dialog.Title className="text-base font-semibold break-words">{t("meetingList.renameProject")}</Dialog.Title>
          <Dialog.Description className="text-sm break-words text-muted-foreground">
            {count > 0 ? t("projects.renameDescCount", { count, name: project }) : t("projects.renameDescEvery")}
          </Dialog.Description>
          <form
            className="grid gap-3"
            onSubmit={(e) => {
              e.preventDefault();
              submit();
            }}
          >
            <label htmlFor="rename-project" className="text-sm font-medium">
              {t("projects.newName")}
            </label>
            <input
              id="rename-project"
              {...plainInputProps}
              maxLength={80}
              value={text}
              disabled={busy}
              onChange={(e) => setText(e.target.value)}
              className="h-9 rounded-md border bg-background px-3 text-sm focus-visible:outline-2 focus-visible:outline-ring"
            />
            {merging && other && (
              <p className="text-sm break-words text-warning">{t("projects.mergeNote", { name: other.name })}</p>
            )}
            <StatusText tone="error">{error}</StatusText>
            <div className="flex flex-wrap justify-end gap-2">
              <Dialog.Close asChild>
                <Button variant="outline" disabled={busy}>
                  {t("common.cancel")}
                </Button>
              </Dialog.Close>
              <Button type="submit" disabled={busy}>
                {busy && <Spinner />}
                {merging ? t("projects.mergeProjects") : t("meetingList.rename")}
              </Button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
