// The Mind map tab: the drawing (a module of its own, loaded with the tab)
// when the analysis has topics, else why there is none.
import { lazy, Suspense } from "react";
import { useTranslation } from "react-i18next";
import type { AnalysisAnswer } from "@/lib/types";
import { canJump } from "@/lib/meetingDetail";
import { DrawingSkeleton } from "./InsightsFrame";

const MindMapView = lazy(() => import("@/views/MindMapView").then((m) => ({ default: m.MindMapView })));

export function MindMapTab({ answer, onJump }: { answer: AnalysisAnswer; onJump: (lines: number[]) => void }) {
  const { t } = useTranslation();
  const a = answer.analysis;
  if (!a.topics?.length) {
    return (
      <p className="text-sm text-muted-foreground">
        {t("insights.noMindmapForSummary")}{" "}
        {a.generated?.provider === "parlox-cloud" ? t("insights.cloudNoTopics") : t("insights.noTopicsRedo")}
      </p>
    );
  }
  return (
    <Suspense fallback={<DrawingSkeleton kind="mindmap" />}>
      <MindMapView analysis={a} mindmap={answer.mindmap} canJump={canJump(a)} onJump={onJump} />
    </Suspense>
  );
}
