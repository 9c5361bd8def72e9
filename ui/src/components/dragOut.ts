// Dragging assets out of the window hands their files to other programs as copies.
import { startDrag } from "../shell/shell";

/** A 1 by 1 transparent PNG: no picture follows the pointer. */
export const EMPTY_DRAG_IMAGE =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVQI12NgAAIAAAUAAeImBZsAAAAASUVORK5CYII=";

/** True when the system took the drag; a refusal only warns on the console. */
export async function startDragOut(paths: string[]): Promise<boolean> {
  if (paths.length === 0) return false;
  try {
    await startDrag(paths, EMPTY_DRAG_IMAGE);
    return true;
  } catch (e) {
    console.warn("[corvel] native drag-out unavailable:", e);
    return false;
  }
}

/**
 * The files a drag of one asset carries: the whole selection when the asset is in it, else that asset
 * alone; assets whose path cannot be formed are left out.
 */
export function dragOutPaths<A extends { id: string }>(
  dragged: A,
  selected: readonly string[],
  assets: readonly A[],
  absPath: (asset: A) => string | null,
): string[] {
  let carried: A[] = [dragged];
  if (selected.includes(dragged.id)) {
    const byId = new Map(assets.map((a) => [a.id, a]));
    carried = selected.map((id) => byId.get(id)).filter((a): a is A => a !== undefined);
  }
  return carried.map(absPath).filter((p): p is string => p !== null && p !== "");
}
