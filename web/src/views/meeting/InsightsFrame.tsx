// The frame of the Mind map and Flows tabs around their drawing: a failed
// analysis read with a retry, a skeleton while it loads, and the empty state
// while there is no analysis (with the create-summary button once the meeting
// has ended). With an analysis it shows its children.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";
import type { AnalysisState } from "@/hooks/useAnalysis";
import type { MeetingSummary } from "@/hooks/useMeetingSummary";
import type { Meeting } from "@/lib/types";
import { SummaryButton } from "./SummaryButton";

export type InsightsKind = "mindmap" | "flows";

// The placeholder of a drawing whose module is still loading.
export function DrawingSkeleton({ kind }: { kind: InsightsKind }) {
  const { t } = useTranslation();
  return (
    <div className="space-y-2">
      <StatusText>{kind === "mindmap" ? t("insights.loadingMindmap") : t("insights.loadingFlows")}</StatusText>
      <Skeleton className="h-72" />
    </div>
  );
}

export function InsightsFrame({
  kind,
  analysis,
  meeting,
  summary,
  onRetry,
  children,
}: {
  kind: InsightsKind;
  analysis: AnalysisState;
  meeting: Meeting;
  summary: MeetingSummary;
  onRetry: () => void;
  children: ReactNode;
}) {
  const { t } = useTranslation();
  const refined = Boolean(meeting.refined);
  const ended = Boolean(meeting.ended_at);
  const what = kind === "mindmap" ? t("insights.whatMindmap") : t("insights.whatFlows");
  if (analysis.state === "failed") {
    return (
      <div className="space-y-2">
        <StatusText tone="error">{t("insights.loadError", { what, error: analysis.error })}</StatusText>
        <Button variant="outline" onClick={onRetry}>
          {t("common.tryAgain")}
        </Button>
      </div>
    );
  }
  if (analysis.state === "loading") {
    return (
      <div className="space-y-2">
        <StatusText>{kind === "mindmap" ? t("insights.loadingMindmap") : t("insights.loadingFlows")}</StatusText>
        <Skeleton className="h-64" />
      </div>
    );
  }
  if (analysis.state === "none") {
    const text =
      kind === "mindmap"
        ? refined
          ? t("insights.mindmapPredates")
          : ended
            ? t("insights.mindmapNeedsSummary")
            : t("insights.mindmapNeedsEnd")
        : refined
          ? t("insights.flowsPredates")
          : ended
            ? t("insights.flowsNeedsSummary")
            : t("insights.flowsNeedsEnd");
    return (
      <div className="space-y-2 rounded-lg border border-dashed p-6">
        <p className="font-medium">{kind === "mindmap" ? t("insights.noMindmapYet") : t("insights.noFlowsYet")}</p>
        <p className="text-sm text-muted-foreground">{text}</p>
        {ended && <SummaryButton summary={summary} refined={refined} />}
      </div>
    );
  }
  return children;
}
