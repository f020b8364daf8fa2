import { describe, expect, it } from "vitest";
import { findRecord, flowListLines, flowModel, mindRecords, visibleTree, type MindRecord } from "@/lib/insights";
import { dueLabel, personName, resolveAnalysisRef } from "@/lib/meetingDetail";
import type { Analysis, Flow, MindNode } from "@/lib/types";
import {
  controlsRoom,
  flowViewport,
  layoutFlow,
  layoutMindMap,
  mindViewport,
  mindX,
  readableZoom,
} from "@/views/insightsLayout";
import { mindNodeLabel } from "@/views/MindMapView";
import { setUiLanguage } from "@/i18n";

const analysis = (over: Partial<Analysis> = {}): Analysis => ({
  version: 1,
  generated: { transcript: "live" },
  summary: "",
  topics: [{ id: "t1", title: "Budget", key: "budget", evidence: [4, 2] }],
  decisions: [{ id: "d1", text: "Approve", evidence: [7] }],
  actions: [{ id: "a1", text: "Send it", owner: "person:lan", due: "2026-03-09", evidence: [9] }],
  people: [{ key: "person:lan", name: "Lan Nguyễn" }],
  entities: null,
  flows: null,
  issues: null,
  ...over,
});

const leaf = (label: string, ref?: string): MindNode => ({ label, ref, children: [] });

describe("analysis references and names", () => {
  const a = analysis();
  it.each([
    { ref: "topic:t1", want: "topic" },
    { ref: "decision:d1", want: "decision" },
    { ref: "action:a1", want: "action" },
    { ref: "action:zz", want: null },
    { ref: "person:lan", want: null },
    { ref: "topic", want: null },
    { ref: undefined, want: null },
  ])("$ref names $want", ({ ref, want }) => {
    expect(resolveAnalysisRef(a, ref)?.kind ?? null).toBe(want);
  });

  it.each([
    { key: "person:lan", want: "Lan Nguyễn" },
    { key: "person:bao", want: "bao" },
    { key: "Minh", want: "Minh" },
    { key: "", want: "" },
  ])("person $key is $want", ({ key, want }) => {
    expect(personName(a, key)).toBe(want);
  });

  it.each([
    { item: { due: "2026-03-09" }, want: /^Due .*9/ },
    { item: { due_text: "next <b>Friday</b>" }, want: /^Due next <b>Friday<\/b>$/ },
    { item: {}, want: /^$/ },
  ])("due label of %j", ({ item, want }) => {
    expect(dueLabel(item)).toMatch(want);
  });
});

describe("mind-map records", () => {
  const tree: MindNode = {
    label: "Review",
    children: [
      { label: "Budget", ref: "topic:t1", children: [leaf("Approve", "decision:d1"), leaf("Send it", "action:a1")] },
      leaf("A first-level decision", "decision:d1"),
      leaf("Loose", undefined),
      leaf("T4"),
      leaf("T5"),
      leaf("T6"),
      { label: "T7", children: [leaf("Unknown ref", "action:nope"), leaf("A topic ref deep down", "topic:t1")] },
    ],
  };

  it("gives ids, kinds, branches and jumps", () => {
    const root = mindRecords(tree, analysis(), true);
    const cases: { id: string; kind: string; branch: number; jump: number[]; count: number }[] = [
      { id: "0", kind: "root", branch: 0, jump: [], count: 7 },
      { id: "0.0", kind: "topic", branch: 1, jump: [], count: 2 },
      { id: "0.0.0", kind: "decision", branch: 1, jump: [7], count: 0 },
      { id: "0.0.1", kind: "action", branch: 1, jump: [9], count: 0 },
      // A first-level node is a topic whatever its ref names: foldable, no jump.
      { id: "0.1", kind: "topic", branch: 2, jump: [], count: 0 },
      { id: "0.2", kind: "topic", branch: 3, jump: [], count: 0 },
      // The seventh first-level topic takes the first colour again.
      { id: "0.6", kind: "topic", branch: 1, jump: [], count: 2 },
      { id: "0.6.0", kind: "item", branch: 1, jump: [], count: 0 },
      { id: "0.6.1", kind: "topic", branch: 1, jump: [], count: 0 },
    ];
    for (const c of cases) {
      const r = findRecord(root, c.id);
      expect(r, c.id).not.toBeNull();
      expect({ id: c.id, kind: r?.kind, branch: r?.branch, jump: r?.jump, count: r?.count }).toEqual(c);
    }
    const action = findRecord(root, "0.0.1");
    expect(action?.owner).toBe("Lan Nguyễn");
    expect(action?.due).toMatch(/^Due /);
    // The list links a first-level topic to its own evidence.
    expect(findRecord(root, "0.0")?.listJump).toEqual([4, 2]);
  });

  it("has no jumps when sources cannot be followed", () => {
    const root = mindRecords(tree, analysis(), false);
    const all: MindRecord[] = [];
    const walk = (r: MindRecord) => {
      all.push(r);
      r.children.forEach(walk);
    };
    walk(root);
    expect(all.filter((r) => r.jump.length || r.listJump.length)).toEqual([]);
  });

  it("folding hides the subtree, keeps the count and closes the gap", () => {
    const root = mindRecords(tree, analysis(), true);
    const open = layoutMindMap(visibleTree(root, new Set()));
    const folded = layoutMindMap(visibleTree(root, new Set(["0.0", "0.6"])));
    expect(open.map((p) => p.node.id)).toContain("0.0.1");
    expect(folded.map((p) => p.node.id)).not.toContain("0.0.1");
    expect(folded.map((p) => p.node.id)).not.toContain("0.6.0");
    expect(folded.find((p) => p.node.id === "0.0")?.node.count).toBe(2);
    const span = (ps: typeof open) => Math.max(...ps.map((p) => p.y)) - Math.min(...ps.map((p) => p.y));
    expect(span(folded)).toBeLessThan(span(open));
  });

  it("places depths at fixed columns and siblings 92 px apart", () => {
    expect([0, 1, 2, 3, 4].map(mindX)).toEqual([0, 264, 538, 852, 1166]);
    const placed = layoutMindMap(visibleTree(mindRecords(tree, analysis(), true), new Set()));
    const at = (id: string) => placed.find((p) => p.node.id === id);
    expect(at("0.0.0")?.x).toBe(538);
    expect(Math.abs((at("0.0.1")?.y ?? 0) - (at("0.0.0")?.y ?? 0))).toBeCloseTo(92);
    // Nodes of different parents are kept 1.3 apart.
    expect(Math.abs((at("0.2")?.y ?? 0) - (at("0.1")?.y ?? 0))).toBeCloseTo(92);
  });
});

