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
  // Every name's ranks in one array, two to an element (a rank is below 2^15), name i's pairs
  // from start[i]: one small array per name would cost a million allocations and their memory on
  // a library of a million files, and a pair compares two characters at once.
  const runs = new Int32Array(names.length);
  const start = new Int32Array(names.length + 1);
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    let n = 0;
    while (n < name.length && isPlainChar(name.charCodeAt(n))) n++;
    runs[i] = n;
    start[i + 1] = start[i] + ((n + 1) >> 1);
  }
  const pairs = new Int32Array(start[names.length]);
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    for (let k = 0; k < runs[i]; k++) pairs[start[i] + (k >> 1)] += rank[name.charCodeAt(k)] * (k & 1 ? 1 : 0x8000);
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
