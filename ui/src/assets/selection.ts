// Pointer and keyboard selection over the whole list shown, in display order.

export interface Clicked {
  ctrlKey: boolean;
  metaKey?: boolean;
  shiftKey: boolean;
}

export type ClickKind = "single" | "toggle" | "range" | "range-add";

/** Ctrl adds or removes one asset, Shift takes a range, both add a range to the selection. */
export function clickKind(e: Clicked): ClickKind {
  if (e.shiftKey) return e.ctrlKey ? "range-add" : "range";
  return e.ctrlKey ? "toggle" : "single";
}

/**
 * The selection after a Shift click on `target`, counting from `anchor` in display order. Without an
 * anchor in the list the range is the target alone; with `add` the range joins the current selection.
 */
export function rangeSelection(
  order: readonly { id: string }[],
  selected: readonly string[],
  anchor: string | null,
  target: string,
  add: boolean,
): string[] {
  const to = order.findIndex((a) => a.id === target);
  if (to < 0) return selected.slice();
  const from = anchor === null ? -1 : order.findIndex((a) => a.id === anchor);
  const range: string[] = [];
  if (from < 0) range.push(target);
  else {
    const step = from <= to ? 1 : -1;
    for (let i = from; ; i += step) {
      range.push(order[i].id);
      if (i === to) break;
    }
  }
  if (!add) return range;
  const inRange = new Set(range);
  return [...selected.filter((id) => !inRange.has(id)), ...range];
}

/** The index an arrow key moves to: from the detail asset, else the last selected, else the first. */
export function arrowTarget(
  order: readonly { id: string }[],
  detailId: string | null,
  selected: readonly string[],
  step: number,
): number {
  if (order.length === 0) return -1;
  const current = detailId ?? (selected.length > 0 ? selected[selected.length - 1] : order[0].id);
  const at = Math.max(0, order.findIndex((a) => a.id === current));
  return Math.min(order.length - 1, Math.max(0, at + step));
}

/** Grid columns from a computed `grid-template-columns` value; at least 1. */
export function columnsOf(template: string | null | undefined): number {
  if (!template || template === "none") return 1;
  return Math.max(1, template.trim().split(/\s+/).length);
}
