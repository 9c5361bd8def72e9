import { describe, expect, it } from "vitest";
import type { AssetRecord, CanvasNodeState } from "../api/types";
import { asset } from "../../tests/fakeApi";
import {
  buildCanvasTree,
  countSubtreeAssets,
  effectiveCollapsed,
  layoutCanvasTree,
  placedPosition,
  type CanvasTreeNode,
} from "./tree";

const file = (relPath: string, kind = "image", id = relPath): AssetRecord => {
  const name = relPath.slice(relPath.lastIndexOf("/") + 1);
  return asset(id, { rel_path: relPath, name, kind, ext: name.split(".").pop() ?? "" });
};
const lib = { name: "素材" };
const keysOf = (n: CanvasTreeNode) => n.children.map((c) => c.key);
const find = (n: CanvasTreeNode, key: string): CanvasTreeNode | undefined =>
  n.key === key ? n : n.children.map((c) => find(c, key)).find(Boolean);

describe("buildCanvasTree", () => {
  it.each([
    {
      name: "files at the root stay loose up to three",
      files: [file("b.png"), file("a.png"), file("c.mp4", "video")],
      folders: [],
      at: "root",
      keys: ["asset:a.png", "asset:b.png", "asset:c.mp4"],
    },
    {
      name: "four files of one kind still make a group",
      files: ["a", "b", "c", "d"].map((n) => file(`2026/旅行/${n}.png`)),
      folders: [],
      at: "dir:2026/旅行",
      keys: ["grp:2026/旅行|image"],
    },
    {
      name: "groups follow the kind order, unlisted kinds after other by first file",
      files: [
        file("x/a.zip", "archive"),
        file("x/b.ts", "code"),
        file("x/c.bin", "other"),
        file("x/d.mp4", "video"),
        file("x/e.png", "image"),
      ],
      folders: [],
      at: "dir:x",
      keys: ["grp:x|image", "grp:x|video", "grp:x|other", "grp:x|archive", "grp:x|code"],
    },
    {
      name: "root groups have an empty path",
      files: ["a", "b", "c"].map((n) => file(`${n}.mp4`, "video")).concat(file("d.png")),
      folders: [],
      at: "root",
      keys: ["grp:|image", "grp:|video"],
    },
    {
      name: "sub-folders come first, empty and implied ones included",
      files: [file("a/z.png"), file("top.png"), file("c/d/e.png")],
      folders: [{ rel_path: "b/空" }],
      at: "root",
      keys: ["dir:a", "dir:b", "dir:c", "asset:top.png"],
    },
    {
      name: "files of folders whose names begin alike, in runs that come back, land in their own folder",
      files: [file("ab/1.png"), file("a/2.png"), file("ab/3.png"), file("4.png"), file("a/5.png"), file("ab/c/6.png"), file("a/7.png")],
      folders: [],
      at: "dir:a",
      keys: ["asset:a/2.png", "asset:a/5.png", "asset:a/7.png"],
    },
    {
      name: "nested folders carry their whole path",
      files: [file("c/d/e.png")],
      folders: [{ rel_path: "b/空" }],
      at: "dir:c",
      keys: ["dir:c/d"],
    },
  ])("$name", ({ files, folders, at, keys }) => {
    const root = buildCanvasTree(lib, files, folders);
    expect(keysOf(find(root, at)!)).toEqual(keys);
  });

  it("labels nodes by name, kind label or library name", () => {
    const root = buildCanvasTree(lib, ["a", "b", "c", "d"].map((n) => file(`x/y/${n}.png`)).concat(file("q.weird", "weird")), []);
    expect(root.label).toBe("素材");
    const y = find(root, "dir:x/y")!;
    expect([y.label, y.path, y.children[0].label, y.children[0].groupKind]).toEqual(["y", "x/y", "图片", "image"]);
    expect(find(root, "asset:q.weird")!.label).toBe("q.weird");
    expect(countSubtreeAssets(root)).toBe(5);
    expect(countSubtreeAssets(y.children[0].children[0])).toBe(1);
  });
});

