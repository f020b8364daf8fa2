// The mind map: the analysis tree drawn as a tidy tree on a canvas, with
// foldable topics, items that lead to their transcript lines, and the same
// tree as nested lists.
import { Handle, Position, type Edge, type Node, type NodeProps } from "@xyflow/react";
import { ChevronRight, Circle, GitBranch, SquareCheck } from "lucide-react";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { SourceLink } from "@/components/SourceLink";
import { Badge } from "@/components/ui/badge";
import { Disclosure } from "@/components/ui/disclosure";
import { cn } from "@/components/ui/cn";
import { translate, type Translate } from "@/i18n";
import { findRecord, mindRecords, visibleTree, type MindKind, type MindRecord } from "@/lib/insights";
import { isSmallScreen } from "@/lib/meetingDetail";
import type { Analysis, MindNode } from "@/lib/types";
import { InsightsCanvas } from "./InsightsCanvas";
import { drawingFit, layoutMindMap, mindViewport, mindWidth } from "./insightsLayout";

type MindData = { record: MindRecord; open: boolean };
type MindFlowNode = Node<MindData, "mind">;

const kindKeys = {
  decision: "insights.kindDecision",
  action: "insights.kindAction",
  item: "insights.kindItem",
} as const;

function kindName(kind: MindKind, tr: Translate): string {
  if (kind === "root") return tr("insights.kindMeeting");
  if (kind === "topic") return tr("insights.kindTopic");
  return tr(kindKeys[kind]);
}

// What assistive technology reads for a node.
export function mindNodeLabel(r: MindRecord, tr: Translate = translate): string {
  if (r.kind === "root") return tr("insights.srMeeting", { label: r.label });
  if (r.kind === "topic") {
    return tr("insights.srTopic", { label: r.label, items: tr("insights.itemCount", { count: r.count }) });
  }
  const parts = [tr("insights.srKind", { kind: kindName(r.kind, tr), label: r.label })];
  if (r.owner) parts.push(tr("insights.srOwner", { owner: r.owner }));
  if (r.due) parts.push(r.due);
  return parts.join(". ");
}

const branchColour = (r: MindRecord) => (r.branch ? `var(--branch-${r.branch})` : "var(--primary)");

function MindCard({ data }: NodeProps<MindFlowNode>) {
  const { t } = useTranslation();
  const r = data.record;
  const out = r.children.length > 0 && data.open;
  const handles = (
    <>
      {r.kind !== "root" && <Handle type="target" position={Position.Left} isConnectable={false} />}
      {out && <Handle type="source" position={Position.Right} isConnectable={false} />}
    </>
  );
  if (r.kind === "root") {
    return (
      <div
        className="rounded-lg bg-primary px-3 py-2 text-sm font-semibold text-primary-foreground shadow-sm"
        style={{ width: mindWidth(0) }}
      >
        <p className="line-clamp-3 break-words">{r.label}</p>
        {handles}
      </div>
    );
  }
  if (r.kind === "topic") {
    return (
      <div
        className="flex cursor-pointer items-start gap-1.5 rounded-md border bg-card px-2 py-1.5 text-sm text-card-foreground shadow-xs"
        style={{ width: mindWidth(1), borderLeft: `4px solid ${branchColour(r)}` }}
      >
        <ChevronRight
          aria-hidden="true"
          className={cn("mt-0.5 size-4 shrink-0 transition-transform", data.open && "rotate-90")}
        />
        <div className="min-w-0">
          <p className="line-clamp-2 font-medium break-words">{r.label}</p>
          <p className="text-xs text-muted-foreground">{t("insights.itemCount", { count: r.count })}</p>
        </div>
        {handles}
      </div>
    );
  }
  const Icon = r.kind === "decision" ? GitBranch : r.kind === "action" ? SquareCheck : Circle;
  return (
    <div
      className={cn(
        "flex items-start gap-2 rounded-md border bg-card px-2 py-1.5 text-sm text-card-foreground shadow-xs",
        r.jump.length > 0 && "cursor-pointer hover:bg-accent",
      )}
      style={{ width: mindWidth(2) }}
      title={r.label}
    >
      <Icon aria-hidden="true" className="mt-0.5 size-4 shrink-0" style={{ color: branchColour(r) }} />
      <div className="min-w-0 space-y-0.5">
        <p className="line-clamp-2 break-words">{r.label}</p>
        {(r.owner || r.due) && (
          <p className="flex flex-wrap items-center gap-1 text-xs text-muted-foreground">
            {r.owner && <Badge>{r.owner}</Badge>}
            {r.due}
          </p>
        )}
      </div>
      {handles}
    </div>
  );
}

