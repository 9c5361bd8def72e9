// What a drop asks for, decided apart from any event: files dragged in from other programs become a
// move of the library's own assets or an import, and a folder dragged onto another folder becomes a
// move unless it would land inside itself.

import type { AssetRecord, LibraryRecord } from "../api/types";
import type { Filter } from "../lib/filter";
import { toCssPixels, type DragDropEvent, type PhysicalPosition } from "../shell/shell";

/** The drag-in hands over both lists, the one its kind does not use empty. */
export type DropRequest =
  | { kind: "import"; paths: string[]; assetIds?: string[]; target: string }
  | { kind: "move"; assetIds: string[]; paths?: string[]; target: string };

export type DropState = DropRequest & { conflicts: string[]; count: number };

export function lastSegment(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : "";
}

/** The names that already exist in the drop target, each once, in incoming order. */
export function dropConflicts(request: DropRequest, all: AssetRecord[]): DropState {
  const prefix = request.target === "" ? "" : `${request.target}/`;
  const present = new Set<string>();
  for (const a of all) if (!a.missing && a.rel_path.startsWith(prefix)) present.add(a.rel_path.slice(prefix.length));
  let incoming: string[];
  if (request.kind === "import") {
    incoming = request.paths.map(lastSegment);
  } else {
    const names = new Map(all.map((a) => [a.id, a.name]));
    incoming = request.assetIds.map((id) => names.get(id) ?? "");
  }
  const conflicts: string[] = [];
  for (const name of incoming) if (name !== "" && present.has(name) && !conflicts.includes(name)) conflicts.push(name);
  const count = request.kind === "import" ? request.paths.length : request.assetIds.length;
  return { ...request, conflicts, count };
}

export interface HitResult {
  found: boolean;
  rel: string;
}

/** The drop target under a point given in physical pixels of the web view. */
export function hitTest(
  position: PhysicalPosition,
  doc: Pick<Document, "elementFromPoint"> = document,
  devicePixelRatio: number | undefined = typeof window === "undefined" ? 1 : window.devicePixelRatio,
): HitResult {
  const css = toCssPixels(position, devicePixelRatio);
  const el = doc.elementFromPoint(css.x, css.y);
  const target = el?.closest("[data-drop-folder]");
  if (!target) return { found: false, rel: "" };
  return { found: true, rel: target.getAttribute("data-drop-folder") ?? "" };
}

/** The folder a drop goes to: the one under the pointer, else the filtered folder, else the root. */
export function dropTarget(hit: HitResult, filter: Filter): string {
  if (hit.found) return hit.rel;
  return filter.type === "folder" ? filter.path : "";
}

/** A path in one spelling: no repeated "/", no "." segments, no trailing "/". */
export function canonicalText(path: string): string {
  const parts = path.split("/").filter((p, i) => p !== "." && (p !== "" || i === 0));
  const out = parts.join("/");
  return out === "" && path.startsWith("/") ? "/" : out;
}

export interface DropContext {
  activeLibId: number | null;
  libraries: LibraryRecord[];
  allAssets: AssetRecord[];
}

export type DropDecision = { kind: "none" } | { kind: "toast"; text: string } | { kind: "dialog"; request: DropRequest };

export const NOTHING_TO_MOVE = "没有可移动的素材：请拖素材卡片到目标文件夹";

/**
 * A move when every dropped path lies inside the active library's folder, else an import of all
 * of them. The shell hands over canonical paths and the library's path is stored canonical, so a
 * library file reached through a link counts as inside.
 */
export function decideDrop(paths: readonly string[], target: string, ctx: DropContext): DropDecision {
  if (ctx.activeLibId == null) return { kind: "none" };
  const lib = ctx.libraries.find((l) => l.id === ctx.activeLibId);
  const root = canonicalText(lib?.path ?? "").replace(/\/+$/, "");
  const prefix = `${root}/`;
  const inside = paths.map(canonicalText);
  if (root !== "" && inside.length > 0 && inside.every((p) => p.startsWith(prefix))) {
    const byPath = new Map<string, string>();
    for (const a of ctx.allAssets) if (!a.missing && !byPath.has(a.rel_path)) byPath.set(a.rel_path, a.id);
    const assetIds: string[] = [];
    for (const p of inside) {
      const id = byPath.get(p.slice(prefix.length));
      if (id !== undefined) assetIds.push(id);
    }
    if (assetIds.length === 0) return { kind: "toast", text: NOTHING_TO_MOVE };
    return { kind: "dialog", request: { kind: "move", paths: [], assetIds, target } };
  }
  return { kind: "dialog", request: { kind: "import", paths: [...paths], assetIds: [], target } };
}

/** What the handler needs of the store, read afresh at each event. */
export interface DragInStore {
  getState(): DropContext & {
    filter: Filter;
    dropState: unknown;
    setDropOver(rel: string | null): void;
    openDropState(request: DropRequest): void;
    showToast(text: string): void;
  };
}

export function handleDragEvent(event: DragDropEvent, store: DragInStore, hit: (p: PhysicalPosition) => HitResult = hitTest) {
  const s = store.getState();
  switch (event.type) {
    case "enter":
    case "over": {
      const h = hit(event.position);
      s.setDropOver(h.found ? h.rel : null);
      return;
    }
    case "drop": {
      s.setDropOver(null);
      if (s.dropState !== null) return;
      const decision = decideDrop(event.paths ?? [], dropTarget(hit(event.position), s.filter), store.getState());
      if (decision.kind === "toast") s.showToast(decision.text);
      else if (decision.kind === "dialog") s.openDropState(decision.request);
      return;
    }
    default:
      s.setDropOver(null);
  }
}

/** The parent path of a folder path; "" for a top-level folder. */
export function parentPath(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

/** Whether a dragged folder may be dropped onto `target`: not onto itself nor below itself. */
export function acceptsFolderDrop(dragged: string | null, target: string): boolean {
  return dragged !== null && dragged !== target && !target.startsWith(`${dragged}/`);
}

/** The refusal of moving folder `from` under `to`, or null when the move may go ahead. */
export function folderMoveRefusal(from: string, to: string): string | null {
  if (to === from || to.startsWith(`${from}/`)) return "不能把文件夹移动到它自己的子文件夹里（已取消）";
  return null;
}

export interface DropNode {
  label: string;
  /** Root and folder nodes only. */
  relPath?: string;
}

export type FolderDrop =
  | { kind: "none" }
  | { kind: "refuse"; toast: string }
  | { kind: "move"; from: string; to: string; body: string; detail: string };

/** `hits` are the nodes under the dropped one, in node-list order; the first folder or root wins. */
export function folderDrop(dragged: DropNode, hits: DropNode[]): FolderDrop {
  const from = dragged.relPath;
  const target = hits.find((n) => typeof n.relPath === "string");
  if (from === undefined || !target) return { kind: "none" };
  const to = target.relPath!;
  const refusal = folderMoveRefusal(from, to);
  if (refusal) return { kind: "refuse", toast: refusal };
  if (to === parentPath(from)) return { kind: "none" };
  const name = dragged.label;
  return {
    kind: "move",
    from,
    to,
    body: `把「${name}」移动到「${target.label || "根目录"}」下？`,
    detail: `磁盘上的文件夹会一起移动：${from} → ${to === "" ? name : `${to}/${name}`}。素材索引、标签与画布位置会同步迁移。`,
  };
}
