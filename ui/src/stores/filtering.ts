// The pure rules behind the assets list: local filters, the local sort, drop conflicts and the
// folder filter after a folder changes its path.

import type { AssetRecord, SortSpec } from "../api/types";

export type Filter =
  | { type: "all" }
  | { type: "favorite" }
  | { type: "kind"; kind: string }
  | { type: "folder"; path: string }
  | { type: "tag"; tagName: string }
  | { type: "color"; family: string }
  | { type: "smart"; smartId: string }
  | { type: "search"; query: string; kinds: string[]; tagIds: string[] };

function folderPrefix(path: string): string {
  return path.endsWith("/") ? path : `${path}/`;
}

/** The test of a local filter; null where every asset is kept ("all", "smart", "search", unknown). */
function filterTest(filter: Filter): ((a: AssetRecord) => boolean) | null {
  switch (filter.type) {
    case "favorite":
      return (a) => a.favorite;
    case "kind":
      return (a) => a.kind === filter.kind;
    case "folder": {
      const prefix = folderPrefix(filter.path);
      return (a) => a.rel_path.startsWith(prefix);
    }
    case "tag":
      return (a) => a.tags.some((t) => t.name === filter.tagName);
    case "color":
      return (a) => a.color_family === filter.family;
    default:
      return null;
  }
}

// Made once: building a collator per comparison is what makes a large sort slow.
const nameCollator = new Intl.Collator("zh");
const namePrimary = new Intl.Collator("zh", { sensitivity: "base" });
const defaultCollator = new Intl.Collator();

/** The name order of one pair, for lists too short to pay for `nameComparer`'s set-up. */
export const compareNames = (a: string, b: string) => nameCollator.compare(a, b);

// Characters with one primary collation weight each and no contraction: printable ASCII (the
// punctuation is not ignorable in this collation) and the unified Han block.
const isPlainChar = (c: number) => (c >= 0x20 && c <= 0x7e) || (c >= 0x4e00 && c <= 0x9fff);

/**
 * A name comparison that agrees with the collator but asks it far less often. Each name's leading
 * run of plain characters becomes their primary ranks; where two runs differ, the primary level
 * decides and so do the ranks. Only names equal on their runs go to the collator.
 */
export function nameComparer(names: string[]): (a: number, b: number) => number {
  const chars = new Set<number>();
  for (const name of names) {
    for (let i = 0; i < name.length && isPlainChar(name.charCodeAt(i)); i++) chars.add(name.charCodeAt(i));
  }
  const sorted = [...chars].map((c) => String.fromCharCode(c)).sort((x, y) => namePrimary.compare(x, y));
  const rank = new Int32Array(0x10000);
  let r = 0;
  for (let i = 0; i < sorted.length; i++) {
    if (i > 0 && namePrimary.compare(sorted[i - 1], sorted[i]) !== 0) r++;
    rank[sorted[i].charCodeAt(0)] = r;
  }
  const keys = names.map((name) => {
    let n = 0;
    while (n < name.length && isPlainChar(name.charCodeAt(n))) n++;
    const key = new Int32Array(n);
    for (let i = 0; i < n; i++) key[i] = rank[name.charCodeAt(i)];
    return key;
  });
  return (a, b) => {
    const ka = keys[a];
    const kb = keys[b];
    const m = Math.min(ka.length, kb.length);
    for (let i = 0; i < m; i++) if (ka[i] !== kb[i]) return ka[i] - kb[i];
    // A library repeats names across folders; equal text is equal in any collation.
    return names[a] === names[b] ? 0 : nameCollator.compare(names[a], names[b]);
  };
}

const HEX_ID = /^[0-9a-f]+$/;

/**
 * Tie-break keys for the ids. Catalogue ids are lower-case hex of one length, for which numeric
 * order is the collation order; their first 13 digits fit a double exactly, so most ties are
 * settled by a number and only equal prefixes fall back to the collator.
 */
function idKeys(list: AssetRecord[]): Float64Array | null {
  const len = list.length > 0 ? list[0].id.length : 0;
  const keys = new Float64Array(list.length);
  for (let i = 0; i < list.length; i++) {
    const id = list[i].id;
    if (id.length !== len || !HEX_ID.test(id)) return null;
    keys[i] = parseInt(id.slice(0, 13), 16);
  }
  return keys;
}

