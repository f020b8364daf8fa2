// The Flows tab: the find button with the progress and outcome of the search
// (useFlowsFinder), and the drawing (a module of its own, loaded with the tab)
// once flows exist.
import { lazy, Suspense } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { StatusText } from "@/components/ui/status-text";
import type { FlowsFinder } from "@/hooks/useFlowsFinder";
import { canJump } from "@/lib/meetingDetail";
import type { AnalysisAnswer } from "@/lib/types";
import { ErrorLine } from "./ErrorLine";
import { DrawingSkeleton } from "./InsightsFrame";

const FlowsView = lazy(() => import("@/views/FlowsView").then((m) => ({ default: m.FlowsView })));

export function FlowsTab({
  answer,
  finder,
  onJump,
}: {
  answer: AnalysisAnswer;
  finder: FlowsFinder;
  onJump: (lines: number[]) => void;
}) {
  const { t } = useTranslation();
  const { finding, found, error } = finder;
  const a = answer.analysis;
  const flows = a.flows ?? [];
  return (
    <div className="space-y-3">
      <p className="text-sm text-muted-foreground">
        {flows.length
          ? canJump(a)
            ? t("insights.flowsFoundHintJump")
            : t("insights.flowsFoundHint")
          : t("insights.flowsHelp")}
      </p>
      <Button variant={flows.length ? "outline" : "default"} busy={finding} onClick={finder.find}>
        {finding && <Spinner />}
        {finding ? t("insights.finding") : flows.length ? t("insights.findAgain") : t("insights.findFlows")}
      </Button>
      {finding && <StatusText>{t("insights.findingLong")}</StatusText>}
      <p role="status" className="sr-only">
        {found !== null && t("insights.flowsFound", { count: found })}
      </p>
      <ErrorLine error={error} />
      {flows.length ? (
        <Suspense fallback={<DrawingSkeleton kind="flows" />}>
          <FlowsView analysis={a} canJump={canJump(a)} onJump={onJump} />
        </Suspense>
      ) : (
        !finding && found === 0 && <p className="text-sm text-muted-foreground">{t("insights.flowsNoneFound")}</p>
      )}
    </div>
  );
}
