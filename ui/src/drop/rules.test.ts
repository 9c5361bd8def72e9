import { describe, expect, it } from "vitest";
import { asset, library } from "../../tests/fakeApi";
import type { Filter } from "../lib/filter";
import {
  acceptsFolderDrop,
  decideDrop,
  dropTarget,
  folderDrop,
  folderMoveRefusal,
  handleDragEvent,
  hitTest,
  NOTHING_TO_MOVE,
  type DropContext,
  type DropNode,
  type DropRequest,
} from "./rules";

const lib = { ...library(1, "素材"), path: "/data/素材" };
const ctx: DropContext = {
  activeLibId: 1,
  libraries: [lib],
  allAssets: [
    asset("a1", { rel_path: "x.png", name: "x.png" }),
    asset("a2", { rel_path: "sub/y.png", name: "y.png" }),
    asset("gone", { rel_path: "sub/z.png", name: "z.png", missing: true }),
  ],
};

describe("the move-or-import decision", () => {
  it.each([
    ["library files are a move, in path order", ["/data/素材/sub/y.png", "/data/素材/x.png"], { kind: "move", assetIds: ["a2", "a1"] }],
    ["uncatalogued and missing files are left out", ["/data/素材/x.png", "/data/素材/new.png", "/data/素材/sub/z.png"], { kind: "move", assetIds: ["a1"] }],
    ["a path in another spelling still matches", ["/data//素材/./sub/y.png"], { kind: "move", assetIds: ["a2"] }],
    ["one file from elsewhere makes all an import", ["/data/素材/x.png", "/tmp/b.png"], { kind: "import", paths: ["/data/素材/x.png", "/tmp/b.png"] }],
    ["a sibling folder sharing the prefix is outside", ["/data/素材2/x.png"], { kind: "import", paths: ["/data/素材2/x.png"] }],
    ["the library folder itself is an import (the back end refuses it)", ["/data/素材"], { kind: "import", paths: ["/data/素材"] }],
    ["nothing dropped is an import", [], { kind: "import", paths: [] }],
  ])("%s", (_, paths, want) => {
    const decision = decideDrop(paths, "sub", ctx);
    expect(decision).toEqual({ kind: "dialog", request: { assetIds: [], paths: [], ...want, target: "sub" } as DropRequest });
  });

  it("library files none of which is catalogued give the toast", () => {
    expect(decideDrop(["/data/素材/new.png"], "", ctx)).toEqual({ kind: "toast", text: NOTHING_TO_MOVE });
  });

  it("without an active library nothing happens", () => {
    expect(decideDrop(["/tmp/b.png"], "", { ...ctx, activeLibId: null })).toEqual({ kind: "none" });
  });

  it("a library path with a trailing slash still compares", () => {
    const withSlash = { ...ctx, libraries: [{ ...lib, path: "/data/素材/" }] };
    expect(decideDrop(["/data/素材/x.png"], "", withSlash)).toMatchObject({ request: { kind: "move", assetIds: ["a1"] } });
  });
});

describe("hit test and target", () => {
  function fakeDoc(rel: string | null | undefined) {
    const seen: [number, number][] = [];
    const target = { getAttribute: () => rel ?? null };
    const doc = {
      elementFromPoint: (x: number, y: number) => {
        seen.push([x, y]);
        return rel === undefined ? null : ({ closest: () => (rel === null ? null : target) } as unknown as Element);
      },
    };
    return { doc, seen };
  }

  it.each([
    ["a ratio of 2 halves the point", 2, [200, 150]],
    ["no ratio counts as 1", 0, [400, 300]],
  ])("%s", (_, ratio, want) => {
    const { doc, seen } = fakeDoc("a/b");
    expect(hitTest({ x: 400, y: 300 }, doc, ratio)).toEqual({ found: true, rel: "a/b" });
    expect(seen).toEqual([want]);
  });

  it.each([
    ["the root's empty path is found", "", { found: true, rel: "" }],
    ["no target among the ancestors", null, { found: false, rel: "" }],
    ["no element at the point", undefined, { found: false, rel: "" }],
  ])("%s", (_, rel, want) => {
    expect(hitTest({ x: 1, y: 1 }, fakeDoc(rel).doc, 1)).toEqual(want);
  });

  const folderFilter: Filter = { type: "folder", path: "a/b" };
  it.each([
    ["the folder under the pointer", { found: true, rel: "x" }, folderFilter, "x"],
    ["the root under the pointer", { found: true, rel: "" }, folderFilter, ""],
    ["no target: the filtered folder", { found: false, rel: "" }, folderFilter, "a/b"],
    ["no target and another filter: the root", { found: false, rel: "" }, { type: "tag", tagName: "a/b" } as Filter, ""],
  ])("%s", (_, hit, filter, want) => {
    expect(dropTarget(hit, filter)).toBe(want);
  });
});

