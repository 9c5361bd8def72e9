// The canvas view: the active library as a tree of folders, kind groups and files, with saved
// positions and collapse, the toolbar, the status box, the minimap and the floating detail panel.

import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  Background,
  BackgroundVariant,
  MiniMap,
  Position,
  type MiniMapNodeProps,
  ReactFlow,
  ReactFlowProvider,
  useNodesState,
  useReactFlow,
  useStore as useFlowStore,
  type Edge,
  type Node,
  type NodeMouseHandler,
  type OnNodeDrag,
} from "@xyflow/react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { api } from "../api/client";
import type { CanvasNodeState } from "../api/types";
import { traceMessage } from "../boot/startup";
import { Icon } from "../components/Icon";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { prefsStore, type PrefsState } from "../stores/prefsStore";
import { canvasDebugOn } from "../switches";
import { DetailPanel } from "../detail/DetailPanel";
import { folderDrop } from "../drop/rules";
import { actsScale, freeAreaPadding, freeSpotBeside } from "./placement";
import {
  buildCanvasTree,
  childCount,
  collapsedKeys,
  effectiveCollapsed,
  folderKey,
  layoutCanvasTree,
  NODE_SIZE,
  placedPosition,
  ROOT_KEY,
  subtreeTotals,
  type CanvasLayout,
} from "./tree";
import { NODE_TYPE, sameData, VexaNode, type CanvasNodeData, type VexaFlowNode } from "./VexaNode";
import "./Canvas.css";

const nodeTypes = { [NODE_TYPE]: VexaNode };
const proOptions = { hideAttribution: true };

// The minimap draws every node of the tree; a bare rectangle keeps each one cheap.
const MapNode = memo(function MapNode({ x, y, width, height, color }: MiniMapNodeProps) {
  return <rect x={x} y={y} width={width} height={height} rx={5} fill={color} />;
});
const FIT_PADDING = 0.22;
/** Above this many nodes the deeper folders start collapsed. */
const NODE_BUDGET = 1200;

const THEME_COLOURS = {
  dark: {
    edge: "#2f343c",
    dots: "#272b32",
    mapBg: "#101215",
    mapBorder: "rgba(255,255,255,.10)",
    mapMask: "rgba(255,255,255,.035)",
    nodes: { root: "#c8f542", folder: "#55642b", group: "#4a3a52", asset: "#2a2f36" },
  },
  light: {
    edge: "#c3cbb9",
    dots: "#d4d9cb",
    mapBg: "#ffffff",
    mapBorder: "rgba(20,23,15,.10)",
    mapMask: "rgba(20,23,15,.04)",
    nodes: { root: "#c8f542", folder: "#dce9b0", group: "#eedde9", asset: "#e3e7dc" },
  },
} as const;

const HELP_TEXT = "＋ 新建子文件夹（真实落盘）· ✎ 改名 · 拖到别的文件夹节点改父级 · 双击折叠 · 拖素材卡片到节点移动文件";

const selectLibrary = (s: AppState) => s.libraries.find((l) => l.id === s.activeLibId) ?? null;
const selectCanvas = (s: AppState) => ({
  allAssets: s.allAssets,
  folders: s.folders,
  canvasStates: s.canvasStates,
  detailId: s.detailId,
});
const selectStatus = (s: AppState) => ({ assets: s.allAssets.length, folders: s.folders.length });
const selectScanning = (s: AppState) => s.scanning;
const selectTheme = (s: PrefsState) => s.theme;

const onNewSub = (relPath: string) => appStore.getState().openFolderOps({ mode: "create", target: relPath });
const onRename = (relPath: string) => appStore.getState().openFolderOps({ mode: "rename", target: relPath });
const onMove = (relPath: string) => appStore.getState().openFolderOps({ mode: "move", target: relPath });

/** What the user expanded of the folders that start collapsed, per library, for the page's life. */
const openedByLibrary = new Map<number, Set<string>>();

