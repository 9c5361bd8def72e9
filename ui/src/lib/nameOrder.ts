// The page's one name order for names it sorts itself (folder trees, the local sort).

// Made once: building a collator per comparison is what makes a large sort slow.
const nameCollator = new Intl.Collator("zh");
const namePrimary = new Intl.Collator("zh", { sensitivity: "base" });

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
  // One pass finds each name's run and marks its characters: a set of a million names' characters
  // cost as much as the sort itself.
  const seen = new Uint8Array(0x10000);
  const runs = new Int32Array(names.length);
  const start = new Int32Array(names.length + 1);
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    let n = 0;
    for (; n < name.length; n++) {
      const c = name.charCodeAt(n);
      if (!isPlainChar(c)) break;
      seen[c] = 1;
    }
    runs[i] = n;
    start[i + 1] = start[i] + ((n + 1) >> 1);
  }
  const chars: string[] = [];
  for (let c = 0; c < 0x10000; c++) if (seen[c]) chars.push(String.fromCharCode(c));
  const sorted = chars.sort((x, y) => namePrimary.compare(x, y));
  const rank = new Int32Array(0x10000);
  let r = 0;
  for (let i = 0; i < sorted.length; i++) {
    if (i > 0 && namePrimary.compare(sorted[i - 1], sorted[i]) !== 0) r++;
    rank[sorted[i].charCodeAt(0)] = r;
  }
  // Every name's ranks in one array, two to an element (a rank is below 2^15), name i's pairs
  // from start[i]: one small array per name would cost a million allocations and their memory on
  // a library of a million files, and a pair compares two characters at once.
  const pairs = new Int32Array(start[names.length]);
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    const at = start[i];
    const n = runs[i];
    let k = 0;
    for (; k + 1 < n; k += 2) pairs[at + (k >> 1)] = rank[name.charCodeAt(k)] * 0x8000 + rank[name.charCodeAt(k + 1)];
    if (k < n) pairs[at + (k >> 1)] = rank[name.charCodeAt(k)] * 0x8000;
  }
  return (a, b) => {
    const sa = start[a];
    const sb = start[b];
    const m = Math.min(runs[a], runs[b]);
    const whole = m >> 1;
    for (let i = 0; i < whole; i++) {
      const d = pairs[sa + i] - pairs[sb + i];
      if (d !== 0) return d;
    }
    if (m & 1) {
      const d = (pairs[sa + whole] >> 15) - (pairs[sb + whole] >> 15);
      if (d !== 0) return d;
    }
    // A library repeats names across folders; equal text is equal in any collation.
    return names[a] === names[b] ? 0 : nameCollator.compare(names[a], names[b]);
  };
}
