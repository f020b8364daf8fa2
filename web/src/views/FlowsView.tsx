// Process flows: each flow of the analysis as a card with its numbered steps
// laid out left to right on a canvas, and the same steps as an ordered list.
import {
  BaseEdge,
  getSmoothStepPath,
  Handle,
  MarkerType,
  Position,
  type Edge,
  type EdgeProps,
  type Node,
  type NodeProps,
} from "@xyflow/react";
import { Route } from "lucide-react";
import { useId, useMemo } from "react";
import { useTranslation } from "react-i18next";
import { SourceLink } from "@/components/SourceLink";
import { Disclosure } from "@/components/ui/disclosure";
import { cn } from "@/components/ui/cn";
import { translate, type Translate } from "@/i18n";
import { flowListLines, flowModel, type FlowStepRecord } from "@/lib/insights";
import { isSmallScreen, personName } from "@/lib/meetingDetail";
import type { Analysis, Flow } from "@/lib/types";
import { InsightsCanvas } from "./InsightsCanvas";
import { drawingFit, flowViewport, layoutFlow, stepWidth } from "./insightsLayout";

type StepNode = Node<{ step: FlowStepRecord }, "step">;

export function stepLabel(s: FlowStepRecord, tr: Translate = translate): string {
  return (
    tr("insights.stepLabel", { order: s.order, text: s.text }) +
    (s.actor ? tr("insights.whoSuffix", { who: s.actor }) : "")
  );
}

function StepCard({ data }: NodeProps<StepNode>) {
  const s = data.step;
  return (
    <div
      className={cn(
        "flex min-h-20 flex-col gap-1 rounded-md border bg-card px-2.5 py-2 text-sm text-card-foreground shadow-xs",
        s.jump.length > 0 && "cursor-pointer hover:bg-accent",
      )}
      style={{ width: stepWidth }}
      title={s.text}
    >
      <div className="flex items-start gap-2">
        <span className="flex size-5 shrink-0 items-center justify-center rounded-full bg-primary text-xs font-semibold text-primary-foreground tabular-nums">
          {s.order}
        </span>
        <p className="line-clamp-3 min-w-0 break-words">{s.text}</p>
      </div>
      {s.actor && <p className="truncate pl-7 text-xs text-muted-foreground">{s.actor}</p>}
      {s.incoming && <Handle type="target" position={Position.Left} isConnectable={false} />}
      {s.outgoing && <Handle type="source" position={Position.Right} isConnectable={false} />}
    </div>
  );
}

const nodeTypes = { step: StepCard };

type StepEdge = Edge<{ lane?: number }, "step">;

// A rounded orthogonal edge; one leading back runs along its lane under the steps.
function StepEdgePath(p: EdgeProps<StepEdge>) {
  const [path, labelX, labelY] = getSmoothStepPath({
    sourceX: p.sourceX,
    sourceY: p.sourceY,
    sourcePosition: p.sourcePosition,
    targetX: p.targetX,
    targetY: p.targetY,
    targetPosition: p.targetPosition,
    centerY: p.data?.lane,
  });
  return (
    <BaseEdge
      path={path}
      markerEnd={p.markerEnd}
      label={p.label}
      labelX={labelX}
      labelY={labelY}
      labelBgPadding={p.labelBgPadding}
      labelBgBorderRadius={p.labelBgBorderRadius}
      interactionWidth={p.interactionWidth}
    />
  );
}

const edgeTypes = { step: StepEdgePath };

export function FlowsView(props: { analysis: Analysis; canJump: boolean; onJump: (lines: number[]) => void }) {
  return (
    <div className="space-y-4">
      {(props.analysis.flows ?? []).map((f, i) => (
        <FlowCard key={f.id || i} flow={f} {...props} />
      ))}
    </div>
  );
}

