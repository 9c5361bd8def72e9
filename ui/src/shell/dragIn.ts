// Files dragged onto the window from other programs: the folder under the pointer lights up while
// the drag moves, and a drop becomes a move of the library's own assets or an import of outside
// files, handed to the drop dialog through the store.

import type { AssetRecord, LibraryRecord } from "../api/types";
import type { DropRequest, Filter } from "../stores/filtering";
import { onDragDropEvent, toCssPixels, type DragDropEvent, type PhysicalPosition, type UnlistenFn } from "./shell";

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

/** Subscribes once for the page's life; without the shell's drag events the page works on without them. */
export async function subscribeDragIn(store: DragInStore): Promise<UnlistenFn> {
  try {
    return await onDragDropEvent((e) => handleDragEvent(e.payload, store));
  } catch (e) {
    console.warn("[corvel] drag-drop listener unavailable:", e);
    return () => {};
  }
}