function flowNodes(
  layout: CanvasLayout,
  collapsed: Set<string>,
  totals: Map<string, number>,
  states: Record<string, CanvasNodeState>,
  detailId: string | null,
  noThumb: boolean,
  previous: Map<string, VexaFlowNode>,
): VexaFlowNode[] {
  const out: VexaFlowNode[] = [];
  for (const [key, computed] of layout.positions) {
    const node = layout.nodes.get(key)!;
    const { width, height } = NODE_SIZE[node.kind];
    const a = node.asset;
    const data: CanvasNodeData = {
      kind: node.kind,
      label: node.label,
      assetId: a?.id,
      ext: a?.ext,
      groupKind: a ? a.kind : node.groupKind,
      size: a?.size,
      mtime: a?.mtime,
      childCount: childCount(node),
      collapsed: collapsed.has(key),
      active: a !== undefined && a.id === detailId,
      total: a ? 0 : (totals.get(key) ?? 0),
      noThumb,
      relPath: node.kind === "root" || node.kind === "folder" ? node.path : undefined,
      onNewSub,
      onRename,
      onMove,
    };
    const position = placedPosition(computed, states[key]);
    const before = previous.get(key);
    // An unchanged node keeps its object, so neither the library nor React redo it.
    if (before && before.position.x === position.x && before.position.y === position.y && sameData(before.data, data)) {
      out.push(before);
      continue;
    }
    // Known size and handles let the library place and cull the node without drawing it first.
    out.push({
      id: key,
      type: NODE_TYPE,
      position,
      width,
      height,
      measured: { width, height },
      handles: [
        { type: "target", position: Position.Left, x: -0.5, y: height / 2 - 0.5, width: 1, height: 1 },
        { type: "source", position: Position.Right, x: width - 0.5, y: height / 2 - 0.5, width: 1, height: 1 },
      ],
      data,
    });
  }
  return out;
}

/** A folder moved on the canvas: its node's new key and its new parent's key. */
type MovedFolder = { key: string; parentKey: string };

function dropFolder(dragged: VexaFlowNode, hits: Node[], onMoved: (moved: MovedFolder) => void): void {
  const app = appStore.getState();
  const drop = folderDrop(dragged.data, hits.map((n) => n.data as CanvasNodeData));
  if (drop.kind === "refuse") app.showToast(drop.toast);
  if (drop.kind !== "move") return;
  app.askConfirm({
    title: "移动文件夹",
    body: drop.body,
    detail: drop.detail,
    confirmLabel: "移动",
    onConfirm: async () => {
      const error = await appStore.getState().moveFolderPath(drop.from, drop.to);
      if (error) {
        appStore.getState().showToast(`移动失败：${error}`);
        return;
      }
      const name = drop.from.slice(drop.from.lastIndexOf("/") + 1);
      const newPath = drop.to === "" ? name : `${drop.to}/${name}`;
      onMoved({ key: folderKey(newPath), parentKey: drop.to === "" ? ROOT_KEY : folderKey(drop.to) });
    },
  });
}

function Toolbar({ collapsedCount, fit, markOpened }: {
  collapsedCount: number;
  fit: (delayMs: number) => void;
  markOpened: (key: string, open: boolean) => void;
}) {
  const flow = useReactFlow();
  const app = appStore.getState();
  const expandAll = async () => {
    for (const key of collapsedKeys(appStore.getState().canvasStates)) {
      markOpened(key, true);
      await appStore.getState().toggleCanvasCollapsed(key, false);
    }
    fit(120);
  };
  return (
    <div className="canvas-toolbar">
      <button
        type="button"
        className="btn ghost"
        title="清除手动位置，恢复自动布局"
        onClick={() => {
          void app.clearCanvasPositions();
          fit(120);
        }}
      >
        <Icon name="tree" size={15} />
        自动布局
      </button>
      <button type="button" className="btn ghost" title="展开全部折叠节点" onClick={() => void expandAll()}>
        <Icon name="layers" size={15} />
        展开全部{collapsedCount > 0 ? ` (${collapsedCount})` : ""}
      </button>
      <div className="btn-group">
        <button type="button" className="btn ghost icon-only" title="缩小" aria-label="缩小" onClick={() => void flow.zoomOut({ duration: 150 })}>
          <Icon name="minus" size={15} />
        </button>
        <button type="button" className="btn ghost icon-only" title="放大" aria-label="放大" onClick={() => void flow.zoomIn({ duration: 150 })}>
          <Icon name="plus" size={15} />
        </button>
        <button
          type="button"
          className="btn ghost"
          title="适应窗口"
          onClick={() => fit(0)}
        >
          <Icon name="fit" size={15} />
          适应
        </button>
      </div>
      <button
        type="button"
        className="btn ghost"
        title="重新扫描本地文件并刷新（在文件管理器里改名 / 移动 / 新建的文件夹也会同步过来）"
        data-testid="canvas-refresh"
        onClick={() => void app.scanActive()}
      >
        <Icon name="refresh" size={15} />
        刷新
      </button>
    </div>
  );
}