function FlowCard({
  flow,
  analysis,
  canJump,
  onJump,
}: {
  flow: Flow;
  analysis: Analysis;
  canJump: boolean;
  onJump: (lines: number[]) => void;
}) {
  const { t } = useTranslation();
  const headerId = useId();
  const model = useMemo(() => flowModel(flow, analysis, canJump), [flow, analysis, canJump]);
  const layout = useMemo(() => layoutFlow(model), [model]);
  const { nodes, edges } = useMemo(() => {
    const nodes: StepNode[] = model.steps.map((s) => ({
      id: s.id,
      type: "step",
      position: layout.centres.get(s.id) ?? { x: 0, y: 0 },
      data: { step: s },
      ariaLabel: stepLabel(s, t),
      ariaRole: s.jump.length ? "button" : "group",
    }));
    const edges: StepEdge[] = model.edges.map((e) => ({
      id: e.id,
      source: e.from,
      target: e.to,
      type: "step",
      data: { lane: layout.backLanes.get(e.id) },
      focusable: false,
      label: e.condition || undefined,
      labelBgPadding: [4, 2],
      labelBgBorderRadius: 4,
      markerEnd: { type: MarkerType.ArrowClosed, width: 16, height: 16, color: "var(--input)" },
    }));
    // `t` is bound to the interface language: a change of language reads the
    // steps out anew.
    return { nodes, edges };
  }, [model, layout, t]);
  const height = Math.min(420, Math.max(180, layout.height + 32));
  const flowEvidence = canJump ? (flow.evidence ?? []) : [];
  const actor = personName(analysis, flow.actor);

  return (
    <section className="space-y-3 rounded-lg border bg-card p-4" data-testid="flow-card">
      <div id={headerId} className="space-y-1">
        <h3 className="flex items-center gap-2 font-semibold break-words">
          <Route aria-hidden="true" className="size-4 shrink-0" />
          <span className="min-w-0">{flow.name}</span>
        </h3>
        {actor && <p className="text-sm text-muted-foreground">{t("insights.who", { who: actor })}</p>}
        {flow.trigger && (
          <p className="text-sm text-muted-foreground">{t("insights.startsWhen", { trigger: flow.trigger })}</p>
        )}
        <p className="text-sm text-muted-foreground">
          {t("insights.stepCount", { count: model.steps.length })}
          {flowEvidence.length > 0 && (
            <>
              {" · "}
              <SourceLink onClick={() => onJump(flowEvidence)} />
            </>
          )}
        </p>
      </div>
      {model.steps.length > 0 && (
        <InsightsCanvas
          nodes={nodes}
          edges={edges}
          nodeTypes={nodeTypes}
          edgeTypes={edgeTypes}
          label={t("insights.stepsOf", { name: flow.name })}
          describedBy={headerId}
          nodeHelp={t("insights.stepNodeHelp")}
          height={`${height}px`}
          minZoom={0.3}
          fitViewOptions={drawingFit}
          nodeOrigin={[0.5, 0.5]}
          onInit={(instance, box) => {
            void instance.setViewport(flowViewport({ width: box.clientWidth, height: box.clientHeight }, layout));
          }}
          onActivate={(id) => {
            const s = model.steps.find((x) => x.id === id);
            if (s?.jump.length) onJump(s.jump);
          }}
          testId="flow-canvas"
        />
      )}
      {model.steps.length > 0 && (
        <Disclosure label={t("insights.listView")} defaultOpen={isSmallScreen()}>
          <ol className="space-y-1 p-2" data-testid="flow-list">
            {model.steps.map((s) => (
              <li key={s.id} className="break-words">
                <span className="tabular-nums">{s.order}.</span> {s.text}
                {s.actor && <span className="text-muted-foreground"> · {s.actor}</span>}
                {s.jump.length > 0 && <SourceLink onClick={() => onJump(s.jump)} />}
                <ul className="pl-5 text-sm text-muted-foreground">
                  {flowListLines(model, s.id).map((l, i) => (
                    <li key={i}>
                      {l.kind === "if"
                        ? t("insights.ifGoTo", { condition: l.condition, step: l.step })
                        : t("insights.thenStep", { step: l.step })}
                    </li>
                  ))}
                </ul>
              </li>
            ))}
          </ol>
        </Disclosure>
      )}
    </section>
  );
}
