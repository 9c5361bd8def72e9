// The pure rules behind the assets list: local filters, the local sort and the folder filter after
// a folder changes its path.

import type { AssetRecord, SortSpec } from "../api/types";
import type { Filter } from "../lib/filter";
import { nameComparer } from "../lib/nameOrder";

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

const defaultCollator = new Intl.Collator();

const HEX_ID = /^[0-9a-f]+$/;
/** The value of each lower-case hex digit by its code unit; -1 for every other unit below 128. */
const HEX_DIGIT = Int8Array.from({ length: 128 }, (_, c) => (c >= 48 && c <= 57 ? c - 48 : c >= 97 && c <= 102 ? c - 87 : -1));

/**
 * Tie-break keys for the ids. Catalogue ids are lower-case hex of one length, for which numeric
 * order is the collation order; their first 13 digits fit a double exactly, so most ties are
 * settled by a number and only equal prefixes fall back to the collator.
 */
function idKeys(list: AssetRecord[]): Float64Array | null {
  const len = list.length > 0 ? list[0].id.length : 0;
  const keys = new Float64Array(list.length);
  // Read digit by digit into two small integers: a pattern test, a cut and a parse per id, or
  // arithmetic in doubles, cost several times as much.
  for (let i = 0; i < list.length; i++) {
    const id = list[i].id;
    if (id.length !== len || len === 0) return null;
    let high = 0; // digits 1 to 7
    let low = 0; // digits 8 to 13
    let bad = 0;
    for (let k = 0; k < len; k++) {
      const c = id.charCodeAt(k);
      const digit = c < 128 ? HEX_DIGIT[c] : -1;
      bad |= digit;
      if (k < 7) high = (high << 4) | digit;
      else if (k < 13) low = (low << 4) | digit;
    }
    if (bad < 0) return null;
    keys[i] = high * 2 ** 24 + low;
  }
  return keys;
}

function primaryKeys(list: AssetRecord[], field: string): Float64Array {
  const keys = new Float64Array(list.length);
  for (let i = 0; i < list.length; i++) keys[i] = field === "size" ? list[i].size : list[i].mtime;
  return keys;
}

const TWO_26 = 2 ** 26;
const DIGIT_BITS = 13;
const DIGIT_MASK = (1 << DIGIT_BITS) - 1;

/**
 * `from` reordered by ascending `key` (of each position), equal keys keeping their order in `from`:
 * a radix sort over thirteen bits at a time, which takes a few passes over typed arrays where a sort
 * with a comparison calls back into script some twenty times per element. Null unless every key
 * is a whole number from 0 to 2^53.
 */
function radixOrder(from: Int32Array, key: Float64Array): Int32Array | null {
  const n = from.length;
  // The keys travel with the positions, so every pass reads them in order. Halves of 26 and 27
  // bits stay small integers, which the engines keep out of their slower double paths.
  let lo = new Int32Array(n);
  let hi = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    const k = key[from[i]];
    if (!(k >= 0 && k <= Number.MAX_SAFE_INTEGER)) return null;
    const h = Math.floor(k / TWO_26);
    const l = k - h * TWO_26;
    // A fraction shows in the low half; this test costs far less than a remainder of doubles.
    if ((l | 0) !== l) return null;
    hi[i] = h;
    lo[i] = l;
  }
  let at = Int32Array.from(from);
  let atNext = new Int32Array(n);
  let loNext = new Int32Array(n);
  let hiNext = new Int32Array(n);
  const count = new Int32Array(DIGIT_MASK + 2);
  // Two digits of the low half, then three of the high one.
  for (let pass = 0; pass < 5; pass++) {
    const digits = pass < 2 ? lo : hi;
    const shift = (pass < 2 ? pass : pass - 2) * DIGIT_BITS;
    count.fill(0);
    for (let i = 0; i < n; i++) count[((digits[i] >> shift) & DIGIT_MASK) + 1]++;
    let same = false; // every key has this digit
    for (let d = 1; d <= DIGIT_MASK + 1 && !same; d++) same = count[d] === n;
    if (same) continue;
    for (let d = 0; d <= DIGIT_MASK; d++) count[d + 1] += count[d];
    for (let i = 0; i < n; i++) {
      const to = count[(digits[i] >> shift) & DIGIT_MASK]++;
      atNext[to] = at[i];
      loNext[to] = lo[i];
      hiNext[to] = hi[i];
    }
    const a = at;
    at = atNext;
    atNext = a;
    const l = lo;
    lo = loNext;
    loNext = l;
    const h = hi;
    hi = hiNext;
    hiNext = h;
  }
  return at;
}

/** Positions in id order from the id keys, or null when two ids share their key. */
function idOrder(ids: Float64Array | null): Int32Array | null {
  if (ids === null) return null;
  const identity = new Int32Array(ids.length);
  for (let i = 0; i < identity.length; i++) identity[i] = i;
  const order = radixOrder(identity, ids);
  if (order === null) return null;
  for (let i = 1; i < order.length; i++) if (ids[order[i]] === ids[order[i - 1]]) return null;
  return order;
}

/**
 * Positions in `list` in ascending order of `field`; ties fall back to the id (`ids` its keys,
 * `byIdOrder` the positions in id order when the keys settle every tie).
 */