function StatusBox({ name }: { name: string }) {
  const { assets, folders } = useApp(useShallow(selectStatus));
  const [help, setHelp] = useState(false);
  return (
    <div className="canvas-status">
      <div className="cs-head">
        <div className="cs-title" data-testid="canvas-title">
          文件画布 · {name}
        </div>
        <button
          type="button"
          className="cs-help-toggle"
          data-testid="canvas-help-toggle"
          title="操作说明"
          aria-expanded={help}
          onClick={() => setHelp((v) => !v)}
        >
          {help ? "收起说明" : "操作说明"}
        </button>
      </div>
      <div className="cs-count tnum">
        {assets} 素材 · {folders} 文件夹
      </div>
      {help && (
        <div className="cs-help" data-testid="canvas-help">
          {HELP_TEXT}
        </div>
      )}
    </div>
  );
}

/** Keeps the node buttons usable when the view is zoomed far out: a scale factor for the stylesheet. */
function ActsScale() {
  const zoom = useFlowStore((st) => st.transform[2]);
  const frame = useFlowStore((st) => st.domNode);
  useEffect(() => {
    frame?.style.setProperty("--vn-acts-scale", String(actsScale(zoom)));
  }, [frame, zoom]);
  return null;
}

function ScanBadge() {
  const scanning = useApp(selectScanning);
  if (!scanning) return null;
  return (
    <div className="canvas-scan scan-flag">
      <span className="cs-spin" />
      正在扫描素材…
    </div>
  );
}