describe("flows", () => {
  const flow: Flow = {
    id: "f1",
    name: "Hiring",
    evidence: [30],
    steps: [
      { id: "c", order: 3, text: "Offer", evidence: [], next: [] },
      {
        id: "b",
        order: 2,
        text: "Interview",
        actor: "person:lan",
        evidence: [21],
        next: [{ to: "c", condition: "passed" }, { to: "a" }, { to: "ghost" }],
      },
      { id: "a", order: 1, text: "Screen", evidence: null, next: [{ to: "b" }] },
      { id: "d", order: 4, text: "Archive", evidence: [], next: [{ to: "a" }] },
    ],
  };

  it("sorts steps, keeps edges inside the flow and falls back to the flow's evidence", () => {
    const m = flowModel(flow, analysis(), true);
    expect(m.steps.map((s) => [s.id, s.order, s.actor, s.jump, s.incoming, s.outgoing])).toEqual([
      ["a", 1, "", [30], true, true],
      ["b", 2, "Lan Nguyễn", [21], true, true],
      ["c", 3, "", [30], true, false],
      ["d", 4, "", [30], false, true],
    ]);
    expect(m.edges.map((e) => `${e.from}>${e.to}:${e.condition}`)).toEqual(["a>b:", "b>c:passed", "b>a:", "d>a:"]);
    expect(flowModel(flow, analysis(), false).steps.every((s) => s.jump.length === 0)).toBe(true);
  });

  it.each([
    { step: "a", want: [] },
    {
      step: "b",
      want: [
        { kind: "if", condition: "passed", step: 3 },
        { kind: "then", step: 1 },
      ],
    },
    { step: "c", want: [] },
    { step: "d", want: [{ kind: "then", step: 1 }] },
  ])("list lines under step $step", ({ step, want }) => {
    expect(flowListLines(flowModel(flow, analysis(), true), step)).toEqual(want);
  });

  it("lays steps out left to right by order", () => {
    const m = flowModel(flow, analysis(), true);
    const layout = layoutFlow({ ...m, edges: m.edges.filter((e) => e.from !== "d") });
    const x = (id: string) => layout.centres.get(id)?.x ?? NaN;
    expect(x("a")).toBeLessThan(x("b"));
    expect(x("b")).toBeLessThan(x("c"));
    expect(layout.width).toBeGreaterThan(3 * 184);
    const empty = layoutFlow({ steps: [], edges: [] });
    expect(empty.width).toBeGreaterThan(0);
  });

  it("sends an edge leading back round under the steps, each on a lane of its own", () => {
    // Step 3 also leads back to step 1.
    const looped: Flow = {
      ...flow,
      steps: (flow.steps ?? []).map((s) => (s.id === "c" ? { ...s, next: [{ to: "a", condition: "declined" }] } : s)),
    };
    const m = flowModel(looped, analysis(), true);
    const layout = layoutFlow(m);
    const lane = (from: string, to: string) =>
      layout.backLanes.get(m.edges.find((e) => e.from === from && e.to === to)?.id ?? "");
    // Going forward: straight on, no lane (step 4 leads nowhere back: nothing comes before it).
    expect([lane("a", "b"), lane("b", "c"), lane("d", "a")]).toEqual([undefined, undefined, undefined]);
    // Back from 2 and from 3 to 1: below the lower edge of the steps they join, apart.
    const bottom = (id: string) => (layout.centres.get(id)?.y ?? NaN) + 92 / 2;
    const back = [lane("b", "a") ?? NaN, lane("c", "a") ?? NaN];
    expect(back[0]).toBeGreaterThan(Math.max(bottom("a"), bottom("b")));
    expect(back[1]).toBeGreaterThan(Math.max(bottom("a"), bottom("c")));
    expect(back[0]).not.toBe(back[1]);
    // The drawing is tall enough to hold them.
    expect(layout.height).toBeGreaterThan(Math.max(...back));
  });
});

