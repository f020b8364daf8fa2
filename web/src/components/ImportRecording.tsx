// The import dialog: an audio file the user already has, transcribed and
// added as a meeting, with its title, project, languages and engine.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { lastProject, useMeetingForm } from "@/hooks/useMeetingForm";
import { useReturnFocus } from "@/hooks/useReturnFocus";
import { ApiError, asSentence, errorText, importRecording, RefineError, tryAgainText } from "@/lib/api";
import { durationText, engineBlock, engineInUse, importAccept, importEngines, titleFromFile } from "@/lib/importing";
import { engineHint, engineLabel } from "@/lib/labels";
import { cloudEngineInfo, defaultEngineOf, fileCost, hasEngineKey, isCloudEngine, privacyText } from "@/lib/options";
import { StorageKeys, writePref } from "@/lib/storage";
import { translationFailedText } from "@/lib/meetingDetail";
import { refreshProjects } from "@/lib/stores";
import type { RefinedMeeting } from "@/lib/types";
import { Button } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "./ui/dialog";
import { ProgressBar } from "./ui/progress-bar";
import { Spinner } from "./ui/spinner";
import { StatusText } from "./ui/status-text";
import { ProjectPicker } from "./ProjectPicker";
import { EngineSelect, TitleField, TranslationFields, type TranslationChoice } from "./MeetingFormFields";

type EngineId = Parameters<typeof engineLabel>[0];

const noTranslation: TranslationChoice = { lang: "", target: "", twoWay: false };

// The length of an audio file from the browser's own reading of its
// metadata; undefined when it cannot tell.
function readDuration(file: File): Promise<number | undefined> {
  return new Promise((resolve) => {
    const url = URL.createObjectURL(file);
    const audio = document.createElement("audio");
    const done = (d: number | undefined) => {
      audio.removeAttribute("src");
      URL.revokeObjectURL(url);
      resolve(d !== undefined && Number.isFinite(d) ? d : undefined);
    };
    audio.preload = "metadata";
    audio.onloadedmetadata = () => done(audio.duration);
    audio.onerror = () => done(undefined);
    audio.src = url;
  });
}

