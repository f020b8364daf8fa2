// The head of a meeting's page: the way back, the title with its rename
// dialog and summary badge, the time range, project and tags, and the redo,
// export and delete actions, with the status message of the exports below.
import { Download, Pencil, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { MeetingOrganizeRow } from "@/components/MeetingOrganizeRow";
import { Badge } from "@/components/ui/badge";
import { Button, buttonClass } from "@/components/ui/button";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { FormDialog } from "@/components/ui/form-dialog";
import { Input } from "@/components/ui/input";
import { plainInputProps } from "@/components/ui/plain-input-props";
import { StatusText } from "@/components/ui/status-text";
import { viewHeading } from "@/hooks/useFocusLanding";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import type { MeetingHandle } from "@/hooks/useMeeting";
import type { MeetingSummary } from "@/hooks/useMeetingSummary";
import { currentLanguage } from "@/i18n";
import { ApiError, api, asSentence, errorText, exportAddress, tryAgainText } from "@/lib/api";
import { copyText, desktop, isDesktop } from "@/lib/desktop";
import { formatDateTimeRange } from "@/lib/format";
import { BackToMeetings } from "./BackToMeetings";
import { SummaryButton } from "./SummaryButton";

const mutedMessageMs = 4000;

export function MeetingHeader({
  id,
  meeting,
  summary,
  onBack,
  onDeleted,
}: {
  id: string;
  meeting: MeetingHandle;
  summary: MeetingSummary;
  onBack: () => void;
  onDeleted: () => void;
}) {
  const { t } = useTranslation();
  const m = meeting.meeting;
  const refined = Boolean(m.refined);

  // Status message of the exports: a muted one clears itself.
  const [message, setMessage] = useState<{ tone: "muted" | "error"; text: string } | null>(null);
  useEffect(() => {
    if (message?.tone !== "muted") return;
    const timer = setTimeout(() => setMessage(null), mutedMessageMs);
    return () => clearTimeout(timer);
  }, [message]);

  // An export's outcome is dropped once the page has closed.
  const exports = useLatestRequest();
  const [exporting, setExporting] = useState(false);
  const [exportMenu, setExportMenu] = useState(false);
  const lang = currentLanguage() === "vi" ? "vi" : "en";
  const exported = (done: Promise<{ tone: "muted"; text: string } | null>) => {
    const signal = exports.next();
    setExporting(true);
    done
      .then(
        (m) => signal.aborted || setMessage(m),
        (e: unknown) =>
          signal.aborted ||
          setMessage({ tone: "error", text: t("meetingDetail.exportFailed", { error: errorText(e) }) }),
      )
      .finally(() => signal.aborted || setExporting(false));
  };
  const copyExport = (format: "txt" | "md") => {
    setMessage(null);
    exported(
      copyText(api.exportText(id, format, lang)).then(() => ({
        tone: "muted",
        text: t("meetingDetail.exportCopied"),
      })),
    );
  };
  const download = (format: "txt" | "md" | "docx") => {
    setMessage(null);
    if (!isDesktop()) {
      const a = document.createElement("a");
      a.href = exportAddress(id, format, lang);
      a.download = "";
      document.body.append(a);
      a.click();
      a.remove();
      return;
    }
    // A cancelled save dialog gives no path and shows nothing.
    exported(
      desktop
        .saveExport(id, format, lang)
        .then((path) => (path ? { tone: "muted", text: t("meetingDetail.exportSaved", { path }) } : null)),
    );
  };

  // Rename.
  const [renameOpen, setRenameOpen] = useState(false);
  const [renameText, setRenameText] = useState("");
  const [renameError, setRenameError] = useState("");
  const renameRun = useGuardedAction<"rename">();
  const renaming = renameRun.busy !== null;
  const renameField = useRef<HTMLInputElement>(null);
  const rename = () => {
    if (renaming) return;
    const title = renameText.trim();
    if (!title) {
      setRenameError(t("meetingDetail.titleRequired"));
      renameField.current?.focus();
      return;
    }
    void renameRun.run(
      "rename",
      async () => {
        setRenameError("");
        await meeting.patch({ title });
        setRenameOpen(false);
      },
      (e) => setRenameError(tryAgainText(e, "meetingDetail.renameFailed")),
    );
  };

  // Delete: the page goes once the meeting is gone, unless it has closed.
  const [deleteOpen, setDeleteOpen] = useState(false);
  const deleteRun = useGuardedAction<"delete">();
  const deletes = useLatestRequest();
  const deleting = deleteRun.busy !== null;
  const [deleteError, setDeleteError] = useState("");
  const remove = () => {
    void deleteRun.run(
      "delete",
      async () => {
        setDeleteError("");
        const signal = deletes.next();
        await api.deleteMeeting(id);
        if (!signal.aborted) onDeleted();
      },
      // A refusal that trying again cannot change (a folder's permissions)
      // says so, without the hint to try again.
      (e) =>
        setDeleteError(
          e instanceof ApiError && e.code === "meeting_not_removable"
            ? t("meetingDetail.deleteRefused", { reason: asSentence(errorText(e)) })
            : tryAgainText(e, "meetingDetail.deleteFailed"),
        ),
    );
  };

  return (
    <>
      <BackToMeetings onBack={onBack} />
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0 flex-1 basis-64 space-y-1">
          <div className="flex flex-wrap items-center gap-2">
            <h1
              ref={viewHeading}
              tabIndex={-1}
              className="min-w-0 text-2xl font-semibold break-words outline-none"
              data-testid="meeting-title"
            >
              {m.title}
            </h1>
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label={t("meetingDetail.renameAria")}
              title={t("meetingDetail.renameAria")}
              onClick={() => {
                setRenameText(m.title);
                setRenameError("");
                setRenameOpen(true);
              }}
            >
              <Pencil />
            </Button>
            {refined && (
              <Badge className="border-primary/40 text-primary">{t("meetingDetail.summaryReadyBadge")}</Badge>
            )}
          </div>
          <p className="text-sm text-muted-foreground">{formatDateTimeRange(m.started_at, m.ended_at)}</p>
          <MeetingOrganizeRow tags={m.tags} save={meeting.patch} />
        </div>
        <div className="flex flex-wrap gap-2">
          {refined && <SummaryButton summary={summary} refined />}
          {/* While an export runs the menu stays shut; its button is busy, not
              disabled, so it keeps the focus the menu gives back as it closes. */}
          <DropdownMenu open={exportMenu} onOpenChange={(o) => setExportMenu(o && !exporting)}>
            <DropdownMenuTrigger
              className={buttonClass("outline")}
              aria-busy={exporting || undefined}
              aria-disabled={exporting || undefined}
            >
              <Download />
              {t("meetingDetail.export")}
            </DropdownMenuTrigger>
            <DropdownMenuContent align="end">
              {(
                [
                  ["meetingDetail.exportCopyText", () => copyExport("txt")],
                  ["meetingDetail.exportCopyMarkdown", () => copyExport("md")],
                  null,
                  ["meetingDetail.exportTxt", () => download("txt")],
                  ["meetingDetail.exportMd", () => download("md")],
                  ["meetingDetail.exportDocx", () => download("docx")],
                ] as const
              ).map((item, i) =>
                item === null ? (
                  <DropdownMenuSeparator key={i} />
                ) : (
                  <DropdownMenuItem key={item[0]} onSelect={item[1]}>
                    {t(item[0])}
                  </DropdownMenuItem>
                ),
              )}
            </DropdownMenuContent>
          </DropdownMenu>
          <Button
            variant="outline"
            onClick={() => {
              setDeleteError("");
              setDeleteOpen(true);
            }}
          >
            <Trash2 />
            {t("meetingDetail.delete")}
          </Button>
        </div>
      </header>
      {/* Always in the page, so that a screen reader says each outcome as it comes. */}
      <StatusText tone={message?.tone}>{message?.text}</StatusText>
      <FormDialog
        open={renameOpen}
        onOpenChange={setRenameOpen}
        title={t("meetingDetail.renameTitle")}
        description={t("meetingDetail.renameDesc")}
        submitLabel={renaming ? t("meetingDetail.renaming") : t("meetingDetail.renameMeeting")}
        pending={renaming}
        error={renameError}
        onSubmit={rename}
      >
        <label htmlFor="rename-meeting" className="text-sm font-medium">
          {t("startMeeting.title")}
        </label>
        <Input
          id="rename-meeting"
          ref={renameField}
          {...plainInputProps}
          spellCheck
          value={renameText}
          readOnly={renaming}
          onChange={(e) => setRenameText(e.target.value)}
        />
      </FormDialog>
      <ConfirmDialog
        open={deleteOpen}
        onOpenChange={setDeleteOpen}
        title={t("meetingDetail.deleteConfirmTitle")}
        description={t("meetingDetail.deleteConfirmBody", { title: m.title })}
        confirmLabel={deleting ? t("meetingDetail.deleting") : t("meetingDetail.deleteMeeting")}
        destructive
        pending={deleting}
        error={deleteError}
        onConfirm={remove}
      />
    </>
  );
}
