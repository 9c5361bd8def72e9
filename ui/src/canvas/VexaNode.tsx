// One canvas node: the root, a folder, a kind group or a file card, with its handles and, on the
// root and folders, the always-shown strip of folder actions.

import { memo, useEffect, useState, type MouseEvent, type PointerEvent } from "react";
import { Handle, Position, type Node, type NodeProps } from "@xyflow/react";
import { useApp, type AppState } from "../stores/appStore";
import { Icon, KindIcon } from "../components/Icon";
import { useThumbnail } from "../lib/useThumbnail";
import type { CanvasNodeKind } from "./tree";

export interface CanvasNodeData extends Record<string, unknown> {
  kind: CanvasNodeKind;
  label: string;
  assetId?: string;
  ext?: string;
  groupKind?: string;
  /** Thumbnail cache key parts of an asset node. */
  size?: number;
  mtime?: number;
  childCount: number;
  collapsed: boolean;
  active: boolean;
  total: number;
  noThumb: boolean;
  relPath?: string;
  onNewSub: (relPath: string) => void;
  onRename: (relPath: string) => void;
  onMove: (relPath: string) => void;
}

/**
 * The canvas library's node type for every node. "vexa" is a fixed name, not a word of this code:
 * it is also the prefix of the node's class (`vexa-node`) and of its buttons' test ids
 * ("vexa-new-", "vexa-rename-", "vexa-move-"), by which the UI self-test and the window tests find them.
 */
export const NODE_TYPE = "vexa";
export type VexaFlowNode = Node<CanvasNodeData, typeof NODE_TYPE>;

const selectDropOver = (s: AppState) => s.dropOverRel;

const stop = (e: MouseEvent | PointerEvent) => e.stopPropagation();

function ActionButton({ title, label, testId, icon, onPress }: {
  title: string;
  label: string;
  testId: string;
  icon: "plus" | "pen" | "right";
  onPress: () => void;
}) {
  return (
    <button
      type="button"
      className="vn-act"
      title={title}
      aria-label={label}
      data-testid={testId}
      onClick={(e) => {
        e.stopPropagation();
        onPress();
      }}
      onDoubleClick={stop}
    >
      <Icon name={icon} size={12} />
    </button>
  );
}

function AssetFace({ data }: { data: CanvasNodeData }) {
  const source = data.assetId ? { id: data.assetId, size: data.size, mtime: data.mtime } : null;
  const url = useThumbnail(source, !data.noThumb);
  const [failedUrl, setFailedUrl] = useState<string | undefined>(undefined);
  // A failure belongs to one address; a new address gets its own try.
  useEffect(() => setFailedUrl(undefined), [url]);
  const showImage = !data.noThumb && url !== undefined && failedUrl !== url;
  const ext = data.ext ? data.ext.toUpperCase().slice(0, 5) : "";
  return (
    <>
      <div className="vn-thumb">
        {showImage ? (
          <img src={url} alt="" draggable={false} onError={() => setFailedUrl(url)} />
        ) : ext ? (
          <span className="vn-ext">{ext}</span>
        ) : (
          <KindIcon kind={data.groupKind ?? "other"} size={18} />
        )}
      </div>
      <div className="vn-label" title={data.label}>
        {data.label}
      </div>
    </>
  );
}

function BranchFace({ data }: { data: CanvasNodeData }) {
  const isFolder = data.kind === "folder";
  const hasActions = data.kind === "root" || isFolder;
  const rel = data.relPath ?? "";
  return (
    <>
      <span className="vn-dot" />
      <div className="vn-label" title={data.label}>
        {data.label}
      </div>
      {hasActions && <span className="vn-count tnum">{data.total}</span>}
      {data.childCount > 0 && (
        <span className="vn-caret">
          <Icon name="chevron" size={13} variant={!data.collapsed} />
        </span>
      )}
      {hasActions && (
        <div className="vn-acts nodrag nopan" onPointerDown={stop} onMouseDown={stop} onDoubleClick={stop}>
          <ActionButton
            title="新建子文件夹（真实落盘）"
            label={`在 ${data.label} 下新建子文件夹`}
            testId={isFolder ? `vexa-new-${rel}` : "vexa-new-root"}
            icon="plus"
            onPress={() => data.onNewSub(rel)}
          />
          {isFolder && (
            <ActionButton
              title="重命名文件夹（同步磁盘）"
              label={`重命名 ${data.label}`}
              testId={`vexa-rename-${rel}`}
              icon="pen"
              onPress={() => data.onRename(rel)}
            />
          )}
          {isFolder && (
            <ActionButton
              title="移动到其他文件夹下"
              label={`移动 ${data.label}`}
              testId={`vexa-move-${rel}`}
              icon="right"
              onPress={() => data.onMove(rel)}
            />
          )}
        </div>
      )}
    </>
  );
}

function NodeFrame({ data, dropOver }: { data: CanvasNodeData; dropOver: boolean }) {
  const classes = ["vexa-node", `kind-${data.kind}`];
  if (data.active) classes.push("active");
  if (data.collapsed) classes.push("collapsed");
  if (dropOver) classes.push("drop-over");
  return (
    <div
      className={classes.join(" ")}
      data-node-kind={data.kind}
      data-drop-folder={data.kind === "folder" ? data.relPath : undefined}
    >
      <Handle type="target" position={Position.Left} className="mh" isConnectable={false} />
      {data.kind === "asset" ? <AssetFace data={data} /> : <BranchFace data={data} />}
      <Handle type="source" position={Position.Right} className="mh" isConnectable={false} />
    </div>
  );
}

// Only folder nodes follow the hovered drop target, so a hover redraws folders alone.
function FolderFrame({ data }: { data: CanvasNodeData }) {
  const dropOverRel = useApp(selectDropOver);
  return <NodeFrame data={data} dropOver={dropOverRel !== null && dropOverRel === data.relPath} />;
}

function VexaNodeView({ data }: NodeProps<VexaFlowNode>) {
  return data.kind === "folder" ? <FolderFrame data={data} /> : <NodeFrame data={data} dropOver={false} />;
}

export function sameData(a: CanvasNodeData, b: CanvasNodeData): boolean {
  if (a === b) return true;
  for (const key of Object.keys(a)) if (a[key] !== b[key]) return false;
  return Object.keys(a).length === Object.keys(b).length;
}

/** Redrawn only when its data changes, not while it is dragged. */
export const VexaNode = memo(VexaNodeView, (prev, next) => sameData(prev.data, next.data));