function ascendingOrder(list: AssetRecord[], field: string, ids: Float64Array | null, byIdOrder: Int32Array | null): Int32Array {
  const n = list.length;
  let idRank: Int32Array | null = null;
  if (byIdOrder !== null) {
    idRank = new Int32Array(n);
    for (let i = 0; i < n; i++) idRank[byIdOrder[i]] = i;
  }
  let idCompare: ((x: number, y: number) => number) | null = null;
  const byId = (a: number, b: number) =>
    idRank !== null ? idRank[a] - idRank[b] : (ids !== null && ids[a] - ids[b]) || (idCompare ??= idComparer(list))(a, b);
  let key: (a: number, b: number) => number;
  if (field === "name") {
    key = nameComparer(list.map((a) => a.name));
  } else {
    let keys: Float64Array;
    if (field === "kind") {
      // A library has a handful of kinds: collate those once and compare their ranks.
      const kinds = [...new Set(list.map((a) => a.kind))].sort((a, b) => defaultCollator.compare(a, b));
      const rank = new Map(kinds.map((k, i) => [k, i]));
      keys = new Float64Array(n);
      for (let i = 0; i < n; i++) keys[i] = rank.get(list[i].kind)!;
    } else {
      keys = primaryKeys(list, field);
    }
    // Sorted by key from the id order, equal keys stay in id order.
    const sorted = byIdOrder !== null ? radixOrder(byIdOrder, keys) : null;
    if (sorted !== null) return sorted;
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

/**
 * The longest run of equal keys that a list standing in order puts in id order itself; a longer one
 * (a library of empty files has one size for all) is left to the radix sort of the ids.
 */
const MAX_TIE_RUN = 4096;
/** Runs up to this long are put in order by insertion. */
const SHORT_TIE_RUN = 16;

/** Compares positions of `list` by their ids in the collator's order. */
function idComparer(list: AssetRecord[]): (x: number, y: number) => number {
  const len = list.length > 0 ? list[0].id.length : 0;
  const plain = list.every((a) => a.id.length === len && HEX_ID.test(a.id));
  if (!plain) return (x, y) => defaultCollator.compare(list[x].id, list[y].id);
  return (x, y) => {
    const p = list[x].id;
    const q = list[y].id;
    return p < q ? -1 : p > q ? 1 : 0;
  };
}

/**
 * The ascending order of `field` when the keys of `list` already stand in ascending or descending
 * order, found in one pass: the back end answers the whole list in the default sort, so the first
 * list is drawn without a sort of the whole. Equal keys, which the back end leaves in the order it
 * read them, are put in id order run by run. Null when the keys are in neither order.
 */
function presortedOrder(list: AssetRecord[], field: string): Int32Array | null {
  if (field !== "mtime" && field !== "size") return null;
  const n = list.length;
  const key = (i: number) => (field === "size" ? list[i].size : list[i].mtime);
  let asc = true;
  let desc = true;
  for (let i = 1; i < n && (asc || desc); i++) {
    const a = key(i - 1);
    const b = key(i);
    if (a < b) desc = false;
    else if (a > b) asc = false;
    else if (a !== b) return null; // a key that is not a number
  }
  if (n > 0 && Number.isNaN(key(0))) return null;
  if (!asc && !desc) return null;
  const order = new Int32Array(n);
  for (let i = 0; i < n; i++) order[i] = asc ? i : n - 1 - i;
  // Ties are settled by the id, as the collator orders ids: catalogue ids (lower-case hex of one
  // length) compare so by their code units, which is much the quicker.
  let byId: ((x: number, y: number) => number) | null = null;
  for (let from = 0; from < n; ) {
    let to = from + 1;
    while (to < n && key(order[to]) === key(order[from])) to++;
    if (to - from > MAX_TIE_RUN) return null;
    if (to - from > 1) {
      const compare = (byId ??= idComparer(list));
      if (to - from > SHORT_TIE_RUN) order.subarray(from, to).sort(compare);
      else {
        for (let i = from + 1; i < to; i++) {
          const held = order[i];
          let j = i - 1;
          for (; j >= from && compare(order[j], held) > 0; j--) order[j + 1] = order[j];
          order[j + 1] = held;
        }
      }
    }
    from = to;
  }
  return order;
}

// Each list's id keys and ascending order per field, made once: as the order is total, a filtered
// list in either direction is a walk along it, so only the first use of a field pays for a sort.
// The id keys are made on the first sort that needs them.
const orders = new WeakMap<
  AssetRecord[],
  { ids?: { keys: Float64Array | null; byIdOrder: Int32Array | null }; byField: Map<string, Int32Array> }
>();

/**
 * The assets of `all` that pass the local `filter` ("smart", "search" and unknown types keep every
 * asset), sorted with ties settled by id; "desc" is exactly the reverse of "asc".
 */
export function shownAssets(all: AssetRecord[], filter: Filter, sort: SortSpec): AssetRecord[] {
  let known = orders.get(all);
  if (!known) {
    known = { byField: new Map() };
    orders.set(all, known);
  }
  let order = known.byField.get(sort.field);
  if (!order) {
    order = presortedOrder(all, sort.field) ?? undefined;
    if (!order && sort.field === "name") {
      // Names seldom tie: their ties are compared one by one, without the id keys.
      order = ascendingOrder(all, sort.field, known.ids?.keys ?? null, known.ids?.byIdOrder ?? null);
    } else if (!order) {
      if (!known.ids) {
        const keys = idKeys(all);
        known.ids = { keys, byIdOrder: idOrder(keys) };
      }
      order = ascendingOrder(all, sort.field, known.ids.keys, known.ids.byIdOrder);
    }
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
