// The one rule every search control applies, and the conditions of the current search filter.

import type { Filter } from "../stores/filtering";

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