export function ImportRecording({
  open,
  onOpenChange,
  onImported,
  onOpenMeeting,
  onOpenSettings,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onImported: (m: RefinedMeeting) => void;
  onOpenMeeting: (id: string) => void;
  onOpenSettings: (section: string) => void;
}) {
  const { t } = useTranslation();
  const fileField = useRef<HTMLInputElement>(null);
  const [chosenEngine, setChosenEngine] = useState("whisper");
  const form = useMeetingForm({
    open,
    firstField: fileField,
    languages: () => noTranslation,
    onSettings: (s) => setChosenEngine(defaultEngineOf(s.engine)),
  });
  const { projects, title, setTitle, project, languages, setLanguages, settings } = form;
  const [file, setFile] = useState<File | null>(null);
  const [duration, setDuration] = useState<number | undefined>(undefined);
  // The upload's share sent, from 0 to 1; undefined before the first report.
  const [progress, setProgress] = useState<number | undefined>(undefined);
  const [error, setError] = useState("");
  // The meeting a failed import still saved.
  const [savedId, setSavedId] = useState("");
  // An engine the service said cannot read the chosen file, and why: that
  // engine is not offered for it again.
  const [refused, setRefused] = useState<{ file: File; engine: string; reason: string } | null>(null);
  // Asks for the focus on the file field once the import has let go of the
  // dialog's fields (the field is read-only while it runs).
  const [fileFocus, setFileFocus] = useState(0);
  // An upload under way is not cut off when the view closes (the meeting may
  // already be saved); its answer is then no longer handed to the view's owner.
  const { busy, run, alive } = useGuardedAction<"import">();
  const importing = busy !== null;
  // The duration read of the chosen file; choosing another drops it.
  const durationRead = useLatestRequest();
  const returnFocus = useReturnFocus(open);
  useEffect(() => {
    if (fileFocus > 0 && !importing) fileField.current?.focus();
  }, [fileFocus, importing]);

  const reset = () => {
    durationRead.drop();
    setFile(null);
    setDuration(undefined);
    setTitle("");
    form.setProject(lastProject());
    setLanguages(noTranslation);
    setProgress(undefined);
    setError("");
    setSavedId("");
    setRefused(null);
  };
  const close = () => {
    reset();
    onOpenChange(false);
  };

  const choose = (f: File | null) => {
    const signal = durationRead.next();
    setFile(f);
    setDuration(undefined);
    setError("");
    setSavedId("");
    setRefused(null);
    if (!f) return;
    if (!title.trim()) setTitle(titleFromFile(f.name));
    void readDuration(f).then((d) => {
      if (!signal.aborted) setDuration(d);
    });
  };

  // A file the service refused as not being what its name says: trying again
  // cannot help, so it is dropped from the field, which takes the focus from
  // the Import button that can no longer be used, and the reason stays.
  const dropWrongFile = (reason: string) => {
    // The title it gave goes with it; one the user typed stays.
    if (file && title === titleFromFile(file.name)) setTitle("");
    durationRead.drop();
    setFile(null);
    setDuration(undefined);
    if (fileField.current) fileField.current.value = "";
    setFileFocus((n) => n + 1);
    setError(t("importRecording.wrongKind", { error: reason }));
  };

  const offered = importEngines(settings);
  // Why an engine cannot take the file as the page tells it; the service's
  // refusal of an engine is shown as the dialog's error instead.
  const noteOf = (e: string) => engineBlock(e, settings, file, offered);
  const blockOf = (e: string) =>
    refused && refused.file === file && refused.engine === e ? refused.reason : noteOf(e);
  const engine = engineInUse(chosenEngine, offered, (e) => !blockOf(e));
  const blocked = blockOf(engine);
  const otherReasons = offered
    .filter((e) => e !== engine)
    .map(noteOf)
    .filter((r): r is string => Boolean(r));
  const engineNote = noteOf(engine) ?? (otherReasons.length ? otherReasons.join(" ") : engineHint(engine as EngineId));
  const someKeyMissing = offered.some((e) => isCloudEngine(e) && !hasEngineKey(settings, e));
  const anyCloudKey = offered.some((e) => hasEngineKey(settings, e));
  const offerSettings = someKeyMissing && (blocked !== undefined || !anyCloudKey);

  const submit = () => {
    if (!file) return;
    const projectName = form.projectToSend("import-project-name", t("startMeeting.projectError"));
    if (projectName === null) return;
    void run("import", async () => {
      setProgress(undefined);
      setError("");
      setSavedId("");
      const upload = importRecording(
        {
          title: title.trim() || undefined,
          lang: languages.lang || undefined,
          translate_to: languages.target || undefined,
          two_way: languages.twoWay || undefined,
          engine,
          project: projectName || undefined,
          file,
        },
        setProgress,
      );
      try {
        const m = await upload.promise;
        if (!alive.current) return;
        writePref(StorageKeys.projectLast, projectName);
        refreshProjects();
        const failed = translationFailedText(m.translation_failed);
        if (failed) {
          // Imported and transcribed, not translated: said here, with the way to the meeting.
          setSavedId(m.id);
          setError(t("importRecording.importedNotTranslated", { failed }));
          return;
        }
        onImported(m);
        close();
      } catch (e) {
        const kept = e instanceof RefineError ? e.meeting_id : e instanceof ApiError ? e.body?.meeting_id : undefined;
        if (typeof kept === "string" && kept) {
          setSavedId(kept);
          setError(t("importRecording.savedNotTranscribed", { error: errorText(e) }));
        } else if (e instanceof ApiError && e.code === "not_a_recording") {
          dropWrongFile(asSentence(errorText(e)));
        } else if (e instanceof ApiError && e.code === "engine_cannot_read") {
          // Another engine may read it: this one is marked with the reason,
          // and is not tried again for this file. Without another, the file
          // field takes the focus from the Import button that cannot be used.
          setRefused({ file, engine, reason: errorText(e) });
          setError(errorText(e));
          if (!offered.some((other) => other !== engine && !blockOf(other))) setFileFocus((n) => n + 1);
        } else {
          setError(tryAgainText(e, "importRecording.genericError"));
        }
      }
    });
  };

  const uploading = importing && progress !== undefined && progress < 1;
  const percent = Math.round((progress ?? 0) * 100);

  return (
    <Dialog
      open={open}
      onOpenChange={(o) => {
        if (importing) return;
        if (o) onOpenChange(true);
        else close();
      }}
    >
      <DialogContent
        onOpenAutoFocus={(e) => e.preventDefault()}
        onCloseAutoFocus={returnFocus}
        className="max-h-[calc(100vh-2rem)] w-[min(30rem,calc(100vw-2rem))] overflow-y-auto"
      >
        <DialogTitle>{t("importRecording.title")}</DialogTitle>
        <DialogDescription>{t("importRecording.description")}</DialogDescription>
        <form
          className="grid grid-cols-[minmax(0,1fr)] gap-4"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <div className="grid gap-1.5">
            <label htmlFor="import-file" className="text-sm font-medium">
              {t("importRecording.file")}
            </label>
            <input
              id="import-file"
              ref={fileField}
              type="file"
              accept={importAccept}
              disabled={importing}
              onChange={(e) => choose(e.target.files?.[0] ?? null)}
              className="min-w-0 text-sm file:mr-3 file:rounded-md file:border file:bg-background file:px-3 file:py-1.5 focus-visible:outline-2 focus-visible:outline-ring"
            />
            <p className="text-xs break-words text-muted-foreground">
              {t("importRecording.fileHint")}
              {file && duration !== undefined && t("importRecording.lengthAbout", { duration: durationText(duration) })}
            </p>
          </div>
          <TitleField
            id="import-title"
            value={title}
            onChange={setTitle}
            disabled={importing}
            placeholder={file ? titleFromFile(file.name) : t("importRecording.titlePlaceholder")}
          />
          <ProjectPicker
            id="import-project"
            value={project}
            onChange={form.setProject}
            projects={projects}
            error={form.projectError}
          />
          <TranslationFields idPrefix="import" value={languages} onChange={setLanguages} />
          <div className="grid gap-1.5" data-testid="import-engine">
            {offered.length > 1 ? (
              <EngineSelect
                id="import-engine"
                offered={offered}
                value={engine}
                onChange={setChosenEngine}
                disabled={importing}
                optionDisabled={(e) => e !== engine && blockOf(e) !== undefined}
              />
            ) : (
              <p className="text-sm font-medium">
                {t("startMeeting.transcribeWith")} {engineLabel(engine as EngineId)}
              </p>
            )}
            <p className={blocked ? "text-xs break-words text-warning" : "text-xs break-words text-muted-foreground"}>
              {engineNote}
            </p>
            {isCloudEngine(engine) && (
              <p className="text-xs break-words text-muted-foreground">
                {duration !== undefined &&
                  t("importRecording.costLine", {
                    cost: fileCost(engine, duration),
                    rate: cloudEngineInfo[engine].fileRate.toFixed(2),
                  }) + " "}
                {privacyText(engine)}
              </p>
            )}
            {offerSettings && (
              <div>
                <Button
                  variant="outline"
                  size="sm"
                  disabled={importing}
                  onClick={() => {
                    close();
                    onOpenSettings("transcription");
                  }}
                >
                  {t("importRecording.openTranscriptionSettings")}
                </Button>
              </div>
            )}
          </div>
          {importing &&
            (uploading ? (
              <div className="grid gap-1.5">
                <StatusText>{t("importRecording.uploading", { percent })}</StatusText>
                <ProgressBar value={percent} label={t("importRecording.uploadProgress")} />
              </div>
            ) : (
              <StatusText>{t("importRecording.transcribing")}</StatusText>
            ))}
          {error && (
            <div className="grid gap-2">
              <StatusText tone="error" className="break-words">
                {error}
              </StatusText>
              {savedId && (
                <div>
                  <Button
                    variant="outline"
                    size="sm"
                    onClick={() => {
                      close();
                      onOpenMeeting(savedId);
                    }}
                  >
                    {t("importRecording.openMeeting")}
                  </Button>
                </div>
              )}
            </div>
          )}
          <div className="flex flex-wrap justify-end gap-2">
            <Button variant="outline" disabled={importing} onClick={close}>
              {t("common.cancel")}
            </Button>
            <Button type="submit" busy={importing} disabled={!importing && (!file || blocked !== undefined)}>
              {importing && <Spinner />}
              {importing ? t("importRecording.importing") : t("importRecording.importRecording")}
            </Button>
          </div>
        </form>
      </DialogContent>
    </Dialog>
  );
}
