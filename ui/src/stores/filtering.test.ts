import { describe, expect, it } from "vitest";
import type { AssetRecord, SortSpec } from "../api/types";
import type { Filter } from "../lib/filter";
import { nameComparer } from "../lib/nameOrder";
import { shownAssets } from "./filtering";

// A small deterministic generator, so a failing pair can be reproduced.
function random(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

describe("name comparison", () => {
  const pieces = [
    ..."aAbBzZ019_-. ()~!@#$%^&*+=[]{};:'\",<>/?\\`|",
    ..."行重长乐细节海边日落森林城市人像一丁万",
    "é",
    "e\u0301",
    "Å",
    "a\u030a",
    "ａ",
    "１",
    "　",
    "😀",
    "ß",
    "æ",
  ];
  const collator = new Intl.Collator("zh");

  // Short names of any pieces; long ones of mostly plain characters that share long beginnings, so
  // the ranks decide late in the run or hand over to the collator at other characters.
  const short = (next: () => number) => {
    const len = 1 + Math.floor(next() * 6);
    return Array.from({ length: len }, () => pieces[Math.floor(next() * pieces.length)]).join("");
  };
  const long = (next: () => number) => {
    const stem = ["IMG_0", "海边日落", "aaaaaaaaaaaaaa", "Ab", ""][Math.floor(next() * 5)];
    const len = 4 + Math.floor(next() * 18);
    const tail = Array.from({ length: len }, () =>
      next() < 0.9 ? "ab01_.海森"[Math.floor(next() * 8)] : pieces[Math.floor(next() * pieces.length)],
    );
    return stem + tail.join("");
  };

  it.each([
    ["short names", short],
    ["long names with shared beginnings", long],
  ])("orders every pair as the collator does: %s", (_, make) => {
    const next = random(17);
    const names = Array.from({ length: 3000 }, () => make(next));
    names.push(...names.slice(0, 300));
    const compare = nameComparer(names);
    const wrong: string[][] = [];
    for (let a = 0; a < names.length; a++) {
      for (let k = 0; k < 20; k++) {
        const b = Math.floor(next() * names.length);
        if (Math.sign(compare(a, b)) !== Math.sign(collator.compare(names[a], names[b]))) wrong.push([names[a], names[b]]);
      }
    }
    expect(wrong.slice(0, 5)).toEqual([]);
  });
});

describe("the shown assets", () => {
  // Few distinct values, so every field has ties that the id must settle.
  const next = random(5);
  const pick = <T,>(values: readonly T[]) => values[Math.floor(next() * values.length)];
  const all = Array.from({ length: 400 }, (_, i) => {
    const name = `${pick(["海边", "a", "B", "img", "森林"])}${pick(["1", "2", "10", ""])}.png`;
    return {
      id: (0x9f000 - i * 37).toString(16).padStart(24, pick(["0", "a"])),
      name,
      rel_path: `${pick(["x", "x/y", "z"])}/${name}`,
      kind: pick(["image", "video", "doc"]),
      size: pick([0, 10, 2000]),
      mtime: pick([5, 6]),
      favorite: next() < 0.3,
      tags: next() < 0.2 ? [{ id: "t", name: "红" }] : [],
      color_family: pick(["red", "blue", null]),
    } as unknown as AssetRecord;
  });
  const collator = new Intl.Collator("zh");
  const byField: Record<string, (a: AssetRecord, b: AssetRecord) => number> = {
    name: (a, b) => collator.compare(a.name, b.name),
    kind: (a, b) => new Intl.Collator().compare(a.kind, b.kind),
    size: (a, b) => a.size - b.size,
    mtime: (a, b) => a.mtime - b.mtime,
  };
  const filters: Filter[] = [
    { type: "all" },
    { type: "kind", kind: "video" },
    { type: "favorite" },
    { type: "folder", path: "x" },
    { type: "tag", tagName: "红" },
    { type: "color", family: "blue" },
    { type: "search", query: "", kinds: [], tagIds: [] },
  ];
  const keeps = (f: Filter, a: AssetRecord) =>
    f.type === "kind" ? a.kind === f.kind
    : f.type === "favorite" ? a.favorite
    : f.type === "folder" ? a.rel_path.startsWith(`${f.path}/`)
    : f.type === "tag" ? a.tags.some((t) => t.name === f.tagName)
    : f.type === "color" ? a.color_family === f.family
    : true;

  // Ids that their leading digits tell apart, as catalogue ids are, and ids that share them.
  const distinctIds = all.map((a, i) => ({
    ...a,
    id: `${(((i * 2654435761) >>> 0) * 16 + (i % 16)).toString(16).padStart(13, "0")}${"0".repeat(11)}`,
  }));

  // Lists that already stand in a sort, as the back end answers them: with ties in id order, and
  // with ties in the order the rows were read.
  const byMtimeThenId = (a: AssetRecord, b: AssetRecord) => a.mtime - b.mtime || collator.compare(a.id, b.id);
  const inMtimeOrder = [...all].sort(byMtimeThenId);
  const inSizeOrderDesc = [...all].sort((a, b) => b.size - a.size || collator.compare(b.id, a.id));
  const tiesAsRead = [...all].sort((a, b) => b.mtime - a.mtime);
  // Ids that are not lower-case hex, which only the collator orders.
  const oddIdsAsRead = tiesAsRead.map((a, i) => (i % 3 ? a : { ...a, id: `Z${a.id.slice(1)}` }));
  // One key for all, as in a library of empty files.
  const oneSize = tiesAsRead.map((a) => ({ ...a, size: 0 }));
  // Keys as large as real times and sizes, whose digits lie on both sides of every radix cut, and
  // keys with fractions, which no radix sort takes.
  const wideKeys = distinctIds.map((a) => ({
    ...a,
    mtime: 1_798_764_744_621 + pick([0, 1, 2 ** 26, 2 ** 39]),
    size: pick([0, 7, 2 ** 31 + 5, 2 ** 40 + 3, 2 ** 52 + 2 ** 26]),
  }));
  const fractionKeys = distinctIds.map((a) => ({ ...a, mtime: pick([5.5, 6.25, 6]), size: pick([0.5, 2 ** 30 + 0.5]) }));

  it.each([
    ["ids that share their leading digits", all],
    ["ids that differ in their leading digits", distinctIds],
    ["a list in ascending time order", inMtimeOrder],
    ["a list in descending size order", inSizeOrderDesc],
    ["a list in descending time order, ties as read", tiesAsRead],
    ["a list in descending time order, ties as read, with ids that are not hex", oddIdsAsRead],
    ["a list whose sizes are all one", oneSize],
    ["keys as large as real times and sizes", wideKeys],
    ["keys with fractions", fractionKeys],
  ])("equal the filtered list sorted by the field and then the id, whichever filter or sort came before: %s", (_, all) => {
    for (const field of Object.keys(byField)) {
      for (const dir of ["asc", "desc"] as const) {
        const sort = { field, dir } as SortSpec;
        for (const filter of filters) {
          const expected = all
            .filter((a) => keeps(filter, a))
            .sort((a, b) => byField[field](a, b) || collator.compare(a.id, b.id));
          if (dir === "desc") expected.reverse();
          expect(shownAssets(all, filter, sort).map((a) => a.id), `${filter.type} ${field} ${dir}`).toEqual(
            expected.map((a) => a.id),
          );
        }
      }
    }
  });

  it("put a run of ties too long to order in place in id order too", () => {
    const many = Array.from({ length: 5000 }, (_, i) => ({
      ...all[i % all.length],
      id: ((i * 2654435761) >>> 0).toString(16).padStart(24, "0"),
      size: 0,
    })) as AssetRecord[];
    const ids = many.map((a) => a.id).sort();
    expect(shownAssets(many, { type: "all" }, { field: "size", dir: "asc" }).map((a) => a.id)).toEqual(ids);
    expect(shownAssets(many, { type: "all" }, { field: "size", dir: "desc" }).map((a) => a.id)).toEqual(ids.reverse());
  });
});
