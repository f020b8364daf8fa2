// The canvas that both drawings share: no dragging, connecting, selecting or
// deleting, the page keeps its wheel, dotted background and zoom buttons at the
// bottom left. Enter or Space on a focused node acts like a click (the keys
// reach the node's box, which takes no handlers of its own).
import {
  Background,
  BackgroundVariant,
  Controls,
  ReactFlow,
  type Edge,
  type EdgeTypes,
  type FitViewOptions,
  type Node,
  type NodeTypes,
  type ReactFlowInstance,
} from "@xyflow/react";
import { useEffect, useEffectEvent, useRef } from "react";
import { useTranslation } from "react-i18next";
import "./insights.css";

export function InsightsCanvas<N extends Node, E extends Edge>(props: {
  nodes: N[];
  edges: E[];
  nodeTypes: NodeTypes;
  edgeTypes?: EdgeTypes;
  label: string;
  describedBy?: string;
  nodeHelp: string;
  height: string;
  minZoom: number;
  fitViewOptions: FitViewOptions;
  // Fit the whole drawing at start; without it `onInit` places the view.
  fitAtStart?: boolean;
  nodeOrigin: [number, number];
  onInit?: (flow: ReactFlowInstance<N, E>, box: HTMLDivElement) => void;
  onActivate: (id: string) => void;
  testId?: string;
}) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  // Edges are drawing only: hidden from assistive technology.
  useEffect(() => {
    const root = box.current;
    if (!root) return;
    const hide = () => {
      for (const el of root.querySelectorAll(".react-flow__edges, .react-flow__edgelabel-renderer"))
        el.setAttribute("aria-hidden", "true");
    };
    hide();
    const observer = new MutationObserver(hide);
    observer.observe(root, { childList: true, subtree: true });
    return () => observer.disconnect();
  }, []);
  const activate = useEffectEvent((id: string) => props.onActivate(id));
  useEffect(() => {
    const root = box.current;
    if (!root) return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      const node = (e.target as HTMLElement).closest<HTMLElement>(".react-flow__node");
      const id = node?.dataset.id;
      if (!id) return;
      e.preventDefault();
      activate(id);
    };
    root.addEventListener("keydown", onKeyDown);
    return () => root.removeEventListener("keydown", onKeyDown);
  }, []);
  return (
    <div
      ref={box}
      role="group"
      aria-label={props.label}
      aria-describedby={props.describedBy}
      className="parlox-flow min-h-[18rem] w-full overflow-hidden rounded-lg border"
      style={{ height: props.height }}
      data-testid={props.testId}
    >
      <ReactFlow<N, E>
        nodes={props.nodes}
        edges={props.edges}
        nodeTypes={props.nodeTypes}
        edgeTypes={props.edgeTypes}
        nodeOrigin={props.nodeOrigin}
        nodesDraggable={false}
        nodesConnectable={false}
        elementsSelectable={false}
        nodesFocusable
        edgesFocusable={false}
        panActivationKeyCode={null}
        deleteKeyCode={null}
        selectionKeyCode={null}
        multiSelectionKeyCode={null}
        zoomActivationKeyCode={null}
        preventScrolling={false}
        zoomOnScroll={false}
        panOnScroll={false}
        fitView={props.fitAtStart}
        fitViewOptions={props.fitViewOptions}
        minZoom={props.minZoom}
        maxZoom={1.5}
        onInit={(flow) => box.current && props.onInit?.(flow, box.current)}
        onNodeClick={(_, node) => props.onActivate(node.id)}
        ariaLabelConfig={{
          "node.a11yDescription.default": props.nodeHelp,
          "node.a11yDescription.keyboardDisabled": props.nodeHelp,
          "controls.ariaLabel": t("insights.zoomControls"),
          "controls.zoomIn.ariaLabel": t("insights.zoomIn"),
          "controls.zoomOut.ariaLabel": t("insights.zoomOut"),
          "controls.fitView.ariaLabel": t("insights.fitView"),
        }}
      >
        <Background variant={BackgroundVariant.Dots} gap={20} size={1} />
        <Controls position="bottom-left" showInteractive={false} fitViewOptions={props.fitViewOptions} />
      </ReactFlow>
    </div>
  );
}