describe("mind-map node labels", () => {
  const topic = (count: number) => ({ kind: "topic", label: "Budget", count }) as MindRecord;
  it.each([
    { lang: "en", count: 1, want: "Topic: Budget, 1 item" },
    { lang: "en", count: 0, want: "Topic: Budget, 0 items" },
    { lang: "en", count: 3, want: "Topic: Budget, 3 items" },
    { lang: "vi", count: 1, want: "Chủ đề: Budget, 1 mục" },
  ])("a topic of $count in $lang counts its items in the language's plural form", ({ lang, count, want }) => {
    setUiLanguage(lang);
    expect(mindNodeLabel(topic(count))).toBe(want);
  });
});

describe("the first view of a flow", () => {
  it.each([
    {
      name: "a small flow at full size",
      box: { width: 900, height: 300 },
      layout: { width: 400, height: 200 },
      zoom: 1,
    },
    {
      name: "a wide flow shrunk to fit",
      box: { width: 900, height: 300 },
      layout: { width: 1100, height: 200 },
      zoom: (900 - 56 - 16) / 1100,
    },
    {
      name: "a very wide flow no smaller than 0.7",
      box: { width: 500, height: 300 },
      layout: { width: 2000, height: 200 },
      zoom: 0.7,
    },
  ])("$name starts right of the zoom buttons", ({ box, layout, zoom }) => {
    const v = flowViewport(box, layout);
    expect(v.zoom).toBeCloseTo(zoom, 2);
    expect(v.x).toBeGreaterThanOrEqual(controlsRoom);
    if (zoom > 0.7) expect(v.x + layout.width * v.zoom).toBeLessThanOrEqual(box.width);
    expect(v.y).toBeGreaterThanOrEqual(8);
  });
});

describe("the first view of a mind map", () => {
  // A meeting with `topics` topics of `items` items each.
  const mapOf = (topics: number, items: number) => {
    const tree: MindNode = {
      label: "Planning",
      children: Array.from({ length: topics }, (_, i) => ({
        label: `Topic ${i + 1}`,
        ref: `topic:t${i + 1}`,
        children: Array.from({ length: items }, (_, k) => leaf(`Item ${i + 1}.${k + 1}`)),
      })),
    };
    return layoutMindMap(visibleTree(mindRecords(tree, analysis({ topics: [] }), false), new Set()));
  };
  const box = { width: 900, height: 560 };
  // Where a placed node lands in the canvas at a view.
  const onCanvas = (v: { x: number; y: number; zoom: number }, p: { x: number; y: number }) => ({
    x: v.x + p.x * v.zoom,
    y: v.y + p.y * v.zoom,
  });
  const inBox = (q: { x: number; y: number }) => q.x >= 0 && q.x <= box.width && q.y >= 0 && q.y <= box.height;

  it.each([
    { name: "a small map, whole", topics: 2, items: 2, whole: true },
    { name: "a map of 8 topics, its topics", topics: 8, items: 4, whole: false },
    { name: "a map of 30 topics and 300 items, around the meeting", topics: 30, items: 10, whole: false },
  ])("$name, at a zoom whose text can be read", ({ topics, items, whole }) => {
    const places = mapOf(topics, items);
    const v = mindViewport(box, places);
    expect(v.zoom).toBeGreaterThanOrEqual(readableZoom);
    expect(v.zoom).toBeLessThanOrEqual(1);
    const root = places.find((p) => p.node.kind === "root");
    expect(root && inBox(onCanvas(v, root))).toBe(true);
    expect(v.x).toBeGreaterThanOrEqual(controlsRoom);
    const shown = places.filter((p) => inBox(onCanvas(v, p)));
    if (whole) expect(shown).toHaveLength(places.length);
    else expect(shown.some((p) => p.node.kind === "topic")).toBe(true);
  });
});