function LibraryCanvas({ libraryId, name }: { libraryId: number; name: string }) {
  const { allAssets, folders, canvasStates, detailId } = useApp(useShallow(selectCanvas));
  const theme = useStore(prefsStore, selectTheme);
  const colours = THEME_COLOURS[theme === "light" ? "light" : "dark"];
  const flow = useReactFlow<VexaFlowNode>();
  const noThumb = canvasDebugOn("no-thumb");

  const [opened, setOpened] = useState<Set<string>>(() => openedByLibrary.get(libraryId) ?? new Set());
  const openedRef = useRef(opened);
  useEffect(() => {
    openedRef.current = opened;
    openedByLibrary.set(libraryId, opened);
  }, [libraryId, opened]);

  const tree = useMemo(() => buildCanvasTree({ name }, allAssets, folders), [name, allAssets, folders]);
  const totals = useMemo(() => subtreeTotals(tree), [tree]);
  // A saved position alone leaves the collapsed set, and so the layout, as it was.
  const lastCollapsed = useRef<Set<string>>(new Set());
  const savedCollapsed = useMemo(() => {
    const next = collapsedKeys(canvasStates);
    const prev = lastCollapsed.current;
    if (next.size === prev.size && [...next].every((k) => prev.has(k))) return prev;
    lastCollapsed.current = next;
    return next;
  }, [canvasStates]);
  const collapsed = useMemo(
    () => effectiveCollapsed(tree, savedCollapsed, opened, NODE_BUDGET),
    [tree, savedCollapsed, opened],
  );
  const layout = useMemo(() => layoutCanvasTree(tree, collapsed), [tree, collapsed]);
  const lastNodes = useRef(new Map<string, VexaFlowNode>());
  const computedNodes = useMemo(() => {
    const list = flowNodes(layout, collapsed, totals, canvasStates, detailId, noThumb, lastNodes.current);
    lastNodes.current = new Map(list.map((n) => [n.id, n]));
    return list;
  }, [layout, collapsed, totals, canvasStates, detailId, noThumb]);
  const edges = useMemo<Edge[]>(
    () =>
      layout.edges.map(({ source, target }) => ({
        id: `e:${source}->${target}`,
        source,
        target,
        style: { stroke: colours.edge, strokeWidth: 1.6 },
      })),
    [layout, colours.edge],
  );

  const [nodes, setNodes, onNodesChange] = useNodesState<VexaFlowNode>([]);
  useEffect(() => {
    // Under "no-nodes" the canvas keeps the empty list it started with.
    if (canvasDebugOn("no-nodes")) return;
    // The library keeps the selection on its own copies; carry it over to the new list.
    setNodes((prev) => {
      const selected = new Set(prev.filter((n) => n.selected).map((n) => n.id));
      if (selected.size === 0) return computedNodes;
      return computedNodes.map((n) => (selected.has(n.id) ? { ...n, selected: true } : n));
    });
  }, [computedNodes, setNodes]);

  // Every fit fills the part of the frame that the detail panel, the minimap and the top boxes leave.
  const frame = useFlowStore((st) => st.domNode);
  const fitPadding = useCallback(() => {
    const w = frame?.clientWidth ?? 0;
    const h = frame?.clientHeight ?? 0;
    if (!frame || w === 0 || h === 0) return FIT_PADDING;
    const wrap = frame.parentElement;
    const top = frame.getBoundingClientRect().top;
    const reach = Array.from(wrap?.querySelectorAll(".canvas-status, .canvas-toolbar") ?? [], (el) =>
      Math.max(0, el.getBoundingClientRect().bottom - top),
    );
    const detailOpen = wrap?.querySelector(".detail-panel.floating") != null;
    return freeAreaPadding(w, h, detailOpen, reach.length > 0 ? Math.max(...reach) : undefined);
  }, [frame]);

  // The automatic fit: once per showing, settled after 900 ms, restarted while the count changes.
  const fitted = useRef(false);
  const count = nodes.length;
  useEffect(() => {
    if (fitted.current || count === 0) return;
    const first = setTimeout(() => void flow.fitView({ padding: fitPadding() }), 100);
    const second = setTimeout(() => {
      void flow.fitView({ padding: fitPadding() });
      fitted.current = true;
      // The window tests photograph the canvas only once it has settled.
      api.uiTrace(traceMessage(`canvas:fitted nodes=${count}`)).catch(() => {});
    }, 900);
    return () => {
      clearTimeout(first);
      clearTimeout(second);
    };
  }, [count, flow, fitPadding]);

  const pendingFit = useRef<ReturnType<typeof setTimeout> | null>(null);
  const fit = useCallback(
    (delayMs: number) => {
      if (pendingFit.current) clearTimeout(pendingFit.current);
      pendingFit.current = setTimeout(() => {
        pendingFit.current = null;
        void flow.fitView({ padding: fitPadding(), duration: 300 });
      }, delayMs);
    },
    [flow, fitPadding],
  );
  useEffect(() => () => void (pendingFit.current && clearTimeout(pendingFit.current)), []);

  // A folder moved by a drop would stay over its new parent's node: once the new layout has both,
  // it goes beside the parent where it covers no other node, and that place is saved.
  const [moved, setMoved] = useState<MovedFolder | null>(null);
  useEffect(() => {
    const m = moved;
    if (!m) return;
    const node = computedNodes.find((n) => n.id === m.key);
    const parent = computedNodes.find((n) => n.id === m.parentKey);
    if (!node || !parent) return;
    setMoved(null);
    const rect = (n: VexaFlowNode) => ({ ...n.position, width: n.width ?? 0, height: n.height ?? 0 });
    const others = computedNodes.filter((n) => n.id !== m.key).map(rect);
    const spot = freeSpotBeside(rect(parent), rect(node), others);
    void appStore.getState().saveCanvasPositions([{ node_key: m.key, x: spot.x, y: spot.y }]);
  }, [computedNodes, moved]);

  const onNodeDragStop: OnNodeDrag<VexaFlowNode> = useCallback(
    (_, node) => {
      const app = appStore.getState();
      void app.saveCanvasPositions([{ node_key: node.id, x: node.position.x, y: node.position.y }]);
      if (node.data.kind === "folder") {
        dropFolder(node, flow.getIntersectingNodes(node), setMoved);
      }
    },
    [flow],
  );

  const onNodeClick: NodeMouseHandler<VexaFlowNode> = useCallback((_, node) => {
    if (node.data.kind === "asset" && node.data.assetId) appStore.getState().setDetailId(node.data.assetId);
  }, []);

  const markOpened = useCallback((key: string, open: boolean) => {
    setOpened((prev) => {
      if (prev.has(key) === open) return prev;
      const next = new Set(prev);
      if (open) next.add(key);
      else next.delete(key);
      return next;
    });
  }, []);

  const onNodeDoubleClick: NodeMouseHandler<VexaFlowNode> = useCallback(
    (_, node) => {
      if (node.data.childCount === 0) return;
      const key = node.id;
      const collapse = !node.data.collapsed;
      const wasOpened = openedRef.current.has(key);
      markOpened(key, !collapse);
      void appStore
        .getState()
        .toggleCanvasCollapsed(key, collapse)
        .then(() => {
          // Refused: the store has put the saved flag back; the drawing follows.
          if (appStore.getState().canvasStates[key]?.collapsed !== collapse) markOpened(key, wasOpened);
        });
    },
    [markOpened],
  );

  const nodeColor = useCallback(
    (n: Node) => colours.nodes[(n.data as CanvasNodeData).kind] ?? colours.nodes.asset,
    [colours],
  );

  return (
    <>
      <ReactFlow<VexaFlowNode>
        nodes={nodes}
        edges={edges}
        nodeTypes={nodeTypes}
        onNodesChange={onNodesChange}
        onNodeDragStop={onNodeDragStop}
        onNodeClick={onNodeClick}
        onNodeDoubleClick={onNodeDoubleClick}
        nodesConnectable={false}
        deleteKeyCode={null}
        elementsSelectable
        minZoom={0.15}
        maxZoom={1.8}
        fitViewOptions={{ padding: FIT_PADDING }}
        zoomOnDoubleClick={false}
        panOnScroll
        onlyRenderVisibleElements
        proOptions={proOptions}
        colorMode={theme === "light" ? "light" : "dark"}
      >
        {!canvasDebugOn("no-background") && (
          <Background variant={BackgroundVariant.Dots} gap={22} size={1.4} color={colours.dots} />
        )}
        {!canvasDebugOn("no-minimap") && (
          <MiniMap
            pannable
            zoomable
            nodeStrokeWidth={0}
            nodeComponent={MapNode}
            maskColor={colours.mapMask}
            nodeColor={nodeColor}
            style={{
              width: 170,
              height: 120,
              background: colours.mapBg,
              borderRadius: 14,
              border: `1px solid ${colours.mapBorder}`,
              boxShadow: "0 6px 18px rgba(0,0,0,.22)",
              overflow: "hidden",
            }}
          />
        )}
      </ReactFlow>
      <ActsScale />
      <StatusBox name={name} />
      <Toolbar collapsedCount={savedCollapsed.size} fit={fit} markOpened={markOpened} />
      <ScanBadge />
      {!canvasDebugOn("no-detail") && <DetailPanel floating />}
    </>
  );
}