function primaryKeys(list: AssetRecord[], field: string): Float64Array {
  const keys = new Float64Array(list.length);
  for (let i = 0; i < list.length; i++) keys[i] = field === "size" ? list[i].size : list[i].mtime;
  return keys;
}

/** Positions in `list` in ascending order of `field`; ties fall back to the id (`ids` its keys). */
function ascendingOrder(list: AssetRecord[], field: string, ids: Float64Array | null): Int32Array {
  const n = list.length;
  const byId = (a: number, b: number) =>
    (ids !== null && ids[a] - ids[b]) || defaultCollator.compare(list[a].id, list[b].id);
  let key: (a: number, b: number) => number;
  if (field === "name") {
    key = nameComparer(list.map((a) => a.name));
  } else if (field === "kind") {
    // A library has a handful of kinds: collate those once and compare their ranks.
    const kinds = [...new Set(list.map((a) => a.kind))].sort((a, b) => defaultCollator.compare(a, b));
    const rank = new Map(kinds.map((k, i) => [k, i]));
    const keys = new Float64Array(n);
    for (let i = 0; i < n; i++) keys[i] = rank.get(list[i].kind)!;
    key = (a, b) => keys[a] - keys[b];
  } else {
    const keys = primaryKeys(list, field);
    key = (a, b) => keys[a] - keys[b];
  }
  // Sorting positions over typed keys keeps the comparison free of property lookups.
  const order: number[] = new Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  order.sort((a, b) => key(a, b) || byId(a, b));
  return Int32Array.from(order);
}

/** The assets of `list` at `order`'s positions that pass `test`, read backwards unless "asc". */
function pick(list: AssetRecord[], order: Int32Array, test: ((a: AssetRecord) => boolean) | null, asc: boolean) {
  const n = order.length;
  if (test === null) {
    const out: AssetRecord[] = new Array(n);
    for (let i = 0; i < n; i++) out[i] = list[order[asc ? i : n - 1 - i]];
    return out;
  }
  const out: AssetRecord[] = [];
  for (let i = 0; i < n; i++) {
    const a = list[order[asc ? i : n - 1 - i]];
    if (test(a)) out.push(a);
  }
  return out;
}

// Each list's id keys and ascending order per field, made once: as the order is total, a filtered
// list in either direction is a walk along it, so only the first use of a field pays for a sort.
const orders = new WeakMap<AssetRecord[], { ids: Float64Array | null; byField: Map<string, Int32Array> }>();

/**
 * The assets of `all` that pass the local `filter` ("smart", "search" and unknown types keep every
 * asset), sorted with ties settled by id; "desc" is exactly the reverse of "asc".
 */
export function shownAssets(all: AssetRecord[], filter: Filter, sort: SortSpec): AssetRecord[] {
  let known = orders.get(all);
  if (!known) {
    known = { ids: idKeys(all), byField: new Map() };
    orders.set(all, known);
  }
  let order = known.byField.get(sort.field);
  if (!order) {
    order = ascendingOrder(all, sort.field, known.ids);
    known.byField.set(sort.field, order);
  }
  return pick(all, order, filterTest(filter), sort.dir === "asc");
}

/** True when `path` is the folder `folder` itself or lies below it. */
export function isAtOrBelow(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

/** A folder filter on the old path or below it, re-pointed to the new path; else null. */
export function repointFolderFilter(filter: Filter, oldRel: string, newRel: string): Filter | null {
  if (filter.type !== "folder" || !isAtOrBelow(filter.path, oldRel)) return null;
  return { type: "folder", path: newRel + filter.path.slice(oldRel.length) };
}

/** The drag-in hands over both lists, the one its kind does not use empty. */
export type DropRequest =
  | { kind: "import"; paths: string[]; assetIds?: string[]; target: string }
  | { kind: "move"; assetIds: string[]; paths?: string[]; target: string };

export type DropState = DropRequest & { conflicts: string[]; count: number };

function lastSegment(path: string): string {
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

export { lastSegment };
