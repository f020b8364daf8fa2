// A meeting's project and tags, each change saved at once as that one change,
// which the service applies to the tags as they are stored then: a tag added
// meanwhile in another page or by an assistant stays, and the row then shows
// what is stored.
import { X } from "lucide-react";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, asSentence, errorText } from "@/lib/api";
import { isProjectTag, projectOf, withoutProject } from "@/lib/projects";
import { refreshProjects } from "@/lib/stores";
import type { TagChange } from "@/lib/types";
import { usePoll } from "@/hooks/usePoll";
import { useProjects } from "@/hooks/useProjects";
import { ProjectCombobox } from "./ProjectCombobox";
import { Badge } from "./ui/badge";
import { plainInputProps } from "./ui/plain-input-props";
import { RichText } from "./ui/rich-text";
import { StatusText } from "./ui/status-text";
import { Input } from "@/components/ui/input";

const collapse = (s: string) => s.trim().replace(/\s+/gu, " ");

export function tagProblem(text: string, tags: readonly string[]): "projectHint" | "duplicateTag" | null {
  if (isProjectTag(text)) return "projectHint";
  const low = text.toLowerCase();
  return tags.some((x) => x.toLowerCase() === low) ? "duplicateTag" : null;
}

export function MeetingOrganizeRow({
  tags,
  save,
}: {
  tags: readonly string[] | undefined;
  // Sends one change; resolves once the meeting shows what is stored.
  save: (change: TagChange) => Promise<void>;
}) {
  const { t } = useTranslation();
  const projects = useProjects() ?? [];
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<{ tone: "muted" | "error"; text: string }>({ tone: "muted", text: "" });
  const [text, setText] = useState("");
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const field = useRef<HTMLInputElement>(null);
  const project = projectOf(tags);
  const plain = withoutProject(tags);

  // Every tag of every meeting, project tags left out; without the list there
  // are no suggestions.
  usePoll(
    (signal) => api.meetings(undefined, signal),
    {
      onAnswer: (list) => {
        const all = new Set<string>();
        for (const m of list) for (const x of withoutProject(m.tags)) all.add(x);
        setSuggestions([...all].sort((a, b) => a.localeCompare(b)));
      },
    },
    null,
    "once",
  );

  const send = (change: TagChange, done: string) => {
    setSaving(true);
    setStatus({ tone: "muted", text: t("meetingOrganize.saving") });
    save(change).then(
      () => {
        setSaving(false);
        setStatus({ tone: "muted", text: done });
        const added = change.add_tags ?? [];
        setSuggestions((s) => [...new Set([...s, ...added])].sort((a, b) => a.localeCompare(b)));
        refreshProjects();
      },
      (e: unknown) => {
        setSaving(false);
        setStatus({ tone: "error", text: t("meetingOrganize.saveError", { error: asSentence(errorText(e)) }) });
      },
    );
  };

  const add = () => {
    const tag = collapse(text);
    if (!tag || saving) return;
    const problem = tagProblem(tag, plain);
    if (problem) {
      setStatus({ tone: "error", text: t(`tagEditor.${problem}`) });
      return;
    }
    setText("");
    send({ add_tags: [tag] }, t("meetingOrganize.tagAdded"));
  };

  return (
    <div className="space-y-1">
      <div className="flex flex-wrap items-center gap-3">
        <span id="organize-project" className="text-sm text-muted-foreground">
          {t("meetingOrganize.project")}
        </span>
        <ProjectCombobox
          value={project}
          projects={projects}
          saving={saving}
          labelledBy="organize-project"
          onChange={(name) =>
            send(
              { project: name },
              name ? t("meetingOrganize.movedTo", { project: name }) : t("meetingOrganize.removedFromProject"),
            )
          }
        />
        <span className="text-sm text-muted-foreground">{t("meetingOrganize.tags")}</span>
        <ul className="flex flex-wrap gap-1.5">
          {plain.map((tag) => (
            <li key={tag} className="inline-flex max-w-full">
              <Badge>
                <span className="break-words">{tag}</span>
                <button
                  type="button"
                  aria-label={t("tagEditor.removeTagAria", { tag })}
                  title={t("tagEditor.removeTag")}
                  aria-disabled={saving}
                  className="rounded-full hover:bg-accent focus-visible:outline-2 focus-visible:outline-ring"
                  onClick={() => {
                    if (saving) return;
                    send({ remove_tags: [tag] }, t("meetingOrganize.tagRemoved"));
                    field.current?.focus();
                  }}
                >
                  <X aria-hidden="true" className="size-3" />
                </button>
              </Badge>
            </li>
          ))}
        </ul>
        <Input
          ref={field}
          {...plainInputProps}
          list="organize-tag-suggestions"
          maxLength={60}
          aria-label={t("tagEditor.addTag")}
          aria-describedby={text.trim() ? "organize-tag-hint" : undefined}
          placeholder={t("tagEditor.addTagPlaceholder")}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            add();
          }}
          compact
          className="h-7 w-36"
        />
        <datalist id="organize-tag-suggestions">
          {suggestions
            .filter((s) => !isProjectTag(s) && !plain.includes(s))
            .map((s) => (
              <option key={s} value={s} />
            ))}
        </datalist>
      </div>
      {text.trim() && (
        <p id="organize-tag-hint" className="text-xs text-muted-foreground">
          <RichText k="tagEditor.enterHint" />
        </p>
      )}
      <StatusText tone={status.tone}>{status.text}</StatusText>
    </div>
  );
}
