// Layouts of the two drawings: a tidy tree for the mind map and a layered
// left-to-right graph for a process flow. Loaded with the drawings only.
import dagre, { type EdgeLabel, type GraphLabel, type NodeLabel } from "@dagrejs/dagre";
import { hierarchy, tree } from "d3-hierarchy";
import type { FlowModel, MindRecord } from "@/lib/insights";

// Breadth taken by one node of the mind map, and the widths of its cards by depth.
export const mindNodeBreadth = 92;
export const mindGap = 64;
export function mindWidth(depth: number): number {
  return depth === 0 ? 200 : depth === 1 ? 210 : 250;
}

// Left edge of a node at this depth: 0, 264, 538, 852, 1166, …
export function mindX(depth: number): number {
  let x = 0;
  for (let d = 0; d < depth; d++) x += mindWidth(d) + mindGap;
  return x;
}

export interface MindPlace {
  node: MindRecord;
  parent: string | null;
  // Left edge and vertical middle.
  x: number;
  y: number;
}

export function layoutMindMap(visible: MindRecord): MindPlace[] {
  const root = hierarchy(visible, (n) => n.children);
  const laid = tree<MindRecord>()
    .nodeSize([mindNodeBreadth, 1])
    .separation((a, b) => (a.parent === b.parent ? 1 : 1.3))(root);
  return laid.descendants().map((n) => ({
    node: n.data,
    parent: n.parent?.data.id ?? null,
    x: mindX(n.depth),
    y: n.x,
  }));
}

export const stepWidth = 184;
export const stepHeight = 92;

export interface FlowLayout {
  // Step centres by id.
  centres: Map<string, { x: number; y: number }>;
  // The y of the lane under the steps that each edge leading back (to a step
  // that is not further right) runs along, by edge id.
  backLanes: Map<string, number>;
  width: number;
  height: number;
}

// Room between the steps' lower edge and the first lane of edges leading
// back, and between two such lanes.
export const backLaneGap = 24;

export function conditionBox(condition: string): { width: number; height: number } | null {
  return condition ? { width: Math.min(160, 7 * [...condition].length), height: 18 } : null;
}

export function layoutFlow(model: FlowModel): FlowLayout {
  const g = new dagre.graphlib.Graph<GraphLabel, NodeLabel, EdgeLabel>({ multigraph: true });
  g.setGraph({ rankdir: "LR", nodesep: 28, ranksep: 64, edgesep: 20, marginx: 12, marginy: 12 });
  g.setDefaultEdgeLabel(() => ({}));
  for (const s of model.steps) g.setNode(s.id, { width: stepWidth, height: stepHeight });
  for (const e of model.edges) {
    const box = conditionBox(e.condition);
    g.setEdge(e.from, e.to, box ? { ...box, labelpos: "c" } : { width: 0, height: 0 }, e.id);
  }
  dagre.layout(g);
  const centres = new Map<string, { x: number; y: number }>();
  for (const s of model.steps) {
    const n = g.node(s.id);
    centres.set(s.id, { x: n.x ?? 0, y: n.y ?? 0 });
  }
  // An empty graph reports no size (or an infinite one): a step's size stands in.
  const graph = g.graph();
  const size = (v: number | undefined, fallback: number) => (v && Number.isFinite(v) && v > 0 ? v : fallback);
  let height = size(graph.height, stepHeight);
  // An edge from a step's right side back to the left side of a step at or
  // before it would run straight back over the edges going forward, its
  // condition drawn between the wrong steps: it goes round under both steps
  // instead, each such edge on a lane of its own.
  const backLanes = new Map<string, number>();
  let lanes = 0;
  for (const e of model.edges) {
    const from = centres.get(e.from);
    const to = centres.get(e.to);
    if (!from || !to || to.x > from.x) continue;
    const y = Math.max(from.y, to.y) + stepHeight / 2 + backLaneGap * ++lanes;
    backLanes.set(e.id, y);
    height = Math.max(height, y + backLaneGap);
  }
  return { centres, backLanes, width: size(graph.width, stepWidth), height };
}

// The zoom buttons sit at the canvas's bottom left: the drawings start this
// far from its left edge, so the buttons never cover the nearest cards.
export const controlsRoom = 56;
const edge = 16;

// Fitting a drawing (the mind map at start, either with the fit button): a
// margin all round, the buttons' room on the left.
export const drawingFit = {
  padding: { top: `${edge}px`, right: `${edge}px`, bottom: `${edge}px`, left: `${controlsRoom}px` },
  maxZoom: 1,
} as const;

// The first view of a process flow: as wide as the canvas allows between the
// buttons' room and the right margin (zoom 0.7 to 1), centred top to bottom.
export function flowViewport(
  box: { width: number; height: number },
  layout: { width: number; height: number },
): { x: number; y: number; zoom: number } {
  const zoom = Math.min(1, Math.max(0.7, (box.width - controlsRoom - edge) / layout.width));
  return { zoom, x: controlsRoom, y: Math.max(8, (box.height - layout.height * zoom) / 2) };
}

// The zoom from which the mind map's text can be read (its 14 px text at 10.5 px).
export const readableZoom = 0.75;

function mindBounds(places: readonly MindPlace[]) {
  let minX = Infinity;
  let maxX = -Infinity;
  let minY = Infinity;
  let maxY = -Infinity;
  for (const p of places) {
    const depth = p.node.kind === "root" ? 0 : p.node.kind === "topic" ? 1 : 2;
    minX = Math.min(minX, p.x);
    maxX = Math.max(maxX, p.x + mindWidth(depth));
    minY = Math.min(minY, p.y - mindNodeBreadth / 2);
    maxY = Math.max(maxY, p.y + mindNodeBreadth / 2);
  }
  return { minX, minY, width: Math.max(1, maxX - minX), height: Math.max(1, maxY - minY) };
}

// The first view of the mind map: the whole drawing fitted when its text can
// be read so; else the meeting and its topics, fitted at a readable zoom at
// least (when they are taller than the canvas, the meeting and the topic
// nearest to it), the rest reached by zooming out and panning.
export function mindViewport(
  box: { width: number; height: number },
  places: readonly MindPlace[],
): { x: number; y: number; zoom: number } {
  const room = { width: box.width - controlsRoom - edge, height: box.height - 2 * edge };
  const fit = (b: { width: number; height: number }) => Math.min(1, room.width / b.width, room.height / b.height);
  const centred = (b: ReturnType<typeof mindBounds>, zoom: number) => ({
    zoom,
    x: controlsRoom + Math.max(0, (room.width - b.width * zoom) / 2) - b.minX * zoom,
    y: edge + (room.height - b.height * zoom) / 2 - b.minY * zoom,
  });
  if (places.length === 0) return { x: controlsRoom, y: edge, zoom: 1 };
  const all = mindBounds(places);
  if (fit(all) >= readableZoom) return centred(all, fit(all));
  const first = mindBounds(places.filter((p) => p.node.kind === "root" || p.node.kind === "topic"));
  const zoom = Math.max(readableZoom, fit(first));
  const view = centred(first, zoom);
  if (first.height * zoom <= room.height) return view;
  // Taller than the canvas: the meeting and the topic nearest to it, midway.
  const root = places.find((p) => p.node.kind === "root") ?? places[0];
  let near = root;
  for (const p of places)
    if (p.node.kind === "topic" && (near === root || Math.abs(p.y - root.y) < Math.abs(near.y - root.y))) near = p;
  return { ...view, y: box.height / 2 - ((root.y + near.y) / 2) * zoom };
}