describe("drag events", () => {
  function fakeStore(dropState: unknown = null) {
    const log: unknown[][] = [];
    const state = {
      ...ctx,
      filter: { type: "all" } as Filter,
      dropState,
      setDropOver: (rel: string | null) => log.push(["over", rel]),
      openDropState: (r: DropRequest) => log.push(["open", r]),
      showToast: (t: string) => log.push(["toast", t]),
    };
    return { store: { getState: () => state }, log };
  }
  const hitAt = (rel: string | null) => () => (rel === null ? { found: false, rel: "" } : { found: true, rel });

  it("hovering a folder, then empty space, lights it and clears it", () => {
    const { store, log } = fakeStore();
    handleDragEvent({ type: "enter", paths: ["/tmp/a.png"], position: { x: 1, y: 1 } }, store, hitAt("a"));
    handleDragEvent({ type: "over", position: { x: 2, y: 2 } }, store, hitAt(null));
    handleDragEvent({ type: "leave" }, store, hitAt("a"));
    expect(log).toEqual([["over", "a"], ["over", null], ["over", null]]);
  });

  it("a drop clears the highlight and opens the dialog on the folder under it", () => {
    const { store, log } = fakeStore();
    handleDragEvent({ type: "drop", paths: ["/tmp/a.png"], position: { x: 1, y: 1 } }, store, hitAt("a"));
    expect(log).toEqual([["over", null], ["open", { kind: "import", paths: ["/tmp/a.png"], assetIds: [], target: "a" }]]);
  });

  it("a second drop while the dialog is open changes nothing", () => {
    const { store, log } = fakeStore({ kind: "import" });
    handleDragEvent({ type: "drop", paths: ["/tmp/a.png"], position: { x: 1, y: 1 } }, store, hitAt("a"));
    expect(log).toEqual([["over", null]]);
  });
});

const root: DropNode = { label: "素材", relPath: "" };
const dir = (relPath: string): DropNode => ({ label: relPath.split("/").pop()!, relPath });
const group: DropNode = { label: "图片" };
const file: DropNode = { label: "a.png" };
const REFUSAL = "不能把文件夹移动到它自己的子文件夹里（已取消）";

describe("folderDrop", () => {
  it.each([
    { name: "onto nothing", dragged: "a/b", hits: [], want: { kind: "none" } },
    { name: "onto a group or a file", dragged: "a/b", hits: [group, file], want: { kind: "none" } },
    { name: "onto its current parent", dragged: "a/b", hits: [dir("a")], want: { kind: "none" } },
    { name: "a top folder onto the root", dragged: "a", hits: [root], want: { kind: "none" } },
    { name: "onto itself", dragged: "a", hits: [dir("a")], want: { kind: "refuse", toast: REFUSAL } },
    { name: "onto its own sub-folder", dragged: "a", hits: [dir("a/b/c")], want: { kind: "refuse", toast: REFUSAL } },
    {
      name: "the first folder in list order wins over later ones",
      dragged: "a",
      hits: [file, dir("x/y"), dir("x")],
      want: { kind: "move", from: "a", to: "x/y" },
    },
    { name: "a deep folder onto the root", dragged: "a/b", hits: [root], want: { kind: "move", from: "a/b", to: "" } },
    { name: "a sibling whose name starts alike", dragged: "a", hits: [dir("ab")], want: { kind: "move", from: "a", to: "ab" } },
  ])("$name", ({ dragged, hits, want }) => {
    expect(folderDrop(dir(dragged), hits)).toMatchObject(want);
  });

  it.each([
    { target: dir("x/y"), body: "把「b」移动到「y」下？", path: "a/b → x/y/b。" },
    { target: root, body: "把「b」移动到「素材」下？", path: "a/b → b。" },
    { target: { label: "", relPath: "" }, body: "把「b」移动到「根目录」下？", path: "a/b → b。" },
  ])("asks to move b under $target.label", ({ target, body, path }) => {
    const drop = folderDrop(dir("a/b"), [target]);
    expect(drop.kind === "move" && [drop.body, drop.detail.includes(path)]).toEqual([body, true]);
  });
});

describe("folderMoveRefusal", () => {
  it.each([
    { from: "a", to: "a", refused: true },
    { from: "a", to: "a/b", refused: true },
    { from: "a", to: "a/b/c", refused: true },
    { from: "a", to: "ab", refused: false },
    { from: "a/b", to: "a", refused: false },
    { from: "a/b", to: "", refused: false },
    { from: "a", to: "c/a", refused: false },
  ])("$from under $to refused=$refused", ({ from, to, refused }) => {
    expect(folderMoveRefusal(from, to) !== null).toBe(refused);
  });
});

describe("acceptsFolderDrop", () => {
  it.each([
    [null, "a", false],
    ["a", "a", false],
    ["a", "a/b", false],
    ["a", "ab", true],
    ["a/b", "a", true],
    ["a", "c/d/e", true],
  ])("dropping %j onto %j is accepted: %j", (dragged, target, want) => {
    expect(acceptsFolderDrop(dragged, target)).toBe(want);
  });
});
