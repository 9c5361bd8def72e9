// The folder tree of the sidebar, with its row actions and dragging one folder into another.

import { memo, useCallback, useMemo, useRef, useState, type DragEvent, type MouseEvent } from "react";
import { rowWindow } from "../lib/virtualRows";
import { Icon } from "../components/Icon";
import { useViewport } from "../lib/useViewport";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { acceptsFolderDrop, parentPath } from "../drop/rules";
import { visibleFolderRows, type FolderTreeNode } from "./folderRows";

export const FOLDER_DRAG_TYPE = "application/x-corvel-folder";

// The folder being dragged inside the page; drag data cannot be read before the drop.
let draggedFolder: string | null = null;

const selectFolderFilter = (s: AppState) => (s.filter.type === "folder" ? s.filter.path : null);
const selectDropOver = (s: AppState) => s.dropOverRel;

function onDragStart(e: DragEvent, path: string) {
  e.stopPropagation();
  draggedFolder = path;
  e.dataTransfer.setData(FOLDER_DRAG_TYPE, path);
  e.dataTransfer.effectAllowed = "move";
}

function onDragOver(e: DragEvent, path: string) {
  // The innermost row under the pointer answers; the folders around it do not.
  e.stopPropagation();
  if (!acceptsFolderDrop(draggedFolder, path)) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = "move";
  if (appStore.getState().dropOverRel !== path) appStore.getState().setDropOver(path);
}

function onDragLeave(e: DragEvent, path: string) {
  e.stopPropagation();
  const row = e.currentTarget as HTMLElement;
  if (e.relatedTarget instanceof Node && row.contains(e.relatedTarget)) return;
  if (appStore.getState().dropOverRel === path) appStore.getState().setDropOver(null);
}

function onDrop(e: DragEvent, target: string) {
  e.stopPropagation();
  const source = e.dataTransfer.getData(FOLDER_DRAG_TYPE) || draggedFolder;
  if (!source) return;
  e.preventDefault();
  const s = appStore.getState();
  s.setDropOver(null);
  if (!acceptsFolderDrop(source, target)) return;
  if (parentPath(source) === target) {
    s.showToast("已在该文件夹");
    return;
  }
  s.askConfirm({
    title: "移动文件夹",
    body: `把「${source}」移到「${target}」下？`,
    detail: "磁盘整目录移动，素材标签与画布位置一并迁移。",
    confirmLabel: "移动",
    onConfirm: async () => {
      const err = await appStore.getState().moveFolderPath(source, target);
      if (err) appStore.getState().showToast(err);
    },
  });
}

function onDragEnd() {
  draggedFolder = null;
  appStore.getState().setDropOver(null);
}

/** One of a row's action buttons; its click goes to the action only, not to the row. */
function FolderAction({ icon, title, label, testId, danger = false, onPress }: {
  icon: "plus" | "pen" | "open" | "trash";
  title: string;
  label: string;
  testId: string;
  danger?: boolean;
  onPress: () => void;
}) {
  return (
    <button
      type="button"
      className={danger ? "ft-act danger" : "ft-act"}
      title={title}
      aria-label={label}
      data-testid={testId}
      onClick={(e: MouseEvent) => {
        e.stopPropagation();
        onPress();
      }}
    >
      <Icon name={icon} size={12} />
    </button>
  );
}

interface RowProps {
  node: FolderTreeNode;
  depth: number;
  isOpen: boolean;
  toggle: (path: string) => void;
}

// Each level of depth indents a row by this much; the guide line of a level sits 12 px into it.
const INDENT = 17;