const plainNodes: Node[] = [
  { id: "A", position: { x: 100, y: 120 }, data: { label: "A" } },
  { id: "B", position: { x: 420, y: 120 }, data: { label: "B" } },
];
const plainEdges: Edge[] = [{ id: "e:A->B", source: "A", target: "B" }];

/** The fixed drawing of the "plain" debug flag: the library's own nodes, nothing of ours. */
function PlainCanvas() {
  const theme = useStore(prefsStore, selectTheme);
  return (
    <ReactFlow
      defaultNodes={plainNodes}
      defaultEdges={plainEdges}
      fitView
      proOptions={proOptions}
      colorMode={theme === "light" ? "light" : "dark"}
    />
  );
}

function Frame({ children }: { children: ReactNode }) {
  return (
    <div className="canvas-view">
      <div className="canvas-wrap">{children}</div>
    </div>
  );
}

export function CanvasView() {
  const library = useApp(selectLibrary);
  if (canvasDebugOn("plain")) {
    return (
      <Frame>
        <ReactFlowProvider>
          <PlainCanvas />
        </ReactFlowProvider>
      </Frame>
    );
  }
  if (!library) {
    return (
      <div className="canvas-view">
        <div className="view-empty">还没有素材库，先在「素材库」视图导入一个文件夹吧。</div>
      </div>
    );
  }
  return (
    <Frame>
      <ReactFlowProvider key={library.id}>
        <LibraryCanvas libraryId={library.id} name={library.name} />
      </ReactFlowProvider>
    </Frame>
  );
}