describe("layoutCanvasTree", () => {
  // A with two files and an empty folder B.
  const root = buildCanvasTree(lib, [file("A/1.png"), file("A/2.png")], [{ rel_path: "B" }]);

  it("places nodes by depth and centres parents on their children", () => {
    const { positions, edges } = layoutCanvasTree(root, new Set());
    expect(Object.fromEntries(positions)).toEqual({
      "asset:A/1.png": { x: 660, y: 0 },
      "asset:A/2.png": { x: 660, y: 56 },
      "dir:A": { x: 330, y: 29 },
      "dir:B": { x: 330, y: 112 },
      root: { x: 0, y: 59.5 },
    });
    // Every node after its descendants.
    expect([...positions.keys()]).toEqual(["asset:A/1.png", "asset:A/2.png", "dir:A", "dir:B", "root"]);
    expect(edges).toContainEqual({ source: "root", target: "dir:A" });
  });

  it.each([
    { collapsed: ["dir:A"], shown: ["dir:A", "dir:B", "root"], aY: 0, bY: 60 },
    { collapsed: ["root"], shown: ["root"], aY: undefined, bY: undefined },
  ])("collapsing $collapsed hides descendants and their edges", ({ collapsed, shown, aY, bY }) => {
    const { positions, edges, nodes } = layoutCanvasTree(root, new Set(collapsed));
    expect([...positions.keys()]).toEqual(shown);
    expect([...nodes.keys()].sort()).toEqual([...shown].sort());
    expect(edges.every((e) => positions.has(e.target))).toBe(true);
    expect(positions.get("dir:A")?.y).toBe(aY);
    expect(positions.get("dir:B")?.y).toBe(bY);
  });
});

describe("placedPosition", () => {
  const computed = { x: 330, y: 29 };
  const state = (x: number | null, y: number | null): CanvasNodeState => ({ node_key: "k", x, y, collapsed: false });
  it.each([
    { saved: undefined, want: { x: 330, y: 29 } },
    { saved: state(5, 6), want: { x: 5, y: 6 } },
    { saved: state(5, null), want: { x: 5, y: 29 } },
    { saved: state(null, 0), want: { x: 330, y: 0 } },
    { saved: state(null, null), want: { x: 330, y: 29 } },
  ])("saved $saved gives $want", ({ saved, want }) => {
    expect(placedPosition(computed, saved)).toEqual(want);
  });
});

describe("effectiveCollapsed", () => {
  // Ten folders of ten files each under two parents: 1 + 2 + 10 + 10 groups + 100 files.
  const files: AssetRecord[] = [];
  for (let p = 0; p < 2; p++)
    for (let f = 0; f < 5; f++) for (let i = 0; i < 10; i++) files.push(file(`p${p}/f${f}/${i}.png`));
  const root = buildCanvasTree(lib, files, []);

  it.each([
    { name: "a tree within budget opens whole", budget: 1000, saved: [], opened: [], collapsed: [] },
    { name: "saved flags hold within budget", budget: 1000, saved: ["dir:p0"], opened: [], collapsed: ["dir:p0"] },
    {
      name: "over budget the deeper folders start collapsed",
      budget: 20,
      saved: [],
      opened: [],
      collapsed: ["dir:p0/f0", "dir:p0/f1", "dir:p0/f2", "dir:p0/f3", "dir:p0/f4", "dir:p1/f0", "dir:p1/f1", "dir:p1/f2", "dir:p1/f3", "dir:p1/f4"],
    },
    {
      name: "an opened folder stays open, a saved one collapsed",
      budget: 20,
      saved: ["dir:p1"],
      opened: ["dir:p0/f0", "dir:p0/f1", "dir:p0/f2", "dir:p0/f3", "dir:p1/f0", "dir:p1/f1", "dir:p1/f2", "dir:p1/f3", "dir:p1/f4"],
      collapsed: ["dir:p0/f4", "dir:p1"],
    },
  ])("$name", ({ budget, saved, opened, collapsed }) => {
    expect([...effectiveCollapsed(root, new Set(saved), new Set(opened), budget)].sort()).toEqual(collapsed.sort());
  });

  it("keeps a huge group collapsed until opened", () => {
    const many = Array.from({ length: 40 }, (_, i) => file(`${i}.png`));
    const tree = buildCanvasTree(lib, many, []);
    expect([...effectiveCollapsed(tree, new Set(), new Set(), 30)]).toEqual(["grp:|image"]);
    expect([...effectiveCollapsed(tree, new Set(), new Set(["grp:|image"]), 30)]).toEqual([]);
  });
});
