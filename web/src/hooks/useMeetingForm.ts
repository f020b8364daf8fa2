// What the start and import forms share: the title, the project choice with
// its error, the languages, and the settings read afresh at each opening
// (with the project list), the first field focused once the form shows.
// Reads are aborted when the form closes or a new opening reads again, so
// nothing of a closed form's reads is applied.
import { useEffect, useEffectEvent, useState, type RefObject } from "react";
import { api } from "@/lib/api";
import { resolveProjectChoice, type ProjectChoice } from "@/lib/meetingList";
import { readPref, StorageKeys } from "@/lib/storage";
import { refreshProjects } from "@/lib/stores";
import type { Settings } from "@/lib/types";
import type { TranslationChoice } from "@/components/MeetingFormFields";
import { useLatestRequest } from "./useLatestRequest";
import { useProjects } from "./useProjects";

export const lastProject = (): ProjectChoice => ({ name: readPref(StorageKeys.projectLast) ?? "", isNew: false });

export function useMeetingForm(opts: {
  open: boolean;
  // The field that takes the focus shortly after the form opens.
  firstField: RefObject<HTMLElement | null>;
  languages: () => TranslationChoice;
  // Each opening, once the form shows, with the abort signal of that opening.
  onOpen?: (signal: AbortSignal) => void;
  onSettings?: (s: Settings) => void;
}) {
  const projects = useProjects() ?? [];
  const [title, setTitle] = useState("");
  const [project, setProjectChoice] = useState<ProjectChoice>(lastProject);
  const [projectError, setProjectError] = useState("");
  const [languages, setLanguages] = useState<TranslationChoice>(opts.languages);
  const [settings, setSettings] = useState<Settings | null>(null);
  const reads = useLatestRequest();

  const { open } = opts;
  const opened = useEffectEvent((signal: AbortSignal) => {
    refreshProjects();
    opts.onOpen?.(signal);
    api.settings(signal).then(
      (s) => {
        if (signal.aborted) return;
        setSettings(s);
        opts.onSettings?.(s);
      },
      // Without the settings the form offers its defaults.
      () => {},
    );
  });
  const focusFirst = useEffectEvent(() => opts.firstField.current?.focus());
  useEffect(() => {
    if (!open) return;
    const signal = reads.next();
    const focus = setTimeout(focusFirst, 50);
    opened(signal);
    return () => {
      clearTimeout(focus);
      reads.drop();
    };
  }, [open, reads]);

  const setProject = (c: ProjectChoice) => {
    setProjectChoice(c);
    setProjectError("");
  };
  // The project name to send, or null after showing why it cannot be sent
  // (a new project without a name) with the focus in its name field.
  const projectToSend = (nameFieldId: string, error: string): string | null => {
    const name = resolveProjectChoice(project, projects);
    if (project.isNew && !name) {
      setProjectError(error);
      document.getElementById(nameFieldId)?.focus();
      return null;
    }
    return name;
  };
  return {
    projects,
    title,
    setTitle,
    project,
    setProject,
    setProjectChoice,
    projectError,
    projectToSend,
    languages,
    setLanguages,
    settings,
  };
}
