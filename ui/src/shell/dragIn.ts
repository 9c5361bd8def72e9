// Files dragged onto the window from other programs: one subscription for the page's life, whose
// events the page decides on.

import { onDragDropEvent, type DragDropEvent, type UnlistenFn } from "./shell";

/** Subscribes once for the page's life; without the shell's drag events the page works on without them. */
export async function subscribeDragIn(handle: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  try {
    return await onDragDropEvent((e) => handle(e.payload));
  } catch (e) {
    console.warn("[corvel] drag-drop listener unavailable:", e);
    return () => {};
  }
}
