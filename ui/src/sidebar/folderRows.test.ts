import { describe, expect, it } from "vitest";
import { asset } from "../../tests/fakeApi";
import { AssetTally, buildFolderTree, sidebarCounts, visibleFolderRows, type FolderTreeNode } from "./folderRows";

const flat = (nodes: FolderTreeNode[]): string[] => nodes.flatMap((n) => [`${n.path}=${n.count}`, ...flat(n.children)]);
const folder = (rel_path: string) => ({ rel_path });

describe("folder tree", () => {
  it.each([
    ["nested asset counts in every folder on its way", [], ["a/b/c/x.png"], ["a=1", "a/b=1", "a/b/c=1"]],
    ["root assets count nowhere", [], ["x.png", "/y.png"], []],
    ["listed folders count 0 until assets lie in them", ["z", "a/q"], ["a/x.png"], ["a=1", "a/q=0", "z=0"]],
    ["counts include folders below", ["a"], ["a/x", "a/b/y", "a/b/z", "c/w"], ["a=3", "a/b=2", "c=1"]],
    [
      "runs of one folder, folders that begin alike and folders coming back",
      [],
      ["a/x", "a/y", "ab/z", "a/w", "a/b/q", "a/c/r", "a/b/s", "a/c"],
      ["a=7", "a/b=2", "a/c=1", "ab=1"],
    ],
    ["empty segments are dropped", ["/a//b/"], [], ["a=0", "a/b=0"]],
    ["names sort in the zh locale (Han before Latin)", ["b", "B2", "海报", "a"], [], ["海报", "a", "b", "B2"].map((p) => `${p}=0`)],
  ])("%s", (_, folders, paths, want) => {
    const tree = buildFolderTree(folders.map(folder), paths.map((p) => asset(p, { rel_path: p })));
    expect(flat(tree)).toEqual(want);
  });

  it.each([
    ["every folder open", [], ["a:0", "a/b:1", "a/b/c:2", "a/d:1", "e:0"]],
    ["a collapsed folder hides all below it", ["a/b"], ["a:0", "a/b:1", "a/d:1", "e:0"]],
    ["collapsing the top hides the deeper collapsed ones too", ["a", "a/b"], ["a:0", "e:0"]],
    ["a collapsed leaf changes nothing", ["e"], ["a:0", "a/b:1", "a/b/c:2", "a/d:1", "e:0"]],
  ])("drawn rows: %s", (_, collapsed, want) => {
    const tree = buildFolderTree(["a/b/c", "a/d", "e"].map(folder), []);
    const rows = visibleFolderRows(tree, new Set(collapsed));
    expect(rows.map((r) => `${r.node.path}:${r.depth}`)).toEqual(want);
  });
});

describe("sidebar counts", () => {
  it("an empty library offers image and video with 0", () => {
    expect(sidebarCounts([])).toEqual({
      all: 0,
      favorite: 0,
      kinds: [
        { kind: "image", count: 0 },
        { kind: "video", count: 0 },
      ],
      colors: [],
    });
  });

  it("counts kinds in fixed order, favourites, and colour families in table order without unknown", () => {
    const list = [
      asset("1", { kind: "audio", color_family: "white" }),
      asset("2", { kind: "image", color_family: "red", favorite: true }),
      asset("3", { kind: "font", color_family: "unknown" }),
      asset("4", { kind: "image", color_family: "white" }),
      asset("5", { kind: "pdf", color_family: null, favorite: true }),
    ];
    const c = sidebarCounts(list);
    expect([c.all, c.favorite]).toEqual([5, 2]);
    expect(c.kinds.map((k) => `${k.kind}=${k.count}`)).toEqual(["image=2", "video=0", "pdf=1", "audio=1"]);
    expect(c.colors.map((k) => `${k.family}=${k.count}`)).toEqual(["red=1", "white=2"]);
  });
});

describe("counts taken as the list is read", () => {
  const list = ["a/x", "a/y", "ab/z", "a/w", "a/b/q", "a/c/r", "a/b/s", "a/c", "top.png"].map((p, i) =>
    asset(String(i), {
      rel_path: p,
      kind: ["image", "video", "pdf"][i % 3],
      color_family: ["red", "unknown", null][i % 3],
      favorite: i % 4 === 0,
    }),
  );

  it("give the counts and the tree the whole list gives", () => {
    const want = { counts: sidebarCounts([...list]), tree: flat(buildFolderTree([folder("z")], [...list])) };
    const tally = new AssetTally();
    for (const a of list) tally.add(a);
    tally.keepFor(list);
    expect({ counts: sidebarCounts(list), tree: flat(buildFolderTree([folder("z")], list)) }).toEqual(want);
  });

  it("are not kept for a list they did not see whole", () => {
    const tally = new AssetTally();
    for (const a of list.slice(1)) tally.add(a);
    tally.keepFor(list);
    expect(sidebarCounts(list).all).toBe(list.length);
    expect(flat(buildFolderTree([], list))).toEqual(flat(buildFolderTree([], [...list])));
  });
});
