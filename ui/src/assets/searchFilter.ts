// The one rule every search control applies, and the conditions of the current search filter.

import type { Filter } from "../lib/filter";

export interface SearchConditions {
  query: string;
  kinds: string[];
  tagIds: string[];
}

/** The kinds and tag ids of a search filter; none for any other filter. */
export function currentConditions(filter: Filter): SearchConditions {
  if (filter.type !== "search") return { query: "", kinds: [], tagIds: [] };
  return { query: filter.query ?? "", kinds: filter.kinds ?? [], tagIds: filter.tagIds ?? [] };
}

/** The filter a search change leads to, or null when the filter stays as it is. */
export function searchFilterFor(current: Filter, query: string, kinds: string[], tagIds: string[]): Filter | null {
  const q = query.trim();
  if (q === "" && kinds.length === 0 && tagIds.length === 0) return current.type === "search" ? { type: "all" } : null;
  return { type: "search", query: q, kinds, tagIds };
}

export function toggled<T>(list: readonly T[], item: T): T[] {
  return list.includes(item) ? list.filter((x) => x !== item) : [...list, item];
}

export interface PopoverPlace {
  left: number;
  top: number;
  width: number;
  maxHeight: number;
}

const POP_WIDTH = 380;
const POP_MARGIN = 8;

export interface PopoverAnchor {
  /** The search field's left and right edges. */
  left: number;
  right: number;
  /** The bottom of the field, or of the search summary under it. */
  below: number;
  /** The left edge of the panel the field sits in. */
  panelLeft: number;
}

/**
 * Where the search pop-over lies in the window: right-aligned with the field when that stays over
 * the field's panel, else left-aligned with the field, and always wholly inside the window; below
 * the field and the search summary, so that neither its own chips nor the summary's are covered.
 */
export function searchPopoverPlace(anchor: PopoverAnchor, viewW: number, viewH: number): PopoverPlace {
  const width = Math.min(POP_WIDTH, Math.max(0, Math.floor(viewW * 0.9)));
  const preferred = anchor.right - width >= anchor.panelLeft ? anchor.right - width : anchor.left;
  const left = Math.max(POP_MARGIN, Math.min(preferred, viewW - width - POP_MARGIN));
  const below = anchor.below;
  const top = below + POP_MARGIN;
  return { left, top, width, maxHeight: Math.max(120, viewH - top - POP_MARGIN) };
}
