// What the mind map and the process drawings show, before any layout: the
// nodes of the mind-map tree with their ids, kinds, branches and jumps, the
// visible tree once folded topics hide their children, and the steps, edges and
// list lines of a process flow.
import { translate, type Translate } from "@/i18n";
import { dueLabel, personName, resolveAnalysisRef } from "./meetingDetail";
import type { Analysis, Flow, MindNode } from "./types";

export type MindKind = "root" | "topic" | "decision" | "action" | "item";

export interface MindRecord {
  id: string;
  kind: MindKind;
  label: string;
  depth: number;
  // Children of the tree node, shown or not.
  count: number;
  // Transcript lines behind the item; empty unless sources can be followed.
  jump: number[];
  // The lines the list view links to: the jump, or a first-level topic's own evidence.
  listJump: number[];
  owner: string;
  due: string;
  // 0 for the root, else 1 to 6 by the first-level ancestor's position.
  branch: number;
  children: MindRecord[];
}

export const branchCount = 6;

export function mindRecords(
  tree: MindNode,
  analysis: Analysis,
  canJump: boolean,
  tr: Translate = translate,
): MindRecord {
  const walk = (node: MindNode, id: string, depth: number, branch: number): MindRecord => {
    const kids = node.children ?? [];
    const ref = resolveAnalysisRef(analysis, node.ref);
    let kind: MindKind;
    if (depth === 0) kind = "root";
    else if (kids.length > 0 || ref?.kind === "topic" || depth === 1) kind = "topic";
    else if (!ref) kind = "item";
    else kind = ref.kind;
    const evidence = ref && canJump ? (ref.item.evidence ?? []) : [];
    const jump = kind === "decision" || kind === "action" ? evidence : [];
    const action = kind === "action" && ref?.kind === "action" ? ref.item : null;
    const listJump = jump.length ? jump : depth === 1 && ref?.kind === "topic" ? evidence : [];
    return {
      id,
      kind,
      label: node.label,
      depth,
      count: kids.length,
      jump,
      listJump,
      owner: action ? personName(analysis, action.owner) : "",
      due: action ? dueLabel(action, tr) : "",
      branch,
      children: kids.map((child, i) =>
        walk(child, `${id}.${i}`, depth + 1, depth === 0 ? (i % branchCount) + 1 : branch),
      ),
    };
  };
  return walk(tree, "0", 0, 0);
}

// The tree as drawn: the children of folded nodes are left out.
export function visibleTree(root: MindRecord, folded: ReadonlySet<string>): MindRecord {
  const cut = (node: MindRecord): MindRecord => ({
    ...node,
    children: folded.has(node.id) ? [] : node.children.map(cut),
  });
  return cut(root);
}

export function findRecord(root: MindRecord, id: string): MindRecord | null {
  if (root.id === id) return root;
  for (const child of root.children) {
    const found = findRecord(child, id);
    if (found) return found;
  }
  return null;
}

export interface FlowStepRecord {
  id: string;
  order: number;
  text: string;
  actor: string;
  jump: number[];
  incoming: boolean;
  outgoing: boolean;
}

export interface FlowEdge {
  id: string;
  from: string;
  to: string;
  condition: string;
}

export interface FlowModel {
  steps: FlowStepRecord[];
  edges: FlowEdge[];
}

export function flowModel(flow: Flow, analysis: Analysis, canJump: boolean): FlowModel {
  const steps = [...(flow.steps ?? [])].sort((a, b) => a.order - b.order);
  const ids = new Set(steps.map((s) => s.id));
  const edges: FlowEdge[] = [];
  for (const s of steps) {
    (s.next ?? []).forEach((n, i) => {
      if (ids.has(n.to)) edges.push({ id: `${s.id}>${n.to}#${i}`, from: s.id, to: n.to, condition: n.condition ?? "" });
    });
  }
  return {
    steps: steps.map((s) => ({
      id: s.id,
      order: s.order,
      text: s.text,
      actor: personName(analysis, s.actor),
      jump: canJump ? (s.evidence?.length ? s.evidence : (flow.evidence ?? [])) : [],
      incoming: edges.some((e) => e.to === s.id),
      outgoing: edges.some((e) => e.from === s.id),
    })),
    edges,
  };
}

// The lines listed under a step of the list view: every outgoing edge, unless
// the step only goes on to the next step by order without a condition.
export type FlowListLine = { kind: "if"; condition: string; step: number } | { kind: "then"; step: number };

export function flowListLines(model: FlowModel, stepId: string): FlowListLine[] {
  const step = model.steps.find((s) => s.id === stepId);
  if (!step) return [];
  const orderOf = (id: string) => model.steps.find((s) => s.id === id)?.order ?? 0;
  const out = model.edges.filter((e) => e.from === stepId);
  if (out.length === 1 && !out[0].condition && orderOf(out[0].to) === step.order + 1) return [];
  return out.map((e) =>
    e.condition ? { kind: "if", condition: e.condition, step: orderOf(e.to) } : { kind: "then", step: orderOf(e.to) },
  );
}