const nodeTypes = { mind: MindCard };

export function MindMapView(props: {
  analysis: Analysis;
  mindmap: MindNode;
  canJump: boolean;
  onJump: (lines: number[]) => void;
}) {
  const { t } = useTranslation();
  const [folded, setFolded] = useState<ReadonlySet<string>>(() => new Set());
  // `t` is bound to the interface language: a change of language makes the
  // due texts and the read-out labels anew.
  const records = useMemo(
    () => mindRecords(props.mindmap, props.analysis, props.canJump, t),
    [props.mindmap, props.analysis, props.canJump, t],
  );
  const { placed, nodes, edges } = useMemo(() => {
    const placed = layoutMindMap(visibleTree(records, folded));
    const nodes: MindFlowNode[] = placed.map((p) => ({
      id: p.node.id,
      type: "mind",
      position: { x: p.x, y: p.y },
      data: { record: p.node, open: !folded.has(p.node.id) },
      ariaLabel: mindNodeLabel(p.node, t),
      ariaRole: p.node.kind === "topic" || p.node.jump.length ? "button" : "group",
      domAttributes: p.node.kind === "topic" ? { "aria-expanded": !folded.has(p.node.id) } : undefined,
    }));
    const edges: Edge[] = placed
      .filter((p) => p.parent !== null)
      .map((p) => ({
        id: `${p.parent}-${p.node.id}`,
        source: p.parent ?? "",
        target: p.node.id,
        type: "default",
        focusable: false,
        style: { stroke: `var(--branch-${p.node.branch})`, strokeWidth: 2 },
      }));
    return { placed, nodes, edges };
  }, [records, folded, t]);

  const activate = (id: string) => {
    const r = findRecord(records, id);
    if (!r) return;
    if (r.kind === "topic") {
      setFolded((f) => {
        const next = new Set(f);
        if (next.has(id)) next.delete(id);
        else next.add(id);
        return next;
      });
    } else if (r.jump.length) {
      props.onJump(r.jump);
    }
  };

  return (
    <div className="space-y-3">
      <p className="text-sm text-muted-foreground">{props.canJump ? t("insights.hintJump") : t("insights.hintFold")}</p>
      <InsightsCanvas
        nodes={nodes}
        edges={edges}
        nodeTypes={nodeTypes}
        label={t("insights.mapOf", { label: records.label })}
        nodeHelp={t("insights.mindNodeHelp")}
        height="min(65vh, 560px)"
        minZoom={0.2}
        fitViewOptions={drawingFit}
        onInit={(flow, box) => {
          void flow.setViewport(mindViewport({ width: box.clientWidth, height: box.clientHeight }, placed));
        }}
        nodeOrigin={[0, 0.5]}
        onActivate={activate}
        testId="mindmap-canvas"
      />
      <Disclosure label={t("insights.listView")} defaultOpen={isSmallScreen()}>
        <div className="space-y-2 p-2" data-testid="mindmap-list">
          <h3 className="font-semibold break-words">{records.label}</h3>
          <MindList nodes={records.children} onJump={props.onJump} />
        </div>
      </Disclosure>
    </div>
  );
}

function MindList({ nodes, onJump }: { nodes: MindRecord[]; onJump: (lines: number[]) => void }) {
  const { t } = useTranslation();
  if (!nodes.length) return null;
  return (
    <ul className="list-disc space-y-1 pl-5">
      {nodes.map((n) => {
        const extra = [n.owner, n.due].filter(Boolean).join(" · ");
        return (
          <li key={n.id} className="break-words">
            {n.kind === "topic" ? (
              <span className="font-medium">{n.label}</span>
            ) : (
              <span>
                {kindName(n.kind, t)}: {n.label}
              </span>
            )}
            {extra && <span className="text-muted-foreground"> · {extra}</span>}
            {n.listJump.length > 0 && <SourceLink onClick={() => onJump(n.listJump)} />}
            <MindList nodes={n.children} onJump={onJump} />
          </li>
        );
      })}
    </ul>
  );
}
