// Improving a locally transcribed meeting: the recording transcribed again by
// the cloud engine that has a key, after a confirmation with the cost.
import { Sparkles } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import type { MeetingHandle } from "@/hooks/useMeeting";
import { api, tryAgainText } from "@/lib/api";
import { engineLabel } from "@/lib/labels";
import { meetingSeconds, refineErrorText, skippedReasonText, translationFailedText } from "@/lib/meetingDetail";
import { cloudEngineInfo, fileCost, isCloudEngine, privacyText } from "@/lib/options";

export function ImproveRow({
  id,
  meeting,
  engine,
  offered,
  setup,
  onImproved,
}: {
  id: string;
  meeting: MeetingHandle;
  engine: string;
  // Whether the row shows; the dialog stays while an improve that has just
  // ended takes the row away.
  offered: boolean;
  setup: string | undefined;
  // Called with why the summary was left as it was and what the translator
  // could not do (each empty when there is nothing to say).
  onImproved: (skipped: string, translation: string) => void;
}) {
  const { t } = useTranslation();
  const m = meeting.meeting;
  const [open, setOpen] = useState(false);
  const improveRun = useGuardedAction<"improve">();
  // The answer is dropped once the page has closed; the work goes on in the service.
  const improves = useLatestRequest();
  const [error, setError] = useState("");
  const label = engineLabel(engine as Parameters<typeof engineLabel>[0]);

  const improve = () => {
    void improveRun.run(
      "improve",
      async () => {
        setError("");
        const signal = improves.next();
        try {
          const answer = await meeting.update(() => api.refine(id, { engine, summarize: "if_ready" }));
          if (signal.aborted) return;
          onImproved(
            answer.summary_skipped ? skippedReasonText(answer.summary_skipped, setup) : "",
            translationFailedText(answer.translation_failed),
          );
          setOpen(false);
        } catch (e) {
          if (!signal.aborted) setError(refineErrorText(e, setup, engine));
        }
      },
      (e) => setError(tryAgainText(e)),
    );
  };

  return (
    <>
      {offered && (
        <div className="flex flex-wrap items-center gap-3 rounded-lg border p-3">
          <Button
            variant="outline"
            className="h-auto min-h-7 max-w-full py-1 text-left whitespace-normal"
            onClick={() => {
              setError("");
              setOpen(true);
            }}
          >
            <Sparkles />
            {t("meetingDetail.improveButton", { engine: label })}
          </Button>
          <p className="min-w-0 flex-1 basis-64 text-sm break-words text-muted-foreground">
            {t("meetingDetail.improveDesc")}
          </p>
        </div>
      )}
      <ConfirmDialog
        open={open}
        onOpenChange={setOpen}
        title={t("meetingDetail.improveConfirmTitle")}
        description={
          <>
            <span className="block">{t("meetingDetail.improveConfirmBody")}</span>
            <span className="mt-2 block">
              {t("meetingDetail.estimatedCost", {
                cost: t("meetingDetail.costAbout", {
                  cost: fileCost(engine, meetingSeconds(m.started_at, m.ended_at)),
                }),
                rate: isCloudEngine(engine) ? cloudEngineInfo[engine].fileRate.toFixed(2) : "0.00",
              })}{" "}
              {privacyText(engine)}
            </span>
          </>
        }
        confirmLabel={
          improveRun.busy !== null ? t("meetingDetail.improving") : t("meetingDetail.improveButton", { engine: label })
        }
        pending={improveRun.busy !== null}
        error={error}
        onConfirm={improve}
      />
    </>
  );
}