const FolderRow = memo(function FolderRow({ node, depth, isOpen, toggle }: RowProps) {
  const active = useApp(selectFolderFilter) === node.path;
  const dropOver = useApp(selectDropOver) === node.path;
  const hasKids = node.children.length > 0;
  const s = appStore.getState;
  return (
    <div
      className={`side-item ft-row${active ? " active" : ""}${dropOver ? " drop-over" : ""}`}
      data-drop-folder={node.path}
      draggable
      onDragStart={(e) => onDragStart(e, node.path)}
      onDragOver={(e) => onDragOver(e, node.path)}
      onDragLeave={(e) => onDragLeave(e, node.path)}
      onDrop={(e) => onDrop(e, node.path)}
      onDragEnd={onDragEnd}
    >
      {depth > 0 && <span className="ft-indent" style={{ width: depth * INDENT }} />}
      {hasKids ? (
        <button
          type="button"
          className="ft-caret"
          title={isOpen ? "折叠子文件夹" : "展开子文件夹"}
          aria-label={isOpen ? "折叠" : "展开"}
          onClick={() => toggle(node.path)}
        >
          <Icon name="chevron" size={12} variant={isOpen} />
        </button>
      ) : (
        <span className="ft-caret placeholder" />
      )}
      <button type="button" className="si-main" title={node.path} onClick={() => void s().setFilter({ type: "folder", path: node.path })}>
        <Icon name="folder" size={15} variant={isOpen} />
        <span className="si-name ellipsis">{node.name}</span>
        <span className="si-count tnum">{node.count}</span>
      </button>
      <span className="ft-acts">
        <FolderAction
          icon="plus"
          title="在此文件夹下新建子文件夹"
          label={`在 ${node.name} 下新建子文件夹`}
          testId={`folder-new-sub-${node.path}`}
          onPress={() => s().openFolderOps({ mode: "create", target: node.path })}
        />
        <FolderAction
          icon="pen"
          title="重命名文件夹（同步磁盘与文件画布）"
          label={`重命名 ${node.name}`}
          testId={`folder-rename-${node.path}`}
          onPress={() => s().openFolderOps({ mode: "rename", target: node.path })}
        />
        <FolderAction
          icon="open"
          title="移动文件夹到其他位置"
          label={`移动 ${node.name}`}
          testId={`folder-move-${node.path}`}
          onPress={() => s().openFolderOps({ mode: "move", target: node.path })}
        />
        <FolderAction
          icon="trash"
          danger
          title="删除文件夹（整棵移入回收站，可恢复）"
          label={`删除 ${node.name}`}
          testId={`folder-delete-${node.path}`}
          onPress={() =>
            s().askConfirm({
              title: "删除文件夹",
              body: `确认把「${node.path}」整棵移入回收站？`,
              detail: "连同其中素材一起移入回收站，可恢复；不会物理删除。",
              confirmLabel: "移入回收站",
              danger: true,
              onConfirm: async () => {
                const err = await appStore.getState().deleteFolderToTrash(node.path);
                if (err) appStore.getState().showToast(err);
              },
            })
          }
        />
      </span>
    </div>
  );
});

// A tree longer than this draws only the rows near the sidebar's view (with padding standing in for
// the rest); a shorter one draws every row, so each folder's buttons are in the document.
const ALL_ROWS_UP_TO = 300;
const ROW_HEIGHT = 32;
const OVERSCAN = 12;
const sidebarScroller = (tree: HTMLElement) => tree.closest<HTMLElement>(".side-scroll");

export function FolderTree({ roots }: { roots: FolderTreeNode[] }) {
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = useCallback(
    (path: string) =>
      setCollapsed((c) => {
        const next = new Set(c);
        if (next.has(path)) next.delete(path);
        else next.add(path);
        return next;
      }),
    [],
  );
  const rows = useMemo(() => visibleFolderRows(roots, collapsed), [roots, collapsed]);
  const windowed = rows.length > ALL_ROWS_UP_TO;
  const ref = useRef<HTMLDivElement>(null);
  const view = useViewport(sidebarScroller, ref, windowed);
  const win = windowed
    ? rowWindow(rows.length, ROW_HEIGHT, view.top, view.height, OVERSCAN)
    : { start: 0, end: rows.length, padTop: 0, padBottom: 0 };
  return (
    <div className="ft" ref={ref} style={windowed ? { paddingTop: win.padTop, paddingBottom: win.padBottom } : undefined}>
      {rows.slice(win.start, win.end).map(({ node, depth }) => (
        <FolderRow
          key={node.path}
          node={node}
          depth={depth}
          isOpen={node.children.length > 0 && !collapsed.has(node.path)}
          toggle={toggle}
        />
      ))}
    </div>
  );
}
